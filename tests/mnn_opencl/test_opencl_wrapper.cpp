// OpenCL wrapper: platform exchange, the per-thread last error, half conversion.
#include "backend/opencl/core/runtime/OpenCLRuntime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

// C-linkage accessors for the last OpenCL error that MNN_CHECK_CL_SUCCESS records; the tests below
// read it and reset it to 0.
extern "C" int velk_mnn_get_last_cl_error(void);
extern "C" void velk_mnn_clear_last_cl_error(void);

namespace {

// Runs preferredPlatformIndex with a callback that hands back the name at each index, then swaps
// the picked name into slot 0 and leaves the rest in place. For example, {"Intel", "AMD APP",
// "Clover"} picks 1 and becomes {"AMD APP", "Intel", "Clover"}.
std::vector<std::string> exchanged(std::vector<std::string> names) {
    cl_int status = 0;
    int pick = cl::detail::preferredPlatformIndex(
        names.size(), [&](size_t i, std::string* n) { *n = names[i]; return CL_SUCCESS; }, &status);
    EXPECT_EQ(status, CL_SUCCESS);
    // A pick of 0 is already first, and -1 means no pick, so only a positive index moves anything.
    if (pick > 0) std::swap(names[0], names[pick]);
    return names;
}

// An NVIDIA name wins over an AMD one, and the first of two NVIDIA names is taken. The match is
// case-sensitive, so "nvidia lower case" stays where it is. A single platform is left as it is.
TEST(PlatformOrder, NvidiaThenAmdExchangedIntoFirstPlace) {
    using V = std::vector<std::string>;
    const std::pair<V, V> cases[] = {
        {{"Portable Computing Language"}, {"Portable Computing Language"}},
        {{"Intel(R) OpenCL", "Portable Computing Language", "NVIDIA CUDA"},
         {"NVIDIA CUDA", "Portable Computing Language", "Intel(R) OpenCL"}},
        {{"AMD Accelerated Parallel Processing", "NVIDIA CUDA"}, {"NVIDIA CUDA", "AMD Accelerated Parallel Processing"}},
        {{"Intel", "AMD APP", "Clover"}, {"AMD APP", "Intel", "Clover"}},
        {{"Intel", "NVIDIA A", "NVIDIA B"}, {"NVIDIA A", "Intel", "NVIDIA B"}},
        {{"Intel", "nvidia lower case", "Clover"}, {"Intel", "nvidia lower case", "Clover"}},
    };
    for (const auto& c : cases) EXPECT_EQ(exchanged(c.first), c.second);
}

// The name query fails at index 1, which ends the search: -1 comes back, and the query's own
// status is passed out instead of CL_SUCCESS.
TEST(PlatformOrder, FailingNameQueryReturnsItsStatus) {
    cl_int status = 0;
    int pick = cl::detail::preferredPlatformIndex(
        3, [](size_t i, std::string* n) { *n = "x"; return i == 1 ? CL_INVALID_VALUE : CL_SUCCESS; }, &status);
    EXPECT_EQ(pick, -1);
    EXPECT_EQ(status, CL_INVALID_VALUE);
}

TEST(LastCLError, KeptPerThreadUntilCleared) {
    velk_mnn_clear_last_cl_error();
    EXPECT_EQ(velk_mnn_get_last_cl_error(), 0);
    // The failing check prints a line, so stdout is captured and compared word for word.
    testing::internal::CaptureStdout();
    // A nonzero code makes the check return false, print the code and the info text, and record
    // the code.
    EXPECT_FALSE(MNN_CHECK_CL_SUCCESS(CL_INVALID_KERNEL_ARGS | CL_INVALID_ARG_SIZE, "setArg test"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CL ERROR CODE : " + std::to_string(CL_INVALID_KERNEL_ARGS | CL_INVALID_ARG_SIZE) +
                  ", info:setArg test \n");
    EXPECT_EQ(velk_mnn_get_last_cl_error(), CL_INVALID_KERNEL_ARGS | CL_INVALID_ARG_SIZE);
    // A successful check leaves the recorded code as it was, so the value holds the last failure,
    // not the last call.
    EXPECT_TRUE(MNN_CHECK_CL_SUCCESS(CL_SUCCESS, "ok"));
    EXPECT_EQ(velk_mnn_get_last_cl_error(), CL_INVALID_KERNEL_ARGS | CL_INVALID_ARG_SIZE);
    int other = -1;
    // A fresh thread starts at 0, which shows the value is kept per thread.
    std::thread([&] { other = velk_mnn_get_last_cl_error(); }).join();
    EXPECT_EQ(other, 0);
    // A failure recorded in another thread does not change this thread's value.
    std::thread([] {
        testing::internal::CaptureStdout();
        MNN_CHECK_CL_SUCCESS(CL_OUT_OF_RESOURCES, "other thread");
        testing::internal::GetCapturedStdout();
    }).join();
    EXPECT_EQ(velk_mnn_get_last_cl_error(), CL_INVALID_KERNEL_ARGS | CL_INVALID_ARG_SIZE);
    velk_mnn_clear_last_cl_error();
    EXPECT_EQ(velk_mnn_get_last_cl_error(), 0);
}

// Conversion truncates: 2051.0f gives 0x6801 and 1.000732421875f gives the same bits as 1.0f.
// Values as small as ±0.00001f become a zero of the same sign. NaN gives 0x7C00, the same bits as
// 65536.0f.
TEST(HalfConversion, TruncatesWithoutSubnormals) {
    const std::pair<float, uint16_t> cases[] = {
        {1.0f, 0x3C00},           {-2.0f, 0xC000},        {65504.0f, 0x7BFF}, {65536.0f, 0x7C00},
        {2051.0f, 0x6801},        {1.000732421875f, 0x3C00}, {0.00001f, 0x0000}, {-0.00001f, 0x8000},
        {std::numeric_limits<float>::quiet_NaN(), 0x7C00}, {-std::numeric_limits<float>::infinity(), 0xFC00},
    };
    for (const auto& c : cases) EXPECT_EQ(MNN::fp32ToFp16Truncate(c.first), c.second) << c.first;
}

TEST(TuneLevel, FromModeWord) {
    EXPECT_EQ(MNN::tuneLevelFromMode(80), MNN::CL_TUNE_FAST);
    EXPECT_EQ(MNN::tuneLevelFromMode(66), MNN::CL_TUNE_HEAVY);
    EXPECT_EQ(MNN::tuneLevelFromMode(65), MNN::CL_TUNE_NONE);
    EXPECT_EQ(MNN::tuneLevelFromMode(64), MNN::CL_TUNE_FAST);
}

} // namespace

#include "backend/opencl/core/OpenCLRunningUtils.hpp"
#include "backend/opencl/execution/buffer/Conv3DBufExecution.hpp"
#include "backend/opencl/execution/buffer/Conv3DPacking.hpp"

namespace {

// At least 65536 output voxels choose variant 0, 8192 to 65535 choose 1, and fewer than 8192
// choose 2.
TEST(Conv3DChoice, VariantByOutputVoxels) {
    using MNN::OpenCL::conv3DOptVariantFor;
    const std::pair<int64_t, int> cases[] = {{65536, 0}, {1 << 20, 0}, {65535, 1}, {8192, 1}, {8191, 2}, {1, 2}};
    for (const auto& c : cases) EXPECT_EQ(conv3DOptVariantFor(c.first), c.second) << c.first;
}

TEST(Conv3DChoice, LocalSizeWithinTheKernelLimit) {
    using MNN::OpenCL::conv3DOptLocalSize;
    using V = std::vector<uint32_t>;
    // Variant 0 starts from {16, 1, 8}. A limit of 64 halves the third entry to 4 (16·1·4 = 64),
    // and 16 brings it down to 1.
    EXPECT_EQ(conv3DOptLocalSize(0, 1024), (V{16, 1, 8}));
    EXPECT_EQ(conv3DOptLocalSize(0, 64), (V{16, 1, 4}));
    EXPECT_EQ(conv3DOptLocalSize(0, 16), (V{16, 1, 1}));
    // The other variants start from other shapes: {8, 2, 8} and {8, 4, 4} at a limit of 256.
    EXPECT_EQ(conv3DOptLocalSize(1, 256), (V{8, 2, 8}));
    EXPECT_EQ(conv3DOptLocalSize(2, 256), (V{8, 4, 4}));
    // Below the halving of the third entry the others shrink too.
    EXPECT_EQ(conv3DOptLocalSize(0, 8), (V{8, 1, 1}));
    EXPECT_EQ(conv3DOptLocalSize(2, 1), (V{1, 1, 1}));
}

// Sizes within both limits come back unchanged. A kernel limit of 64 only needs the product to
// fit. Per-dimension maxima clamp each entry, so {16, 8, 4} under {8, 2, 1} gives {8, 2, 1}.
TEST(LocalSize, FitsKernelAndDeviceLimits) {
    using MNN::OpenCL::fitLocalSize;
    using V = std::vector<uint32_t>;
    EXPECT_EQ(fitLocalSize({16, 8, 4}, 4096, {4096, 4096, 4096}), (V{16, 8, 4}));
    const V fitted = fitLocalSize({16, 8, 4}, 64, {4096, 4096, 4096});
    EXPECT_LE(fitted[0] * fitted[1] * fitted[2], 64u);
    EXPECT_EQ(fitLocalSize({16, 8, 4}, 4096, {8, 2, 1}), (V{8, 2, 1}));
    // A zero entry still comes out as 1.
    EXPECT_EQ(fitLocalSize({0, 3, 1}, 1, {4, 4, 4}), (V{1, 1, 1}));
}

TEST(Conv3DPacking, TransposedWeightsLandAtTheirLanes) {
    // Cin 2, Cout 3, 1x1x1: source value for input 1 and output 2 (source
    // index 5 in [Cin][Cout]) lands at packed element 6.
    MNN::OpenCL::Conv3DPackShape s{3, 2, 1, 1, 1};
    const float w[6] = {1, 2, 3, 4, 5, 6};
    // Packed element 4·input + output holds the weight. The 16 floats are four inputs by four
    // outputs, with output lane 3 and inputs 2 and 3 left as zero padding.
    auto packed = MNN::OpenCL::packConv3DWeights(s, w, true, false);
    ASSERT_EQ(packed.size(), 16u * 4);
    const float* f = reinterpret_cast<const float*>(packed.data());
    EXPECT_EQ(f[6], 6.0f);
    EXPECT_EQ(f[4 * 1 + 0], 4.0f); // input 1, output 0: source index 3
    for (int i = 0; i < 16; ++i) {
        if (i % 4 == 3 || i / 4 >= 2) {
            EXPECT_EQ(f[i], 0.0f) << i;
        }
    }
    // Five bias channels round up to 8 floats, which is 32 bytes. With no source every byte is
    // zero.
    auto bias = MNN::OpenCL::packConv3DBias(5, nullptr, 0, false);
    EXPECT_EQ(bias.size(), 8u * 4);
    for (auto b : bias) EXPECT_EQ(b, 0);
}

} // namespace
