// Sliding-window inference on fake engines: tile origins, padding, the Gaussian
// map, fold averaging, class-count checks and thread-count independence.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sliding.h"
#include "console_capture.h"

namespace {

using velk::EngineTuning;
using velk::ScoreVolume;
using velk::Volume;
using Origin = std::array<long, 3>;

// What the fake engines saw during one sliding_window call.
struct Record {
    std::vector<std::string> made;          // model path per construction
    std::vector<std::string> trt_cache;     // tuning copy's trt_cache per construction
    std::vector<Origin> origins;            // decoded tile origins, in run order
    std::vector<float> gauss;               // weight map handed to gpu_accum_begin
    int live = 0;                           // engines alive now
    // Highest value `live` ever reached; the fold test expects 1, so each fold's engine must be
    // destroyed before the next one is made.
    int max_live = 0;
};

// Input voxel values are their linear index + 1, so a tile reveals where it
// was gathered from; padding is 0.
Volume coded_volume(long nz, long ny, long nx) {
    Volume v;
    v.nz = nz;
    v.ny = ny;
    v.nx = nx;
    // Floats hold integers exactly only up to 2^24, and every coded volume in these tests stays
    // far below that, so `decode` can recover each index with `lround`.
    v.data.resize(static_cast<size_t>(nz * ny * nx));
    for (size_t i = 0; i < v.data.size(); ++i) v.data[i] = static_cast<float>(i + 1);
    return v;
}

// Deterministic pseudo-random volume: a linear congruential step that wraps modulo 2^32 in
// unsigned arithmetic, then its top 24 bits scaled to [0, 1) and shifted to [-0.5, 0.5). The same
// seed always gives the same data.
Volume noise_volume(long nz, long ny, long nx, unsigned seed) {
    Volume v;
    v.nz = nz;
    v.ny = ny;
    v.nx = nx;
    v.data.resize(static_cast<size_t>(nz * ny * nx));
    unsigned s = seed;
    for (float& f : v.data) {
        s = s * 1664525u + 1013904223u;
        f = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    }
    return v;
}

// Scores: out[c][v] = in[v] * scale * (c + 1) + offset, scale and offset by model
// name; a name starting with "six" declares 6 classes.
class FakeEngine : public velk::Engine {
public:
    // `rfind(prefix, 0) == 0` tests for a prefix, so a model named "six..." overrides the caller's
    // class count. That mismatch is what the failure cases rely on.
    FakeEngine(const std::string& path, std::array<long, 3> patch, long classes, Origin dims, Origin pad,
               Record& rec, bool device_accum)
        : patch_(patch), classes_(path.rfind("six", 0) == 0 ? 6 : classes), vdims_(dims), pad_(pad), rec_(rec),
          device_accum_(device_accum) {
        // A path starting with 'b' gives scale -2 and offset 3, and any other path gives 1 and
        // 0.5. So "a" and "b" folds differ, and their average is a non-trivial check.
        scale_ = path[0] == 'b' ? -2.0f : 1.0f;
        offset_ = path[0] == 'b' ? 3.0f : 0.5f;
        // Counts this engine as alive and keeps the peak; the destructor undoes the count.
        rec_.max_live = std::max(rec_.max_live, ++rec_.live);
    }
    ~FakeEngine() override { --rec_.live; }

