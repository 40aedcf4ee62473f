// MEX entry point of the module velkex: the two call forms and the argument phase.
#include "mex.h"

#include "call_error.h"
#include "engine_mnn.h"
#include "host_stop.h"
#include "memory_check.h"
#include "mex_console.h"
#include "model_names.h"
#include "mx_string.h"
#include "orient.h"
#include "read_opts.h"
#include "run_phase.h"
#include "velk_log.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

namespace velk {
namespace {

// The message raised when the full form gets fewer than three arguments.
const char kUsage[] =
    "Usage: labels = corvale(img, affine, models, [opts])\n"
    "       backend = corvale('backend')\n"
    "See `help corvale` for details.";

// Voxels that do not convert to a finite float: NaN, Inf, and doubles beyond
// the single range. One of them turns the whole normalised volume into NaN.
template <typename T>
std::size_t count_nonfinite(const T* v, std::size_t n) {
    std::size_t bad = 0;
    // NaN fails every comparison and Inf exceeds FLT_MAX, so `!(|v| <= FLT_MAX)` counts both. It
    // also counts doubles such as 1e39, which lie beyond the single range of about 3.4e38.
    for (std::size_t i = 0; i < n; ++i) bad += !(std::fabs(v[i]) <= FLT_MAX);
    return bad;
}

void read_img_dims(const mxArray* img, long dims[3]) {
    // MATLAB drops trailing singleton dimensions, so a single slice such as 256x256x1 reports two
    // dimensions and is refused here.
    if (static_cast<std::uint64_t>(mxGetNumberOfDimensions(img)) != 3)
        fail("corvale:img", "img must be a 3D array");
    const mwSize* d = mxGetDimensions(img);
    for (int i = 0; i < 3; ++i) dims[i] = static_cast<long>(d[i]);
    const std::size_t n = static_cast<std::size_t>(mxGetNumberOfElements(img));
    std::size_t bad = 0;
    // Only double and single data is scanned. The other classes accepted downstream hold integers,
    // whose values are always finite and within the single range, so bad stays 0.
    if (mxIsDouble(img)) bad = count_nonfinite(mxGetPr(img), n);
    else if (mxGetClassID(img) == mxSINGLE_CLASS) bad = count_nonfinite(static_cast<const float*>(mxGetData(img)), n);
    if (bad > 0)
        fail("corvale:img", "img has " + std::to_string(bad) + (bad == 1 ? " voxel that is" : " voxels that are") +
                                " NaN, Inf or beyond the single range; clear them first: "
                                "img(~isfinite(single(img))) = 0");
}

// Refuses an affine that describes no voxel grid the pipeline can work on.
void refuse_degenerate_affine(const std::array<float, 16>& A) {
    std::array<int, 3> perm{}, flip{};
    // The grid check measures the affine along the axis permutation found for it; flip is filled
    // but not passed on.
    axes_to_canonical(A, perm, flip);
    const GridCheck g = velk::check_affine_grid(A, perm);
    // One fault is reported per call, tested in this order: voxel size, then singular, then last
    // row.
    if (g.fault == GridFault::voxel_size) {
        char got[96];
        std::snprintf(got, sizeof got, "%g, %g, %g", g.voxel_size[0], g.voxel_size[1], g.voxel_size[2]);
        fail("corvale:affine", std::string("affine voxel sizes must be at least 1e-06 mm (got ") + got + ")");
    }
    if (g.fault == GridFault::singular) fail("corvale:affine", "affine 3x3 part must not be singular");
    if (g.fault == GridFault::last_row) fail("corvale:affine", "affine last row must be 0 0 0 1 (is it transposed?)");
}

std::array<float, 16> read_affine(const mxArray* a) {
    if (mxIsComplex(a)) fail("corvale:affine", "affine must be real");
    if (static_cast<std::uint64_t>(mxGetNumberOfDimensions(a)) != 2)
        fail("corvale:affine", "affine must be a 2D matrix");
    const mwSize* d = mxGetDimensions(a);
    const std::uint64_t rows = static_cast<std::uint64_t>(d[0]);
    const std::uint64_t cols = static_cast<std::uint64_t>(d[1]);
    if ((rows != 3 && rows != 4) || cols != 4)
        fail("corvale:affine",
             "affine must be 3x4 or 4x4 (got " + std::to_string(rows) + "x" + std::to_string(cols) + ")");
    // Sparse storage holds only the non-zeros; it cannot be read by linear index.
    if (mxIsSparse(a)) fail("corvale:affine", "affine must not be sparse");

    std::array<float, 16> A{};
    // A 3x4 affine never writes row 3, so it keeps 0 0 0 1. A 4x4 one overwrites that row with its
    // own, which the last-row check then tests.
    A[15] = 1.0f;
    bool finite = true;
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < 4; ++c) {
            // MATLAB stores column-major. In a 3x4 matrix, row 1 and column 2 sit at 1 + 3*2 = 7.
            const std::uint64_t idx = r + rows * c;
            double v;
            // The class test runs on the first element. Any other class fails before a value is
            // read, and fail never returns, so v is never used unset.
            if (mxIsDouble(a)) {
                v = mxGetPr(a)[idx];
            } else if (mxGetClassID(a) == mxSINGLE_CLASS) {
                v = static_cast<const float*>(mxGetData(a))[idx];
            } else {
                fail("corvale:affine", "affine must be single or double");
            }
            // A non-finite or out-of-range value becomes 0 before the float cast, since converting
            // a double beyond the float range is undefined. The single error is raised after the
            // loop.
            if (!(std::fabs(v) <= FLT_MAX)) {
                finite = false;
                v = 0.0;
            }
            A[r * 4 + c] = static_cast<float>(v);
        }
    }
    if (!finite) fail("corvale:affine", "affine must be finite");
    // The degeneracy checks only ever see a finite matrix.
    refuse_degenerate_affine(A);
    return A;
}

