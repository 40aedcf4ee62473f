// Session behaviour: forward-type fallback, tuning-cache file, profiling
// callbacks, resizing, thread-count independence.
#include <MNN/Interpreter.hpp>
#include "core/Pipeline.hpp"
#include "capped_child.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace MNN;

namespace {

std::string modelPath() {
    const char* s = getenv("CORVALE_SOURCE_DIR");
    return std::string(s ? s : ".") + "/tests/data/mnn/ref-small.mnn";
}

using NetPtr = std::shared_ptr<Interpreter>;
NetPtr load() { return NetPtr(Interpreter::createFromFile(modelPath().c_str()), Interpreter::destroy); }

std::vector<float> randomInput(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd;
    std::vector<float> v(n);
    for (auto& x : v) x = nd(rng);
    return v;
}

// Runs one patch; returns the output (empty on failure) and collects operator types.
std::vector<float> runPatch(Interpreter* net, Session* s, std::vector<int> patch, std::set<std::string>* types = nullptr) {
    auto input = net->getSessionInput(s, nullptr);
    std::vector<int> shape = {1, 1, patch[0], patch[1], patch[2]};
    net->resizeTensor(input, shape);
    net->resizeSession(s);
    int status = -1;
    net->getSessionInfo(s, Interpreter::RESIZE_STATUS, &status);
    if (status != 0) return {};
    auto data = randomInput((size_t)patch[0] * patch[1] * patch[2], 9);
    std::unique_ptr<Tensor> host(Tensor::create(shape, halide_type_of<float>(), data.data(), Tensor::CAFFE));
    if (!input->copyFromHostTensor(host.get())) return {};
    TensorCallBackWithInfo before = [](const std::vector<Tensor*>&, const OperatorInfo*) { return true; };
    TensorCallBackWithInfo after = [&](const std::vector<Tensor*>& outs, const OperatorInfo* info) {
        if (!outs.empty() && outs[0]) outs[0]->wait(Tensor::MAP_TENSOR_READ, true);
        if (types) types->insert(info->type());
        return true;
    };
    if (net->runSessionWithCallBackInfo(s, before, after) != NO_ERROR) return {};
    auto output = net->getSessionOutput(s, nullptr);
    std::vector<int> oshape = output->shape();
    if (oshape != std::vector<int>({1, 18, patch[0], patch[1], patch[2]})) return {};
    std::vector<float> out((size_t)output->elementSize());
    std::unique_ptr<Tensor> hostOut(Tensor::create(oshape, halide_type_of<float>(), out.data(), Tensor::CAFFE));
    if (!output->copyToHostTensor(hostOut.get())) return {};
    return out;
}

class Sessions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // native 3D operators stay whole in these tests
        setenv("VELK_DISABLE_GEOM_CONV3D", "1", 0);
        setenv("VELK_DISABLE_GEOM_DECONV3D", "1", 0);
    }
};

TEST_F(Sessions, MissingForwardTypeFallsBackToCpu) {
    auto net = load();
    ASSERT_TRUE(net);
    ScheduleConfig config;
    config.type = MNN_FORWARD_VULKAN;
    config.mode = 1;
    config.backupType = MNN_FORWARD_CPU;
    auto s = net->createSession(config);
    ASSERT_NE(s, nullptr);
    int type = -1;
    net->getSessionInfo(s, Interpreter::BACKENDS, &type);
    EXPECT_EQ(type, MNN_FORWARD_CPU);
    EXPECT_FALSE(runPatch(net.get(), s, {8, 8, 4}).empty());
}

TEST_F(Sessions, OperatorTypesAndResizes) {
    auto net = load();
    ScheduleConfig config;
    config.numThread = 3;
    auto s = net->createSession(config);
    ASSERT_NE(s, nullptr);
    // no resize yet: the input shape is open, running fails cleanly
    EXPECT_NE(net->runSession(s), NO_ERROR);
    std::set<std::string> types;
    auto a = runPatch(net.get(), s, {16, 16, 8}, &types);
    ASSERT_FALSE(a.empty());
    // instance normalisation chains run fused on the CPU
    for (const char* t : {"Convolution3D", "ConvTranspose3D", "InstanceNorm", "Concat", "ConvertTensor"}) {
        EXPECT_TRUE(types.count(t)) << t;
    }
    EXPECT_FALSE(types.count("LayerNorm"));
    ASSERT_FALSE(runPatch(net.get(), s, {8, 24, 12}).empty());
    // back to the first size: same result
    EXPECT_EQ(runPatch(net.get(), s, {16, 16, 8}), a);
    EXPECT_EQ(net->getSessionResizeError(s), "");
    // a size the network does not allow (X not a multiple of 4), and one too large to index:
    // the failed resize names the operator
    EXPECT_TRUE(runPatch(net.get(), s, {8, 8, 6}).empty());
    EXPECT_EQ(net->getSessionResizeError(s), "shape computation failed for operator cat26 of type Concat");
    EXPECT_TRUE(runPatch(net.get(), s, {4096, 4096, 4096}).empty());
    EXPECT_EQ(net->getSessionResizeError(s), "shape computation failed for operator input of type Input");
    EXPECT_NE(net->runSession(s), NO_ERROR);
}