    // Records where the tile came from before scoring it. `out` holds `classes_` planes of pv
    // floats each. For example, input 5 on class 1 of engine "a" gives 5 * 1 * 2 + 0.5 = 10.5.
    void run_tile(const float* in, float* out) override {
        const long pv = patch_[0] * patch_[1] * patch_[2];
        rec_.origins.push_back(decode(in));
        for (long c = 0; c < classes_; ++c)
            for (long i = 0; i < pv; ++i) out[c * pv + i] = in[i] * scale_ * static_cast<float>(c + 1) + offset_;
    }
    long num_classes() const override { return classes_; }
    bool gpu_accum_supported() const override { return true; }
    // Always records the weight map so tests can inspect it. The buffer is set up only when
    // `device_accum_` is true. Returning false makes the caller fall back to host accumulation,
    // which the log test expects to see reported.
    bool gpu_accum_begin(const std::array<long, 3>& dims, const float* weights) override {
        const long pv = patch_[0] * patch_[1] * patch_[2];
        rec_.gauss.assign(weights, weights + pv);
        dims_ = dims;
        if (device_accum_) {
            weights_ = rec_.gauss;
            dev_.assign(static_cast<size_t>(classes_ * dims[0] * dims[1] * dims[2]), 0.0f);
        }
        return device_accum_;
    }
    // Device accumulation emulated on the host, the way the host path adds.
    void gpu_accum_tile(const float* patch, long z0, long y0, long x0) override {
        const long pz = patch_[0], py = patch_[1], px = patch_[2], pv = pz * py * px;
        std::vector<float> s(static_cast<size_t>(classes_ * pv));
        run_tile(patch, s.data());
        for (long c = 0; c < classes_; ++c)
            for (long z = 0; z < pz; ++z)
                for (long y = 0; y < py; ++y)
                    for (long x = 0; x < px; ++x) {
                        float& a = dev_[static_cast<size_t>(((c * dims_[0] + z0 + z) * dims_[1] + y0 + y) * dims_[2] +
                                                            x0 + x)];
                        const long i = (z * py + y) * px + x;
                        a = s[static_cast<size_t>(c * pv + i)] * weights_[static_cast<size_t>(i)] + a;
                    }
    }
    // Adds rather than overwrites, so anything already in the caller's accumulator is kept.
    void gpu_accum_finish(float* accum) override {
        for (size_t i = 0; i < dev_.size(); ++i) accum[i] += dev_[i];
    }

private:
    // Origin of a tile in the padded grid from its coded voxels; {-1,-1,-1}
    // when the voxels disagree or none is inside the volume.
    Origin decode(const float* in) const {
        Origin o{-1, -1, -1};
        bool first = true;
        for (long z = 0; z < patch_[0]; ++z)
            for (long y = 0; y < patch_[1]; ++y)
                for (long x = 0; x < patch_[2]; ++x) {
                    // Padding voxels are 0 and decode to -1, so they are skipped. A tile made only
                    // of padding keeps {-1,-1,-1}.
                    const long v = std::lround(in[(z * patch_[1] + y) * patch_[2] + x]) - 1;
                    if (v < 0) continue;
                    // Turns the linear input index back into (z, y, x) on the unpadded grid.
                    const long iz = v / (vdims_[1] * vdims_[2]), iy = v / vdims_[2] % vdims_[1], ix = v % vdims_[2];
                    // Adding the padding offset and subtracting the voxel's place in the tile
                    // gives the tile origin. For example, with dims {20,3,7} and pad {0,1,0},
                    // value 1 at tile place (0,1,0) gives v = 0 and here = (0, 0+1-1, 0) =
                    // (0,0,0).
                    const Origin here{iz + pad_[0] - z, iy + pad_[1] - y, ix + pad_[2] - x};
                    if (first) o = here;
                    if (here != o) return {-1, -1, -1};
                    first = false;
                }
        return o;
    }

    std::array<long, 3> patch_;
    long classes_;
    Origin vdims_, pad_;
    Record& rec_;
    bool device_accum_;
    float scale_ = 1.0f, offset_ = 0.0f;
    // Padded grid size as passed to `gpu_accum_begin`; `gpu_accum_tile` indexes `dev_` by it.
    std::array<long, 3> dims_{};
    std::vector<float> weights_, dev_;
};

// Runs `sliding_window` with the fake engine factory and keeps the `Record`, so each test can
// check what the engines saw. Set `pad`, `device_accum`, `tuning` or `trt_cache` before calling.
struct Sliding {
    Origin pad{0, 0, 0};
    bool device_accum = false;
    Record rec;
    EngineTuning tuning;
    std::string trt_cache;

