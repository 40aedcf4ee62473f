// Inference engine on the MNN runtime.
//
// One MnnEngine holds one weight file and one session sized for one patch.
// The constructor loads the model, picks the back end from the device string,
// sets GPU tuning mode, precision and OpenCL device, attaches the tuning cache
// and creates and sizes the session; run_tile copies a patch in and the
// class scores out. Timing lines and the per-operator profile go to stderr.
#include "engine_mnn.h"

#include <MNN/Interpreter.hpp>
#include <MNN/MNNForwardType.h>
#include <MNN/Tensor.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "engine_mnn_detail.h"
#include "opencl_device.h"
#include "velk_log.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns the milliseconds elapsed since t on the steady clock, as a fraction, for the [mnn-ctor]
// timing lines.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Short name of a forward type, used in log lines and as the first part of the tuning-cache file
// name; every type other than the three GPU ones, the CPU included, reads "cpu".
const char* device_name(MNNForwardType type) {
    switch (type) {
        case MNN_FORWARD_OPENCL: return "opencl";
        case MNN_FORWARD_VULKAN: return "vulkan";
        case MNN_FORWARD_METAL: return "metal";
        default: return "cpu";
    }
}

// ---- run-time profiling (process-wide, touched only by the run_tile thread) ----

int s_op_prof = -1;
// Set once phase_report is registered with atexit, so that op_profiling registers it only on the
// first call that finds profiling on.
bool s_phase_reg = false;
// Set once run_tile has registered op_profile_report, for the same one-time registration.
bool s_registered = false;
// Count of profiled tiles; the three sums below are milliseconds per phase, added by run_tile only
// while profiling is on.
long s_t_n = 0;
double s_t_copyin = 0.0, s_t_run = 0.0, s_t_copyout = 0.0;

// Per operator type: total microseconds and number of runs. Built at first use,
// so it is destroyed at exit before the phase report and after the op report.
std::map<std::string, std::pair<double, long>>& s_acc() {
    static std::map<std::string, std::pair<double, long>> acc;
    return acc;
}

// Averages divide by the tile count, taken as 1 when there are none, so zero tiles prints zero
// totals and averages instead of dividing by zero.
void phase_report() {
    const double n = s_t_n > 1 ? static_cast<double>(s_t_n) : 1.0;
    std::fprintf(stderr,
                 "\n[phase] run_tile breakdown over %ld tiles:\n"
                 "  copyFromHostTensor (H->D): %8.1f ms  (%6.1f ms/tile)\n"
                 "  runSession (GPU, synced) : %8.1f ms  (%6.1f ms/tile)\n"
                 "  copyToHostTensor   (D->H): %8.1f ms  (%6.1f ms/tile)\n",
                 s_t_n, s_t_copyin, s_t_copyin / n, s_t_run, s_t_run / n, s_t_copyout, s_t_copyout / n);
}

void op_profile_report() {
    std::fprintf(stderr, "\n[op-profile] per-op-type GPU time (wait-bracketed)\n");
    std::vector<std::pair<std::string, std::pair<double, long>>> rows(s_acc().begin(), s_acc().end());
    // Sorts operator types by total time, descending, so the heaviest print first.
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
    double sum = 0.0;
    for (const auto& r : rows) sum += r.second.first;
    // Each row's pct is its share of the summed microseconds, e.g. totals of 600, 300 and 100 us
    // give 60, 30 and 10 percent; the floor of 1 keeps an empty profile from dividing by zero.
    const double denom = sum > 1.0 ? sum : 1.0;
    for (const auto& r : rows) {
        const double total = r.second.first;
        const long count = r.second.second;
        // Totals are kept in microseconds, so they are printed as ms divided by 1000, while avg
        // stays in microseconds per run.
        std::fprintf(stderr, "  %-28s n=%-5ld total=%8.1f ms  avg=%8.1f us  pct=%5.1f%%\n", r.first.c_str(), count,
                     total / 1000.0, total / (count > 0 ? static_cast<double>(count) : 1.0), 100.0 * total / denom);
    }
    std::fprintf(stderr, "  [op-profile total]: %.1f ms\n", sum / 1000.0);
}

