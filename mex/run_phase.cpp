#include "run_phase.h"

#include "call_error.h"
#include "checked_size.h"
#include "engine_mnn.h"
#include "memory_check.h"
#include "opencl_device.h"
#include "orient.h"
#include "output_assembly.h"
#include "parallel_blocks.h"
#include "preprocess.h"
#include "presets.h"
#include "sliding.h"
#include "velk_log.h"
#include "weights.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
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

// Calls fn with the image's elements as their own type; false for an element
// class the module does not take.
template <typename Fn>
bool with_elements(const mxArray* img, Fn&& fn) {
    const void* p = mxGetData(img);
    switch (mxGetClassID(img)) {
    case mxDOUBLE_CLASS: fn(mxGetPr(img)); return true;
    case mxSINGLE_CLASS: fn(static_cast<const float*>(p)); return true;
    case mxINT8_CLASS: fn(static_cast<const signed char*>(p)); return true;
    case mxUINT8_CLASS: fn(static_cast<const unsigned char*>(p)); return true;
    case mxINT16_CLASS: fn(static_cast<const short*>(p)); return true;
    case mxUINT16_CLASS: fn(static_cast<const unsigned short*>(p)); return true;
    case mxINT32_CLASS: fn(static_cast<const int*>(p)); return true;
    case mxUINT32_CLASS: fn(static_cast<const unsigned int*>(p)); return true;
    default: return false;
    }
}

// The box on the canonical grid of the voxels that are not zero as floats,
// as crop_to_nonzero finds it there, found before the canonical copy
// exists. The whole grid when every voxel is zero.
template <typename T>
CropResult nonzero_box(const T* v, const long d[3], const std::array<int, 3>& perm, const std::array<int, 3>& flip) {
    long lo[3] = {d[0], d[1], d[2]}, hi[3] = {0, 0, 0};
    const auto nonzero = [](T x) { return static_cast<float>(x) != 0.0f; };
    for (long k2 = 0; k2 < d[2]; ++k2)
        for (long k1 = 0; k1 < d[1]; ++k1) {
            const T* row = v + (k2 * d[1] + k1) * d[0];
            long first = 0;
            while (first < d[0] && !nonzero(row[first])) ++first;
            if (first == d[0]) continue;
            long last = d[0] - 1;
            while (!nonzero(row[last])) --last;
            lo[0] = std::min(lo[0], first), hi[0] = std::max(hi[0], last + 1);
            lo[1] = std::min(lo[1], k1), hi[1] = std::max(hi[1], k1 + 1);
            lo[2] = std::min(lo[2], k2), hi[2] = std::max(hi[2], k2 + 1);
        }
    const bool empty = hi[0] == 0;
    long b0[3], b1[3];  // by world axis x, y, z
    for (int a = 0; a < 3; ++a) {
        const long l = empty ? 0 : lo[a], h = empty ? d[a] : hi[a];
        b0[perm[a]] = flip[a] == 1 ? l : d[a] - h;
        b1[perm[a]] = flip[a] == 1 ? h : d[a] - l;
    }
    CropResult box;
    box.z0 = b0[2], box.z1 = b1[2], box.y0 = b0[1], box.y1 = b1[1], box.x0 = b0[0], box.x1 = b1[0];
    return box;
}

