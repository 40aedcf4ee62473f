// The CPU 3D convolution executions through their creators on a CPU back end:
// parameter reading (SAME pads, fused activations, missing bias), both
// layouts, the operators the creators decline, and parameters that would take
// the index arithmetic past int.
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUDeconvolution3D.hpp"
#include "conv3d_reference.hpp"
#include "core/Backend.hpp"
#include <gtest/gtest.h>
#include <memory>
#include <random>

using namespace MNN;

namespace {

// Fields of one 3D convolution operator for buildOp. The defaults are a 3x3x3 kernel, stride 1,
// pad 1, dilation 1, CAFFE padding, counts 0 and no weights. pads may hold three entries or six;
// with six, entry axis + 3 is the trailing pad of that axis.
struct OpFields {
    bool transposed = false;
    std::vector<int> kernels = {3, 3, 3}, strides = {1, 1, 1}, pads = {1, 1, 1}, dilates = {1, 1, 1};
    PadMode padMode = PadMode_CAFFE;
    int inputCount = 0, outputCount = 0;
    bool relu = false, relu6 = false;
    std::vector<float> weight, bias;
};

// Serialises the fields into a standalone Op flatbuffer and returns a copy of its bytes. An Op
// taken from them with GetRoot points into the vector, so it is valid only while the caller keeps
// that vector alive.
std::vector<uint8_t> buildOp(const OpFields& s) {
    flatbuffers::FlatBufferBuilder fbb;
    auto common = CreateConvolution3DCommonDirect(fbb, &s.dilates, &s.strides, &s.kernels, &s.pads, s.padMode,
                                                  s.inputCount, s.outputCount, s.relu, s.relu6);
    // An empty bias leaves the field absent instead of writing an empty vector; the no-bias cases
    // depend on this.
    auto conv = CreateConvolution3DDirect(fbb, common, &s.weight, s.bias.empty() ? nullptr : &s.bias);
    OpBuilder b(fbb);
    b.add_type(s.transposed ? OpType_ConvTranspose3D : OpType_Convolution3D);
    b.add_main_type(OpParameter_Convolution3D);
    b.add_main(conv.Union());
    fbb.Finish(b.Finish());
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Makes a float tensor of the given shape and layout with no caller data. The tests read and write
// it through host<float>() or fill it with copyFromHostTensor.
std::unique_ptr<Tensor> tensor(std::vector<int> shape, Tensor::DimensionType layout) {
    return std::unique_ptr<Tensor>(Tensor::create(shape, halide_type_of<float>(), nullptr, layout));
}

// Holds one CPU runtime and one backend that every test in the suite shares, including the
// parameterised fixtures derived from it.
class Conv3DExecutionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Backend::Info info;
        info.numThread = 3;
        // The backend is created from the runtime, so the runtime must exist first;
        // TearDownTestSuite releases them in the reverse order.
        sRuntime.reset(MNNGetExtraRuntimeCreator(MNN_FORWARD_CPU)->onCreate(info));
        sBackend.reset(sRuntime->onCreate());
    }
    static void TearDownTestSuite() {
        sBackend.reset();
        sRuntime.reset();
    }
    static std::vector<float> expectDefinitionInBothLayouts(const Op* op, const conv3d_test::Geometry& g,
                                                            const int outExt[3], const std::vector<float>& weight,
                                                            const std::vector<float>& bias);
    // Static, so every test case and parameter reuses the same three-thread backend instead of
    // building its own.
    static std::unique_ptr<Runtime> sRuntime;
    static std::unique_ptr<Backend> sBackend;
};
std::unique_ptr<Runtime> Conv3DExecutionTest::sRuntime;
std::unique_ptr<Backend> Conv3DExecutionTest::sBackend;