// Reads CORVALE_OP_PROFILE once and caches it in s_op_prof (-1 unread, 0 off, 1 on); only a value
// whose first character is '1' turns profiling on, so "10" does and "yes" does not.
bool op_profiling() {
    if (s_op_prof < 0) {
        const char* v = std::getenv("CORVALE_OP_PROFILE");
        s_op_prof = (v != nullptr && v[0] == '1') ? 1 : 0;
    }
    if (s_op_prof == 1 && !s_phase_reg) {
        std::atexit(phase_report);
        s_phase_reg = true;
    }
    return s_op_prof == 1;
}

// ---- the engine ----

using HostTensor = std::unique_ptr<MNN::Tensor>;

// The runtime's extents and element counts are ints: every extent and the
// voxel count of the input must fit.
bool fits_runtime(const std::array<long, 3>& patch) {
    // Multiplies the extents with an overflow check, so both the product and each single extent
    // must stay within INT_MAX: 192x192x128 gives 4,718,592 voxels and passes, while
    // 2048x2048x2048 does not. Extents that are not positive leave the product unchanged.
    long voxels = 1;
    for (const long e : patch) {
        if (e > INT_MAX) return false;
        if (e > 0 && (__builtin_mul_overflow(voxels, e, &voxels) || voxels > INT_MAX)) return false;
    }
    return true;
}

// Keep 3D convolutions whole; read when the first session registers the geometry rules.
void keep_conv3d_whole() {
    // The last argument 0 keeps a value already in the environment. Both the constructor and
    // engine_host_memory call this before creating a session, which is when the variables are
    // read.
    setenv("VELK_DISABLE_GEOM_CONV3D", "1", 0);
    setenv("VELK_DISABLE_GEOM_DECONV3D", "1", 0);
}

// Extents in patch order joined by "x", e.g. "192x192x128", for error messages.
std::string patch_text(const std::array<long, 3>& patch) {
    return std::to_string(patch[0]) + "x" + std::to_string(patch[1]) + "x" + std::to_string(patch[2]);
}

// Called before any extent is cast to int, so the casts to the runtime's int extents cannot wrap.
void check_fits_runtime(const std::array<long, 3>& patch) {
    if (!fits_runtime(patch))
        throw std::runtime_error("MNN: a " + patch_text(patch) + " patch is too large for the runtime (at most " +
                                 std::to_string(INT_MAX) + " voxels)");
}

// The interpreter of a model file; one that does not load is refused with the runtime's reason.
std::shared_ptr<MNN::Interpreter> load_model(const std::string& path) {
    std::string reason;
    // The interpreter is released through Interpreter::destroy as the shared_ptr's deleter;
    // createFromFile fills reason, which is appended to the error when it is not empty.
    std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(path.c_str(), &reason),
                                          MNN::Interpreter::destroy);
    if (!net) throw std::runtime_error("MNN: failed to load model: " + path + (reason.empty() ? "" : ": " + reason));
    return net;
}

// Comma-separated extents, e.g. {1, 3, 128, 128, 96} gives "1,3,128,128,96", for the output-shape
// errors.
std::string join_shape(const std::vector<int>& shape) {
    std::string s;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) s += ",";
        s += std::to_string(shape[i]);
    }
    return s;
}

// The schedule of a session for a device choice: its forward type and mode
// word, the CPU as backup, normal memory and power, the precision, and for
// OpenCL with a chosen device or platform the device record, which backend
// and record hold for the session.
MNN::ScheduleConfig session_config(const detail::DeviceChoice& choice, bool fp16, int platform, int device_index,
                                   bool device_chosen, MNN::BackendConfig& backend, MNN::MNNDeviceContext& record) {
    MNN::ScheduleConfig config;
    config.type = choice.type;
    // numThread carries whatever choose_device put in mode: the thread count for the CPU, or the
    // GPU tuning and memory bits for OpenCL and Vulkan.
    config.numThread = choice.mode;
    config.backupType = MNN_FORWARD_CPU;
    backend.memory = MNN::BackendConfig::Memory_Normal;
    backend.power = MNN::BackendConfig::Power_Normal;
    backend.precision = detail::choose_precision(fp16);
    backend.sharedContext = nullptr;
    // The config keeps pointers to backend and, below, to record, so both are caller-owned and
    // must outlive session creation; MnnEngine keeps them as members.
    config.backendConfig = &backend;
    // Without a chosen device or a platform above 0, sharedContext stays null and the runtime
    // picks its default OpenCL device.
    if (choice.type == MNN_FORWARD_OPENCL && (device_chosen || platform > 0)) {
        record.deviceId = static_cast<uint32_t>(device_index);
        record.platformId = static_cast<uint32_t>(platform);
        record.platformSize = 0;
        record.contextPtr = nullptr;
        backend.sharedContext = &record;
    }
    return config;
}

