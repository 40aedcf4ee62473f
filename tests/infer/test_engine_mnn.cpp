// MNN engine adapter: device and precision choice, tuning-cache names, model
// checks, and one CPU tile of the reference network against onnxruntime.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_mnn.h"
#include "engine_mnn_detail.h"
#include "backend/opencl/core/runtime/OpenCLRuntime.hpp"
#include "sliding.h"
#include "clfault.hpp"
#include "console_capture.h"
#include "opencl_device.h"
#include "opencl_device.hpp"

namespace fs = std::filesystem;

namespace {

using Precision = MNN::BackendConfig::PrecisionMode;

// Sets or (for nullptr) unsets a variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

std::string source_file(const std::string& rel) {
    const char* src = std::getenv("CORVALE_SOURCE_DIR");
    return std::string(src ? src : ".") + "/" + rel;
}

// In the working directory, which is in the build tree under ctest.
fs::path scratch_root() {
    static const fs::path root = fs::current_path() / ("engine-scratch-" + std::to_string(getpid()));
    return root;
}

fs::path scratch_dir(const std::string& what) {
    const fs::path p = scratch_root() / what;
    fs::create_directories(p);
    return p;
}

// Removes the scratch directories when the tests end.
class ScratchCleanup : public testing::Environment {
public:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(scratch_root(), ec);
    }
};
const testing::Environment* const g_cleanup = testing::AddGlobalTestEnvironment(new ScratchCleanup);

TEST(EngineConfig, DeviceStringTuneAndBuffer) {
    struct Case {
        const char* device;
        const char* tune;
        bool buffer;
        int threads;
        MNNForwardType type;
        int mode;
        int warn;
    };
    const std::vector<Case> cases = {
        {"cpu", nullptr, true, 4, MNN_FORWARD_CPU, 4, 0},
        {"cpu", nullptr, true, 0, MNN_FORWARD_CPU, 1, 0},
        {"cpu", "heavy", false, -3, MNN_FORWARD_CPU, 1, 0},
        {"opencl", nullptr, true, 4, MNN_FORWARD_OPENCL, 80, 0},
        {"auto", nullptr, true, 4, MNN_FORWARD_OPENCL, 80, 0},
        {"", nullptr, true, 4, MNN_FORWARD_OPENCL, 80, 0},
        {"opencl", "heavy", true, 4, MNN_FORWARD_OPENCL, 66, 0},
        {"opencl", "heavy", false, 4, MNN_FORWARD_OPENCL, 2, 0},
        {"opencl", "Heavy", true, 4, MNN_FORWARD_OPENCL, 80, 0},
        {"opencl", "none", true, 4, MNN_FORWARD_OPENCL, 65, 0},
        {"opencl", "normal", true, 4, MNN_FORWARD_OPENCL, 72, 0},
        {"opencl", "wide", false, 4, MNN_FORWARD_OPENCL, 4, 0},
        {"opencl", "fast", false, 4, MNN_FORWARD_OPENCL, 16, 0},
        {"auto", "bogus", true, 4, MNN_FORWARD_OPENCL, 80, 0},
        {"vulkan", nullptr, true, 4, MNN_FORWARD_VULKAN, 1, 0},
        {"vulkan", "normal", true, 4, MNN_FORWARD_VULKAN, 1, 0},
        {"vulkan", "wide", true, 4, MNN_FORWARD_VULKAN, 4, 0},
        {"vulkan", "heavy", false, 4, MNN_FORWARD_VULKAN, 2, 0},
        {"metal", nullptr, true, 2, MNN_FORWARD_CPU, 2, 1},
        {"cuda", "heavy", true, 3, MNN_FORWARD_CPU, 3, 2},
        {"CPU", nullptr, true, 0, MNN_FORWARD_CPU, 1, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "device '" << k.device << "' tune " << (k.tune ? k.tune : "unset")
                                        << " buffer " << k.buffer);
        ScopedEnv tune("CORVALE_TUNE", k.tune);
        const velk::detail::DeviceChoice c = velk::detail::choose_device(k.device, k.threads, k.buffer);
        EXPECT_EQ(c.type, k.type);
        EXPECT_EQ(c.mode, k.mode);
        EXPECT_EQ(c.warn, k.warn);
    }
}

