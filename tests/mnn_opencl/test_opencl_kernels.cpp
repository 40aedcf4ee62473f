// The conv_3d_buf, deconv_3d_buf and layernorm_buf kernels run directly on
// the OpenCL device against plain double-precision references.
#include "kernel_fixture.hpp"

#include "backend/opencl/execution/buffer/Conv3DPacking.hpp"

#include <string>
#include <tuple>

using namespace cltest;
using MNN::OpenCL::Conv3DPackShape;

namespace {

// Extents in depth, height and width order. The same struct carries input sizes, kernel sizes,
// strides and paddings.
struct Shape3 {
    int d, h, w;
};

// A convolution case holds the channel counts, the input extents and the kernel, stride and
// padding per axis. The padding applies on both sides: convOut adds 2*p, and the reference
// subtracts p from the start index.
struct ConvCase {
    int cin, cout;
    Shape3 in;
    Shape3 k, s, p;
};

// Floor division gives the usual output extent. For the second case, depth (7 + 2 - 3) / 2 + 1 =
// 4, height (5 + 2 - 3) / 2 + 1 = 3 and width (9 + 2 - 3) / 2 + 1 = 5, so the output is 4x3x5.
Shape3 convOut(const ConvCase& c) {
    return {(c.in.d + 2 * c.p.d - c.k.d) / c.s.d + 1, (c.in.h + 2 * c.p.h - c.k.h) / c.s.h + 1,
            (c.in.w + 2 * c.p.w - c.k.w) / c.s.w + 1};
}

// Planar [C][D][H][W] to packed [C4][D][H][W][4] and back.
std::vector<float> pack(const std::vector<float>& planar, int c, Shape3 e) {
    // The number of spatial positions per channel is shared by every channel block.
    const size_t sp = (size_t)e.d * e.h * e.w;
    // The channel count is rounded up to whole blocks of four, and the extra lanes stay 0. For c =
    // 5 there are two blocks, and lanes 5 to 7 are zero. Channel ch lands in block ch / 4, lane ch
    // % 4.
    std::vector<float> out((size_t)(c + 3) / 4 * sp * 4, 0.0f);
    for (int ch = 0; ch < c; ++ch)
        for (size_t i = 0; i < sp; ++i) out[((ch / 4) * sp + i) * 4 + ch % 4] = planar[ch * sp + i];
    return out;
}
// This is the exact inverse of pack for the first c channels. The padding lanes of the last block
// are dropped.
std::vector<float> unpack(const std::vector<float>& packed, int c, Shape3 e) {
    const size_t sp = (size_t)e.d * e.h * e.w;
    std::vector<float> out((size_t)c * sp);
    for (int ch = 0; ch < c; ++ch)
        for (size_t i = 0; i < sp; ++i) out[ch * sp + i] = packed[((ch / 4) * sp + i) * 4 + ch % 4];
    return out;
}

// Reference convolution (transposed: scatter form of the transposed one) in double.
std::vector<float> reference(const ConvCase& c, Shape3 o, const std::vector<float>& in, const std::vector<float>& w,
                             const std::vector<float>& b, bool transposed) {
    // The sums are kept in double and each output channel starts at its bias. The narrowing to
    // float happens only on return.
    std::vector<double> out((size_t)c.cout * o.d * o.h * o.w);
    for (int oc = 0; oc < c.cout; ++oc)
        for (size_t i = 0; i < (size_t)o.d * o.h * o.w; ++i) out[oc * (size_t)o.d * o.h * o.w + i] = b[oc];
    // kvol is the number of taps per input-output channel pair. The weight index uses it as the
    // innermost stride.
    const int kvol = c.k.d * c.k.h * c.k.w;
    for (int oc = 0; oc < c.cout; ++oc)
        for (int ic = 0; ic < c.cin; ++ic)
            for (int z = 0; z < c.k.d; ++z)
                for (int y = 0; y < c.k.h; ++y)
                    for (int x = 0; x < c.k.w; ++x) {
                        // The tap offset within one kernel is laid out [z][y][x].
                        const int p = (z * c.k.h + y) * c.k.w + x;
                        // The weights are read as [cin][cout][kvol] in the transposed case and as
                        // [cout][cin][kvol] otherwise. In both cases the vector has cout*cin*kvol
                        // values.
                        const double wv = transposed ? w[((size_t)ic * c.cout + oc) * kvol + p]
                                                     : w[((size_t)oc * c.cin + ic) * kvol + p];
                        // In the gather form, each output position reads input position od*s - p +
                        // z. Indices that fall outside the input act as zero padding and are
                        // skipped.
                        if (!transposed) {
                            for (int od = 0; od < o.d; ++od)
                                for (int oh = 0; oh < o.h; ++oh)
                                    for (int ow = 0; ow < o.w; ++ow) {
                                        const int iz = od * c.s.d - c.p.d + z, iy = oh * c.s.h - c.p.h + y,
                                                  ix = ow * c.s.w - c.p.w + x;
                                        if (iz < 0 || iz >= c.in.d || iy < 0 || iy >= c.in.h || ix < 0 ||
                                            ix >= c.in.w)
                                            continue;
                                        out[((size_t)(oc * o.d + od) * o.h + oh) * o.w + ow] +=
                                            wv * in[((size_t)(ic * c.in.d + iz) * c.in.h + iy) * c.in.w + ix];
                                    }
                        } else {
                            // In the scatter form, each input position adds to output position
                            // iz*s - p + z. Targets outside the output are dropped, and output
                            // padding cells are reached only when that formula lands on them.
                            for (int iz = 0; iz < c.in.d; ++iz)
                                for (int iy = 0; iy < c.in.h; ++iy)
                                    for (int ix = 0; ix < c.in.w; ++ix) {
                                        const int od = iz * c.s.d - c.p.d + z, oh = iy * c.s.h - c.p.h + y,
                                                  ow = ix * c.s.w - c.p.w + x;
                                        if (od < 0 || od >= o.d || oh < 0 || oh >= o.h || ow < 0 || ow >= o.w)
                                            continue;
                                        out[((size_t)(oc * o.d + od) * o.h + oh) * o.w + ow] +=
                                            wv * in[((size_t)(ic * c.in.d + iz) * c.in.h + iy) * c.in.w + ix];
                                    }
                        }
                    }
    // The result is narrowed to float so it can be compared directly with the downloaded kernel
    // output.
    return std::vector<float>(out.begin(), out.end());
}

// Every stride of the networks, channels 1, 4, 5, 6, odd extents.
const ConvCase kConvCases[] = {
    {1, 4, {5, 6, 7}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
    {4, 5, {7, 5, 9}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}},
    {5, 6, {6, 7, 5}, {3, 3, 3}, {2, 2, 1}, {1, 1, 1}},
    {6, 1, {3, 5, 11}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}},
    {6, 18, {4, 4, 10}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}},
};