    ScoreVolume operator()(const Volume& v, const std::vector<std::string>& models, std::array<long, 3> patch,
                           long classes, int threads) {
        const Origin dims{v.nz, v.ny, v.nx};
        auto make = [this, classes, dims](const std::string& path, std::array<long, 3> p, int, const std::string&,
                                    const EngineTuning& t, bool) -> std::unique_ptr<velk::Engine> {
            // Engines must be built one fold at a time, never while an earlier fold's engine is
            // still alive.
            EXPECT_EQ(rec.live, 0) << "previous fold's engine still alive";
            rec.made.push_back(path);
            // Records the `trt_cache` of the tuning the engine actually received, so the test can
            // tell which cache value won.
            rec.trt_cache.push_back(t.trt_cache);
            return std::make_unique<FakeEngine>(path, p, classes, dims, pad, rec, device_accum);
        };
        // Step 0.5 matches the "step 0.50" the log test expects.
        return velk::detail::sliding_window(v, models, patch, classes, threads, 0.5f, false, "cpu", trt_cache,
                                            tuning, make);
    }
};

struct OriginCase {
    std::array<long, 3> dims, patch;
    Origin pad;                                   // offset of the input in the padded grid
    // Expected origins per axis in the padded grid. The full expectation is their product, z
    // outermost, then y, then x.
    std::vector<long> oz, oy, ox;
};

// In the first case, four origins span 0 to 300 - 128 = 172 with gaps near (172 / 3) = 57.3,
// rounded. In the third case, 100 is padded up to the 128 patch, and the input sits at (128 - 100)
// / 2 = 14.
TEST(SlidingWindow, TileOriginsPaddingAndGather) {
    const std::vector<OriginCase> cases = {
        {{300, 1, 1}, {128, 1, 1}, {0, 0, 0}, {0, 57, 115, 172}, {0}, {0}},
        {{20, 3, 7}, {8, 6, 4}, {0, 1, 0}, {0, 4, 8, 12}, {0}, {0, 2, 3}},
        {{100, 2, 4}, {128, 2, 4}, {14, 0, 0}, {0}, {0}, {0}},
        {{5, 129, 10}, {5, 128, 4}, {0, 0, 0}, {0}, {0, 1}, {0, 2, 4, 6}},
        {{1, 1, 192}, {2, 3, 64}, {0, 1, 0}, {0}, {0}, {0, 32, 64, 96, 128}},
        // padded along x only, by an odd amount: offset (16 - 9) / 2 = 3
        {{3, 4, 9}, {2, 4, 16}, {0, 0, 3}, {0, 1}, {0}, {0}},
    };
    for (const OriginCase& k : cases) {
        SCOPED_TRACE(testing::Message() << "dims " << k.dims[0] << "x" << k.dims[1] << "x" << k.dims[2]);
        Sliding run;
        run.pad = k.pad;
        // Uses 2 classes on 2 threads; the fake engine's origin decode needs the same `pad` as the
        // run.
        const ScoreVolume s = run(coded_volume(k.dims[0], k.dims[1], k.dims[2]), {"a"}, k.patch, 2, 2);
        std::vector<Origin> want;
        for (long z : k.oz)
            for (long y : k.oy)
                for (long x : k.ox) want.push_back({z, y, x});
        EXPECT_EQ(run.rec.origins, want);
        EXPECT_EQ(s.classes, 2);
        EXPECT_EQ(s.nz, k.dims[0]);
        EXPECT_EQ(s.ny, k.dims[1]);
        EXPECT_EQ(s.nx, k.dims[2]);
        ASSERT_EQ(s.data.size(), static_cast<size_t>(2 * k.dims[0] * k.dims[1] * k.dims[2]));
        // Class 1 of engine "a" is 2 * input + 0.5 on every voxel: the crop lands on the input grid.
        const Volume v = coded_volume(k.dims[0], k.dims[1], k.dims[2]);
        const size_t n = v.data.size();
        // Samples every 7th voxel of the class 1 plane, which starts at offset n. The tolerance is
        // relative because coded values reach the thousands.
        for (size_t i = 0; i < n; i += 7) EXPECT_NEAR(s.data[n + i], 2.0f * v.data[i] + 0.5f, 1e-6 * (2 * v.data[i] + 1));
    }
}

TEST(SlidingWindow, GaussianMap) {
    Sliding run;
    // A single patch the size of the volume, so the recorded map is the whole patch weight map.
    run(noise_volume(192, 64, 32, 1), {"a"}, {192, 64, 32}, 1, 1);
    const std::vector<float>& g = run.rec.gauss;
    ASSERT_EQ(g.size(), 192u * 64u * 32u);
    auto at = [&](long z, long y, long x) { return g[static_cast<size_t>((z * 64 + y) * 32 + x)]; };
    EXPECT_EQ(at(96, 32, 16), 10.0f);                                  // centre 96, sigma 24 along z
    EXPECT_EQ(*std::max_element(g.begin(), g.end()), 10.0f);
    // The corner is 96/24, 32/8 and 16/4 = 4 sigmas away on each axis, so the exponent is -0.5 * 3
    // * 16 = -24.
    EXPECT_NEAR(at(0, 0, 0), 10.0 * std::exp(-24.0), 1e-5 * 10.0 * std::exp(-24.0));  // (-4, -4, -4) sigmas
    // One voxel along z: -0.5 * (1/24)^2 = -0.5/576.
    EXPECT_NEAR(at(97, 32, 16), 10.0 * std::exp(-0.5 / 576.0), 1e-6);
    // Only x is off centre, 16/4 = 4 sigmas: -0.5 * 16 = -8.
    EXPECT_NEAR(at(96, 32, 0), 10.0 * std::exp(-8.0), 1e-5 * 10.0 * std::exp(-8.0));
    // Every weight is positive, so no voxel of a tile ends up with zero total weight.
    EXPECT_GT(*std::min_element(g.begin(), g.end()), 0.0f);
}

// With exactly one tile, dividing by the summed weight cancels the Gaussian, so scores equal the
// raw engine output.
TEST(SlidingWindow, OnePatchGivesEngineOutput) {
    Sliding run;
    const Volume v = noise_volume(8, 12, 16, 2);
    const ScoreVolume s = run(v, {"a"}, {8, 12, 16}, 3, 2);
    ASSERT_EQ(run.rec.origins.size(), 1u);
    const size_t n = v.data.size();
    for (long c = 0; c < 3; ++c)
        for (size_t i = 0; i < n; ++i)
            EXPECT_NEAR(s.data[c * n + i], v.data[i] * static_cast<float>(c + 1) + 0.5f, 2e-6);
}

TEST(SlidingWindow, FoldsAverageToMeanOfSingleFolds) {
    const Volume v = noise_volume(19, 13, 11, 3);
    const std::array<long, 3> patch{8, 8, 6};
    Sliding a, b, ab;
    // `{v}` passes a copy. Each fold runs alone here so the pair's result can be compared with
    // their mean.
    const ScoreVolume sa = a({v}, {"a.mnn"}, patch, 4, 3);
    const ScoreVolume sb = b({v}, {"b.mnn"}, patch, 4, 3);
    const ScoreVolume sab = ab({v}, {"a.mnn", "b.mnn"}, patch, 4, 3);
    EXPECT_EQ(ab.rec.made, (std::vector<std::string>{"a.mnn", "b.mnn"}));
    EXPECT_EQ(ab.rec.max_live, 1);
    EXPECT_EQ(ab.rec.live, 0);
    // Every fold visits every tile, so two folds record twice the origins.
    EXPECT_EQ(ab.rec.origins.size(), 2 * a.rec.origins.size());
    ASSERT_EQ(sab.data.size(), sa.data.size());
    for (size_t i = 0; i < sab.data.size(); ++i)
        EXPECT_NEAR(sab.data[i], 0.5f * (sa.data[i] + sb.data[i]), 1e-5f * (1.0f + std::fabs(sa.data[i]))) << i;
}

TEST(SlidingWindow, ThreadCountsGiveBitwiseEqualScores) {
    const Volume v = noise_volume(21, 17, 13, 4);
    const std::array<long, 3> patch{8, 8, 8};
    Sliding one;
    const ScoreVolume ref = one(v, {"a", "b"}, patch, 18, 1);
    // Thread count 0 is included too. Scores must match the one-thread run bit for bit, so the
    // summing order cannot depend on threading.
    for (int threads : {0, 2, 4, 16, 32}) {
        Sliding many;
        const ScoreVolume s = many(v, {"a", "b"}, patch, 18, threads);
        ASSERT_EQ(s.data.size(), ref.data.size());
        EXPECT_EQ(std::memcmp(s.data.data(), ref.data.data(), ref.data.size() * sizeof(float)), 0)
            << "threads " << threads;
    }
}

TEST(SlidingWindow, DeviceAccumulationMatchesHostPath) {
    const Volume v = noise_volume(14, 10, 9, 5);
    Sliding host, dev;
    dev.device_accum = true;
    const ScoreVolume h = host(v, {"a", "b"}, {8, 6, 6}, 3, 2);
    const ScoreVolume d = dev(v, {"a", "b"}, {8, 6, 6}, 3, 2);
    // The device path must visit tiles in the same order as the host path.
    EXPECT_EQ(dev.rec.origins, host.rec.origins);
    ASSERT_EQ(d.data.size(), h.data.size());
    for (size_t i = 0; i < h.data.size(); ++i) EXPECT_NEAR(d.data[i], h.data[i], 1e-5f * (1.0f + std::fabs(h.data[i])));
}

TEST(SlidingWindow, FailuresAndSettings) {
    const Volume v = noise_volume(8, 8, 8, 6);
    struct Case {
        std::vector<std::string> models;
        std::array<long, 3> patch;
        std::string message;
        size_t engines_made;
    };
    // For the overflow cases the patch is larger than the 8-cube volume, so the padded size equals
    // the patch. 2^21 * 2^21 * 2^22 = 2^64 overflows. 2^20 cubed = 2^60 fits, but times 18 classes
    // it exceeds the signed 64-bit range.
    const long k20 = 1L << 20, k32 = 1L << 32, k62 = 1L << 62;
    const std::vector<Case> cases = {
        {{}, {8, 8, 8}, "no model paths provided", 0},
        {{"six.mnn"}, {8, 8, 8}, "fold 0 (six.mnn) declares num_classes=6 but caller passed num_classes=18", 1},
        {{"a.mnn", "six_b.mnn"}, {8, 8, 8},
         "fold 1 (six_b.mnn) declares num_classes=6 but caller passed num_classes=18", 2},
        // Sizes that overflow are refused before anything is allocated.
        {{"a.mnn"}, {2 * k20, 2 * k20, 4 * k20},
         "size of the padded volume (2097152 x 2097152 x 4194304) cannot be represented", 0},
        {{"a.mnn"}, {k32, k32, 16}, "size of the padded volume (4294967296 x 4294967296 x 16) cannot be represented", 0},
        {{"a.mnn"}, {k62, k62, k62},
         "size of the padded volume (4611686018427387904 x 4611686018427387904 x 4611686018427387904) cannot be "
         "represented",
         0},
        {{"a.mnn"}, {k20, k20, k20}, "size of the accumulator (18 x 1048576 x 1048576 x 1048576) cannot be represented",
         0},
    };
    for (const Case& k : cases) {
        Sliding run;
        try {
            // The call passes 18 classes, which the "six" models contradict.
            run(v, k.models, k.patch, 18, 2);
            ADD_FAILURE() << "no exception for " << k.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
        // Even when the call throws, no engine may be left alive, and only the listed number may
        // have been built.
        EXPECT_EQ(run.rec.live, 0);
        EXPECT_EQ(run.rec.made.size(), k.engines_made) << k.message;
    }
    Sliding empty_cache, own_cache;
    empty_cache.trt_cache = "from-arg";
    own_cache.trt_cache = "from-arg";
    own_cache.tuning.trt_cache = "own";
    // A tuning whose `trt_cache` is left at its default takes the argument for every fold; one set
    // on the tuning is kept instead.
    empty_cache(v, {"a", "b"}, {8, 8, 8}, 1, 1);
    own_cache(v, {"a"}, {8, 8, 8}, 1, 1);
    EXPECT_EQ(empty_cache.rec.trt_cache, (std::vector<std::string>{"from-arg", "from-arg"}));
    EXPECT_EQ(own_cache.rec.trt_cache, (std::vector<std::string>{"own"}));
}

TEST(SlidingWindow, LogLinesProgressAndTiming) {
    std::vector<std::string> lines;
    std::string err;
    {
        ConsoleCapture console;
        // Set only around the call and removed right after, so later tests run without it.
        setenv("CORVALE_PHASE", "", 1);
        // Timing reports go to stderr, while `ConsoleCapture` collects the progress lines.
        testing::internal::CaptureStderr();
        Sliding run;
        run(noise_volume(12, 8, 8, 7), {"a.mnn", "b.mnn"}, {8, 8, 8}, 2, 2);
        err = testing::internal::GetCapturedStderr();
        unsetenv("CORVALE_PHASE");
        lines = ConsoleCapture::lines();
    }

    // 12 along z with patch 8 and step 4 gives origins 0 and 4, so there are 2 tiles per fold.
    const std::vector<std::string> want = {
        "[infer]    image (Z,Y,X) (12,8,8)  patch (8,8,8)  step 0.50  tiles 2  weights 2  backend mnn\n",
        "[weight]   1/2  a.mnn\n",
        "[tile]     [##########----------] 1/2 (50%)\n",
        "[tile]     [####################] 2/2 (100%)\n",
        "[weight]   2/2  b.mnn\n",
        "[tile]     [##########----------] 1/2 (50%)\n",
        "[tile]     [####################] 2/2 (100%)\n",
    };
    EXPECT_EQ(lines, want);
    // Timing values vary from run to run, so only their fixed text is searched for.
    for (const char* piece : {"[sliding] fold 0 make_engine (model load + session + resize): ",
                              "[sliding] fold 1 make_engine", "[sliding] fold 0 GPU accumulation: begin() failed -> host path\n",
                              "\n[sliding] fold 1 CPU/GPU split over 2 tiles:\n  patch gather (CPU)      : ",
                              "\n  run_tile (GPU+xfer)     : ", "\n  gaussian accumulate(CPU): "})
        EXPECT_NE(err.find(piece), std::string::npos) << piece;
}

// With the address space capped just above what the call needs, the worker
// threads cannot get their stacks: the calling thread does their share, and
// the scores are those of a run on one thread.
TEST(SlidingWindow, ThreadsThatCannotStartAreLeftOut) {
    const Volume v = noise_volume(8, 8, 8, 8);
    Sliding one;
    const std::vector<float> want = one(v, {"a"}, {8, 8, 8}, 18, 1).data;
    // Forking keeps the address-space cap inside the child, away from the test runner.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long pages = 0;
        // The first field of statm is the process's total size in pages.
        std::ifstream("/proc/self/statm") >> pages;
        // The cap is the current size plus 4 MiB.
        const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4u << 20);
        struct rlimit lim {cap, cap};
        setrlimit(RLIMIT_AS, &lim);
        int code = 3;
        try {
            Sliding run;
            // Exit code 0 means scores equal the one-thread run and 2 means they differ; 1 below
            // means an exception was thrown.
            code = run(v, {"a"}, {8, 8, 8}, 18, 8).data == want ? 0 : 2;
        } catch (...) {
            code = 1;
        }
        // `_exit` skips exit handlers and gtest teardown in the child, so only the code reaches
        // the parent.
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal death, such as from a failed allocation that was not caught, is reported apart from
    // a wrong exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 exception, 2 other scores";
}

}  // namespace