// The device strings that ask for OpenCL, and the process remembering that it
// started an OpenCL platform (a child that starts none does not). The
// EngineConfig tests run before any test that starts OpenCL.
TEST(EngineConfig, OpenCLRequestsAndStart) {
    const std::vector<std::pair<std::string, bool>> wants = {
        {"opencl", true}, {"auto", true}, {"", true}, {"cpu", false}, {"vulkan", false}, {"metal", false},
        {"OpenCL", false},
    };
    for (const auto& w : wants) EXPECT_EQ(velk::wants_opencl(w.first), w.second) << w.first;
    for (const bool start : {false, true}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(60);
            const bool found = start && velk::detail::opencl_target(0, 0).found;
            _exit(velk::detail::opencl_started() == found ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "start " << start;
    }
}

TEST(EngineConfig, Precision) {
    struct Case {
        bool fp16;
        const char* env;
        Precision want;
    };
    const std::vector<Case> cases = {
        {false, nullptr, MNN::BackendConfig::Precision_High},
        {true, nullptr, MNN::BackendConfig::Precision_Low},
        {true, "high", MNN::BackendConfig::Precision_High},
        {true, "medium", MNN::BackendConfig::Precision_Low},
        {false, "normal", MNN::BackendConfig::Precision_Normal},
        {false, "low", MNN::BackendConfig::Precision_Low},
        {false, "HIGH", MNN::BackendConfig::Precision_High},
        {true, "", MNN::BackendConfig::Precision_Low},
    };
    for (const Case& k : cases) {
        ScopedEnv env("CORVALE_PRECISION", k.env);
        EXPECT_EQ(velk::detail::choose_precision(k.fp16), k.want) << k.fp16 << " " << (k.env ? k.env : "unset");
    }
}

TEST(EngineConfig, TuningCacheNames) {
    const fs::path dir = scratch_dir("names");
    const fs::path big = dir / "big.mnn", small = dir / "small.mnn";
    std::ofstream(big).close();
    fs::resize_file(big, 80000000);
    std::ofstream(small).close();
    fs::resize_file(small, 1048575);
    const std::string cache = (dir / "c").string();
    ScopedEnv cd("CORVALE_CACHE_DIR", cache.c_str());

    struct Case {
        MNNForwardType type;
        Precision precision;
        std::string model;
        int platform, device;
        const char* visible;
        std::string name;
    };
    const Precision hi = MNN::BackendConfig::Precision_High, lo = MNN::BackendConfig::Precision_Low,
                    normal = MNN::BackendConfig::Precision_Normal;
    const std::vector<Case> cases = {
        {MNN_FORWARD_OPENCL, hi, big.string(), 0, 0, nullptr, "opencl-fp32-76m-p0g0.cache"},
        {MNN_FORWARD_OPENCL, hi, big.string(), 0, 0, "0,1", "opencl-fp32-76m-p0g0v0_1.cache"},
        {MNN_FORWARD_OPENCL, hi, big.string(), 0, 0, "", "opencl-fp32-76m-p0g0.cache"},
        {MNN_FORWARD_CPU, hi, big.string(), 0, 0, "0,1", "cpu-fp32-76m.cache"},
        {MNN_FORWARD_OPENCL, lo, big.string(), 1, 2, nullptr, "opencl-fp16-76m-p1g2.cache"},
        {MNN_FORWARD_CPU, normal, small.string(), 0, 0, nullptr, "cpu-fp32-0m.cache"},
        {MNN_FORWARD_OPENCL, hi, small.string(), 0, -1, nullptr, "opencl-fp32-0m-p0g_1.cache"},
        {MNN_FORWARD_VULKAN, lo, "", 0, 0, nullptr, "vulkan-fp16-p0g0.cache"},
        {MNN_FORWARD_METAL, hi, (dir / "absent.mnn").string(), 3, 4, nullptr, "metal-fp32-p3g4.cache"},
        {MNN_FORWARD_OPENCL, hi, big.string(), 0, 0, "GPU-0123456789abcdef-long-uuid",
         "opencl-fp32-76m-p0g0vGPU_0123456789abcdef_l.cache"},
    };
    for (const Case& k : cases) {
        ScopedEnv visible("CUDA_VISIBLE_DEVICES", k.visible);
        EXPECT_EQ(velk::default_mnn_cache_path(k.type, k.precision, k.model, k.platform, k.device),
                  (fs::path(cache) / "mnn-tune" / k.name).string());
    }
    EXPECT_TRUE(fs::is_directory(fs::path(cache) / "mnn-tune"));

    // The base directory: CORVALE_CACHE_DIR, else HOME/.cache/corvale, else none.
    const std::string home = (dir / "h").string();
    {
        ScopedEnv unset_cache("CORVALE_CACHE_DIR", "");
        ScopedEnv h("HOME", home.c_str());
        EXPECT_EQ(velk::default_mnn_cache_path(MNN_FORWARD_CPU, hi, big.string(), 0, 0),
                  (fs::path(home) / ".cache" / "corvale" / "mnn-tune" / "cpu-fp32-76m.cache").string());
    }
    {
        ScopedEnv unset_cache("CORVALE_CACHE_DIR", nullptr);
        ScopedEnv no_home("HOME", nullptr);
        EXPECT_EQ(velk::default_mnn_cache_path(MNN_FORWARD_CPU, hi, big.string(), 0, 0), "");
    }
    {
        ScopedEnv file_as_dir("CORVALE_CACHE_DIR", big.c_str());
        EXPECT_EQ(velk::default_mnn_cache_path(MNN_FORWARD_CPU, hi, big.string(), 0, 0), "");
    }
}

// Limits the address space to what the process maps now and extra bytes more.
bool limit_address_space(rlim_t extra) {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + extra;
    const rlimit as{limit, limit};
    return setrlimit(RLIMIT_AS, &as) == 0;
}

class Engine : public testing::Test {
protected:
    void SetUp() override {
        cache_ = scratch_dir("tune").string();
        setenv("CORVALE_CACHE_DIR", cache_.c_str(), 1);
    }
    void TearDown() override { unsetenv("CORVALE_CACHE_DIR"); }

    static std::string message_of(const std::string& model, std::array<long, 3> patch) {
        try {
            velk::make_engine(model, patch, 1, "cpu", velk::EngineTuning{}, false);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no exception";
    }

    std::string cache_;
    ConsoleCapture console_;
    std::vector<std::string>& g_lines = ConsoleCapture::lines();
};

std::vector<float> seeded(size_t n) {
    std::vector<float> v(n);
    unsigned s = 99;
    for (float& f : v) {
        s = s * 1664525u + 1013904223u;
        f = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
    }
    return v;
}

// max |out - oracle| / max |oracle| for ref-small on one tile, the oracle
// being onnxruntime on the ONNX form of the network.
float worst_error(const std::vector<float>& in, const std::vector<float>& out, std::array<long, 3> p) {
    const size_t voxels = static_cast<size_t>(p[0] * p[1] * p[2]);
    const fs::path dir = scratch_dir("oracle");
    {
        std::ofstream f(dir / "in.raw", std::ios::binary);
        f.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(voxels * sizeof(float)));
    }
    const std::string cmd = "python3 '" + source_file("tests/infer/ort_oracle.py") + "' '" +
                            source_file("tests/data/mnn/ref-small.onnx") + "' '" + (dir / "in.raw").string() +
                            "' '" + (dir / "out.raw").string() + "' " + std::to_string(p[0]) + " " +
                            std::to_string(p[1]) + " " + std::to_string(p[2]);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<float> want(18 * voxels);
    std::ifstream(dir / "out.raw", std::ios::binary)
        .read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(float)));
    float peak = 0.0f, worst = 0.0f;
    for (size_t i = 0; i < want.size(); ++i) {
        peak = std::max(peak, std::fabs(want[i]));
        worst = std::max(worst, std::fabs(want[i] - out[i]));
    }
    return peak > 0.0f ? worst / peak : 1.0f;
}