// The forward type a session runs on: the CPU after a fall-back.
MNNForwardType session_type(MNN::Interpreter& net, const MNN::Session* session) {
    // The query writes the backend the session actually took; the CPU start value is what stays if
    // nothing is written.
    int ran = MNN_FORWARD_CPU;
    net.getSessionInfo(session, MNN::Interpreter::BACKENDS, &ran);
    return static_cast<MNNForwardType>(ran);
}

// The OpenCL platform and device the session will take, into platform and
// device_index; a warning when a requested index is beyond the list. False
// without an OpenCL device (the session then runs on the CPU).
bool take_opencl_device(int& platform, int& device_index, bool verbose) {
    // opencl_target may resolve the requested pair to a different device; the in/out parameters
    // are then overwritten, so the session record and the cache name use the device actually
    // taken.
    const detail::OpenCLTarget t = detail::opencl_target(platform, device_index);
    if (!t.found) return false;
    if (verbose && (t.platform != platform || t.device != device_index))
        log_warn("[mnn] no OpenCL device %d on platform %d (%d platform%s, %d device%s on platform %d); "
                 "using device %d on platform %d",
                 device_index, platform, t.platforms, t.platforms == 1 ? "" : "s", t.devices,
                 t.devices == 1 ? "" : "s", t.platform, t.device, t.platform);
    platform = t.platform;
    device_index = t.device;
    return true;
}

class MnnEngine final : public Engine {
public:
    MnnEngine(const std::string& path, std::array<long, 3> patch, int threads, const std::string& device,
              int platform, int device_index, bool device_explicit, bool fp16, bool buffer, bool verbose);
    ~MnnEngine() override;

    void run_tile(const float* in, float* out) override;
    long num_classes() const override { return classes; }
    bool gpu_accum_supported() const override { return false; }
    bool gpu_accum_begin(const std::array<long, 3>&, const float*) override { return false; }
    void gpu_accum_tile(const float*, long, long, long) override {}
    void gpu_accum_finish(float*) override {}

    std::map<std::string, std::set<MNNForwardType>> operator_backends();

private:
    // Shared with load_model's deleter; it owns the loaded model and creates the session below.
    std::shared_ptr<MNN::Interpreter> interpreter;
    MNN::Session* session = nullptr;
    MNN::Tensor* input = nullptr;
    MNN::Tensor* output = nullptr;
    // Host tensors in CAFFE layout: host_in holds one patch of input, and host_out supplies the
    // output shape used to wrap the caller's buffer in run_tile.
    HostTensor host_in;
    HostTensor host_out;
    std::array<long, 3> patch{};
    long classes = 0;
    // Number of floats run_tile copies in, the product of the patch extents.
    long tile_voxels = 0;
    // Empty when no cache directory is available; then no cache is attached and the destructor
    // writes none.
    std::string cache_path;
    // Session configuration; the device record is what sharedContext points at.
    MNN::BackendConfig backend_config;
    MNN::MNNDeviceContext device_context;
};

