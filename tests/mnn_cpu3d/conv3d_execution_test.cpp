// The CPU 3D convolution executions through their creators on a CPU back end:
// parameter reading (SAME pads, fused activations, missing bias), both
// layouts, and the operators the creators decline.
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUDeconvolution3D.hpp"
#include "conv3d_reference.hpp"
#include "core/Backend.hpp"
#include <gtest/gtest.h>
#include <memory>
#include <random>

using namespace MNN;

namespace {

struct OpFields {
    bool transposed = false;
    std::vector<int> kernels = {3, 3, 3}, strides = {1, 1, 1}, pads = {1, 1, 1}, dilates = {1, 1, 1};
    PadMode padMode = PadMode_CAFFE;
    int inputCount = 0, outputCount = 0;
    bool relu = false, relu6 = false;
    std::vector<float> weight, bias;
};

std::vector<uint8_t> buildOp(const OpFields& s) {
    flatbuffers::FlatBufferBuilder fbb;
    auto common = CreateConvolution3DCommonDirect(fbb, &s.dilates, &s.strides, &s.kernels, &s.pads, s.padMode,
                                                  s.inputCount, s.outputCount, s.relu, s.relu6);
    auto conv = CreateConvolution3DDirect(fbb, common, &s.weight, s.bias.empty() ? nullptr : &s.bias);
    OpBuilder b(fbb);
    b.add_type(s.transposed ? OpType_ConvTranspose3D : OpType_Convolution3D);
    b.add_main_type(OpParameter_Convolution3D);
    b.add_main(conv.Union());
    fbb.Finish(b.Finish());
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

class Conv3DExecutionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Backend::Info info;
        info.numThread = 3;
        sRuntime.reset(MNNGetExtraRuntimeCreator(MNN_FORWARD_CPU)->onCreate(info));
        sBackend.reset(sRuntime->onCreate());
    }
    static void TearDownTestSuite() {
        sBackend.reset();
        sRuntime.reset();
    }
    static std::unique_ptr<Runtime> sRuntime;
    static std::unique_ptr<Backend> sBackend;
};
std::unique_ptr<Runtime> Conv3DExecutionTest::sRuntime;
std::unique_ptr<Backend> Conv3DExecutionTest::sBackend;

std::unique_ptr<Tensor> tensor(std::vector<int> shape, Tensor::DimensionType layout) {
    return std::unique_ptr<Tensor>(Tensor::create(shape, halide_type_of<float>(), nullptr, layout));
}

struct RunCase {
    const char* name;
    bool transposed;
    int cin, cout;
    std::vector<int> in, out;
    std::vector<int> kernels, strides, pads;
    PadMode padMode;
    int wantPad[3];  // leading pads the execution must derive
    bool relu, relu6, withBias;
};