TEST_F(Engine, ReferenceNetworkTileMatchesOnnxruntime) {
    setenv("VELK_DISABLE_GEOM_CONV3D", "1x", 0);   // a present value is kept
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    const std::array<long, 3> patch{16, 16, 8};
    const size_t voxels = 16 * 16 * 8;
    std::unique_ptr<velk::Engine> engine = velk::make_engine(model, patch, 0, "cpu", velk::EngineTuning{}, true);
    EXPECT_STREQ(std::getenv("VELK_DISABLE_GEOM_CONV3D"), "1x");
    EXPECT_STREQ(std::getenv("VELK_DISABLE_GEOM_DECONV3D"), "1");
    ASSERT_EQ(engine->num_classes(), 18);
    EXPECT_FALSE(engine->gpu_accum_supported());
    EXPECT_FALSE(engine->gpu_accum_begin({16, 16, 8}, nullptr));
    const std::string tune = (fs::path(cache_) / "mnn-tune" / "cpu-fp32-0m.cache").string();
    EXPECT_EQ(g_lines, (std::vector<std::string>{"[mnn]      tuning cache: " + tune + "\n",
                                                 "[mnn]      " + model + " device=cpu numThread=1 num_classes=18\n"}));

    const std::vector<float> in = seeded(voxels);
    std::vector<float> out(18 * voxels + 1, -7.0f);   // one guard value past the patch's room
    engine->run_tile(in.data(), out.data());
    EXPECT_EQ(out.back(), -7.0f);

    EXPECT_LE(worst_error(in, out, {16, 16, 8}), 2e-5f);

    // The same tile again gives the same scores (session reuse).
    std::vector<float> again(18 * voxels);
    engine->run_tile(in.data(), again.data());
    EXPECT_EQ(std::vector<float>(out.begin(), out.end() - 1), again);
    engine.reset();
    EXPECT_TRUE(fs::exists(tune));
}