// THREAD_NUMBER is the size of the pool that runs: requests are clamped to the
// machine, and a GPU mode word never becomes a thread count (a GPU session
// that falls back to the CPU runs with the CPU backup's thread count).
TEST_F(Sessions, ThreadNumberIsThePoolThatRuns) {
    const int hw = std::max(1, (int)std::thread::hardware_concurrency());
    struct Case {
        MNNForwardType type;
        int numThread;
        int threads;
    };
    const std::vector<Case> cases = {
        {MNN_FORWARD_CPU, 80, std::min(80, hw)},
        {MNN_FORWARD_CPU, 0, 1},
        {MNN_FORWARD_CPU, -3, 1},
        {MNN_FORWARD_VULKAN, 1, hw},  // no Vulkan runtime: mode word 1
        {MNN_FORWARD_VULKAN, 80, hw},
    };
    auto net = load();
    for (const auto& c : cases) {
        ScheduleConfig config;
        config.type = c.type;
        config.numThread = c.numThread;
        auto s = net->createSession(config);
        ASSERT_NE(s, nullptr);
        int n = 0;
        EXPECT_TRUE(net->getSessionInfo(s, Interpreter::THREAD_NUMBER, &n));
        EXPECT_EQ(n, c.threads) << "type " << c.type << ", numThread " << c.numThread;
        net->releaseSession(s);
    }
}

TEST_F(Sessions, UnfusedOperatorsAgreeWithFusedChain) {
    auto net = load();
    auto fused = net->createSession(ScheduleConfig());
    auto a = runPatch(net.get(), fused, {16, 8, 8});
    setPipelineFusion(false);
    auto plain = net->createSession(ScheduleConfig());
    std::set<std::string> types;
    auto b = runPatch(net.get(), plain, {16, 8, 8}, &types);
    setPipelineFusion(true);
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    for (const char* t : {"LayerNorm", "Scale", "ReLU", "Reshape"}) EXPECT_TRUE(types.count(t)) << t;
    float scale = 0.0f, diff = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        scale = std::max(scale, std::fabs(b[i]));
        diff = std::max(diff, std::fabs(a[i] - b[i]));
    }
    EXPECT_LE(diff, 1e-5f * scale);
}

TEST_F(Sessions, OneAndManyThreadsGiveIdenticalResults) {
    auto net = load();
    std::vector<std::vector<float>> results;
    for (int threads : {1, 4}) {
        ScheduleConfig config;
        config.numThread = threads;
        auto s = net->createSession(config);
        ASSERT_NE(s, nullptr);
        int n = 0;
        net->getSessionInfo(s, Interpreter::THREAD_NUMBER, &n);
        EXPECT_EQ(n, std::min(threads, std::max(1, (int)std::thread::hardware_concurrency())));
        results.push_back(runPatch(net.get(), s, {16, 16, 12}));
        ASSERT_FALSE(results.back().empty());
        net->releaseSession(s);
    }
    EXPECT_EQ(results[0], results[1]);
}

// Under a cap on the user's processes (ulimit -u) the workers that cannot
// start are left out: the session runs on those that did, reports their
// number and gives the same results. Each case runs in a forked child.
TEST_F(Sessions, WorkersThatCannotStartAreLeftOut) {
    auto net = load();
    ScheduleConfig one;
    auto s = net->createSession(one);
    ASSERT_NE(s, nullptr);
    const std::vector<float> want = runPatch(net.get(), s, {16, 16, 12});
    ASSERT_FALSE(want.empty());
    net->releaseSession(s);
    const int asked = std::min(4, std::max(1, (int)std::thread::hardware_concurrency()));
    struct Case {
        rlim_t limit;
        int least, most;  // threads the session may report
    };
    for (const Case& c : {Case{1, 1, 1}, Case{3, 1, 3}}) {
        SCOPED_TRACE("RLIMIT_NPROC " + std::to_string(c.limit));
        const int status = run_capped_child(c.limit, [&] {
            ScheduleConfig config;
            config.numThread = asked;
            auto t = net->createSession(config);
            if (t == nullptr) return 4;
            int n = 0;
            net->getSessionInfo(t, Interpreter::THREAD_NUMBER, &n);
            if (n < c.least || n > std::min(c.most, asked)) return 5;
            return runPatch(net.get(), t, {16, 16, 12}) == want ? 0 : 6;
        });
        EXPECT_EQ(status, 0) << "3 no cap, 4 no session, 5 thread count, 6 results, 7 exception, 128 + signal";
    }
}