// Each conv and deconv variant is instantiated once per precision in this list.
const int kPrecisions[] = {MNN::CL_PRECISION_HIGH, MNN::CL_PRECISION_NORMAL, MNN::CL_PRECISION_LOW};

// Any value other than High or Normal is reported as "low".
std::string precisionName(int p) {
    return p == MNN::CL_PRECISION_HIGH ? "high" : (p == MNN::CL_PRECISION_NORMAL ? "normal" : "low");
}

// This skips every precision except High when the runtime reports no FP16 support. Without the
// skip, the half-precision tolerance would be applied to a High run.
#define SKIP_UNLESS_PRECISION(p)                                                                        \
    if ((p) != MNN::CL_PRECISION_HIGH && !cltest::runtime()->isSupportedFP16()) {                      \
        GTEST_SKIP() << "precision " << precisionName(p)                                                \
                     << " skipped: the device lacks cl_khr_fp16, so the back end keeps precision High"; \
    }

// The tolerance scales with the largest reference magnitude. For a scale of 10, High allows
// 1e-4*10 + 1e-5 = 1.01e-3, and the other precisions allow 2e-2*10 + 1e-3 = 0.201.
float tolerance(int precision, float scale) {
    return precision == MNN::CL_PRECISION_HIGH ? 1e-4f * scale + 1e-5f : 2e-2f * scale + 1e-3f;
}

// Each variant gives a kernel entry point, its build defines and its output tile per work item.
// The tile fixes the grid size.
struct ConvVariant {
    const char* kernel;
    std::set<std::string> options;
    int tw, th;          // outputs per item along w and h (1, 1 for the direct kernels)
    // When true, the input buffer holds the raw [C][D][H][W] data instead of the packed layout.
    bool planarInput;
};