// Runs the operator twice in each layout on a random input and checks every
// output against the definition; returns the expected values.
std::vector<float> Conv3DExecutionTest::expectDefinitionInBothLayouts(const Op* op, const conv3d_test::Geometry& g,
                                                                      const int outExt[3],
                                                                      const std::vector<float>& weight,
                                                                      const std::vector<float>& bias) {
    // Fixed seed and a standard deviation of 3, so runs repeat and many sums fall outside [0, 6],
    // which exercises the relu and relu6 clamps.
    std::mt19937 rng(9);
    std::normal_distribution<float> nd(0.0f, 3.0f);
    auto host = tensor({1, g.cin, g.in[0], g.in[1], g.in[2]}, Tensor::CAFFE);
    std::vector<float> x((size_t)host->elementSize());
    for (auto& v : x) v = nd(rng);
    std::copy(x.begin(), x.end(), host->host<float>());
    // The expected values are computed once from the plain CAFFE host input and serve both
    // layouts, because both outputs are copied back to CAFFE before the comparison.
    const std::vector<float> want = conv3d_test::reference(g, outExt, x, weight, bias);
    for (auto layout : {Tensor::CAFFE_C4, Tensor::CAFFE}) {
        auto in = tensor({1, g.cin, g.in[0], g.in[1], g.in[2]}, layout);
        auto out = tensor({1, g.cout, outExt[0], outExt[1], outExt[2]}, layout);
        EXPECT_TRUE(in->copyFromHostTensor(host.get()));
        // onCreate gives null when the creator declines; valid() false also counts as no
        // execution. The layout is then skipped after one failure.
        std::unique_ptr<Execution> exe(sBackend->onCreate({in.get()}, {out.get()}, op));
        if (!exe || !exe->valid()) {
            ADD_FAILURE() << "no execution, layout " << layout;
            continue;
        }
        bool ran = true;
        // Two full resize-and-execute passes on the same tensors, to check that a second resize
        // keeps the execution's state usable. The loop stops at the first error.
        for (int run = 0; run < 2 && ran; ++run) {
            ran = exe->onResize({in.get()}, {out.get()}) == NO_ERROR &&
                  exe->onExecute({in.get()}, {out.get()}) == NO_ERROR;
        }
        if (!ran) {
            ADD_FAILURE() << "resize or run failed, layout " << layout;
            continue;
        }
        auto got = tensor({1, g.cout, outExt[0], outExt[1], outExt[2]}, Tensor::CAFFE);
        EXPECT_TRUE(out->copyToHostTensor(got.get()));
        size_t bad = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            // Requires exact equality; written as !(a == b) so a NaN also counts as a mismatch.
            // All mismatches are counted, but only the first three are reported.
            if (!(got->host<float>()[i] == want[i]) && bad++ < 3) {
                ADD_FAILURE() << "layout " << layout << " element " << i << ": " << got->host<float>()[i]
                              << " != " << want[i];
            }
        }
        EXPECT_EQ(bad, 0u) << "layout " << layout;
    }
    return want;
}

// One parameterised run. in and out are the D, H and W extents; pads may have three or six
// entries; a transposed case builds ConvTranspose3D.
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

// W axis of same_odd_even: stride 1, in 7 gives out 7, total SAME pad (7 - 1) * 1 + 3 - 7 = 2,
// leading pad 1. up_same's outputs follow the transposed SAME rule in * stride: 2 * 2 = 4, 3 * 2 =
// 6, 4 * 1 = 4.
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