// OpenCL (buffer memory, fast tuning) with MNN's first device, then the same
// device chosen explicitly through the device-context record; the 3D
// convolutions and the layer normalisation run on the device, not the CPU backup.
TEST_F(Engine, ReferenceNetworkOnOpenCL) {
    if (!cltest::deviceUsable()) GTEST_SKIP() << cltest::kNoDevice;
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    const std::vector<float> in = seeded(16 * 16 * 8);
    struct Case {
        bool explicit_device, fp16;
        std::string line, tune;
        float bound;   // relative to max |oracle|
    };
    const std::vector<Case> cases = {
        {false, false, " device=opencl gpu_mode=80 num_classes=18\n", "opencl-fp32-0m-p0g0.cache", 2e-5f},
        {true, false, " device=opencl[platform=0,device=0] gpu_mode=80 num_classes=18\n", "opencl-fp32-0m-p0g0.cache",
         2e-5f},
        {false, true, " device=opencl gpu_mode=80 num_classes=18\n", "opencl-fp16-0m-p0g0.cache", 2e-2f},
    };
    for (const Case& k : cases) {
        g_lines.clear();
        velk::EngineTuning tuning;
        tuning.device_explicit = k.explicit_device;
        tuning.mnn_fp16 = k.fp16;
        std::unique_ptr<velk::Engine> engine = velk::make_engine(model, {16, 16, 8}, 4, "opencl", tuning, true);
        const std::string tune = (fs::path(cache_) / "mnn-tune" / k.tune).string();
        ASSERT_EQ(g_lines.size(), 2u);
        EXPECT_EQ(g_lines[0], "[mnn]      tuning cache: " + tune + "\n");
        EXPECT_EQ(g_lines[1], "[mnn]      " + model + k.line);
        std::vector<float> out(18 * in.size());
        engine->run_tile(in.data(), out.data());
        EXPECT_LE(worst_error(in, out, {16, 16, 8}), k.bound);
        const auto ran = velk::detail::operator_backends(*engine);
        for (const char* type : {"Convolution3D", "ConvTranspose3D", "LayerNorm"}) {
            const auto it = ran.find(type);
            EXPECT_TRUE(it != ran.end() && it->second == std::set<MNNForwardType>{MNN_FORWARD_OPENCL}) << type;
        }
        engine.reset();
        EXPECT_TRUE(fs::exists(tune));
    }
}

// A transfer or kernel launch that fails on the device fails the tile with the
// engine's error (the fault-injecting OpenCL library fails the first call of a
// kind within the tile); the engine runs cleanly afterwards.
TEST_F(Engine, DeviceFaultsFailTheTile) {
    if (!cltest::deviceUsable()) GTEST_SKIP() << cltest::kNoDevice;
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    std::unique_ptr<velk::Engine> engine = velk::make_engine(model, {8, 8, 4}, 1, "opencl", velk::EngineTuning{}, false);
    ASSERT_TRUE(clfault::present()) << clfault::kNotLoaded;
    const std::vector<float> in = seeded(8 * 8 * 4);
    std::vector<float> want(18 * in.size()), out(want.size());
    engine->run_tile(in.data(), want.data());
    struct Case {
        const char* kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"write", "MNN: copyFromHostTensor failed"},
        {"launch", "MNN: runSession failed with code 5"},
        {"copy", "MNN: runSession failed with code 5"},
        {"read", "MNN: copyToHostTensor failed"},
    };
    for (const Case& k : cases) {
        clfault::Arm fail(k.kind, 1);
        try {
            engine->run_tile(in.data(), out.data());
            ADD_FAILURE() << k.kind << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), k.message) << k.kind;
        }
        EXPECT_GE(clfault::calls(k.kind), 1) << k.kind;
    }
    engine->run_tile(in.data(), out.data());
    EXPECT_EQ(out, want);
}

// No Vulkan runtime in this build: the session runs on the backup CPU, and
// the log says so; the device index still reaches MNN_VULKAN_DEVICE.
TEST_F(Engine, VulkanDeviceIndex) {
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    ScopedEnv tune("CORVALE_TUNE", "heavy");
    ScopedEnv device("MNN_VULKAN_DEVICE", "7");
    velk::EngineTuning tuning;
    tuning.gpu_device = 2;
    std::unique_ptr<velk::Engine> engine = velk::make_engine(model, {8, 8, 4}, 4, "vulkan", tuning, true);
    EXPECT_STREQ(std::getenv("MNN_VULKAN_DEVICE"), "2");
    ASSERT_FALSE(g_lines.empty());
    // The log names where the run goes: the CPU, with the backup's threads.
    const std::string threads = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[1], "[warn]     [mnn] no vulkan device available; running on cpu\n");
    EXPECT_EQ(g_lines.back(), "[mnn]      " + model + " device=cpu numThread=" + threads + " num_classes=18\n");
    EXPECT_NE(g_lines.front().find("vulkan-fp32-0m-p0g2.cache"), std::string::npos) << g_lines.front();
}

TEST_F(Engine, ModelsThatCannotServeThePatchAreRejected) {
    const std::string strided = source_file("tests/data/infer/strided.mnn");
    const std::string flat = source_file("tests/data/infer/flat.mnn");
    const std::string absent = source_file("tests/data/infer/absent.mnn");
    EXPECT_EQ(message_of(strided, {8, 8, 4}),
              "MNN: unexpected output extents for " + strided + " (got [1,6,4,4,4]; expected [1, C, 8, 8, 4])");
    EXPECT_EQ(message_of(flat, {8, 8, 4}),
              "MNN: unexpected output rank/batch for " + flat + " (got [1,18,8,32]; expected [1, C, Z, Y, X])");
    EXPECT_EQ(message_of(absent, {8, 8, 4}), "MNN: failed to load model: " + absent + ": No such file or directory");
}