TEST_F(Sessions, CallbacksCanSkipAndStop) {
    auto net = load();
    ScheduleConfig config;
    auto s = net->createSession(config);
    ASSERT_FALSE(runPatch(net.get(), s, {8, 8, 4}).empty());
    int seen = 0;
    TensorCallBackWithInfo yes = [](const std::vector<Tensor*>&, const OperatorInfo*) { return true; };
    TensorCallBackWithInfo stop = [&](const std::vector<Tensor*>&, const OperatorInfo* info) {
        EXPECT_EQ(info->backendType(), MNN_FORWARD_CPU) << info->type();
        return ++seen < 3;
    };
    EXPECT_EQ(net->runSessionWithCallBackInfo(s, yes, stop), CALL_BACK_STOP);
    EXPECT_EQ(seen, 3);
    TensorCallBackWithInfo skip = [](const std::vector<Tensor*>&, const OperatorInfo*) { return false; };
    EXPECT_EQ(net->runSessionWithCallBackInfo(s, skip, yes), NO_ERROR);
}

TEST_F(Sessions, TuningCacheFileIsWrittenAndRepaired) {
    std::string tmpl = (std::filesystem::current_path() / "corvale-cache-XXXXXX").string();
    std::vector<char> dirBuf(tmpl.begin(), tmpl.end());
    dirBuf.push_back('\0');
    char* dir = dirBuf.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/cpu.cache";
    {
        auto net = load();
        net->setCacheFile(path.c_str(), 128);
        net->setSessionMode(Interpreter::Session_Backend_Fix);
        auto s = net->createSession(ScheduleConfig());
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(net->cacheFileDamaged());
        EXPECT_EQ(net->updateCacheFile(s, 0), NO_ERROR);
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(0, 8), "MNNTUNE1");
    // A damaged file is replaced by a fresh one; a file of another forward
    // type (bytes 12-15, here OpenCL) is not damaged, and replaced as well.
    std::string opencl = bytes;
    opencl[12] = 3;
    for (const auto& c : {std::make_pair(std::string("garbage"), true), std::make_pair(opencl, false)}) {
        std::ofstream(path, std::ios::binary) << c.first;
        auto net = load();
        net->setCacheFile(path.c_str(), 128);
        net->setSessionMode(Interpreter::Session_Backend_Fix);
        ASSERT_NE(net->createSession(ScheduleConfig()), nullptr);
        EXPECT_EQ(net->cacheFileDamaged(), c.second);
        std::ifstream again(path, std::ios::binary);
        std::string fresh((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
        EXPECT_EQ(fresh, bytes);
    }
    remove(path.c_str());
    rmdir(dir);
}

// The check mode plans the memory of a resize without allocating it: the
// session does not run, and the plan is at least the input and output tensors
// that stay alive and exactly what the real resize then makes the pool hold.
TEST_F(Sessions, ResizeCheckPlansMemoryWithoutAllocating) {
    auto net = load();
    ASSERT_TRUE(net);
    ScheduleConfig config;
    config.numThread = 2;
    net->setSessionMode(Interpreter::Session_Resize_Check);
    auto s = net->createSession(config);
    ASSERT_NE(s, nullptr);
    auto input = net->getSessionInput(s, nullptr);
    net->resizeTensor(input, {1, 1, 32, 32, 16});
    net->resizeSession(s);
    int status = -1;
    net->getSessionInfo(s, Interpreter::RESIZE_STATUS, &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(net->runSession(s), NO_ERROR);
    float planned = 0.0f;
    ASSERT_TRUE(net->getSessionInfo(s, Interpreter::MEMORY, &planned));
    const float io = (1 + 18) * 32 * 32 * 16 * 4 / 1048576.0f;
    EXPECT_GE(planned, io);
    net->setSessionMode(Interpreter::Session_Resize_Fix);
    net->resizeSession(s);
    net->getSessionInfo(s, Interpreter::RESIZE_STATUS, &status);
    EXPECT_EQ(status, 0);
    float held = 0.0f;
    ASSERT_TRUE(net->getSessionInfo(s, Interpreter::MEMORY, &held));
    EXPECT_EQ(planned, held);
    EXPECT_FALSE(runPatch(net.get(), s, {32, 32, 16}).empty());
}

} // namespace