MnnEngine::MnnEngine(const std::string& path, std::array<long, 3> patch_, int threads, const std::string& device,
                     int platform, int device_index, bool device_explicit, bool fp16, bool buffer, bool verbose)
    : patch(patch_) {
    // Must run before createSession below, where the geometry rules read these variables.
    keep_conv3d_whole();

    const bool timing = detail::timing_on();
    Clock::time_point t = Clock::now();
    interpreter = load_model(path);
    if (timing) std::fprintf(stderr, "[mnn-ctor] createFromFile (parse %s): %.1f ms\n", path.c_str(), ms_since(t));

    const detail::DeviceChoice choice = detail::choose_device(device, threads, buffer);
    if (verbose && choice.warn == 1)
        log_warn("[mnn] device=metal requested on non-Apple host; falling back to cpu");
    else if (verbose && choice.warn == 2)
        log_warn("[mnn] unknown device='%s'; falling back to cpu", device.c_str());

    // A device index of 0 counts as chosen only when the caller says it was given explicitly.
    const bool device_chosen = device_index > 0 || device_explicit;
    const bool platform_chosen = platform > 0;
    // Without an OpenCL device the session falls back to the CPU, and so is named.
    MNNForwardType runs_on = choice.type;
    // runs_on names the cache after the CPU when no OpenCL device exists; otherwise
    // take_opencl_device may rewrite platform and device_index before they reach the config.
    if (choice.type == MNN_FORWARD_OPENCL && !take_opencl_device(platform, device_index, verbose))
        runs_on = MNN_FORWARD_CPU;
    const MNN::ScheduleConfig config = session_config(choice, fp16, platform, device_index,
                                                      device_chosen || platform_chosen, backend_config,
                                                      device_context);
    // Vulkan takes its device from this variable, overwritten here, rather than from the device
    // record.
    if (choice.type == MNN_FORWARD_VULKAN && device_chosen)
        setenv("MNN_VULKAN_DEVICE", std::to_string(device_index).c_str(), 1);

    cache_path = default_mnn_cache_path(runs_on, backend_config.precision, path, platform, device_index);
    if (!cache_path.empty()) {
        // Both the cache file and Session_Backend_Fix must be set before createSession for the
        // session to use them.
        interpreter->setCacheFile(cache_path.c_str(), 128);
        interpreter->setSessionMode(MNN::Interpreter::Session_Backend_Fix);
        if (verbose) log_tag("mnn", "tuning cache: %s", cache_path.c_str());
    }

    t = Clock::now();
    session = interpreter->createSession(config);
    if (session == nullptr) throw std::runtime_error("MNN: createSession failed for " + path);
    // A damaged cache is ignored by the runtime; this only reports it.
    if (verbose && !cache_path.empty() && interpreter->cacheFileDamaged())
        log_warn("[mnn] ignored damaged tuning cache: %s", cache_path.c_str());
    if (timing) std::fprintf(stderr, "[mnn-ctor] createSession: %.1f ms\n", ms_since(t));

    input = interpreter->getSessionInput(session, nullptr);
    if (input == nullptr) throw std::runtime_error("MNN: no input tensor in " + path);

    // Checked here, before the int casts on the next line.
    check_fits_runtime(patch);
    const int pz = static_cast<int>(patch[0]), py = static_cast<int>(patch[1]), px = static_cast<int>(patch[2]);
    t = Clock::now();
    // Input shape is batch 1, one channel, then Z, Y, X; resizeSession then allocates buffers and
    // builds kernels for that size.
    interpreter->resizeTensor(input, std::vector<int>{1, 1, pz, py, px});
    interpreter->resizeSession(session);
    int status = 0;
    interpreter->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status);
    // A non-zero RESIZE_STATUS is turned into a message by resize_failure, which treats 1 as an
    // allocation failure.
    if (status != 0)
        throw std::runtime_error(detail::resize_failure(path, patch, status, session_type(*interpreter, session),
                                                        interpreter->getSessionResizeError(session)));
    if (timing)
        std::fprintf(stderr, "[mnn-ctor] resizeSession (buffer alloc + kernel build): %.1f ms\n", ms_since(t));

    output = interpreter->getSessionOutput(session, nullptr);
    if (output == nullptr) throw std::runtime_error("MNN: no output tensor in " + path);

    const std::vector<int> shape = output->shape();
    if (shape.size() != 5 || shape[0] != 1)
        throw std::runtime_error("MNN: unexpected output rank/batch for " + path + " (got [" + join_shape(shape) +
                                 "]; expected [1, C, Z, Y, X])");
    // run_tile writes C*Z*Y*X values into a buffer sized for the patch.
    if (shape[2] != pz || shape[3] != py || shape[4] != px)
        throw std::runtime_error("MNN: unexpected output extents for " + path + " (got [" + join_shape(shape) +
                                 "]; expected [1, C, " + std::to_string(pz) + ", " + std::to_string(py) + ", " +
                                 std::to_string(px) + "])");
    // The channel extent of [1, C, Z, Y, X] is the number of classes.
    classes = shape[1];

    const halide_type_t f32{halide_type_float, 32, 1};
    // No data pointer is passed, so these tensors are not views of caller memory: host_in is sized
    // to the patch and host_out to the output shape.
    host_in.reset(MNN::Tensor::create({1, 1, pz, py, px}, f32, nullptr, MNN::Tensor::CAFFE));
    host_out.reset(MNN::Tensor::create(shape, f32, nullptr, MNN::Tensor::CAFFE));
    if (!host_in || !host_out) throw std::runtime_error("MNN: failed to allocate host scratch tensors");
    // Cannot overflow: check_fits_runtime above bounded the product by INT_MAX.
    tile_voxels = patch[0] * patch[1] * patch[2];

    if (verbose) {
        // Where the session runs: a GPU request falls back to the CPU's threads.
        const MNNForwardType ran = session_type(*interpreter, session);
        int mode = choice.mode;
        const bool gpu = ran == MNN_FORWARD_OPENCL || ran == MNN_FORWARD_VULKAN;
        // After a fall-back, choice.mode holds GPU bits, so the thread count is read back from the
        // session for the log line.
        if (ran != choice.type) {
            log_warn("[mnn] no %s device available; running on cpu", device_name(choice.type));
            interpreter->getSessionInfo(session, MNN::Interpreter::THREAD_NUMBER, &mode);
        }
        const char* name = device_name(ran);
        const char* word = gpu ? "gpu_mode" : "numThread";
        if (gpu && (device_chosen || platform_chosen))
            log_tag("mnn", "%s device=%s[platform=%d,device=%d] %s=%d num_classes=%lld", path.c_str(), name,
                    platform, device_index, word, mode, static_cast<long long>(classes));
        else
            log_tag("mnn", "%s device=%s %s=%d num_classes=%lld", path.c_str(), name, word, mode,
                    static_cast<long long>(classes));
    }
}