// A model that does not load names the runtime's reason; a session that cannot
// be sized for the patch names the operator and the cause, not memory.
TEST_F(Engine, FailuresNameTheirCause) {
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    const std::string two = source_file("tests/data/infer/two_channels.mnn");
    const fs::path dir = scratch_dir("unloadable");
    const std::string cut = (dir / "cut.mnn").string(), text = (dir / "text.mnn").string();
    std::ofstream(cut, std::ios::binary) << "MNN";
    std::ofstream(text, std::ios::binary) << "no model, only a line of text\n";
    const std::string load = "MNN: failed to load model: ";
    const auto unsized = [](const std::string& path, const char* patch, const char* cause) {
        return "MNN: cannot prepare " + path + " for a " + patch + " patch (RESIZE_STATUS=2): " + cause;
    };
    struct Case {
        std::string model;
        std::array<long, 3> patch;
        std::string message;
    };
    const std::vector<Case> cases = {
        {cut, {8, 8, 4}, load + cut + ": file too short"},
        {text, {8, 8, 4}, load + text + ": not a valid model file (structure check failed)"},
        {dir.string(), {8, 8, 4}, load + dir.string() + ": not a regular file"},
        // Z and Y must be multiples of 8, X of 4: the skip connections no longer match.
        {model, {33, 33, 33}, unsized(model, "33x33x33", "shape computation failed for operator cat26 of type Concat")},
        {model, {1, 1, 1}, unsized(model, "1x1x1", "shape computation failed for operator cat26 of type Concat")},
        // The engine feeds one channel.
        {two, {8, 8, 4}, unsized(two, "8x8x4", "shape computation failed for operator conv1 of type Convolution3D")},
    };
    for (const Case& k : cases) EXPECT_EQ(message_of(k.model, k.patch), k.message);
}

// Buffers that cannot be allocated keep the advice to use a smaller patch; GPU
// memory is named only for a session on a GPU device.
TEST(EngineConfig, AllocationFailureAdvice) {
    const std::string advice = "). Retry with a smaller patch, e.g. -P 192x192x128 or -P 128x128x96, or --lowmem.";
    struct Case {
        MNNForwardType type;
        std::string message;
    };
    const std::vector<Case> cases = {
        {MNN_FORWARD_OPENCL,
         "MNN: failed to allocate buffers for a 256x256x192 patch (RESIZE_STATUS=1; most likely out of GPU memory" +
             advice},
        {MNN_FORWARD_VULKAN,
         "MNN: failed to allocate buffers for a 256x256x192 patch (RESIZE_STATUS=1; most likely out of GPU memory" +
             advice},
        {MNN_FORWARD_CPU,
         "MNN: failed to allocate buffers for a 256x256x192 patch (RESIZE_STATUS=1; most likely out of memory" + advice},
    };
    for (const Case& k : cases)
        EXPECT_EQ(velk::detail::resize_failure("m.mnn", {256, 256, 192}, 1, k.type, "ignored"), k.message) << k.type;
    EXPECT_EQ(velk::detail::resize_failure("m.mnn", {8, 8, 4}, 2, MNN_FORWARD_OPENCL, ""),
              "MNN: cannot prepare m.mnn for a 8x8x4 patch (RESIZE_STATUS=2): resize pending");
}

// A real allocation failure on the CPU, under an address-space limit in a child.
TEST_F(Engine, CpuAllocationFailureIsNotGpuMemory) {
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);
        // Room for the engine at a small patch, not for a 256x256x192 one (about 1 GiB of tensors).
        if (!limit_address_space(rlim_t(256) << 20)) _exit(2);
        const std::string got = message_of(model, {256, 256, 192});
        const std::string want = "MNN: failed to allocate buffers for a 256x256x192 patch (RESIZE_STATUS=1; most "
                                 "likely out of memory). Retry with a smaller patch, e.g. -P 192x192x128 or -P "
                                 "128x128x96, or --lowmem.";
        if (got != want) std::fprintf(stderr, "got: %s\n", got.c_str());
        _exit(got == want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the message is on standard error";
}

// The runtime's extents and element counts are 32-bit: larger patches are
// refused by name, never truncated.
TEST_F(Engine, PatchesBeyondTheRuntimeAreRejected) {
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    const std::string limit = " patch is too large for the runtime (at most 2147483647 voxels)";
    struct Case {
        std::array<long, 3> patch;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{(1L << 32) + 8, (1L << 32) + 8, 16}, "MNN: a 4294967304x4294967304x16" + limit},
        {{1L << 21, 1L << 21, 1L << 22}, "MNN: a 2097152x2097152x4194304" + limit},
        {{1L << 62, 1L << 62, 1L << 62}, "MNN: a 4611686018427387904x4611686018427387904x4611686018427387904" + limit},
        {{1024, 2048, 1024}, "MNN: a 1024x2048x1024" + limit},
    };
    for (const Case& k : cases) EXPECT_EQ(message_of(model, k.patch), k.message);
}