// Extents z, y, x of the canonical grid: input axis a becomes world axis perm[a].
std::array<long, 3> canonical_extents(const long d[3], const std::array<int, 3>& perm) {
    long by_world[3];
    for (int a = 0; a < 3; ++a) by_world[perm[a]] = d[a];
    return {by_world[2], by_world[1], by_world[0]};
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

// The largest of the model files, in bytes.
double largest_model_bytes(const std::vector<std::string>& models) {
    std::uintmax_t largest = 0;
    for (const std::string& m : models) {
        std::error_code ec;
        const std::uintmax_t bytes = std::filesystem::file_size(m, ec);
        if (!ec) largest = std::max(largest, bytes);
    }
    return static_cast<double>(largest);
}

// The host memory available and the address space left, now.
MemoryRoom measure_room() { return {host_available_mib(), address_space_room_mib()}; }

// Refuses a run whose buffers exceed the available host memory or address
// space: the allocations would be granted and the host killed once they are
// touched, or fail late in the call. Checked before the image is copied,
// first without the engine, so that a hopeless run loads no model for its
// plan; the room is measured again after the plan, which may have brought up
// a device. An OpenCL run whose runtime cannot start in the address space
// left takes the CPU instead, before the plan starts the runtime.
void check_run_memory(RunShape run, const std::vector<std::string>& models, Opts& o, MemoryRoom room) {
#ifdef CORVALE_OCTAVE_MEX
    run.host_copies_output = true;  // Octave copies the output array into its own value
#endif
    if (wants_opencl(o.compute)) {
        const std::string fallback = opencl_start_warning(run, largest_model_bytes(models), !detail::opencl_started(),
                                                          opencl_workers(), room);
        run.opencl = fallback.empty();
        if (!run.opencl) {
            if (o.verbose) log_warn("%s", fallback.c_str());
            o.compute = "cpu";
        }
    }
    std::string refused = memory_refusal(run, 0.0, room);
    if (refused.empty() && (room.memory_mib > 0 || room.address_mib > 0)) {
        double engine = 0.0;
        bool opencl = false;
        for (const std::string& m : models) {
            const EngineMemory planned = engine_host_memory(m, run.patch, o.threads, o.compute, o.tuning);
            engine = std::max(engine, static_cast<double>(planned.total()));
            opencl = opencl || planned.opencl;
        }
        run.opencl = opencl;
        room = measure_room();
        refused = memory_refusal(run, engine, room);
        if (detail::timing_on())
            std::fprintf(stderr, "[memory] the run needs %.0f MiB (buffers %.0f MiB, engine %.0f MiB); %ld MiB are "
                                 "available, %ld MiB of address space\n",
                         memory_need(run, engine) / 1048576.0, run_bytes(run, engine) / 1048576.0, engine / 1048576.0,
                         room.memory_mib, room.address_mib);
    }
    if (!refused.empty()) fail("corvale:runtime", refused);
}

}  // namespace

void run_phase(CallInputs& call, int nlhs, mxArray* plhs[]) {
    Opts& o = call.opts;
    // The room before the plan: the presets, the first memory check and a
    // downloaded gzip file, which is unpacked in memory, go by it.
    const MemoryRoom room = measure_room();
    const std::uintmax_t unpack_room = unpack_room_bytes(room);
    for (std::string& m : call.models)
        m = resolve_model_path(m, o.verbose, WeightVariant::mnn_n3d, model_file_readable, unpack_room);
    size_run(o, room.memory_mib);

    // Element class, the box of the image on the canonical grid and the model
    // grid, all before the image is copied.
    const long* d = call.dims;
    std::array<int, 3> perm{}, flip{};
    axes_to_canonical(call.affine, perm, flip);
    CropResult box;
    if (!with_elements(call.img, [&](const auto* v) { box = nonzero_box(v, d, perm, flip); }))
        fail("corvale:dtype", "img dtype not supported (try double, single, int16, etc.)");
    const std::array<float, 16> M = canonicalize_affine(call.affine, perm, flip, {d[0], d[1], d[2]});
    const std::array<long, 3> canon_extents = canonical_extents(d, perm);
    const std::array<long, 3> crop_extents = {box.z1 - box.z0, box.y1 - box.y0, box.x1 - box.x0};
    // A non-empty box keeps at least one voxel per axis on the model grid, so
    // that the way back to the box never reads from an empty volume.
    std::array<long, 3> grid = compute_new_shape(crop_extents, {std::fabs(M[10]), std::fabs(M[5]), std::fabs(M[0])},
                                                 {o.spacing, o.spacing, o.spacing});
    if (crop_extents[0] > 0 && crop_extents[1] > 0 && crop_extents[2] > 0)
        for (long& e : grid) e = std::max(e, 1L);

    RunShape run;
    run.crop = crop_extents;
    run.grid = grid;
    run.patch = {o.patch[0], o.patch[1], o.patch[2]};
    run.num_classes = o.num_classes;
    run.n_out = o.n_out;
    run.tpm = o.tpm;
    run.upsample = o.upsample;
    run.input = {d[0], d[1], d[2]};
    ScoreVolume planned;
    planned.nz = grid[0], planned.ny = grid[1], planned.nx = grid[2];
    run.upsampled = upsample_grid(canon_extents, M, o.spacing, box, planned).extents;
    run.threads = o.threads;
    run.team = default_team();
    check_run_memory(run, call.models, o, room);

    // Orientation, crop and normalisation.
    Volume canon;
    with_elements(call.img, [&](const auto* v) { copy_reorient_to_canonical(v, d[0], d[1], d[2], perm, flip, canon); });
    CropResult crop = crop_to_box(canon, box);
    release(canon.data);
    zscore_inplace(crop.volume);
    Volume model_grid = resample_cubic(crop.volume, grid[0], grid[1], grid[2]);
    release(crop.volume.data);

    ScoreVolume scores = sliding_window(model_grid, call.models, {o.patch[0], o.patch[1], o.patch[2]},
                                        o.num_classes, o.threads, kTileStep, o.verbose, o.compute,
                                        o.trt_cache, o.tuning);
    release(model_grid.data);
    release_engine_heap();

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