MnnEngine::~MnnEngine() {
    // Writes tuning results back to the cache file, only when a session was created and a cache
    // path was chosen.
    if (session != nullptr && !cache_path.empty()) interpreter->updateCacheFile(session, 0);
}

// in must hold tile_voxels floats in Z, Y, X order; out must have room for the whole output,
// classes times Z*Y*X floats, as host_out's shape gives.
void MnnEngine::run_tile(const float* in, float* out) {
    const bool prof = op_profiling();
    const Clock::time_point t0 = Clock::now();
    // The patch is copied into the host tensor first, and copyFromHostTensor then moves it to the
    // session's input in the device's layout.
    std::memcpy(host_in->host<float>(), in, static_cast<size_t>(tile_voxels) * sizeof(float));
    if (!input->copyFromHostTensor(host_in.get())) throw std::runtime_error("MNN: copyFromHostTensor failed");
    const Clock::time_point t1 = Clock::now();

    MNN::ErrorCode code;
    if (!prof) {
        code = interpreter->runSession(session);
    } else {
        // Builds the map before op_profile_report is registered; since atexit handlers and static
        // destructors run in reverse order of registration, the report runs before the map is
        // destroyed.
        s_acc();
        if (!s_registered) {
            std::atexit(op_profile_report);
            s_registered = true;
        }
        // One shared start time for both callbacks: before stamps it, and after waits on the
        // operator's first output so the measured span includes the device's work, then adds it to
        // that operator type's entry.
        auto start = std::make_shared<Clock::time_point>(Clock::now());
        const MNN::TensorCallBackWithInfo before = [start](const std::vector<MNN::Tensor*>&,
                                                           const MNN::OperatorInfo*) {
            *start = Clock::now();
            return true;
        };
        const MNN::TensorCallBackWithInfo after = [start](const std::vector<MNN::Tensor*>& outs,
                                                          const MNN::OperatorInfo* info) {
            if (!outs.empty() && outs[0] != nullptr) outs[0]->wait(MNN::Tensor::MAP_TENSOR_READ, true);
            const double us =
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *start)
                                        .count()) / 1000.0;
            auto& entry = s_acc()[info->type()];
            entry.first += us;
            entry.second += 1;
            return true;
        };
        code = interpreter->runSessionWithCallBackInfo(session, before, after, false);
    }
    if (code != MNN::NO_ERROR)
        throw std::runtime_error("MNN: runSession failed with code " + std::to_string(static_cast<int>(code)));
    // When profiling, waits on the output so that t2 - t1 covers the whole run rather than only
    // its submission.
    if (prof) output->wait(MNN::Tensor::MAP_TENSOR_READ, true);
    const Clock::time_point t2 = Clock::now();

    const halide_type_t f32{halide_type_float, 32, 1};
    // Wraps the caller's out buffer as a tensor of host_out's shape, so copyToHostTensor writes
    // the scores straight into out; the wrapper is dropped right after the copy.
    HostTensor wrap(MNN::Tensor::create(host_out->shape(), f32, out, MNN::Tensor::CAFFE));
    if (!wrap || !output->copyToHostTensor(wrap.get())) throw std::runtime_error("MNN: copyToHostTensor failed");
    wrap.reset();
    if (prof) {
        const Clock::time_point t3 = Clock::now();
        // Phase times are added only when profiling, for phase_report at exit.
        s_t_n += 1;
        s_t_copyin += std::chrono::duration<double, std::milli>(t1 - t0).count();
        s_t_run += std::chrono::duration<double, std::milli>(t2 - t1).count();
        s_t_copyout += std::chrono::duration<double, std::milli>(t3 - t2).count();
    }
}