// gtest prints a parameter through PrintTo, so failures show the case name instead of raw bytes.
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
    // Without a bias the count of outputs also stays 0, so that case builds an operator with
    // neither field set.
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

    // The reference takes wantPad, not the stored pads, and dilation 1 on every axis. Activation
    // code 2 means relu6 and wins when both flags are set, as in relu_and_relu6; 1 is relu and 0
    // none.
    conv3d_test::Geometry g{r.transposed, r.cin, r.cout, {r.in[0], r.in[1], r.in[2]}, {r.kernels[0], r.kernels[1], r.kernels[2]},
                            {r.strides[0], r.strides[1], r.strides[2]}, {r.wantPad[0], r.wantPad[1], r.wantPad[2]},
                            {1, 1, 1}, r.relu6 ? 2 : (r.relu ? 1 : 0)};
    // A missing bias enters the definition as zeros.
    const std::vector<float> bias = r.withBias ? s.bias : std::vector<float>(r.cout, 0.0f);
    const std::vector<float> want = expectDefinitionInBothLayouts(op, g, r.out.data(), s.weight, bias);
    // Checks the expected values themselves: with relu6 every one must lie in [0, 6].
    if (r.relu6) {
        for (float v : want) ASSERT_TRUE(v >= 0.0f && v <= 6.0f);
    }
}