// The six entries are indexed by Range(0, 6) at the instantiation. Three of them build
// conv_3d_buf_opt with different TW/TH defines, and tw/th must match those defines.
const ConvVariant kConvVariants[] = {
    {"conv_3d_buf_nc4dhw4", {}, 1, 1, false},
    {"conv_3d_buf_nc4dhw4_t22", {}, 2, 2, false},
    {"conv_3d_buf_nchw_in", {}, 1, 1, true},
    {"conv_3d_buf_opt", {"-DTW=4", "-DTH=2", "-DTOC=1"}, 4, 2, false},
    {"conv_3d_buf_opt", {"-DTW=2", "-DTH=2", "-DTOC=1"}, 2, 2, false},
    {"conv_3d_buf_opt", {"-DTW=1", "-DTH=1", "-DTOC=1"}, 1, 1, false},
};

// The parameter is the pair (index into kConvVariants, precision).
class Conv3DKernel : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(Conv3DKernel, MatchesReference) {
    REQUIRE_OPENCL();
    const ConvVariant& v = kConvVariants[std::get<0>(GetParam())];
    const int precision = std::get<1>(GetParam());
    SKIP_UNLESS_PRECISION(precision);
    auto kernel = runtime()->buildKernel("conv_3d_buf", v.kernel, v.options, precision);
    ASSERT_NE(kernel, nullptr);
    // Every precision except High uploads the weights and bias in half format. The same flag is
    // passed to both pack calls.
    const bool half = precision != MNN::CL_PRECISION_HIGH;
    // The seed is incremented for each vector, so every case gets distinct but repeatable data.
    unsigned seed = 1;
    for (const ConvCase& c : kConvCases) {
        SCOPED_TRACE(::testing::Message() << v.kernel << " TW=" << v.tw << " cin=" << c.cin << " cout=" << c.cout
                                          << " stride " << c.s.d << c.s.h << c.s.w);
        const Shape3 o = convOut(c);
        const int kvol = c.k.d * c.k.h * c.k.w;
        auto in = randomVector((size_t)c.cin * c.in.d * c.in.h * c.in.w, seed++);
        auto w = randomVector((size_t)c.cout * c.cin * kvol, seed++, 0.5f);
        auto b = randomVector(c.cout, seed++);
        // The packing shape is given in the order cout, cin, kernel depth, height, width.
        Conv3DPackShape ps{c.cout, c.cin, c.k.d, c.k.h, c.k.w};
        // false selects the [cout][cin][kvol] weight layout, which matches reference(..., false).
        auto pw = MNN::OpenCL::packConv3DWeights(ps, w.data(), false, half);
        auto pb = MNN::OpenCL::packConv3DBias(c.cout, b.data(), b.size(), half);
        // The planar variant reads the unpacked tensor, and the others read channel blocks of
        // four.
        cl::Buffer inBuf = upload(v.planarInput ? in : pack(in, c.cin, c.in), precision);
        cl::Buffer wBuf(runtime()->context(), CL_MEM_READ_WRITE, pw.size());
        cl::Buffer bBuf(runtime()->context(), CL_MEM_READ_WRITE, pb.size());
        // The writes are blocking (CL_TRUE), so the host vectors pw and pb only need to outlive
        // these calls.
        clEnqueueWriteBuffer(runtime()->commandQueue()(), wBuf(), CL_TRUE, 0, pw.size(), pw.data(), 0, nullptr,
                             nullptr);
        clEnqueueWriteBuffer(runtime()->commandQueue()(), bBuf(), CL_TRUE, 0, pb.size(), pb.data(), 0, nullptr,
                             nullptr);
        const int cout4 = (c.cout + 3) / 4;
        const size_t outCount = (size_t)cout4 * o.d * o.h * o.w * 4;
        // Sentinel-filled output: lanes beyond Cout must come out as zero.
        cl::Buffer outBuf = upload(std::vector<float>(outCount, 7.0f), precision);
        // The grid has one work item per output tile along w and d*h/th rows, with one channel
        // block in the third axis. For the first case on the 2x2 variant, the output is 5x6x7, so
        // g0 = 4, g1 = 5*3 = 15 and g2 = 1.
        const int g0 = (o.w + v.tw - 1) / v.tw, g1 = o.d * ((o.h + v.th - 1) / v.th), g2 = cout4;
        auto& k = kernel->get();
        cl_int err = 0;
        int idx = 0;
        // The argument order must follow the kernel signature. It is the three grid sizes, the
        // four buffers, the input channel count, then 15 extents, kernel sizes, strides and
        // paddings.
        err |= k.setArg(idx++, g0);
        err |= k.setArg(idx++, g1);
        err |= k.setArg(idx++, g2);
        err |= k.setArg(idx++, inBuf);
        err |= k.setArg(idx++, wBuf);
        err |= k.setArg(idx++, bBuf);
        err |= k.setArg(idx++, outBuf);
        // The planar kernel takes the raw channel count, while the packed kernels take the number
        // of four-channel blocks, for example 2 for cin = 5.
        err |= k.setArg(idx++, v.planarInput ? c.cin : (c.cin + 3) / 4);
        for (int x : {c.in.d, c.in.h, c.in.w, o.d, o.h, o.w, c.k.d, c.k.h, c.k.w, c.s.d, c.s.h, c.s.w, c.p.d, c.p.h,
                      c.p.w})
            err |= k.setArg(idx++, x);
        ASSERT_EQ(err, CL_SUCCESS);
        // The local size is {4, 2, 1} for every variant and case.
        ASSERT_EQ(launch(*kernel, {(size_t)g0, (size_t)g1, (size_t)g2}, {4, 2, 1}), CL_SUCCESS);
        auto packed = download(outBuf, outCount, precision);
        auto got = unpack(packed, c.cout, o);
        auto want = reference(c, o, in, w, b, false);
        // The tolerance is scaled by the largest magnitude in this case's reference.
        const float tol = tolerance(precision, maxAbs(want));
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << "element " << i;
        // Element i belongs to lane i % 4 of block i / 4 / (d*h*w), which is channel lane +
        // 4*block. For cout = 5, block 1 lane 1 is channel 5, a padding lane that started at 7.0
        // and must now be exactly 0.
        for (size_t i = 0; i < packed.size(); ++i) {
            if ((int)(i % 4) + 4 * (int)(i / 4 / ((size_t)o.d * o.h * o.w)) >= c.cout) {
                ASSERT_EQ(packed[i], 0.0f);
            }
        }
    }
}