// Runs the session once on whatever input it currently holds, recording for each operator type the
// set of backends that executed it; the before callback returns true so that every operator runs.
std::map<std::string, std::set<MNNForwardType>> MnnEngine::operator_backends() {
    std::map<std::string, std::set<MNNForwardType>> ran;
    const MNN::TensorCallBackWithInfo before = [](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
        return true;
    };
    const MNN::TensorCallBackWithInfo after = [&ran](const std::vector<MNN::Tensor*>&,
                                                     const MNN::OperatorInfo* info) {
        ran[info->type()].insert(info->backendType());
        return true;
    };
    const MNN::ErrorCode code = interpreter->runSessionWithCallBackInfo(session, before, after, false);
    if (code != MNN::NO_ERROR)
        throw std::runtime_error("MNN: runSession failed with code " + std::to_string(static_cast<int>(code)));
    return ran;
}

}  // namespace

// ---- configuration pieces ----

namespace detail {

// True when either variable is set, whatever its value, even an empty one.
bool timing_on() { return std::getenv("CORVALE_PHASE") != nullptr || std::getenv("CORVALE_OP_PROFILE") != nullptr; }

DeviceChoice choose_device(const std::string& device, int threads, bool buffer) {
    int cl_bit = MNN_GPU_TUNING_FAST;
    int vk_word = 1;
    // CORVALE_TUNE sets both the OpenCL tuning bit and the Vulkan mode word; an unknown value
    // keeps the fast bit and word 1.
    if (const char* tune = std::getenv("CORVALE_TUNE")) {
        const std::string t = tune;
        if (t == "none") cl_bit = MNN_GPU_TUNING_NONE;
        else if (t == "normal") cl_bit = MNN_GPU_TUNING_NORMAL;
        else if (t == "wide") cl_bit = MNN_GPU_TUNING_WIDE, vk_word = 4;
        else if (t == "heavy") cl_bit = MNN_GPU_TUNING_HEAVY, vk_word = 2;
    }
    DeviceChoice c;
    // "opencl", "auto" and an empty name all select OpenCL, whose mode adds the buffer-memory flag
    // when buffer is set.
    if (device == "opencl" || device == "auto" || device.empty()) {
        c.type = MNN_FORWARD_OPENCL;
        c.mode = cl_bit + (buffer ? MNN_GPU_MEMORY_BUFFER : 0);
        return c;
    }
    if (device == "vulkan") {
        c.type = MNN_FORWARD_VULKAN;
        c.mode = vk_word;
        return c;
    }
    // Anything else runs on the CPU with at least one thread, e.g. "cpu" with threads 0 gives mode
    // 1; "metal" sets warn 1 and any other unknown name warn 2, which the constructor logs.
    c.type = MNN_FORWARD_CPU;
    c.mode = threads < 1 ? 1 : threads;
    if (device == "metal") c.warn = 1;
    else if (device != "cpu") c.warn = 2;
    return c;
}

std::map<std::string, std::set<MNNForwardType>> operator_backends(Engine& engine) {
    // Any engine that is not an MnnEngine gives an empty map.
    MnnEngine* mnn = dynamic_cast<MnnEngine*>(&engine);
    return mnn != nullptr ? mnn->operator_backends() : std::map<std::string, std::set<MNNForwardType>>{};
}

MNN::BackendConfig::PrecisionMode choose_precision(bool fp16) {
    // fp16 selects Low and otherwise High; CORVALE_PRECISION equal to "high", "normal" or "low"
    // overrides that, and any other value is ignored.
    MNN::BackendConfig::PrecisionMode p = fp16 ? MNN::BackendConfig::Precision_Low : MNN::BackendConfig::Precision_High;
    if (const char* v = std::getenv("CORVALE_PRECISION")) {
        const std::string s = v;
        if (s == "high") p = MNN::BackendConfig::Precision_High;
        else if (s == "normal") p = MNN::BackendConfig::Precision_Normal;
        else if (s == "low") p = MNN::BackendConfig::Precision_Low;
    }
    return p;
}

std::string resize_failure(const std::string& path, const std::array<long, 3>& patch, int status,
                           MNNForwardType type, const std::string& cause) {
    // what opens a parenthesis that each message closes, e.g. "192x192x128 patch
    // (RESIZE_STATUS=1".
    const std::string what = patch_text(patch) + " patch (RESIZE_STATUS=" + std::to_string(status);
    if (status == 1)
        return "MNN: failed to allocate buffers for a " + what + "; most likely out of " +
               (type == MNN_FORWARD_CPU ? "" : "GPU ") +
               "memory). Retry with a smaller patch, e.g. -P 192x192x128 or -P 128x128x96, or --lowmem.";
    return "MNN: cannot prepare " + path + " for a " + what + "): " + (cause.empty() ? "resize pending" : cause);
}

}  // namespace detail

