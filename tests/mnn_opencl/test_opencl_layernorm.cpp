// Split-row layer normalisation kernels against the one-kernel path and a
// double-precision reference at the edge sizes of the split.
#include "kernel_fixture.hpp"

#include "backend/opencl/execution/buffer/LayerNormBufExecution.hpp"

using namespace cltest;

namespace {

// Each row is normalised over its inside values with epsilon 1e-5. In RMS mode the mean stays 0,
// so var becomes the mean of squares. Only g is tested, so b must be given whenever g is.
std::vector<float> reference(const std::vector<float>& x, int rows, int inside, bool rms, const std::vector<float>* g,
                             const std::vector<float>* b) {
    std::vector<float> y(x.size());
    for (int r = 0; r < rows; ++r) {
        const float* p = x.data() + (size_t)r * inside;
        double mean = 0, var = 0;
        if (!rms) {
            for (int i = 0; i < inside; ++i) mean += p[i];
            mean /= inside;
        }
        for (int i = 0; i < inside; ++i) var += (p[i] - mean) * (p[i] - mean);
        const double inv = 1.0 / std::sqrt(var / inside + 1e-5);
        for (int i = 0; i < inside; ++i) {
            double v = (p[i] - mean) * inv;
            if (g) v = v * (*g)[i] + (*b)[i];
            y[(size_t)r * inside + i] = (float)v;
        }
    }
    return y;
}

// Each case gives the row count, the row length, the RMS and gamma/beta options, and the per-chunk
// offset.
struct Case {
    int rows, inside;
    bool rms, gammaBeta;
    float chunkStep; // added once per 8,192 values of a row: chunks with different means
};

// 65,538 is not a multiple of 4 while 65,540 is, although both are above 65,536.
TEST(LayerNormSplit, ThresholdAndSwitch) {
    // 65,535 and 65,538 stay on the one-kernel path; 65,536 splits.
    EXPECT_FALSE(MNN::OpenCL::LayerNormBufExecution::useSplit(65535));
    EXPECT_FALSE(MNN::OpenCL::LayerNormBufExecution::useSplit(65538));
    EXPECT_TRUE(MNN::OpenCL::LayerNormBufExecution::useSplit(65536));
    EXPECT_TRUE(MNN::OpenCL::LayerNormBufExecution::useSplit(65540));
    EXPECT_FALSE(MNN::OpenCL::LayerNormBufExecution::useSplit(4096));
}

TEST(LayerNormSplit, MatchesOneKernelAndReference) {
    REQUIRE_OPENCL();
    // inside4 16,384 (8 chunks) and 16,385 (9 chunks, the last with 4 values);
    // a row length that is not a multiple of 256 float4; chunk means that
    // differ, so that the merge needs the spread between the chunks.
    const Case cases[] = {
        {1, 65536, false, false, 0}, {3, 65540, false, true, 0}, {2, 65540, true, false, 0},
        {2, 66000, false, true, 0},  {2, 65540, false, false, 0.5f},
    };
    // All runs here use High precision, so the tight tolerances below apply.
    auto rt = runtime();
    const int precision = MNN::CL_PRECISION_HIGH;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rows=" << c.rows << " inside=" << c.inside << " rms=" << c.rms);
        // inside4 counts float4 values, and each chunk covers 2048 of them. For example, 65,540
        // gives 16,385 float4 and (16,385 + 2047) >> 11 = 9 chunks, and 66,000 gives 16,500 and
        // also 9.
        const int inside4 = c.inside / 4, chunks = (inside4 + 2047) >> 11;
        // The seed depends on the row count, so cases with different row counts get different
        // data.
        auto x = randomVector((size_t)c.rows * c.inside, 7 + c.rows);
        for (auto& v : x) v = v * 3.0f + 1.5f; // non-zero mean
        // Each block of 8,192 values (one chunk of 2048 float4) gets its own offset. With a step
        // of 0.5, values 8,192 to 16,383 of a row are shifted by 0.5.
        for (size_t i = 0; i < x.size(); ++i) x[i] += c.chunkStep * (float)(i % c.inside / 8192);
        // Gamma and beta are indexed by position within the row and shared by all rows.
        auto g = randomVector(c.inside, 11), b = randomVector(c.inside, 12);
        auto want = reference(x, c.rows, c.inside, c.rms, c.gammaBeta ? &g : nullptr, c.gammaBeta ? &b : nullptr);
        // SPLIT_LOCAL must match the local size of 256 used when launching the stats kernel.
        std::set<std::string> opts = {"-DSPLIT_LOCAL=256"};
        if (c.rms) opts.insert("-DRMSNORM");
        if (c.gammaBeta) opts.insert("-DGAMMA_BETA");
        auto stats = rt->buildKernel("layernorm_buf", "layernorm_split_stats", opts, precision);
        auto fin = rt->buildKernel("layernorm_buf", "layernorm_split_finalize", opts, precision);
        auto norm = rt->buildKernel("layernorm_buf", "layernorm_split_norm", opts, precision);
        ASSERT_TRUE(stats && fin && norm);
        cl::Buffer in = upload(x, precision), gb = upload(g, precision), bb = upload(b, precision);
        // Three floats are kept per chunk per row and two per row. Their first fields are checked
        // below.
        cl::Buffer statBuf = upload(std::vector<float>((size_t)c.rows * chunks * 3), precision);
        cl::Buffer rowBuf = upload(std::vector<float>((size_t)c.rows * 2), precision);
        // One float past the output guards against writes beyond the row.
        cl::Buffer out = upload(std::vector<float>(x.size() + 1, 9.0f), precision);
        cl_int err = 0;
        err |= stats->get().setArg(0, in);
        err |= stats->get().setArg(1, statBuf);
        err |= stats->get().setArg(2, inside4);
        // The chunk length of 2048 float4 must agree with the >> 11 used to compute chunks.
        err |= stats->get().setArg(3, 2048);
        err |= stats->get().setArg(4, chunks);
        // The finalize kernel reads the chunk statistics and writes one row entry. Epsilon is
        // passed here and not to the norm kernel.
        err |= fin->get().setArg(0, statBuf);
        err |= fin->get().setArg(1, rowBuf);
        err |= fin->get().setArg(2, chunks);
        err |= fin->get().setArg(3, c.rows);
        err |= fin->get().setArg(4, 1e-5f);
        // Gamma and beta shift the position of the trailing inside4 argument from 5 to 7. The
        // check that follows pins that position.
        cl_uint idx = 0;
        err |= norm->get().setArg(idx++, inside4);
        err |= norm->get().setArg(idx++, c.rows);
        err |= norm->get().setArg(idx++, in);
        err |= norm->get().setArg(idx++, out);
        err |= norm->get().setArg(idx++, rowBuf);
        if (c.gammaBeta) {
            err |= norm->get().setArg(idx++, gb);
            err |= norm->get().setArg(idx++, bb);
        }
        EXPECT_EQ(idx, c.gammaBeta ? 7u : 5u);
        err |= norm->get().setArg(idx++, inside4);
        ASSERT_EQ(err, CL_SUCCESS);
        // The stats launch uses one work group of 256 per chunk and one row per index in the
        // second dimension. It must finish before finalize, which in turn must finish before norm.
        ASSERT_EQ(launch(*stats, {(size_t)chunks * 256, (size_t)c.rows}, {256, 1}), CL_SUCCESS);
        ASSERT_EQ(launch(*fin, {(size_t)c.rows, 1}, {64, 1}), CL_SUCCESS);
        // The norm launch uses one work item per float4 of each row.
        ASSERT_EQ(launch(*norm, {(size_t)inside4, (size_t)c.rows}, {256, 1}), CL_SUCCESS);
        auto split = download(out, x.size() + 1, precision);
        EXPECT_EQ(split.back(), 9.0f);
        // The first 3*chunks floats are the statistics of row 0.
        auto chunkStats = download(statBuf, 3 * chunks, precision);
        // The first field of the last chunk is its value count. For 65,540 this is (16,385 -
        // 2048*8)*4 = 4, and for 66,000 it is (16,500 - 16,384)*4 = 464.
        EXPECT_EQ(chunkStats[3 * (chunks - 1)], (float)((inside4 - 2048 * (chunks - 1)) * 4));

        // One-kernel path on the same data.
        opts.erase("-DSPLIT_LOCAL=256");
        // The one-kernel path is built from the same program with the same RMS and gamma/beta
        // defines.
        opts.insert("-DLOCAL_SIZE=128");
        auto one = rt->buildKernel("layernorm_buf", "layernorm_buf", opts, precision);
        ASSERT_TRUE(one);
        cl::Buffer out1 = upload(std::vector<float>(x.size()), precision);
        idx = 0;
        // The argument order is 128, rows, input, output, inside, rows, optional gamma and beta,
        // then epsilon. The launch uses one group of 128 per row.
        err |= one->get().setArg(idx++, 128);
        err |= one->get().setArg(idx++, c.rows);
        err |= one->get().setArg(idx++, in);
        err |= one->get().setArg(idx++, out1);
        err |= one->get().setArg(idx++, c.inside);
        err |= one->get().setArg(idx++, c.rows);
        if (c.gammaBeta) {
            err |= one->get().setArg(idx++, gb);
            err |= one->get().setArg(idx++, bb);
        }
        err |= one->get().setArg(idx++, 1e-5f);
        ASSERT_EQ(err, CL_SUCCESS);
        ASSERT_EQ(launch(*one, {128, (size_t)c.rows}, {128, 1}), CL_SUCCESS);
        auto single = download(out1, x.size(), precision);
        // Both paths stay within a few float roundings of the reference.
        for (size_t i = 0; i < want.size(); ++i) {
            // The bound mixes absolute and relative error. A reference value of 3 allows 2e-6*4 =
            // 8e-6.
            ASSERT_NEAR(split[i], want[i], 2e-6f * (1 + std::fabs(want[i]))) << i;
            ASSERT_NEAR(single[i], want[i], 2e-6f * (1 + std::fabs(want[i]))) << i;
        }
    }
}

