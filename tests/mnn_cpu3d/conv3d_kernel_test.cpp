// Direct 3D convolution kernels against a naive definition, for every
// instruction-set path and for one and several tasks.
#include "backend/cpu/compute/Conv3DPlan.hpp"
#include "conv3d_reference.hpp"
#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

using namespace MNN;

namespace {

// One parameterised shape: its name for test output, the geometry given to both the reference and
// the plan, and per-axis output padding, which outExtent adds only for transposed cases.
struct Case {
    const char* name;
    conv3d_test::Geometry g;
    int outPad[3];
};

// GoogleTest uses this overload to print the parameter, so a failing case is reported by its name
// instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Output size along axis a, with axes ordered depth, height, width; the plan is given this value
// and the reference loops over it.
int outExtent(const Case& cs, int a) {
    const conv3d_test::Geometry& c = cs.g;
    if (c.transposed) {
        // Transposed: (in - 1) * s - 2p + d(k - 1) + 1 + outPad; for up_k3s2 depth this is 2 * 2 -
        // 2 + 2 + 1 + 1 = 6.
        return (c.in[a] - 1) * c.s[a] - 2 * c.p[a] + c.d[a] * (c.k[a] - 1) + 1 + cs.outPad[a];
    }
    // Forward: (in + 2p - d(k - 1) - 1) / s + 1; for k3s2_cout33 depth this is (7 + 2 - 2 - 1) / 2
    // + 1 = 4.
    return (c.in[a] + 2 * c.p[a] - c.d[a] * (c.k[a] - 1) - 1) / c.s[a] + 1;
}

// Planar to packed; the lanes past the channel count get fill.
std::vector<float> pack(const std::vector<float>& x, int c, size_t plane, float fill) {
    // The size rounds the channel count up to groups of four, so 5 channels give 2 groups and
    // lanes 5 to 7 keep fill; channel i at voxel v goes to ((i / 4) * plane + v) * 4 + i % 4.
    std::vector<float> p((size_t)((c + 3) / 4) * plane * 4, fill);
    for (int i = 0; i < c; ++i)
        for (size_t v = 0; v < plane; ++v) p[((size_t)(i / 4) * plane + v) * 4 + i % 4] = x[(size_t)i * plane + v];
    return p;
}

// forEach runs fn(0) on the calling thread and fn(1) to fn(count - 1) on new threads, then joins
// them, so every task has finished when run returns.
class ThreadParallel : public Conv3DParallel {
public:
    void forEach(int count, const std::function<void(int)>& fn) const override {
        std::vector<std::thread> t;
        for (int i = 1; i < count; ++i) t.emplace_back(fn, i);
        fn(0);
        for (auto& th : t) th.join();
    }
};

// The cases cover channel counts that leave partial groups of four (5, 7, 33, 35), strides that
// differ per axis, dilation, all three act values, and forward and transposed shapes.
const Case kCases[] = {
    // name       {transposed, cin, cout, in, kernel, stride, pad, dilation, act}, output padding
    {"k3s1_odd", {false, 5, 7, {5, 6, 7}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 0}, {0, 0, 0}},
    {"k3s2_cout33", {false, 3, 33, {7, 9, 11}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, 1}, {0, 0, 0}},
    {"k3s221", {false, 8, 16, {8, 8, 5}, {3, 3, 3}, {2, 2, 1}, {1, 1, 1}, {1, 1, 1}, 0}, {0, 0, 0}},
    {"k1_head", {false, 32, 18, {3, 4, 29}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 0}, {0, 0, 0}},
    {"k3p0_wide", {false, 4, 40, {4, 5, 30}, {3, 3, 3}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 2}, {0, 0, 0}},
    {"dilated", {false, 6, 5, {6, 6, 13}, {3, 3, 3}, {1, 1, 1}, {2, 2, 2}, {2, 2, 2}, 0}, {0, 0, 0}},
    {"far_pad_s2", {false, 2, 3, {6, 5, 6}, {3, 3, 3}, {2, 2, 2}, {0, 1, 0}, {1, 1, 1}, 0}, {0, 0, 0}},
    {"w1_deep", {false, 9, 64, {2, 2, 1}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1}, {0, 0, 0}},
    // Border outputs whose every tap lies outside the input: act(bias).
    {"k1_pad1", {false, 3, 5, {3, 3, 4}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1}, {0, 0, 0}},
    {"tall_rows", {false, 6, 8, {3, 14, 6}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 0}, {0, 0, 0}},
    {"k3s3_w", {false, 4, 4, {3, 4, 17}, {3, 2, 3}, {1, 2, 3}, {1, 0, 1}, {1, 1, 1}, 0}, {0, 0, 0}},
    {"up_k3s2", {true, 6, 9, {3, 4, 5}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, 0}, {1, 1, 1}},
    {"up_k3s221", {true, 5, 36, {3, 3, 7}, {3, 3, 3}, {2, 2, 1}, {1, 1, 1}, {1, 1, 1}, 1}, {1, 1, 0}},
    {"up_k1s2", {true, 4, 3, {3, 3, 4}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0}, {1, 1, 1}, 0}, {1, 0, 1}},
    {"up_k2s2_wide", {true, 3, 35, {2, 3, 17}, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {1, 1, 1}, 2}, {0, 0, 0}},
    {"up_k3s1", {true, 5, 3, {4, 4, 20}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 0}, {0, 0, 0}},
    {"up_k3s3_dil", {true, 2, 6, {2, 3, 5}, {3, 3, 3}, {3, 3, 3}, {1, 2, 0}, {2, 1, 2}, 0}, {0, 1, 2}},
};