std::string default_mnn_cache_path(MNNForwardType type, MNN::BackendConfig::PrecisionMode precision,
                                   const std::string& model_path, int platform, int device) {
    // The cache root is CORVALE_CACHE_DIR, else $HOME/.cache/corvale; with neither, or when
    // mnn-tune cannot be created, the empty result means no cache.
    fs::path base;
    const char* cache = std::getenv("CORVALE_CACHE_DIR");
    const char* home = std::getenv("HOME");
    if (cache != nullptr && cache[0] != '\0') base = cache;
    else if (home != nullptr && home[0] != '\0') base = fs::path(home) / ".cache" / "corvale";
    else return "";
    const fs::path dir = base / "mnn-tune";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return "";

    std::string name = device_name(type);
    // Only Precision_Low is named fp16, so Normal and High share the fp32 name.
    name += precision == MNN::BackendConfig::Precision_Low ? "-fp16" : "-fp32";
    if (!model_path.empty()) {
        const std::uintmax_t size = fs::file_size(model_path, ec);
        // Whole MiB of the model file, truncated, e.g. 300 MiB plus a few bytes gives "-300m".
        if (!ec) name += "-" + std::to_string(size >> 20) + "m";
    }
    if (type == MNN_FORWARD_OPENCL || type == MNN_FORWARD_METAL || type == MNN_FORWARD_VULKAN) {
        // GPU caches are also keyed by platform, device and CUDA_VISIBLE_DEVICES: platform 0,
        // device 1 and "0,1" give "-p0g1v0_1", so an OpenCL fp16 300 MiB model caches as
        // "opencl-fp16-300m-p0g1v0_1.cache".
        std::string raw = "p" + std::to_string(platform) + "g" + std::to_string(device);
        const char* visible = std::getenv("CUDA_VISIBLE_DEVICES");
        if (visible != nullptr && visible[0] != '\0') raw += std::string("v") + visible;
        std::string tag = "-";
        for (const char ch : raw) {
            // Characters outside 0-9, a-z and A-Z become '_', and the tag stops at 28 characters,
            // its leading '-' included.
            if (tag.size() >= 28) break;
            const bool keep = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
            tag += keep ? ch : '_';
        }
        name += tag;
    }
    name += ".cache";
    return (dir / name).string();
}