// The row lengths lie below, at and above the work group size of 128, including a length of 1.
TEST(LayerNormOneKernel, RowsShorterAndLongerThanTheWorkGroup) {
    REQUIRE_OPENCL();
    auto rt = runtime();
    const int precision = MNN::CL_PRECISION_HIGH;
    auto one = rt->buildKernel("layernorm_buf", "layernorm_buf", {"-DLOCAL_SIZE=128"}, precision);
    ASSERT_TRUE(one);
    for (int inside : {1, 8, 127, 128, 300}) {
        const int rows = 3;
        // The seed is the row length, so each length gets different data.
        auto x = randomVector((size_t)rows * inside, inside);
        auto want = reference(x, rows, inside, false, nullptr, nullptr);
        cl::Buffer in = upload(x, precision), out = upload(std::vector<float>(x.size()), precision);
        cl_uint idx = 0;
        cl_int err = one->get().setArg(idx++, 128);
        err |= one->get().setArg(idx++, rows);
        err |= one->get().setArg(idx++, in);
        err |= one->get().setArg(idx++, out);
        err |= one->get().setArg(idx++, inside);
        err |= one->get().setArg(idx++, rows);
        err |= one->get().setArg(idx++, 1e-5f);
        ASSERT_EQ(err, CL_SUCCESS);
        ASSERT_EQ(launch(*one, {128, (size_t)rows}, {128, 1}), CL_SUCCESS);
        auto got = download(out, x.size(), precision);
        // The tolerance is looser than in the split test, 1e-4 scaled by 1 + |want|.
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f * (1 + std::fabs(want[i]))) << inside;
    }
}

} // namespace
