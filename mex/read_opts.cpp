/*
 * Fills an Opts record from a MATLAB options struct and leaves any field that is absent or empty
 * at the value the record already holds. Numbers pass through scalar, which takes the first
 * element, and then through saturating conversions, so out-of-range values clamp instead of
 * overflowing. classes, patch, cudnn_algo and gpu have their own readers, which validate a value
 * before storing it. Setting patch, arena, cudnn_max_workspace or gpu_mem_limit also sets a _set
 * flag, which apply_presets checks before it overrides that value.
 */
#include "read_opts.h"

#include "call_error.h"
#include "checked_size.h"
#include "mx_string.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace velk {
namespace {

// The field of the first struct element, or null when absent or empty.
const mxArray* field(const mxArray* opts, const char* key) {
    // Octave's mxGetField does not check the index against an empty struct array.
    if (mxGetNumberOfElements(opts) == 0) return nullptr;
    // mxGetField gives null for an absent key; an empty value such as opts.patch = [] counts as
    // absent too.
    const mxArray* a = mxGetField(opts, 0, key);
    return a == nullptr || mxIsEmpty(a) ? nullptr : a;
}

// First element as double. Cells, structs and other non-numeric classes give 0,
// as MATLAB's mxGetScalar does; Octave's would raise an error of its own.
double scalar(const mxArray* a) {
    // Char and logical arrays read as numbers; a char gives its first character's code.
    if (!mxIsNumeric(a) && !mxIsLogical(a) && !mxIsChar(a)) return 0.0;
    return mxGetScalar(a);
}

bool flag(const mxArray* a) { return scalar(a) != 0.0; }

// Truncating conversions that saturate instead of overflowing; NaN gives 0.
template <typename T>
T to_integer(double v) {
    // Example: to_int(3.9) is 3, to_int(1e20) is INT_MAX, and a negative value gives 0 for
    // std::uint64_t.
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // For a 64-bit T the maximum rounds up to a power of two as a double, so >= catches every
    // value the cast would overflow.
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

int to_int(double v) { return to_integer<int>(v); }

float to_float(double v) {
    // Magnitudes past FLT_MAX become an infinity of the value's sign, which the callers'
    // finiteness checks refuse; NaN passes through.
    if (std::fabs(v) > static_cast<double>(FLT_MAX)) return std::copysign(INFINITY, static_cast<float>(v));
    return static_cast<float>(v);
}

// Whether every element of a numeric array equals the first (bit for bit).
bool same_elements(const mxArray* a) {
    const std::size_t n = static_cast<std::size_t>(mxGetNumberOfElements(a));
    if (n < 2 || !(mxIsNumeric(a) || mxIsLogical(a) || mxIsChar(a))) return true;
    const std::size_t size = static_cast<std::size_t>(mxGetElementSize(a));
    const char* p = static_cast<const char*>(mxGetData(a));
    std::size_t stored = n;
    if (mxIsSparse(a)) {
        // Only the non-zeros are stored: all of them or none must be.
        stored = static_cast<std::size_t>(mxGetJc(a)[mxGetN(a)]);
        // Example: sparse [2 0 2] stores two non-zeros of three elements and fails; an all-zero
        // sparse vector stores none and passes.
        if (stored != 0 && stored != n) return false;
    }
    // Compares bytes, so 0 and -0 differ while NaNs with equal bits match.
    for (std::size_t i = 1; i < stored; ++i)
        if (std::memcmp(p, p + i * size, size) != 0) return false;
    return true;
}

// NaN and infinities fail isfinite; values from 2^63 up are refused before the cast to long.
bool patch_element_ok(double v) { return std::isfinite(v) && v >= 1.0 && v < 0x1p63; }

void read_classes(const mxArray* a, Opts& o) {
    if (mxIsChar(a)) {
        const std::string s = mx_to_string(a);
        if (s != "spm" && s != "SPM") fail("corvale:opts", "opts.classes string must be 'spm' (got '" + s + "')");
        // 'spm' runs 18 model classes and merges them into 6 output channels.
        o.num_classes = 18;
        o.n_out = 6;
        o.class_map = 1;
        return;
    }
    const double t = std::trunc(scalar(a));
    // The negated test also refuses NaN; 3.7 becomes 3, while 0.5 becomes 0 and fails.
    if (!(t >= 1.0 && t <= 256.0)) fail("corvale:opts", "opts.classes must be 'spm' or an integer from 1 to 256");
    o.num_classes = static_cast<long>(t);
    o.n_out = o.num_classes;
}

void read_patch(const mxArray* a, Opts& o) {
    const char* msg = "opts.patch must be a [pz, py, px] double vector";
    if (!mxIsDouble(a) || mxIsSparse(a) || mxGetNumberOfElements(a) != 3) fail("corvale:patch", msg);
    const double* p = mxGetPr(a);
    for (int i = 0; i < 3; ++i)
        if (!patch_element_ok(p[i])) fail("corvale:patch", msg);
    // Fractions truncate: [128.9 128 96] stores 128, 128, 96.
    for (int i = 0; i < 3; ++i) o.patch[i] = static_cast<long>(p[i]);
    // The patch is a float buffer of the engine's input.
    if (counted_size({o.patch[0], o.patch[1], o.patch[2]}, sizeof(float)) < 0)
        fail("corvale:patch", "opts.patch voxel count cannot be represented (got [" + std::to_string(o.patch[0]) +
                                  ", " + std::to_string(o.patch[1]) + ", " + std::to_string(o.patch[2]) + "])");
    // Tells apply_presets to keep this patch instead of a low-memory size.
    o.patch_set = true;
}

void read_cudnn_algo(const mxArray* a, Opts& o) {
    std::string s = mx_to_string(a);
    // Any letter case is accepted; 'heuristic' is stored as 'HEURISTIC'.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (s != "DEFAULT" && s != "HEURISTIC" && s != "EXHAUSTIVE")
        fail("corvale:cudnn_algo", "opts.cudnn_algo must be 'default' | 'heuristic' | 'exhaustive'");
    o.tuning.cudnn_algo = s;
}

// A non-negative decimal int made of digits alone; false for anything else.
bool parse_index(const std::string& s, int& out) {
    if (s.empty()) return false;
    long long v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // Checking after each digit keeps v within long long; a sign, a space or an empty string
        // fails.
        if (v > INT_MAX) return false;
    }
    out = static_cast<int>(v);
    return true;
}

// "P:D" sets platform and device, "D" the device.
void read_gpu(const mxArray* a, Opts& o) {
    if (!mxIsChar(a)) {
        // A number sets only the device, saturated by to_int.
        o.tuning.gpu_device = to_int(scalar(a));
        return;
    }
    const std::string s = mx_to_string(a);
    const std::size_t colon = s.find(':');
    // A bare 'D' keeps the platform already set; '1:2' sets platform 1 and device 2; '1:2:3' fails
    // because '2:3' is not all digits.
    int platform = o.tuning.gpu_platform, device = 0;
    const bool ok = colon == std::string::npos
                        ? parse_index(s, device)
                        : parse_index(s.substr(0, colon), platform) && parse_index(s.substr(colon + 1), device);
    if (!ok)
        fail("corvale:opts", "opts.gpu must be a device 'D' or a platform and device 'P:D', "
                             "each a non-negative integer (got '" + s + "')");
    o.tuning.gpu_platform = platform;
    o.tuning.gpu_device = device;
}

}  // namespace