// The host memory of an engine, planned without allocating: on the CPU at
// least the session's input and output tensors and their host copies, growing
// with the patch; a patch beyond the runtime refused.
TEST_F(Engine, HostBytesArePlannedWhereTheyAreHostMemory) {
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    const auto bytes = [&](std::array<long, 3> patch, const char* device) {
        return velk::engine_host_memory(model, patch, 2, device, velk::EngineTuning());
    };
    const velk::EngineMemory small = bytes({16, 16, 8}, "cpu");
    const std::uint64_t voxels = 16 * 16 * 8;
    EXPECT_EQ(small.host_copies, (1 + 18) * voxels * sizeof(float));
    EXPECT_EQ(small.staging, 0u);
    EXPECT_GE(small.total(), 2u * (1 + 18) * voxels * sizeof(float));
    EXPECT_LT(small.total(), 64u * (1 + 18) * voxels * sizeof(float));
    EXPECT_EQ(small.total(), small.held + small.repacked + small.pool + small.host_copies + small.staging);
    const velk::EngineMemory large = bytes({256, 256, 192}, "cpu");
    EXPECT_GE(large.pool, 2u * (1 + 18) * 256 * 256 * 192 * sizeof(float));
    // OpenCL: the device's buffers count where they are host memory (a CPU
    // device such as PoCL), the CPU's where no device is found; a discrete
    // GPU's do not. An OpenCL session stages its input (one channel) and its
    // 18 classes padded to four channels each: (4 + 20) floats a voxel.
    const MNN::OpenCLDeviceChoice cl = MNN::chooseOpenCLDevice(nullptr);
    const velk::EngineMemory on_cl = bytes({16, 16, 8}, "opencl");
    if (!cl.found || cl.hostMemory) {
        EXPECT_GE(on_cl.total(), small.total());
    }
    EXPECT_EQ(on_cl.staging, cl.found ? (4 + 20) * voxels * sizeof(float) : 0u);
    if (cl.found) {
        const velk::EngineMemory big_cl = bytes({256, 256, 192}, "opencl");
        EXPECT_EQ(big_cl.staging, 24ull * 256 * 256 * 192 * sizeof(float));  // 1.2 GB
    }
    EXPECT_THROW(bytes({1024, 2048, 1024}, "cpu"), std::runtime_error);
}

// A plan measures what the model and its session hold, and on the CPU the
// second copy of the weights its 3D convolutions make when sized: of a model
// whose weights are most of its file, at least the file's size each.
TEST_F(Engine, HeldAndRepackedWeightsAreCounted) {
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    const std::uint64_t file = fs::file_size(model);
    const velk::EngineMemory m = velk::engine_host_memory(model, {16, 16, 8}, 2, "cpu", velk::EngineTuning());
    EXPECT_GE(m.held, file);
    EXPECT_GE(m.repacked, file / 2);
    EXPECT_LT(m.held, 8 * file);
}

TEST_F(Engine, WarningsLogLinesAndTimingLines) {
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    ScopedEnv phase("CORVALE_PHASE", "");
    struct Case {
        const char* device;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"metal", "[warn]     [mnn] device=metal requested on non-Apple host; falling back to cpu\n"},
        {"gpu0", "[warn]     [mnn] unknown device='gpu0'; falling back to cpu\n"},
    };
    for (const Case& k : cases) {
        g_lines.clear();
        testing::internal::CaptureStderr();
        velk::make_engine(model, {8, 8, 4}, 3, k.device, velk::EngineTuning{}, true);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(g_lines.size(), 3u);
        EXPECT_EQ(g_lines[0], k.warning);
        EXPECT_EQ(g_lines[2], "[mnn]      " + model + " device=cpu numThread=3 num_classes=18\n");
        for (const std::string& piece : {"[mnn-ctor] createFromFile (parse " + model + "): ",
                                        std::string("\n[mnn-ctor] createSession: "),
                                        std::string(" ms\n[mnn-ctor] resizeSession (buffer alloc + kernel build): ")})
            EXPECT_NE(err.find(piece), std::string::npos) << piece << "\nin:\n" << err;
    }
    // Not verbose: no warning, no log line.
    g_lines.clear();
    velk::make_engine(model, {8, 8, 4}, 1, "metal", velk::EngineTuning{}, false);
    EXPECT_TRUE(g_lines.empty());
}