class Conv3DKernelTest : public ::testing::TestWithParam<Case> {};

// The reference is computed once, then compared exactly against every instruction-set path from
// portable up to the detected top, each with one and with three tasks.
TEST_P(Conv3DKernelTest, MatchesDefinitionOnEveryPath) {
    const Case& cs = GetParam();
    const conv3d_test::Geometry& c = cs.g;
    int out[3];
    for (int a = 0; a < 3; ++a) out[a] = outExtent(cs, a);
    const size_t inPlane = (size_t)c.in[0] * c.in[1] * c.in[2];
    const size_t outPlane = (size_t)out[0] * out[1] * out[2];
    const int kvol = c.k[0] * c.k[1] * c.k[2];
    // The fixed seed makes inputs, weights and biases the same on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> x((size_t)c.cin * inPlane), w((size_t)c.cin * c.cout * kvol), b(c.cout);
    for (auto& v : x) v = nd(rng);
    for (auto& v : w) v = nd(rng) * 0.3f;
    for (auto& v : b) v = nd(rng);
    // The comparison below is exact, so each path must reproduce the reference's ascending order
    // of fused multiply-adds bit for bit.
    const std::vector<float> want = conv3d_test::reference(c, out, x, w, b);
    // NaN in the unused input lanes must not reach any result.
    const std::vector<float> xp = pack(x, c.cin, inPlane, std::numeric_limits<float>::quiet_NaN());

    // Shape fields are copied axis by axis; out comes from outExtent, including any output
    // padding.
    Conv3DShape s;
    for (int a = 0; a < 3; ++a) {
        s.kernel[a] = c.k[a];
        s.stride[a] = c.s[a];
        s.pad[a] = c.p[a];
        s.dilate[a] = c.d[a];
        s.in[a] = c.in[a];
        s.out[a] = out[a];
    }
    s.transposed = c.transposed;
    s.act = c.act;
    s.cin = c.cin;
    s.cout = c.cout;
    const ThreadParallel par;
    // conv3dSetLevel forces each path in turn, and plan.level() is asserted so a level that
    // silently fell back cannot pass as tested.
    const int top = conv3dDetectLevel();
    for (int level = CONV3D_PORTABLE; level <= top; ++level) {
        conv3dSetLevel(level);
        for (int tasks : {1, 3}) {
            // A new plan per level and task count keeps packing from an earlier level from
            // carrying over.
            Conv3DPlan plan;
            ASSERT_EQ(plan.prepare(s, w.data(), b.data(), tasks), NO_ERROR);
            ASSERT_EQ(plan.level(), level);
            // NaN fill makes any voxel or lane the kernel leaves unwritten fail the comparison.
            std::vector<float> yp((size_t)((c.cout + 3) / 4) * outPlane * 4, std::numeric_limits<float>::quiet_NaN());
            plan.run(xp.data(), yp.data(), par);
            size_t bad = 0;
            // This loops over the padded channel count: cout 33 gives 36 channels, and channels 33
            // to 35 are expected to be 0.
            for (int o = 0; o < (c.cout + 3) / 4 * 4; ++o)
                for (size_t v = 0; v < outPlane; ++v) {
                    const float got = yp[((size_t)(o / 4) * outPlane + v) * 4 + o % 4];
                    const float exp = o < c.cout ? want[(size_t)o * outPlane + v] : 0.0f;
                    // !(got == exp) also catches NaN; only the first five mismatches are printed,
                    // but bad counts them all.
                    if (!(got == exp) && bad++ < 5)
                        ADD_FAILURE() << "level " << level << " tasks " << tasks << " channel " << o << " voxel " << v
                                      << ": " << got << " != " << exp;
                }
            EXPECT_EQ(bad, 0u) << "level " << level << " tasks " << tasks;
        }
    }
    conv3dSetLevel(-1);
}