// Test names come from the case names, so each must be unique and valid as a gtest name.
INSTANTIATE_TEST_SUITE_P(Ops, Conv3DRunTest, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// Parameters a file can carry that take one axis's index arithmetic past int
// (the other axes are plain: kernel, stride and dilation 1, pad 0, extent 2).
// Where every coordinate o*s - p + z*d (or o + p - z*d, transposed) is an int
// the execution computes the definition; otherwise the resize refuses.
struct HostileCase {
    const char* name;
    bool transposed;
    PadMode padMode;
    // 0 is D, 1 is H, 2 is W; it indexes kernels, strides, dilates and the leading pad, and axis +
    // 3 indexes the trailing pad.
    int axis;
    int kernel, stride, dilate, padBegin, padEnd;
    int in;       // input extent along the axis
    bool served;  // computed, or refused at resize
};

// 2^30; two of them make 2^31, one past the int range.
constexpr int kBig = 1 << 30;
constexpr int kMax = 2147483647;

// conv_pad_w_one_output traced: n 1, k 2, d 2, span 3, pads kMax and 0, stride kMax, so o = (1 +
// kMax - 3) / kMax + 1 = 1 and the leading pad is kMax. up_stride_w_one_input: o = 0 * s + span =
// 3.
const HostileCase kHostile[] = {
    // (k - 1) * d = 2^31 in the SAME pads and the tap positions.
    {"conv_same_dilation_d", false, PadMode_SAME, 0, 3, 1, kBig, 0, 0, 3, false},
    {"conv_same_dilation_h", false, PadMode_SAME, 1, 3, 1, kBig, 0, 0, 3, false},
    {"conv_same_dilation_w", false, PadMode_SAME, 2, 3, 1, kBig, 0, 0, 3, false},
    {"conv_same_kernel_w", false, PadMode_SAME, 2, 4097, 1, 1 << 19, 0, 0, 3, false},
    // (k - 1) * d = 2^30: the centre tap alone reaches the input; along W the
    // columns between the taps would make a zero-padded copy beyond int.
    {"conv_same_dilation_2p29_d", false, PadMode_SAME, 0, 3, 1, 1 << 29, 0, 0, 3, true},
    {"conv_same_dilation_2p29_w", false, PadMode_SAME, 2, 3, 1, 1 << 29, 0, 0, 3, false},
    // 2^31 of pads over a stride of 2^28: 9 outputs, the last at o * s = 2^31.
    {"conv_stride_pads_d", false, PadMode_CAFFE, 0, 1, 1 << 28, 1, kBig, kBig, 1, false},
    {"conv_stride_pads_h", false, PadMode_CAFFE, 1, 1, 1 << 28, 1, kBig, kBig, 1, false},
    {"conv_stride_pads_w", false, PadMode_CAFFE, 2, 1, 1 << 28, 1, kBig, kBig, 1, false},
    // Coordinates in int, but the two columns' taps 2^31 columns apart: a
    // zero-padded copy beyond int.
    {"conv_stride_dilation_pads_w", false, PadMode_CAFFE, 2, 2, kBig, kBig, kBig, kBig, 1, false},
    // One output column whose taps start INT_MAX columns before the input: the bias alone.
    {"conv_pad_w_one_output", false, PadMode_CAFFE, 2, 2, kMax, 2, kMax, 0, 1, true},
    // One output column: a stride of 2^30 is never multiplied by anything but 0.
    {"conv_stride_w_one_output", false, PadMode_CAFFE, 2, 1, kBig, 1, 0, 0, 1, true},
    {"up_same_dilation_d", true, PadMode_SAME, 0, 3, 1, kBig, 0, 0, 2, false},
    {"up_same_dilation_h", true, PadMode_SAME, 1, 3, 1, kBig, 0, 0, 2, false},
    {"up_same_dilation_w", true, PadMode_SAME, 2, 3, 1, kBig, 0, 0, 2, false},
    // A full output of 2^31 + 11 keeps the stored pad: o + p passes int.
    {"up_pad_stride_d", true, PadMode_CAFFE, 0, 12, kMax, 1, kMax, 0, 2, false},
    {"up_pad_stride_h", true, PadMode_CAFFE, 1, 12, kMax, 1, kMax, 0, 2, false},
    {"up_pad_stride_w", true, PadMode_CAFFE, 2, 12, kMax, 1, kMax, 0, 2, false},
    // One input column: 3 outputs whatever the stride.
    {"up_stride_w_one_input", true, PadMode_CAFFE, 2, 3, kMax, 1, 0, 0, 1, true},
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

// Output extent and leading pad along the hostile axis, in 64 bits.
void hostileAxis(const HostileCase& c, int* out, int* lead) {
    // Works in long long because span and the pad sums reach 2^31 and beyond. conv_same_dilation_d
    // gives span 2 * 2^30 + 1.
    const long long n = c.in, k = c.kernel, s = c.stride, d = c.dilate, span = d * (k - 1) + 1;
    long long o, p = c.padBegin;
    if (c.transposed) {
        // Transposed output: in * stride under SAME, otherwise (n - 1) * s minus both pads plus
        // span. up_pad_stride_d gives kMax - kMax + 12 = 12.
        o = c.padMode == PadMode_SAME ? n * s : (n - 1) * s - c.padBegin - c.padEnd + span;
        // A leading pad larger than the full output, (n - 1) * s + span, reaches no input, so it
        // is clamped there to keep it in int.
        p = std::min<long long>(p, (n - 1) * s + span);  // past the full output nothing is reached
    } else if (c.padMode == PadMode_SAME) {
        // SAME convolution: the output is the input over the stride, rounded up. The leading pad
        // is half the total needed, floored and never negative. conv_same_dilation_d gives (2 +
        // 2^31 + 1 - 3) / 2 = 2^30.
        o = (n + s - 1) / s;
        p = std::max<long long>(0, (o - 1) * s + span - n) / 2;
    } else {
        o = (n + c.padBegin + c.padEnd - span) / s + 1;
    }
    // The output must be small enough to allocate and the pad must fit in int. Because the
    // function returns void, a failed ASSERT leaves only this helper and leaves *out and *lead
    // unchanged.
    ASSERT_TRUE(o >= 1 && o < 64 && p <= kMax) << c.name;
    *out = (int)o;
    *lead = (int)p;
}

class Conv3DHostileTest : public Conv3DExecutionTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Conv3DHostileTest, ComputesOrRefusesAtResize) {
    const HostileCase& c = GetParam();
    const int a = c.axis, cin = 2, cout = 3;
    OpFields s;
    s.transposed = c.transposed;
    s.padMode = c.padMode;
    // Every axis but the chosen one keeps kernel, stride and dilation 1 and zero pads. The six pad
    // entries give the trailing pad its own slot.
    s.kernels = {1, 1, 1};
    s.strides = {1, 1, 1};
    s.dilates = {1, 1, 1};
    s.pads = {0, 0, 0, 0, 0, 0};
    s.kernels[a] = c.kernel;
    s.strides[a] = c.stride;
    s.dilates[a] = c.dilate;
    s.pads[a] = c.padBegin;
    s.pads[a + 3] = c.padEnd;
    std::mt19937 rng(4);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    // Only the chosen axis has a kernel above 1, so the weight count is cin * cout * kernel.
    s.weight.resize((size_t)cin * cout * c.kernel);
    for (auto& v : s.weight) v = nd(rng);
    // A nonzero bias, so outputs that reach no input must equal the bias, not zero.
    s.bias = {0.5f, -1.0f, 2.0f};
    const std::vector<uint8_t> buf = buildOp(s);
    const Op* op = flatbuffers::GetRoot<Op>(buf.data());

    // Extents of 2 on the plain axes, identity geometry, no activation; the chosen axis is then
    // overwritten from the case.
    conv3d_test::Geometry g{c.transposed, cin, cout, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 0};
    int outExt[3] = {2, 2, 2};
    g.in[a] = c.in;
    g.k[a] = c.kernel;
    g.s[a] = c.stride;
    g.d[a] = c.dilate;
    hostileAxis(c, &outExt[a], &g.p[a]);
    // Served cases must match the definition exactly in both layouts. The others must still be
    // created and valid, and refuse only at onResize with NOT_SUPPORT.
    if (c.served) {
        expectDefinitionInBothLayouts(op, g, outExt, s.weight, s.bias);
        return;
    }
    for (auto layout : {Tensor::CAFFE_C4, Tensor::CAFFE}) {
        auto in = tensor({1, cin, g.in[0], g.in[1], g.in[2]}, layout);
        auto out = tensor({1, cout, outExt[0], outExt[1], outExt[2]}, layout);
        std::unique_ptr<Execution> exe(sBackend->onCreate({in.get()}, {out.get()}, op));
        ASSERT_TRUE(exe && exe->valid());
        EXPECT_EQ(exe->onResize({in.get()}, {out.get()}), NOT_SUPPORT) << "layout " << layout;
    }
}

INSTANTIATE_TEST_SUITE_P(Params, Conv3DHostileTest, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.name); });