// A tuning cache that cannot be used (a size field beyond the file, cut
// short, garbage, another format version) is ignored with a warning when verbose, and the engine
// writes a fresh one in its place; a valid file is read and kept. The cases
// run in a child under an address-space limit: a size field must not lead to
// an allocation of its own.
TEST_F(Engine, DamagedTuningCachesAreIgnoredAndReplaced) {
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    const std::string path = (fs::path(cache_) / "mnn-tune" / "cpu-fp32-0m.cache").string();
    fs::remove(path);
    velk::make_engine(model, {8, 8, 4}, 1, "cpu", velk::EngineTuning{}, false);
    std::stringstream bytes;
    bytes << std::ifstream(path, std::ios::binary).rdbuf();
    const std::string valid = bytes.str();
    // "MNNTUNE1", version 1, forward type 0 (CPU), 64-bit payload length,
    // payload (none for the CPU), 32-bit checksum; little-endian.
    ASSERT_EQ(valid.substr(0, 24), std::string("MNNTUNE1\1\0\0\0\0\0\0\0", 16) + std::string(8, '\0'));
    ASSERT_EQ(valid.size(), 28u);
    auto with_length = [&](uint64_t n) {
        std::string b = valid;
        for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<char>(n >> (8 * i));
        return b;
    };
    std::string flipped = valid;
    flipped.back() ^= 1;
    // Well formed, with its checksum, but of format version 2 (bytes 8 to 11).
    std::string version2 = valid;
    version2[8] = 2;
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"length 4 GiB - 1", with_length(0xFFFFFFFFull) + std::string(4, '\0')},
        {"length 2^64 - 1", with_length(~0ull)},
        {"length one past the file", with_length(1)},
        {"cut in the checksum", valid.substr(0, 27)},
        {"cut in the header", valid.substr(0, 10)},
        {"a byte too many", valid + "x"},
        {"checksum", flipped},
        {"format version 2", version2},
        {"garbage", "not a tuning cache, just text"},
        {"empty", ""},
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);
        // Room for the engine, not for a 4 GiB buffer.
        if (!limit_address_space(rlim_t(1) << 30)) _exit(2);
        const std::string warning = "[warn]     [mnn] ignored damaged tuning cache: " + path + "\n";
        int failures = 0;
        auto report = [&](const std::string& name, const std::string& what) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), what.c_str());
            ++failures;
        };
        for (const auto& d : damaged) {
            for (const bool verbose : {true, false}) {
                std::ofstream(path, std::ios::binary | std::ios::trunc) << d.second;
                g_lines.clear();
                try {
                    velk::make_engine(model, {8, 8, 4}, 1, "cpu", velk::EngineTuning{}, verbose);
                } catch (const std::exception& e) {
                    report(d.first, std::string("make_engine threw: ") + e.what());
                    continue;
                }
                const bool warned = std::find(g_lines.begin(), g_lines.end(), warning) != g_lines.end();
                if (warned != verbose) report(d.first, verbose ? "no warning" : "a warning while not verbose");
                std::stringstream now;
                now << std::ifstream(path, std::ios::binary).rdbuf();
                if (now.str() != valid) report(d.first, "not replaced");
            }
        }
        // A valid file is used as it is: no warning, not rewritten.
        struct stat before {};
        stat(path.c_str(), &before);
        g_lines.clear();
        velk::make_engine(model, {8, 8, 4}, 1, "cpu", velk::EngineTuning{}, true);
        struct stat after {};
        stat(path.c_str(), &after);
        if (std::find(g_lines.begin(), g_lines.end(), warning) != g_lines.end()) report("valid", "a warning");
        if (after.st_ino != before.st_ino) report("valid", "rewritten");
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cases that failed are on standard error";
}

// The tuning cache is written under a temporary name of the writer's own,
// made afresh and renamed into place: a link planted at a temporary name is
// not written through, and a named pipe there does not block the write. The
// engine runs in a child, which an alarm ends should a pipe block it.
TEST_F(Engine, TuningCacheIsNotWrittenThroughPlantedEntries) {
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    const fs::path path = fs::path(cache_) / "mnn-tune" / "cpu-fp32-0m.cache";
    const fs::path victim = fs::path(cache_) / "victim";
    struct Case {
        std::string suffix;  // after the cache file's name; PID: the writer's process id
        bool pipe;           // a named pipe, else a link to victim
    };
    const std::vector<Case> cases = {{".tmp", false}, {".tmp", true}, {".PID.0.tmp", false}, {".PID.0.tmp", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.suffix + (k.pipe ? " as a named pipe" : " as a link"));
        fs::remove_all(path.parent_path());
        std::ofstream(victim, std::ios::binary) << "keep me";
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(5);
            close(ready[1]);
            char go;
            if (read(ready[0], &go, 1) != 1) _exit(3);
            try {
                velk::make_engine(model, {8, 8, 4}, 1, "cpu", velk::EngineTuning{}, false);
            } catch (...) {
                _exit(2);
            }
            _exit(0);
        }
        close(ready[0]);
        fs::create_directories(path.parent_path());
        std::string planted = path.string() + k.suffix;
        const size_t at = planted.find("PID");
        if (at != std::string::npos) planted.replace(at, 3, std::to_string(child));
        if (k.pipe)
            ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
        else
            fs::create_symlink(victim, planted);
        ASSERT_EQ(write(ready[1], "x", 1), 1);
        close(ready[1]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "failed");
        std::stringstream kept;
        kept << std::ifstream(victim, std::ios::binary).rdbuf();
        EXPECT_EQ(kept.str(), "keep me");
        std::error_code ec;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path, ec)));
        EXPECT_EQ(fs::file_size(path, ec), 28u);
    }
}