// Test names take the case name, which suits GoogleTest because every name uses only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, Conv3DKernelTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Stride 0, dilation 0 and kernel 65 each make prepare return NOT_SUPPORT; each field is restored
// before the next so that only one value is bad at a time, and a null bias is accepted.
TEST(Conv3DPlanTest, DeclinesUnusableShapes) {
    std::vector<float> w(27, 1.0f);
    Conv3DShape s;
    s.cin = s.cout = 1;
    for (int a = 0; a < 3; ++a) s.in[a] = s.out[a] = 4;
    Conv3DPlan plan;
    s.stride[1] = 0;
    EXPECT_EQ(plan.prepare(s, w.data(), nullptr, 1), NOT_SUPPORT);
    s.stride[1] = 1;
    s.dilate[2] = 0;
    EXPECT_EQ(plan.prepare(s, w.data(), nullptr, 1), NOT_SUPPORT);
    s.dilate[2] = 1;
    s.kernel[0] = 65;
    EXPECT_EQ(plan.prepare(s, w.data(), nullptr, 1), NOT_SUPPORT);
    s.kernel[0] = 1;
    EXPECT_EQ(plan.prepare(s, w.data(), nullptr, 1), NO_ERROR);
    // No output columns: nothing to tile, nothing to run.
    s.out[2] = 0;
    EXPECT_EQ(plan.prepare(s, w.data(), nullptr, 1), NO_ERROR);
    // Null buffers pass here only because zero output columns leave no work that could touch them.
    plan.run(nullptr, nullptr, ThreadParallel());
}

// For a transposed shape, the packed weight count is cin * kernel volume * kConv3DLanes, so it
// stays put when only spatial sizes change and grows when cin does.
TEST(Conv3DPlanTest, RepacksOnlyWhenChannelsChange) {
    Conv3DShape s;
    s.transposed = true;
    s.cin = 2;
    s.cout = 3;
    for (int a = 0; a < 3; ++a) { s.kernel[a] = 3; s.stride[a] = 2; s.pad[a] = 1; s.in[a] = 4; s.out[a] = 8; }
    // The buffer holds weights for 4 input channels, so the later prepare with cin 4 reads within
    // bounds.
    std::vector<float> w(4 * 3 * 27, 0.5f);
    Conv3DPlan plan;
    ASSERT_EQ(plan.prepare(s, w.data(), nullptr, 2), NO_ERROR);
    const size_t packed = plan.packedWeightCount();
    EXPECT_EQ(packed, (size_t)2 * 27 * kConv3DLanes);
    for (int a = 0; a < 3; ++a) { s.in[a] = 6; s.out[a] = 12; }
    ASSERT_EQ(plan.prepare(s, w.data(), nullptr, 2), NO_ERROR);
    EXPECT_EQ(plan.packedWeightCount(), packed);
    s.cin = 4;
    ASSERT_EQ(plan.prepare(s, w.data(), nullptr, 2), NO_ERROR);
    EXPECT_EQ(plan.packedWeightCount(), (size_t)4 * 27 * kConv3DLanes);
}

} // namespace
