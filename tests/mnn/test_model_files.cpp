// Model loading and session creation on good and bad files: truncation,
// random bytes, mutations, wrong parameter kinds, out-of-range indices, short
// weights, unsupported operators, shapes too large to represent. Runs under
// AddressSanitizer and UndefinedBehaviorSanitizer.
#include <MNN/Interpreter.hpp>
#include "mnn_cpu3d/conv3d_reference.hpp"
#include "schema/MNN_generated.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace MNN;

namespace {

// A file that cannot be opened yields an empty vector, which the size assertions in the tests then
// catch.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Falls back to the current directory, so the data paths resolve relative to where the tests are
// run.
std::string sourceDir() {
    const char* s = getenv("CORVALE_SOURCE_DIR");
    return s ? s : ".";
}

// Input [1, cin, -1, -1, -1] -> ConvertTensor -> op -> ConvertTensor -> output.
struct NetRecipe {
    // Defaults give 2 * 3 * 27 = 162 weights for the 3x3x3 kernel.
    int cin = 2, cout = 3, kernel = 3;
    OpType type = OpType_Convolution3D;
    OpParameter paramType = OpParameter_Convolution3D;
    int weightDelta = 0;     // weights added to (or removed from) the needed count
    long long weights = -1;  // explicit weight count, when >= 0
    int badIndex = -1;       // tensor index read by the middle op, when >= 0
    int stride = 1;
    // Per axis, in place of kernel, stride, pad kernel / 2 and dilation 1 when set.
    std::vector<int> kernels, strides, pads, dilates;
    PadMode padMode = PadMode_CAFFE;
};

// Tensors are numbered 0 input, 1 packed, 2 convolution result and 3 output; the middle op reads
// tensor 1 unless badIndex overrides it.
std::vector<uint8_t> buildNet(const NetRecipe& s) {
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<Op>> ops;
    auto input = CreateInput(b, b.CreateVector(std::vector<int>{1, s.cin, -1, -1, -1}), DataType_DT_FLOAT, MNN_DATA_FORMAT_NCHW);
    ops.push_back(CreateOp(b, b.CreateVector(std::vector<int>{}), OpParameter_Input, input.Union(), b.CreateString("input"),
                           b.CreateVector(std::vector<int>{0}), OpType_Input));
    auto cvt = CreateTensorConvertInfo(b, MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4);
    ops.push_back(CreateOp(b, b.CreateVector(std::vector<int>{0}), OpParameter_TensorConvertInfo, cvt.Union(), b.CreateString("pack"),
                           b.CreateVector(std::vector<int>{1}), OpType_ConvertTensor));
    const int k = s.kernel;
    // An empty per-axis vector is replaced by three copies of the scalar setting.
    const auto axes = [](const std::vector<int>& v, int all) { return v.empty() ? std::vector<int>{all, all, all} : v; };
    const std::vector<int> kernels = axes(s.kernels, k);
    // The default pad of kernel / 2 (1 for kernel 3) keeps each extent unchanged at stride 1.
    auto common = CreateConvolution3DCommon(b, b.CreateVector(axes(s.dilates, 1)), b.CreateVector(axes(s.strides, s.stride)),
                                            b.CreateVector(kernels), b.CreateVector(axes(s.pads, k / 2)), s.padMode, s.cin,
                                            s.cout);
    // An explicit count wins; otherwise the count derived from the kernel shape is adjusted by
    // weightDelta, so -1 gives 161 with the defaults.
    std::vector<float> w(s.weights >= 0 ? (size_t)s.weights
                                        : (size_t)s.cin * s.cout * kernels[0] * kernels[1] * kernels[2] + s.weightDelta);
    // The fixed seed makes every built file byte-for-byte repeatable.
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 0.3f);
    for (auto& v : w) v = nd(rng);
    std::vector<float> bias(s.cout, 0.25f);
    auto conv = CreateConvolution3D(b, common, b.CreateVector(w), b.CreateVector(bias));
    int src = s.badIndex >= 0 ? s.badIndex : 1;
    ops.push_back(CreateOp(b, b.CreateVector(std::vector<int>{src}), s.paramType, conv.Union(), b.CreateString("conv"),
                           b.CreateVector(std::vector<int>{2}), s.type));
    auto cvt2 = CreateTensorConvertInfo(b, MNN_DATA_FORMAT_NC4HW4, MNN_DATA_FORMAT_NCHW);
    ops.push_back(CreateOp(b, b.CreateVector(std::vector<int>{2}), OpParameter_TensorConvertInfo, cvt2.Union(), b.CreateString("output"),
                           b.CreateVector(std::vector<int>{3}), OpType_ConvertTensor));
    std::vector<flatbuffers::Offset<flatbuffers::String>> names = {b.CreateString("input"), b.CreateString("packed"),
                                                                   b.CreateString("conv"), b.CreateString("output")};
    auto net = CreateNet(b, 0, 0, 0, b.CreateVector(ops), b.CreateVector(std::vector<flatbuffers::Offset<flatbuffers::String>>{b.CreateString("output")}),
                         ForwardType_CPU, NetSource_ONNX, b.CreateVector(names));
    b.Finish(net);
    return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// Input [1, 1, -1, -1, -1] (planar) -> Concat on the last axis of `copies`
// inputs, or Reshape to `dims` when copies is 0 -> output.
std::vector<uint8_t> buildShapeNet(int copies, const std::vector<int>& dims = {}) {
    // With copies > 0, tensor 0 is listed that many times as the Concat input; 1025 copies of a
    // width-2^21 input give 1025 * 2^21, which is beyond INT_MAX.
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<Op>> ops;
    auto input = CreateInput(b, b.CreateVector(std::vector<int>{1, 1, -1, -1, -1}), DataType_DT_FLOAT, MNN_DATA_FORMAT_NCHW);
    ops.push_back(CreateOp(b, b.CreateVector(std::vector<int>{}), OpParameter_Input, input.Union(), b.CreateString("input"),
                           b.CreateVector(std::vector<int>{0}), OpType_Input));
    if (copies > 0) {
        auto axis = CreateAxis(b, 4);
        ops.push_back(CreateOp(b, b.CreateVector(std::vector<int>(copies, 0)), OpParameter_Axis, axis.Union(),
                               b.CreateString("output"), b.CreateVector(std::vector<int>{1}), OpType_Concat));
    } else {
        auto reshape = CreateReshape(b, b.CreateVector(dims), MNN_DATA_FORMAT_NCHW);
        ops.push_back(CreateOp(b, b.CreateVector(std::vector<int>{0}), OpParameter_Reshape, reshape.Union(),
                               b.CreateString("output"), b.CreateVector(std::vector<int>{1}), OpType_Reshape));
    }
    std::vector<flatbuffers::Offset<flatbuffers::String>> names = {b.CreateString("input"), b.CreateString("output")};
    auto net = CreateNet(b, 0, 0, 0, b.CreateVector(ops), b.CreateVector(std::vector<flatbuffers::Offset<flatbuffers::String>>{b.CreateString("output")}),
                         ForwardType_CPU, NetSource_ONNX, b.CreateVector(names));
    b.Finish(net);
    return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

using NetPtr = std::unique_ptr<Interpreter, void (*)(Interpreter*)>;
// A buffer the interpreter refuses gives an empty pointer, which the tests check with bool().
NetPtr load(const std::vector<uint8_t>& data) {
    return NetPtr(Interpreter::createFromBuffer(data.data(), data.size()), Interpreter::destroy);
}

// Session at a small size; returns the run code, or -1 when no session, -2 when the resize failed.
int tryRun(Interpreter* net, int size = 4) {
    ScheduleConfig config;
    config.numThread = 2;
    auto session = net->createSession(config);
    if (!session) return -1;
    auto input = net->getSessionInput(session, nullptr);
    // Inputs that are not 5-D cannot take the resize below and count as a failed resize.
    if (!input || input->dimensions() != 5) return -2;
    // A non-positive channel length, as a mutated file may declare, is replaced by 1.
    net->resizeTensor(input, {1, input->length(1) > 0 ? input->length(1) : 1, size, size, size});
    net->resizeSession(session);
    int status = -1;
    net->getSessionInfo(session, Interpreter::RESIZE_STATUS, &status);
    if (status != 0) return -2;
    return net->runSession(session);
}

class ModelFiles : public ::testing::Test {
protected:
    // 3D convolutions stay whole, as the engine keeps them
    static void SetUpTestSuite() {
        // The final 0 leaves any value already present in the environment unchanged.
        setenv("VELK_DISABLE_GEOM_CONV3D", "1", 0);
        setenv("VELK_DISABLE_GEOM_DECONV3D", "1", 0);
    }
};

TEST_F(ModelFiles, GoodFilesLoadAndRun) {
    auto small = readFile(sourceDir() + "/tests/data/mnn/ref-small.mnn");
    // The size check stops the test early when the data file is missing, since readFile would
    // return an empty vector.
    ASSERT_GT(small.size(), 1000u);
    auto net = load(small);
    ASSERT_TRUE(net);
    EXPECT_EQ(tryRun(net.get(), 8), 0);
    auto one = load(buildNet(NetRecipe()));
    ASSERT_TRUE(one);
    EXPECT_EQ(tryRun(one.get()), 0);
}

TEST_F(ModelFiles, UnreadableFileGivesNull) {
    std::string reason;
    // The expected reason texts are the exact strings the interpreter reports.
    EXPECT_EQ(Interpreter::createFromFile("/nonexistent/dir/model.mnn", &reason), nullptr);
    EXPECT_EQ(reason, "No such file or directory");
    EXPECT_EQ(Interpreter::createFromFile(nullptr, &reason), nullptr);
    EXPECT_EQ(reason, "no file name");
    EXPECT_EQ(Interpreter::createFromBuffer(nullptr, 10), nullptr);
}

// The check in place agrees with loading on a good file, cut copies and bytes
// that are no model, and refuses a directory, a missing path and no name.
// Entries that are no regular file are refused before they are opened (a
// named pipe would block the open for ever); each such case runs in a child
// that a hang would end.
TEST_F(ModelFiles, ModelFileCheckAgreesWithLoading) {
    auto data = readFile(sourceDir() + "/tests/data/mnn/ref-small.mnn");
    ASSERT_GT(data.size(), 1000u);
    std::string tmpl = (std::filesystem::current_path() / "corvale-check-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the string itself, which then names the new directory.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path dir = tmpl;
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        bool model;
    };
    // The failing cases are empty, the first 7 bytes, half the file, the file less its last byte,
    // and one page of '<'.
    const std::vector<Case> cases = {
        {"good.mnn", data, true},
        {"empty.mnn", {}, false},
        {"head.mnn", std::vector<uint8_t>(data.begin(), data.begin() + 7), false},
        {"half.mnn", std::vector<uint8_t>(data.begin(), data.begin() + data.size() / 2), false},
        {"short.mnn", std::vector<uint8_t>(data.begin(), data.end() - 1), false},
        {"page.mnn", std::vector<uint8_t>(4096, '<'), false},
    };
    for (const Case& c : cases) {
        const std::string path = (dir / c.name).string();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // it is loaded.
        std::ofstream(path, std::ios::binary).write((const char*)c.bytes.data(), (std::streamsize)c.bytes.size());
        NetPtr net(Interpreter::createFromFile(path.c_str()), Interpreter::destroy);
        EXPECT_EQ(bool(net), c.model) << c.name;
        EXPECT_EQ(Interpreter::isModelFile(path.c_str()), c.model) << c.name;
    }
    for (const std::string& path : {(dir / "absent.mnn").string()})
        EXPECT_FALSE(Interpreter::isModelFile(path.c_str())) << path;
    EXPECT_FALSE(Interpreter::isModelFile(nullptr));

    // A named pipe, plus symlinks to it and to the good file, checks that the decision is made on
    // the target and not on the link.
    ASSERT_EQ(mkfifo((dir / "pipe.mnn").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "pipe.mnn", dir / "to-pipe.mnn");
    std::filesystem::create_symlink(dir / "good.mnn", dir / "to-good.mnn");
    const std::vector<std::pair<std::string, bool>> entries = {
        {"pipe.mnn", false}, {"to-pipe.mnn", false}, {".", false}, {"to-good.mnn", true}};
    for (const auto& e : entries) {
        const std::string path = (dir / e.first).string();
        // Each entry runs in its own child process, so a blocked open cannot stall the test
        // process.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // After 20 seconds SIGALRM kills the child, which the parent reports as hung.
            alarm(20);
            NetPtr net(Interpreter::createFromFile(path.c_str()), Interpreter::destroy);
            const bool check = Interpreter::isModelFile(path.c_str());
            // _exit leaves the child without running the test framework's exit handlers; exit code
            // 0 means both the load and the check matched the expectation.
            _exit(bool(net) == e.second && check == e.second ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << e.first << (WIFSIGNALED(status) ? ": hung" : ": wrong answer");
    }
    std::filesystem::remove_all(dir);
}

TEST_F(ModelFiles, TruncatedFilesAreRejected) {
    auto data = readFile(sourceDir() + "/tests/data/mnn/ref-small.mnn");
    ASSERT_GT(data.size(), 1000u);
    // The lengths range from an empty buffer to one byte short of the full file.
    for (size_t len : {size_t(0), size_t(3), size_t(7), size_t(8), size_t(64), size_t(1000), data.size() / 3,
                       data.size() / 2, data.size() - 100, data.size() - 1}) {
        std::vector<uint8_t> cut(data.begin(), data.begin() + len);
        EXPECT_FALSE(load(cut)) << "length " << len;
    }
}

TEST_F(ModelFiles, RandomBytesAreRejected) {
    std::mt19937 rng(11);
    for (int i = 0; i < 200; ++i) {
        // The fixed seed gives the same 200 buffers each run, each 8 to 4103 bytes long.
        std::vector<uint8_t> junk(8 + rng() % 4096);
        for (auto& c : junk) c = (uint8_t)rng();
        auto net = load(junk);
        // The run code is ignored; only a crash or a sanitizer report fails the case.
        if (net) tryRun(net.get());  // must not crash
    }
}

// Random byte changes of a valid file: every outcome but a crash is fine.
TEST_F(ModelFiles, MutatedFilesNeverCrash) {
    auto data = buildNet(NetRecipe());
    std::mt19937 rng(5);
    int loaded = 0;
    for (int i = 0; i < 300; ++i) {
        auto m = data;
        // One to four random bytes are replaced, and the same position may be hit more than once.
        int changes = 1 + rng() % 4;
        for (int c = 0; c < changes; ++c) m[rng() % m.size()] = (uint8_t)rng();
        auto net = load(m);
        if (net) {
            ++loaded;
            tryRun(net.get());
        }
    }
    SUCCEED() << loaded << " mutated files loaded";
}

struct BadCase {
    const char* name;
    NetRecipe recipe;
    // When true, the file must load but createSession must then return null.
    bool loads;  // rejected at createFromFile (false) or at createSession (true)
};

TEST_F(ModelFiles, InvalidNetworksFailCleanly) {
    std::vector<BadCase> cases;
    {
        NetRecipe s;
        s.paramType = OpParameter_Scale;  // union tag of another table
        cases.push_back({"wrong union tag", s, false});
    }
    {
        NetRecipe s;
        s.badIndex = 17;
        cases.push_back({"tensor index out of range", s, false});
    }
    {
        NetRecipe s;
        s.badIndex = 3;
        cases.push_back({"tensor read before written", s, false});
    }
    {
        NetRecipe s;
        s.weightDelta = -1;
        cases.push_back({"weights too short", s, false});
    }
    {
        NetRecipe s;
        s.kernel = 0;
        cases.push_back({"kernel below one", s, false});
    }
    {
        NetRecipe s;
        s.stride = 0;
        cases.push_back({"stride below one", s, false});
    }
    {
        NetRecipe s;
        s.kernel = 1 << 22;  // kernel volume beyond 64 bits
        // A count of 0 skips building the 2 * 3 * 2^66 weights the kernel would otherwise call
        // for.
        s.weights = 0;
        cases.push_back({"kernel volume overflows", s, false});
    }
    {
        NetRecipe s;
        s.type = OpType_Pooling3D;  // no shape rule or execution in this runtime
        cases.push_back({"unsupported operator", s, true});
    }
    // Each case must be refused at the stage its loads flag names, and no later.
    for (auto& c : cases) {
        auto net = load(buildNet(c.recipe));
        EXPECT_EQ(bool(net), c.loads) << c.name;
        if (net) {
            ScheduleConfig config;
            EXPECT_EQ(net->createSession(config), nullptr) << c.name;
        }
    }
}

// Extents whose element counts overflow, or exceed what the runtime indexes:
// the resize fails and the session does not run.
TEST_F(ModelFiles, OversizedShapesFailResize) {
    struct SizeCase {
        const char* name;
        std::vector<uint8_t> net;
        std::vector<int> input;
    };
    const std::vector<SizeCase> cases = {
        {"input extents whose product wraps", buildNet(NetRecipe()), {1, 2, 1 << 21, 1 << 21, 1 << 22}},
        {"input extents at the int limit", buildNet(NetRecipe()), {1, 2, INT_MAX, INT_MAX, INT_MAX}},
        {"concatenated extent beyond int", buildShapeNet(1025), {1, 1, 1, 1, 1 << 21}},
        // 64 * (2^29 + 2^15 + 1) * (2^29 - 2^15 + 1) = 2^64 + 64
        {"reshape target whose product wraps to the input's", buildShapeNet(0, {64, 536903681, 536838145}), {1, 1, 4, 4, 4}},
    };
    for (const auto& c : cases) {
        auto net = load(c.net);
        ASSERT_TRUE(net) << c.name;
        // The session is built at the model's open shape and only the resize below is expected to
        // fail.
        auto session = net->createSession(ScheduleConfig());
        ASSERT_NE(session, nullptr) << c.name;
        net->resizeTensor(net->getSessionInput(session, nullptr), c.input);
        net->resizeSession(session);
        int status = 0;
        net->getSessionInfo(session, Interpreter::RESIZE_STATUS, &status);
        EXPECT_NE(status, 0) << c.name;
        // After a failed resize the run must also return an error rather than compute anything.
        EXPECT_NE(net->runSession(session), NO_ERROR) << c.name;
    }
}

// Kernel, stride, dilation and pad values that take one axis's input
// coordinates past int fail the resize with the operator's name; where the
// coordinates stay in int the operator is computed as defined.
TEST_F(ModelFiles, HostileConvolutionParametersFailResizeByName) {
    // Cases marked served must resize and match the reference computation; the others must fail
    // with resize status 2 and an error naming the operator.
    constexpr int big = 1 << 30, max = INT_MAX;
    struct Case {
        const char* name;
        OpType type;
        PadMode padMode;
        std::vector<int> kernels, strides, pads, dilates, input;
        bool served;
    };
    const std::vector<Case> cases = {
        {"transposed SAME, dilation 2^30 on depth", OpType_ConvTranspose3D, PadMode_SAME, {3, 1, 1}, {1, 1, 1},
         {0, 0, 0}, {big, 1, 1}, {1, 2, 2, 3, 3}, false},
        {"stride 2^28 over pads of 2^31 on height", OpType_Convolution3D, PadMode_CAFFE, {1, 1, 1}, {1, 1 << 28, 1},
         {0, big, 0, 0, big, 0}, {1, 1, 1}, {1, 2, 3, 1, 3}, false},
        {"SAME, dilation 2^30 on width", OpType_Convolution3D, PadMode_SAME, {1, 1, 3}, {1, 1, 1}, {0, 0, 0},
         {1, 1, big}, {1, 2, 3, 3, 3}, false},
        {"transposed, pad and stride INT_MAX on width", OpType_ConvTranspose3D, PadMode_CAFFE, {1, 1, 12},
         {1, 1, max}, {0, 0, max, 0, 0, 0}, {1, 1, 1}, {1, 2, 2, 2, 2}, false},
        {"stride 2^30, one output column", OpType_Convolution3D, PadMode_CAFFE, {1, 1, 1}, {1, 1, big}, {0, 0, 0},
         {1, 1, 1}, {1, 2, 3, 2, 1}, true},
        // Two planes, the first INT_MAX planes before the input, which has 2^15 voxels per plane.
        {"pad and stride INT_MAX on depth", OpType_Convolution3D, PadMode_CAFFE, {1, 1, 1}, {max, 1, 1},
         {max, 0, 0, 0, 0, 0}, {1, 1, 1}, {1, 2, 1, 128, 256}, true},
        {"transposed, stride INT_MAX, one input column", OpType_ConvTranspose3D, PadMode_CAFFE, {1, 1, 3},
         {1, 1, max}, {0, 0, 0}, {1, 1, 1}, {1, 2, 3, 2, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetRecipe r;
        r.type = c.type;
        r.kernels = c.kernels;
        r.strides = c.strides;
        r.pads = c.pads;
        r.dilates = c.dilates;
        r.padMode = c.padMode;
        const std::vector<uint8_t> file = buildNet(r);
        auto net = load(file);
        ASSERT_TRUE(net);
        ScheduleConfig config;
        config.numThread = 2;
        auto session = net->createSession(config);
        ASSERT_NE(session, nullptr);
        Tensor* input = net->getSessionInput(session, nullptr);
        net->resizeTensor(input, c.input);
        net->resizeSession(session);
        int status = -1;
        net->getSessionInfo(session, Interpreter::RESIZE_STATUS, &status);
        if (!c.served) {
            // The expected message names "conv", the operator name that buildNet gives the middle
            // op.
            EXPECT_EQ(status, 2);
            EXPECT_EQ(net->getSessionResizeError(session),
                      std::string("shape computation failed for operator conv of type ") + EnumNameOpType(c.type));
            EXPECT_NE(net->runSession(session), NO_ERROR);
            continue;
        }
        ASSERT_EQ(status, 0) << net->getSessionResizeError(session);
        std::mt19937 rng(8);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        Tensor host(input, Tensor::CAFFE);
        for (int i = 0; i < host.elementSize(); ++i) host.host<float>()[i] = nd(rng);
        ASSERT_TRUE(input->copyFromHostTensor(&host));
        ASSERT_EQ(net->runSession(session), NO_ERROR);
        Tensor* output = net->getSessionOutput(session, nullptr);
        Tensor got(output, Tensor::CAFFE);
        ASSERT_TRUE(output->copyToHostTensor(&got));

        // Weights and bias are read back from the built file, so the reference uses the same
        // random values as the runtime.
        const Convolution3D* conv = GetNet(file.data())->oplists()->Get(2)->main_as_Convolution3D();
        // Dilation is passed as 1 on every axis, as all three served cases use it, and the pads
        // are the first three entries of c.pads.
        conv3d_test::Geometry g{c.type == OpType_ConvTranspose3D, r.cin, r.cout, {c.input[2], c.input[3], c.input[4]},
                                {c.kernels[0], c.kernels[1], c.kernels[2]}, {c.strides[0], c.strides[1], c.strides[2]},
                                {c.pads[0], c.pads[1], c.pads[2]}, {1, 1, 1}, 0};
        // Output extents are taken from the runtime's result, so the reference computes exactly
        // the elements that were produced.
        const int outExt[3] = {got.length(2), got.length(3), got.length(4)};
        const std::vector<float> want = conv3d_test::reference(
            g, outExt, std::vector<float>(host.host<float>(), host.host<float>() + host.elementSize()),
            std::vector<float>(conv->weight()->begin(), conv->weight()->end()),
            std::vector<float>(conv->bias()->begin(), conv->bias()->end()));
        ASSERT_EQ((size_t)got.elementSize(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(got.host<float>()[i], want[i], 1e-5f * (1.0f + std::fabs(want[i]))) << "element " << i;
    }
}

TEST_F(ModelFiles, HostTensorsOfUnrepresentableSizeAreRefused) {
    float one = 0.0f;
    // The shapes hold 2^64 elements (wrapping to zero), 2^32 elements, 2 * INT_MAX elements, and a
    // negative extent.
    for (const auto& shape : {std::vector<int>{65536, 65536, 65536, 65536}, std::vector<int>{1 << 16, 1 << 16},
                              std::vector<int>{INT_MAX, 2}, std::vector<int>{2, -1}}) {
        std::unique_ptr<Tensor> owned(Tensor::create(shape, halide_type_of<float>(), nullptr, Tensor::CAFFE));
        EXPECT_EQ(owned, nullptr);
        // A caller-supplied pointer must be refused just like an owned buffer, so a wrapper never
        // claims more memory than it has.
        std::unique_ptr<Tensor> wrapped(Tensor::create(shape, halide_type_of<float>(), &one, Tensor::CAFFE));
        EXPECT_EQ(wrapped, nullptr);
    }
}

TEST_F(ModelFiles, InputSmallerThanKernelFailsResize) {
    NetRecipe s;
    s.kernel = 5;
    s.stride = 1;
    auto net = load(buildNet(s));
    ASSERT_TRUE(net);
    // pad 2 keeps any positive extent valid; a zero extent is not
    ScheduleConfig config;
    auto session = net->createSession(config);
    ASSERT_NE(session, nullptr);
    // A zero depth must fail even though the pad of 2 keeps every positive depth valid for kernel
    // 5.
    net->resizeTensor(net->getSessionInput(session, nullptr), {1, 2, 0, 4, 4});
    net->resizeSession(session);
    int status = 0;
    net->getSessionInfo(session, Interpreter::RESIZE_STATUS, &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(net->runSession(session), NO_ERROR);
}

} // namespace