TEST_F(Engine, SlidingWindowOnTheReferenceNetwork) {
    const std::string model = source_file("tests/data/mnn/ref-small.mnn");
    velk::Volume v;
    v.nz = 20;
    v.ny = 12;
    v.nx = 10;
    v.data = seeded(static_cast<size_t>(v.nz * v.ny * v.nx));
    const std::string head = source_file("tests/data/infer/head.mnn");
    const velk::ScoreVolume a =
        velk::sliding_window(v, {model}, {16, 16, 8}, 18, 1, 0.5f, false, "cpu", "", velk::EngineTuning{});
    const velk::ScoreVolume h =
        velk::sliding_window(v, {head}, {16, 16, 8}, 18, 1, 0.5f, false, "cpu", "", velk::EngineTuning{});
    // two different folds on more threads: the mean of the single folds
    const velk::ScoreVolume b =
        velk::sliding_window(v, {model, head}, {16, 16, 8}, 18, 4, 0.5f, false, "cpu", "", velk::EngineTuning{});
    ASSERT_EQ(a.data.size(), static_cast<size_t>(18 * 20 * 12 * 10));
    EXPECT_EQ(a.classes, 18);
    EXPECT_EQ(a.nz, 20);
    ASSERT_EQ(h.data.size(), a.data.size());
    ASSERT_EQ(b.data.size(), a.data.size());
    for (size_t i = 0; i < a.data.size(); ++i) {
        ASSERT_TRUE(std::isfinite(a.data[i]));
        const float mean = 0.5f * (a.data[i] + h.data[i]);
        EXPECT_NEAR(b.data[i], mean, 1e-5f * (1.0f + std::fabs(mean)));
    }
    try {
        velk::sliding_window(v, {model}, {16, 16, 8}, 6, 1, 0.5f, false, "cpu", "", velk::EngineTuning{});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "fold 0 (" + model + ") declares num_classes=18 but caller passed num_classes=6");
    }
}

// Op profiling is read once per process and reports at exit, so it runs in a
// child process: this binary again, with only the child test selected.
TEST(EngineProfile, ChildRunsOneProfiledTile) {
    if (std::getenv("CORVALE_PROFILE_CHILD") == nullptr) GTEST_SKIP() << "runs only as the child";
    std::unique_ptr<velk::Engine> e =
        velk::make_engine(source_file("tests/data/mnn/ref-small.mnn"), {8, 8, 4}, 1, "cpu", velk::EngineTuning{}, false);
    std::vector<float> in = seeded(8 * 8 * 4), out(18 * 8 * 8 * 4);
    e->run_tile(in.data(), out.data());
    e->run_tile(in.data(), out.data());
}

TEST(EngineProfile, ReportsAtExit) {
    const fs::path dir = scratch_dir("profile");
    const std::string err = (dir / "stderr.txt").string();
    const std::string cmd = "env -u CORVALE_PHASE CORVALE_PROFILE_CHILD=1 CORVALE_OP_PROFILE=1 CORVALE_CACHE_DIR='" +
                            dir.string() + "' /proc/" + std::to_string(getpid()) +
                            "/exe --gtest_filter=EngineProfile.ChildRunsOneProfiledTile > /dev/null 2> '" + err + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::stringstream s;
    s << std::ifstream(err).rdbuf();
    const std::string text = s.str();
    const size_t op = text.find("\n[op-profile] per-op-type GPU time (wait-bracketed)\n");
    const size_t phase = text.find("\n[phase] run_tile breakdown over 2 tiles:\n  copyFromHostTensor (H->D): ");
    ASSERT_NE(op, std::string::npos) << text;
    ASSERT_NE(phase, std::string::npos) << text;
    EXPECT_LT(op, phase);
    EXPECT_NE(text.find("  Convolution3D                n=", op), std::string::npos) << text;
    EXPECT_NE(text.find("  [op-profile total]: ", op), std::string::npos);
    EXPECT_NE(text.find("\n  runSession (GPU, synced) : ", phase), std::string::npos);
    EXPECT_NE(text.find("\n  copyToHostTensor   (D->H): ", phase), std::string::npos);
    // CORVALE_OP_PROFILE alone also turns on the timing lines.
    EXPECT_NE(text.find("[mnn-ctor] createSession: "), std::string::npos) << text;
}

}  // namespace