void read_opts(const mxArray* opts, Opts& o) {
    if (!mxIsStruct(opts)) fail("corvale:opts", "opts must be a struct");
    const mxArray* a;

    if ((a = field(opts, "compute"))) {
        o.compute = mx_to_string(a);
        if (o.compute == "trt") o.compute = "tensorrt";
    }
    if ((a = field(opts, "thread"))) o.threads = to_int(scalar(a));
    if ((a = field(opts, "spacing"))) {
        // The model grid is isotropic.
        if (!same_elements(a))
            fail("corvale:opts", "opts.spacing must be one voxel size for all three axes "
                                 "(got a vector whose elements differ)");
        // The check above proved all elements equal, so [0.75 0.75 0.75] gives 0.75, while [0.75
        // 0.75 1] was refused.
        const float s = to_float(scalar(a));
        if (!(std::isfinite(s) && s > 0.0f)) fail("corvale:opts", "opts.spacing must be a finite number > 0");
        o.spacing = s;
    }
    if ((a = field(opts, "classes"))) read_classes(a, o);
    if ((a = field(opts, "trt_cache"))) o.trt_cache = mx_to_string(a);
    if ((a = field(opts, "verbose"))) o.verbose = flag(a);
    if ((a = field(opts, "patch"))) read_patch(a, o);
    if ((a = field(opts, "cudnn_max_workspace"))) {
        o.tuning.cudnn_max_workspace = to_int(scalar(a));
        // ws_set stops apply_presets from zeroing the workspace under the GPU preset.
        o.ws_set = true;
    }
    if ((a = field(opts, "arena_extend"))) {
        if (mxIsChar(a)) {
            const std::string s = mx_to_string(a);
            o.tuning.arena_extend = s == "same" || s == "kSameAsRequested" ? 1 : 0;
        } else {
            o.tuning.arena_extend = to_int(scalar(a)) != 0 ? 1 : 0;
        }
    }
    if ((a = field(opts, "cudnn_algo"))) read_cudnn_algo(a, o);
    if ((a = field(opts, "gpu_mem_limit"))) {
        // Negative values give 0; mem_set keeps the GPU preset from replacing this limit.
        o.tuning.gpu_mem_limit = to_integer<std::uint64_t>(scalar(a));
        o.mem_set = true;
    }
    if ((a = field(opts, "gpu"))) read_gpu(a, o);
    // Read after opts.gpu, so an explicit gpu_platform overrides the platform of a 'P:D' string.
    if ((a = field(opts, "gpu_platform"))) o.tuning.gpu_platform = to_int(scalar(a));
    if ((a = field(opts, "mnn_fp16"))) o.tuning.mnn_fp16 = flag(a);
    if ((a = field(opts, "mnn_buffer"))) o.tuning.mnn_buffer = flag(a);
    if ((a = field(opts, "arena"))) {
        o.tuning.arena = flag(a);
        o.arena_set = true;
    }
    if ((a = field(opts, "lowmem"))) o.lowmem = flag(a);
    if ((a = field(opts, "tpm"))) o.tpm = flag(a);
    if ((a = field(opts, "upsample"))) o.upsample = flag(a);
    if ((a = field(opts, "tpm_t"))) {
        // The maps scale the scores by the float inverse.
        o.tpm_t = to_float(scalar(a));
        // NaN passes this test and fails the next; 1e-50 already became 0 in to_float and fails
        // here.
        if (o.tpm_t <= 0.0f) fail("corvale:tpm_t", "opts.tpm_t must be > 0");
        // Example: 1e-39 is a positive float, but its inverse exceeds FLT_MAX, becomes infinite
        // and is refused.
        if (!(std::isfinite(o.tpm_t) && std::isfinite(1.0f / o.tpm_t)))
            fail("corvale:tpm_t", "opts.tpm_t must be a finite number > 0 with a finite single-precision inverse");
    }
}

}  // namespace velk
