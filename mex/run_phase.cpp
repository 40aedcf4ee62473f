#include "run_phase.h"

#include "call_error.h"
#include "checked_size.h"
#include "engine_mnn.h"
#include "memory_check.h"
#include "orient.h"
#include "output_assembly.h"
#include "preprocess.h"
#include "presets.h"
#include "sliding.h"
#include "velk_log.h"
#include "weights.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace velk {
namespace {

constexpr float kTileStep = 0.5f;

// Frees the memory of a vector now, not when its owner goes out of scope.
template <typename T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

// The image on the canonical grid, converted to float in the same pass. False
// for an element class the module does not take.
bool reorient_image(const mxArray* img, const long d[3], const std::array<int, 3>& perm,
                    const std::array<int, 3>& flip, Volume& out) {
    const void* p = mxGetData(img);
    switch (mxGetClassID(img)) {
    case mxDOUBLE_CLASS:
        copy_reorient_to_canonical(mxGetPr(img), d[0], d[1], d[2], perm, flip, out);
        return true;
    case mxSINGLE_CLASS:
        copy_reorient_to_canonical(static_cast<const float*>(p), d[0], d[1], d[2], perm, flip, out);
        return true;
    case mxINT8_CLASS:
        copy_reorient_to_canonical(static_cast<const signed char*>(p), d[0], d[1], d[2], perm, flip, out);
        return true;
    case mxUINT8_CLASS:
        copy_reorient_to_canonical(static_cast<const unsigned char*>(p), d[0], d[1], d[2], perm, flip, out);
        return true;
    case mxINT16_CLASS:
        copy_reorient_to_canonical(static_cast<const short*>(p), d[0], d[1], d[2], perm, flip, out);
        return true;
    case mxUINT16_CLASS:
        copy_reorient_to_canonical(static_cast<const unsigned short*>(p), d[0], d[1], d[2], perm, flip, out);
        return true;
    case mxINT32_CLASS:
        copy_reorient_to_canonical(static_cast<const int*>(p), d[0], d[1], d[2], perm, flip, out);
        return true;
    case mxUINT32_CLASS:
        copy_reorient_to_canonical(static_cast<const unsigned int*>(p), d[0], d[1], d[2], perm, flip, out);
        return true;
    default:
        return false;
    }
}

// An output array whose size is checked first: the host would otherwise raise
// its own error after the call, or wrap the extents.
mxArray* create_output(mxClassID cls, std::array<long, 3> e, long channels) {
    const std::size_t elem = cls == mxSINGLE_CLASS ? sizeof(float) : sizeof(std::uint8_t);
    if (channels > 0)
        checked_size("output", {e[0], e[1], e[2], channels}, elem);
    else
        checked_size("output", {e[0], e[1], e[2]}, elem);
    const mwSize dims[4] = {static_cast<mwSize>(e[0]), static_cast<mwSize>(e[1]), static_cast<mwSize>(e[2]),
                            static_cast<mwSize>(channels)};
    return mxCreateNumericArray(channels > 0 ? 4 : 3, dims, cls, mxREAL);
}

// Labels or maps on the input grid; the scores are released once resampled to the box.
void assemble_on_input_grid(ScoreVolume&& scores, const CropResult& box, const long d[3],
                            const std::array<int, 3>& perm, const std::array<int, 3>& flip,
                            const Opts& o, const AssemblyOptions& ao, mxArray* plhs[]) {
    const std::array<long, 3> dims = {d[0], d[1], d[2]};
    if (o.tpm) {
        plhs[0] = create_output(mxSINGLE_CLASS, dims, o.n_out);
        assemble_maps(std::move(scores), box, dims, perm, flip, ao, static_cast<float*>(mxGetData(plhs[0])));
    } else {
        plhs[0] = create_output(mxUINT8_CLASS, dims, 0);
        assemble_labels(std::move(scores), box, dims, perm, flip, ao,
                        static_cast<std::uint8_t*>(mxGetData(plhs[0])));
    }
}

// Labels or maps on the full canonical grid at the model spacing, and its affine.
void assemble_on_model_grid(ScoreVolume& scores, const CropResult& box, const std::array<long, 3>& canon,
                            const std::array<float, 16>& M, const Opts& o, const AssemblyOptions& ao,
                            int nlhs, mxArray* plhs[]) {
    const UpsampleGrid g = upsample_grid(canon, M, o.spacing, box, scores);
    log_tag("upsample", "full canonical at %.3f mm  (Z,Y,X) (%ld,%ld,%ld)  bbox lo (%ld,%ld,%ld)",
            static_cast<double>(o.spacing), g.extents[0], g.extents[1], g.extents[2], g.lo[0], g.lo[1],
            g.lo[2]);
    const std::array<long, 3> dims = {g.extents[2], g.extents[1], g.extents[0]};
    if (o.tpm) {
        plhs[0] = create_output(mxSINGLE_CLASS, dims, o.n_out);
        assemble_maps_upsampled(scores, g, ao, static_cast<float*>(mxGetData(plhs[0])));
    } else {
        plhs[0] = create_output(mxUINT8_CLASS, dims, 0);
        assemble_labels_upsampled(scores, g, ao, static_cast<std::uint8_t*>(mxGetData(plhs[0])));
    }
    release(scores.data);
    if (nlhs > 1) {
        plhs[1] = mxCreateDoubleMatrix(4, 4, mxREAL);
        double* pr = mxGetPr(plhs[1]);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) pr[r + 4 * c] = g.affine[4 * r + c];
    }
}