// One model name from a char row. A char matrix would be read column by
// column, its names interleaved into one.
std::string model_name(const mxArray* a) {
    // Anything other than a non-empty char array skips the shape check and goes straight to
    // mx_to_string.
    if (!mxIsChar(a) || mxGetNumberOfElements(a) == 0) return rewrite_for_backend(mx_to_string(a));
    const std::size_t ndims = static_cast<std::size_t>(mxGetNumberOfDimensions(a));
    const mwSize* d = mxGetDimensions(a);
    // Only a 1xN row passes. A 2x4 char array is refused and reported as "2x4".
    if (ndims > 2 || d[0] > 1) {
        std::string size;
        for (std::size_t i = 0; i < ndims; ++i) size += (i > 0 ? "x" : "") + std::to_string(d[i]);
        fail("corvale:models", "models as a char matrix hold one name per row: give several models in a cell, "
                               "e.g. {'a.mnn', 'b.mnn'} (got a " + size + " char array)");
    }
    return rewrite_for_backend(mx_to_string(a));
}

std::vector<std::string> read_models(const mxArray* m) {
    std::vector<std::string> models;
    // An empty input, [] as well as '' or {}, yields no names, and full_call then substitutes the
    // default model.
    if (mxIsEmpty(m)) return models;
    if (mxIsChar(m)) {
        models.push_back(model_name(m));
        return models;
    }
    if (!mxIsCell(m)) fail("corvale:models", "models must be a char array, cellstr, or [] for default");
    const std::size_t n = static_cast<std::size_t>(mxGetNumberOfElements(m));
    models.reserve(n);
    // Each cell element goes through model_name, so a char matrix inside a cell is refused the
    // same way.
    for (std::size_t i = 0; i < n; ++i)
        models.push_back(model_name(mxGetCell(m, static_cast<mwIndex>(i))));
    return models;
}

void full_call(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    CallInputs call;
    call.img = prhs[0];
    read_img_dims(prhs[0], call.dims);
    call.affine = read_affine(prhs[1]);
    call.models = read_models(prhs[2]);
    // Opts is the optional fourth argument; arguments after it are not read.
    if (nrhs >= 4) read_opts(prhs[3], call.opts);
    // The output-count checks follow read_opts because a second output depends on opts.upsample.
    if (nlhs > 2) fail("corvale:nlhs", "corvale returns at most two outputs");
    if (nlhs > 1 && !call.opts.upsample)
        fail("corvale:nlhs", "a second output (the affine of the grid) needs opts.upsample = true");
    set_verbose(call.opts.verbose);
    if (call.models.empty()) call.models.emplace_back(default_model_name());
    run_phase(call, nlhs, plhs);
}

// The error being raised. It lives outside every frame of the call, so raising
// it (which MATLAB does without running C++ destructors) leaks nothing.
CallError g_raised;
// The host's own stop request, handed back to the host in place of an error.
std::exception_ptr g_stop;

// Runs the call; false when g_stop or g_raised holds what to raise.
bool run_call(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    try {
        // Overwrite 0 keeps a CUDA_DEVICE_ORDER the user already set.
        setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 0);
        use_mex_console();
        if (nrhs == 1 && mxIsChar(prhs[0]) && mx_to_string(prhs[0]) == "backend") {
            if (nlhs > 1) fail("corvale:nlhs", "corvale('backend') returns one output");
            // MATLAB provides plhs[0] even when nlhs is 0, so the result lands in ans.
            plhs[0] = mxCreateString(backend_name());
            return true;
        }
        if (nrhs < 3) fail("corvale:nrhs", kUsage);
        try {
            full_call(nlhs, plhs, nrhs, prhs);
        } catch (const std::bad_alloc&) {
            g_raised = CallError{"corvale:runtime", out_of_memory_message()};
            return false;
        } catch (const std::exception& e) {
            g_raised = CallError{"corvale:runtime", e.what()};
            return false;
        }
    } catch (CallError& e) {
        g_raised = std::move(e);
        return false;
    } catch (HostStop& s) {
        g_stop = std::move(s.request);
        return false;
    }
    return true;
}

}  // namespace
}  // namespace velk

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (velk::run_call(nlhs, plhs, nrhs, prhs)) return;
    if (velk::g_stop) {
        // Swapping into a local clears g_stop, so the next call starts with no pending stop.
        std::exception_ptr stop = nullptr;
        stop.swap(velk::g_stop);
        std::rethrow_exception(stop);
    }
    // Raised only once every try frame has been left. The "%s" format keeps a percent sign in the
    // message from being read as a directive.
    mexErrMsgIdAndTxt(velk::g_raised.identifier.c_str(), "%s", velk::g_raised.message.c_str());
}