// The default kernel is 3x3x3 with 2 input and 3 output channels, so there are 2 * 3 * 27 weights.
// Packing must wait for the first onResize and happen only once, even when a later resize changes
// the extents.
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
    // The cast relies on the CPU creator answering ConvTranspose3D with a CPUDeconvolution3D.
    auto* d = static_cast<CPUDeconvolution3D*>(exe.get());
    EXPECT_EQ(d->parameter().weights, s.weight);
    // Nothing is packed at creation; the first onResize packs 2 * 27 * kConv3DLanes weights.
    EXPECT_EQ(d->plan().packedWeightCount(), 0u);
    ASSERT_EQ(exe->onResize({in.get()}, {out.get()}), NO_ERROR);
    const size_t packed = d->plan().packedWeightCount();
    EXPECT_EQ(packed, (size_t)2 * 27 * kConv3DLanes);
    // A deeper input (3 instead of 2, output 6) goes through resize and run without repacking, so
    // the packed count stays the same.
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
    // Each entry breaks one field of an operator that is otherwise accepted. The tensors have 2
    // and 4 channels, the bias needs 4 entries and every list needs three entries.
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
    // Both the Convolution3D and the ConvTranspose3D creator must decline each case.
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
            // Each buffer lives only for its iteration; the Op pointer into it is used only during
            // onCreate.
            const std::vector<uint8_t> buf = buildOp(s);
            std::unique_ptr<Execution> exe(sBackend->onCreate({in.get()}, {out.get()}, flatbuffers::GetRoot<Op>(buf.data())));
            EXPECT_FALSE(exe) << b.what << ", transposed " << transposed;
        }
    }
}

} // namespace