// Refuses a run whose buffers exceed the available host memory: the
// allocations would be granted and the host killed once they are touched.
// Checked before the resampling, first without the engine, so that a hopeless
// run loads no model for its plan.
void check_run_memory(RunShape run, const std::vector<std::string>& models, const Opts& o, long available_mib) {
#ifdef CORVALE_OCTAVE_MEX
    run.host_copies_output = true;  // Octave copies the output array into its own value
#endif
    std::string refused = memory_refusal(run_bytes(run, 0.0), available_mib, run.patch);
    if (refused.empty() && available_mib > 0) {
        double engine = 0.0;
        for (const std::string& m : models)
            engine = std::max(engine, static_cast<double>(engine_host_bytes(m, run.patch, o.threads, o.compute, o.tuning)));
        refused = memory_refusal(run_bytes(run, engine), available_mib, run.patch);
    }
    if (!refused.empty()) fail("corvale:runtime", refused);
}

}  // namespace

void run_phase(CallInputs& call, int nlhs, mxArray* plhs[]) {
    Opts& o = call.opts;
    for (std::string& m : call.models)
        m = resolve_model_path(m, o.verbose, WeightVariant::mnn_n3d, model_file_readable);
    const long available_mib = size_run(o);

    // Element class, then orientation (the class decides the copy's instance).
    const long* d = call.dims;
    std::array<int, 3> perm{}, flip{};
    axes_to_canonical(call.affine, perm, flip);
    Volume canon;
    if (!reorient_image(call.img, d, perm, flip, canon))
        fail("corvale:dtype", "img dtype not supported (try double, single, int16, etc.)");
    const std::array<float, 16> M = canonicalize_affine(call.affine, perm, flip, {d[0], d[1], d[2]});
    const std::array<long, 3> canon_extents = {canon.nz, canon.ny, canon.nx};

    // Crop and normalisation.
    CropResult crop = crop_to_nonzero(canon);
    release(canon.data);
    zscore_inplace(crop.volume);

    // Model grid. A non-empty box keeps at least one voxel per axis, so that
    // the way back to the box never reads from an empty volume.
    const Volume& cv = crop.volume;
    std::array<long, 3> grid = compute_new_shape({cv.nz, cv.ny, cv.nx},
                                                 {std::fabs(M[10]), std::fabs(M[5]), std::fabs(M[0])},
                                                 {o.spacing, o.spacing, o.spacing});
    if (cv.nz > 0 && cv.ny > 0 && cv.nx > 0)
        for (long& e : grid) e = std::max(e, 1L);
    RunShape run;
    run.crop = {cv.nz, cv.ny, cv.nx};
    run.grid = grid;
    run.patch = {o.patch[0], o.patch[1], o.patch[2]};
    run.num_classes = o.num_classes;
    run.n_out = o.n_out;
    run.tpm = o.tpm;
    run.upsample = o.upsample;
    run.input = {d[0], d[1], d[2]};
    if (o.upsample) {
        ScoreVolume planned;
        planned.nz = grid[0], planned.ny = grid[1], planned.nx = grid[2];
        run.upsampled = upsample_grid(canon_extents, M, o.spacing, crop, planned).extents;
    }
    check_run_memory(run, call.models, o, available_mib);
    Volume model_grid = resample_cubic(crop.volume, grid[0], grid[1], grid[2]);
    release(crop.volume.data);

    ScoreVolume scores = sliding_window(model_grid, call.models, {o.patch[0], o.patch[1], o.patch[2]},
                                        o.num_classes, o.threads, kTileStep, o.verbose, o.compute,
                                        o.trt_cache, o.tuning);
    release(model_grid.data);

    AssemblyOptions ao;
    ao.num_classes = o.num_classes;
    ao.n_out = o.n_out;
    ao.class_map = o.class_map;
    ao.tpm_t = o.tpm_t;
    if (o.upsample)
        assemble_on_model_grid(scores, crop, canon_extents, M, o, ao, nlhs, plhs);
    else
        assemble_on_input_grid(std::move(scores), crop, d, perm, flip, o, ao, plhs);
}

}  // namespace velk