const RunCase kRuns[] = {
    // SAME along depth with an odd total (in 6 -> out 3: pad 0) and an even one (in 5 -> out 3: pad 1).
    {"same_odd_even", false, 3, 6, {6, 5, 7}, {3, 3, 7}, {3, 3, 3}, {2, 2, 1}, {}, PadMode_SAME, {0, 1, 1}, false, false, true},
    {"relu_and_relu6", false, 5, 9, {4, 5, 6}, {4, 5, 6}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, PadMode_CAFFE, {1, 1, 1}, true, true, true},
    {"relu_no_bias", false, 4, 5, {3, 4, 9}, {3, 4, 9}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, PadMode_CAFFE, {1, 1, 1}, true, false, false},
    {"six_pads", false, 2, 3, {5, 4, 6}, {5, 4, 6}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}, PadMode_CAFFE, {1, 1, 1}, false, false, true},
    {"up_relu6", true, 6, 5, {3, 2, 4}, {6, 4, 8}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, PadMode_CAFFE, {1, 1, 1}, false, true, true},
    // SAME transposed: the stored leading pads, as MNN's runtime takes them.
    {"up_same", true, 3, 4, {2, 3, 4}, {4, 6, 4}, {3, 3, 3}, {2, 2, 1}, {1, 0, 2}, PadMode_SAME, {1, 0, 2}, false, false, false},
    // A stored pad past the full output reaches no input: the bias alone, no index overflow.
    {"up_same_far", true, 3, 4, {2, 3, 4}, {4, 6, 4}, {3, 3, 3}, {2, 2, 1}, {2147483647, 7, 0}, PadMode_SAME, {1000, 7, 0}, false, false, false},
    {"up_k1_s2", true, 4, 3, {3, 3, 2}, {6, 5, 4}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0}, PadMode_CAFFE, {0, 0, 0}, false, false, true},
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class Conv3DRunTest : public Conv3DExecutionTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(Conv3DRunTest, MatchesDefinitionInBothLayouts) {
    const RunCase& r = GetParam();
    const int kvol = r.kernels[0] * r.kernels[1] * r.kernels[2];
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    OpFields s;
    s.transposed = r.transposed;
    s.kernels = r.kernels;
    s.strides = r.strides;
    s.pads = r.pads;
    s.padMode = r.padMode;
    s.inputCount = r.cin;
    s.outputCount = r.withBias ? r.cout : 0;
    s.relu = r.relu;
    s.relu6 = r.relu6;
    s.weight.resize((size_t)r.cin * r.cout * kvol);
    for (auto& v : s.weight) v = nd(rng);
    if (r.withBias) {
        s.bias.resize(r.cout);
        for (auto& v : s.bias) v = nd(rng);
    }
    const std::vector<uint8_t> buf = buildOp(s);
    const Op* op = flatbuffers::GetRoot<Op>(buf.data());

    conv3d_test::Geometry g{r.transposed, r.cin, r.cout, {r.in[0], r.in[1], r.in[2]}, {r.kernels[0], r.kernels[1], r.kernels[2]},
                            {r.strides[0], r.strides[1], r.strides[2]}, {r.wantPad[0], r.wantPad[1], r.wantPad[2]},
                            {1, 1, 1}, r.relu6 ? 2 : (r.relu ? 1 : 0)};
    auto host = tensor({1, r.cin, r.in[0], r.in[1], r.in[2]}, Tensor::CAFFE);
    std::vector<float> x((size_t)host->elementSize());
    for (auto& v : x) v = nd(rng) * 3.0f;
    std::copy(x.begin(), x.end(), host->host<float>());
    const std::vector<float> bias = r.withBias ? s.bias : std::vector<float>(r.cout, 0.0f);
    const std::vector<float> want = conv3d_test::reference(g, r.out.data(), x, s.weight, bias);

    for (auto layout : {Tensor::CAFFE_C4, Tensor::CAFFE}) {
        auto in = tensor({1, r.cin, r.in[0], r.in[1], r.in[2]}, layout);
        auto out = tensor({1, r.cout, r.out[0], r.out[1], r.out[2]}, layout);
        ASSERT_TRUE(in->copyFromHostTensor(host.get()));
        std::unique_ptr<Execution> exe(sBackend->onCreate({in.get()}, {out.get()}, op));
        ASSERT_TRUE(exe && exe->valid());
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(exe->onResize({in.get()}, {out.get()}), NO_ERROR);
            ASSERT_EQ(exe->onExecute({in.get()}, {out.get()}), NO_ERROR);
        }
        auto got = tensor({1, r.cout, r.out[0], r.out[1], r.out[2]}, Tensor::CAFFE);
        ASSERT_TRUE(out->copyToHostTensor(got.get()));
        size_t bad = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            if (!(got->host<float>()[i] == want[i]) && bad++ < 3) {
                ADD_FAILURE() << "layout " << layout << " element " << i << ": " << got->host<float>()[i]
                              << " != " << want[i];
            }
        }
        EXPECT_EQ(bad, 0u) << "layout " << layout;
        if (r.relu6) {
            for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(want[i] >= 0.0f && want[i] <= 6.0f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, Conv3DRunTest, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

TEST_F(Conv3DExecutionTest, TransposedKeepsModelWeightsAndPacksOnce) {
    OpFields s;
    s.transposed = true;
    s.strides = {2, 2, 2};
    s.weight.assign(2 * 3 * 27, 0.25f);
    const std::vector<uint8_t> buf = buildOp(s);
    const Op* op = flatbuffers::GetRoot<Op>(buf.data());
    auto in = tensor({1, 2, 2, 2, 2}, Tensor::CAFFE_C4);
    auto out = tensor({1, 3, 4, 4, 4}, Tensor::CAFFE_C4);
    std::unique_ptr<Execution> exe(sBackend->onCreate({in.get()}, {out.get()}, op));
    ASSERT_TRUE(exe);
    auto* d = static_cast<CPUDeconvolution3D*>(exe.get());
    EXPECT_EQ(d->parameter().weights, s.weight);
    EXPECT_EQ(d->plan().packedWeightCount(), 0u);
    ASSERT_EQ(exe->onResize({in.get()}, {out.get()}), NO_ERROR);
    const size_t packed = d->plan().packedWeightCount();
    EXPECT_EQ(packed, (size_t)2 * 27 * kConv3DLanes);
    auto in2 = tensor({1, 2, 3, 2, 2}, Tensor::CAFFE_C4);
    auto out2 = tensor({1, 3, 6, 4, 4}, Tensor::CAFFE_C4);
    ASSERT_EQ(exe->onResize({in2.get()}, {out2.get()}), NO_ERROR);
    EXPECT_EQ(exe->onExecute({in2.get()}, {out2.get()}), NO_ERROR);
    EXPECT_EQ(d->plan().packedWeightCount(), packed);
}

TEST_F(Conv3DExecutionTest, CreatorsDeclineWhatTheyCannotServe) {
    struct Bad {
        const char* what;
        void (*mutate)(OpFields&);
    };
    const Bad bad[] = {
        {"input count differs", [](OpFields& s) { s.inputCount = 3; }},
        {"output count differs", [](OpFields& s) { s.outputCount = 5; }},
        {"kernel entry 0", [](OpFields& s) { s.kernels[1] = 0; }},
        {"stride entry 0", [](OpFields& s) { s.strides[2] = 0; }},
        {"dilation entry 0", [](OpFields& s) { s.dilates[0] = 0; }},
        {"weights short", [](OpFields& s) { s.weight.pop_back(); }},
        {"bias short", [](OpFields& s) { s.bias.assign(2, 0.0f); }},
        {"two kernel entries", [](OpFields& s) { s.kernels = {3, 3}; }},
    };
    auto in = tensor({1, 2, 4, 4, 4}, Tensor::CAFFE_C4);
    auto out = tensor({1, 4, 4, 4, 4}, Tensor::CAFFE_C4);
    for (bool transposed : {false, true}) {
        OpFields good;
        good.transposed = transposed;
        good.inputCount = 2;
        good.outputCount = 4;
        good.weight.assign(2 * 4 * 27, 0.1f);
        good.bias.assign(4, 0.5f);
        {
            const std::vector<uint8_t> buf = buildOp(good);
            std::unique_ptr<Execution> exe(sBackend->onCreate({in.get()}, {out.get()}, flatbuffers::GetRoot<Op>(buf.data())));
            EXPECT_TRUE(exe) << "transposed " << transposed;
        }
        for (const Bad& b : bad) {
            OpFields s = good;
            b.mutate(s);
            const std::vector<uint8_t> buf = buildOp(s);
            std::unique_ptr<Execution> exe(sBackend->onCreate({in.get()}, {out.get()}, flatbuffers::GetRoot<Op>(buf.data())));
            EXPECT_FALSE(exe) << b.what << ", transposed " << transposed;
        }
    }
}

} // namespace