namespace {

// Bytes the heap has handed out and not taken back, in all arenas and as mapped blocks.
std::size_t heap_in_use() {
    // Bytes in use from the arenas plus bytes in mapped blocks.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace

// Measures host memory by building a throwaway session for the patch: the runtime's planned pool,
// the host input and output copies, OpenCL staging, heap held by model and session, and for the
// CPU the repacked weights.
EngineMemory engine_host_memory(const std::string& model_path, std::array<long, 3> patch, int threads,
                                const std::string& device, const EngineTuning& tuning) {
    const detail::DeviceChoice choice = detail::choose_device(device, threads, tuning.mnn_buffer);
    keep_conv3d_whole();
    EngineMemory m;
    MNNForwardType type = MNN_FORWARD_CPU;
    std::size_t with_session = 0;
    {
        const std::shared_ptr<MNN::Interpreter> net = load_model(model_path);
        check_fits_runtime(patch);
        MNN::BackendConfig backend;
        MNN::MNNDeviceContext record;
        const int platform = tuning.gpu_platform, device_index = tuning.gpu_device;
        const MNN::ScheduleConfig config =
            session_config(choice, tuning.mnn_fp16, platform, device_index,
                           device_index > 0 || tuning.device_explicit || platform > 0, backend, record);
        // Must be set before createSession; no tuning cache is attached to this session.
        net->setSessionMode(MNN::Interpreter::Session_Resize_Check);
        MNN::Session* session = net->createSession(config);
        if (session == nullptr) throw std::runtime_error("MNN: createSession failed for " + model_path);
        MNN::Tensor* input = net->getSessionInput(session, nullptr);
        if (input == nullptr) throw std::runtime_error("MNN: no input tensor in " + model_path);
        net->resizeTensor(input, std::vector<int>{1, 1, static_cast<int>(patch[0]), static_cast<int>(patch[1]),
                                                  static_cast<int>(patch[2])});
        net->resizeSession(session);
        float planned_mib = 0.0f;
        net->getSessionInfo(session, MNN::Interpreter::MEMORY, &planned_mib);
        // The runtime reports the plan in MiB as a float; this converts it to bytes.
        m.pool = static_cast<std::uint64_t>(static_cast<double>(planned_mib) * 1048576.0);
        // Safe to multiply: check_fits_runtime above bounded the product.
        const std::uint64_t voxels = static_cast<std::uint64_t>(patch[0] * patch[1] * patch[2]);
        std::uint64_t outputs = 0, channels = 0;
        if (MNN::Tensor* output = net->getSessionOutput(session, nullptr)) {
            outputs = 1;
            // Non-positive extents count as zero, so outputs is the output's element count.
            for (const int e : output->shape()) outputs *= static_cast<std::uint64_t>(e > 0 ? e : 0);
            channels = output->shape().size() > 1 ? static_cast<std::uint64_t>(std::max(0, output->shape()[1])) : 0;
        }
        // Input plus output floats, e.g. 128x128x128 with 3 classes: 2,097,152 plus 6,291,456
        // floats, 33,554,432 bytes.
        m.host_copies = (voxels + outputs) * sizeof(float);
        type = session_type(*net, session);
        // An OpenCL session stages the input and the output through host
        // buffers in the device's layout, channels padded to a multiple of four.
        m.opencl = type == MNN_FORWARD_OPENCL;
        // With 3 channels, rounded up to 4 plus 4 for the input: 8 * voxels * 4 bytes, 67,108,864
        // for 2,097,152 voxels.
        if (m.opencl) m.staging = (4 + (channels + 3) / 4 * 4) * voxels * sizeof(float);
        // Measured while the model and session still exist; they are destroyed at the end of this
        // block.
        with_session = heap_in_use();
    }
    // What the model and its session held: the heap they gave back when destroyed.
    const std::size_t after = heap_in_use();
    // Clamped so a heap that grew meanwhile gives 0 rather than wrapping.
    m.held = with_session > after ? with_session - after : 0;
    // The CPU's 3D convolutions pack a second copy of their weights when the
    // session is sized, which a plan does not: the held bytes beyond the
    // model file, which are the weights' first copy.
    std::error_code ec;
    const std::uintmax_t file = fs::file_size(model_path, ec);
    // Only a CPU session counts repacked weights, and only when the file size is known and smaller
    // than what was held.
    if (type == MNN_FORWARD_CPU && !ec && m.held > file) m.repacked = m.held - file;
    // Trims the freed heap so the measurement does not leave it allocated.
    release_engine_heap();
    return m;
}

bool wants_opencl(const std::string& device) {
    // Threads and the buffer flag do not affect the type, so this is true for "opencl", "auto" and
    // an empty name.
    return detail::choose_device(device, 1, true).type == MNN_FORWARD_OPENCL;
}

void release_engine_heap() { malloc_trim(0); }

const char* backend_name() { return "mnn"; }

bool model_file_readable(const std::string& path) { return MNN::Interpreter::isModelFile(path.c_str()); }

std::unique_ptr<Engine> make_engine(const std::string& model_path, std::array<long, 3> patch, int threads,
                                    const std::string& device, const EngineTuning& tuning, bool verbose) {
    // The tuning's platform, device, explicit flag, fp16 and buffer flags go straight to the
    // constructor.
    return std::make_unique<MnnEngine>(model_path, patch, threads, device, tuning.gpu_platform, tuning.gpu_device,
                                       tuning.device_explicit, tuning.mnn_fp16, tuning.mnn_buffer, verbose);
}

}  // namespace velk