// The suite covers 6 variants times 3 precisions, giving 18 instances.
INSTANTIATE_TEST_SUITE_P(Variants, Conv3DKernel,
                         ::testing::Combine(::testing::Range(0, 6), ::testing::ValuesIn(kPrecisions)));

// The decoder shapes: kernel 3, stride (2,2,2) with output padding 1, stride
// (2,2,1) with output padding (1,1,0); channels 1, 4, 5, 6.
struct DeconvCase {
    // The convolution fields are reused with the meaning of the transposed convolution.
    ConvCase c;
    // This is the extra extent added at the far end of each output axis.
    Shape3 outPad;
};
// The last case uses stride 1 and no output padding, so every output cell gets contributions from
// the scatter.
const DeconvCase kDeconvCases[] = {
    {{6, 5, {3, 4, 5}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}}, {1, 1, 1}},
    {{5, 4, {4, 3, 5}, {3, 3, 3}, {2, 2, 1}, {1, 1, 1}}, {1, 1, 0}},
    {{4, 1, {4, 2, 3}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}}, {1, 1, 1}},
    {{1, 6, {2, 3, 3}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}}, {0, 0, 0}},
};

class Deconv3DKernel : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(Deconv3DKernel, MatchesReference) {
    REQUIRE_OPENCL();
    // Parameter value 1 selects the planar kernel, and 0 selects the packed one.
    const bool planar = std::get<0>(GetParam()) == 1;
    const int precision = std::get<1>(GetParam());
    SKIP_UNLESS_PRECISION(precision);
    const char* name = planar ? "deconv_3d_buf_nchw" : "deconv_3d_buf_nc4dhw4";
    auto kernel = runtime()->buildKernel("deconv_3d_buf", name, {}, precision);
    ASSERT_NE(kernel, nullptr);
    const bool half = precision != MNN::CL_PRECISION_HIGH;
    unsigned seed = 100;
    for (const DeconvCase& dc : kDeconvCases) {
        const ConvCase& c = dc.c;
        SCOPED_TRACE(::testing::Message() << name << " cin=" << c.cin << " cout=" << c.cout);
        // The output extent is (in - 1)*s - 2p + k + outPad. For the first case this gives depth
        // 2*2 - 2 + 3 + 1 = 6, height 3*2 - 2 + 3 + 1 = 8 and width 4*2 - 2 + 3 + 1 = 10.
        const Shape3 o{(c.in.d - 1) * c.s.d - 2 * c.p.d + c.k.d + dc.outPad.d,
                       (c.in.h - 1) * c.s.h - 2 * c.p.h + c.k.h + dc.outPad.h,
                       (c.in.w - 1) * c.s.w - 2 * c.p.w + c.k.w + dc.outPad.w};
        const int kvol = c.k.d * c.k.h * c.k.w;
        auto in = randomVector((size_t)c.cin * c.in.d * c.in.h * c.in.w, seed++);
        auto w = randomVector((size_t)c.cout * c.cin * kvol, seed++, 0.5f);
        auto b = randomVector(c.cout, seed++);
        Conv3DPackShape ps{c.cout, c.cin, c.k.d, c.k.h, c.k.w};
        // true selects the transposed weight layout, which the reference reads as
        // [cin][cout][kvol].
        auto pw = MNN::OpenCL::packConv3DWeights(ps, w.data(), true, half);
        auto pb = MNN::OpenCL::packConv3DBias(c.cout, b.data(), b.size(), half);
        cl::Buffer inBuf = upload(planar ? in : pack(in, c.cin, c.in), precision);
        cl::Buffer wBuf(runtime()->context(), CL_MEM_READ_WRITE, pw.size());
        cl::Buffer bBuf(runtime()->context(), CL_MEM_READ_WRITE, pb.size());
        clEnqueueWriteBuffer(runtime()->commandQueue()(), wBuf(), CL_TRUE, 0, pw.size(), pw.data(), 0, nullptr,
                             nullptr);
        clEnqueueWriteBuffer(runtime()->commandQueue()(), bBuf(), CL_TRUE, 0, pb.size(), pb.data(), 0, nullptr,
                             nullptr);
        const int cout4 = (c.cout + 3) / 4;
        // Planar output holds exactly cout channels, while packed output holds whole blocks of
        // four.
        const size_t outCount = planar ? (size_t)c.cout * o.d * o.h * o.w : (size_t)cout4 * o.d * o.h * o.w * 4;
        // One extra float past the output keeps the 7.0 value so that any overrun shows up at
        // raw[outCount].
        cl::Buffer outBuf = upload(std::vector<float>(outCount + 1, 7.0f), precision);
        // There is one work item per output position and channel block, even for planar output.
        const int g0 = o.w, g1 = o.d * o.h, g2 = cout4;
        auto& k = kernel->get();
        cl_int err = 0;
        int idx = 0;
        for (int x : {g0, g1, g2}) err |= k.setArg(idx++, x);
        err |= k.setArg(idx++, inBuf);
        err |= k.setArg(idx++, wBuf);
        err |= k.setArg(idx++, bBuf);
        err |= k.setArg(idx++, outBuf);
        // The planar kernel takes cin and an extra cout argument after the input extents. The
        // packed kernel takes the block count and no cout.
        std::vector<int> rest = {planar ? c.cin : (c.cin + 3) / 4, c.in.d, c.in.h, c.in.w};
        if (planar) rest.push_back(c.cout);
        for (int x : {o.d, o.h, o.w, c.k.d, c.k.h, c.k.w, c.s.d, c.s.h, c.s.w, c.p.d, c.p.h, c.p.w}) rest.push_back(x);
        for (int x : rest) err |= k.setArg(idx++, x);
        ASSERT_EQ(err, CL_SUCCESS);
        ASSERT_EQ(launch(*kernel, {(size_t)g0, (size_t)g1, (size_t)g2}, {4, 4, 1}), CL_SUCCESS);
        auto raw = download(outBuf, outCount + 1, precision);
        EXPECT_EQ(raw[outCount], 7.0f) << "write past the output";
        // The guard float is removed before unpacking and comparing.
        raw.resize(outCount);
        auto got = planar ? raw : unpack(raw, c.cout, o);
        auto want = reference(c, o, in, w, b, true);
        const float tol = tolerance(precision, maxAbs(want));
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << "element " << i;
    }
}

// The suite covers two layouts times three precisions.
INSTANTIATE_TEST_SUITE_P(Variants, Deconv3DKernel,
                         ::testing::Combine(::testing::Range(0, 2), ::testing::ValuesIn(kPrecisions)));

} // namespace
