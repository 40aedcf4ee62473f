// OpenCL runtime: program and digest tables, the tuning cache with program
// binaries reused only under a matching digest.
#include "kernel_fixture.hpp"
#include "md5.hpp"

#include <fstream>
#include <sstream>

using namespace cltest;

namespace {

// This returns an empty string when the variable is unset or the file cannot be opened. An empty
// result makes the caller skip the text comparison.
std::string sourceFile(const std::string& name) {
    const char* root = getenv("CORVALE_SOURCE_DIR");
    if (root == nullptr) return std::string();
    std::ifstream f(std::string(root) + "/mnn/backend/opencl/cl/" + name + ".cl", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The test first checks md5Hex against a fixed known digest, then compares each program's stored
// digest with the digest of its embedded text.
TEST(ProgramTables, DigestIsMd5OfTheEmbeddedText) {
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    for (const char* name : {"conv_3d_buf", "deconv_3d_buf", "layernorm_buf"}) {
        ASSERT_EQ(MNN::OpenCLProgramMap.count(name), 1u) << name;
        const std::string& text = MNN::OpenCLProgramMap.at(name);
        EXPECT_EQ(MNN::OpenCLProgramMd5Map.at(name), md5Hex(text)) << name;
        const std::string file = sourceFile(name);
        // The embedded text is compared with the file on disk only when a source tree is
        // available.
        if (!file.empty()) {
            EXPECT_EQ(text, file) << name;
        }
    }
    // Every program in the table needs a digest entry that matches its text. at throws if one is
    // absent.
    for (const auto& entry : MNN::OpenCLProgramMap) {
        EXPECT_EQ(MNN::OpenCLProgramMd5Map.at(entry.first), md5Hex(entry.second)) << entry.first;
    }
    // The layer normalisation program carries the one-kernel path and the split kernels.
    const std::string& ln = MNN::OpenCLProgramMap.at("layernorm_buf");
    // The trailing parenthesis makes the search match the kernel name followed by its argument
    // list.
    for (const char* k : {"layernorm_buf(", "layernorm_split_stats(", "layernorm_split_finalize(",
                          "layernorm_split_norm("}) {
        EXPECT_NE(ln.find(k), std::string::npos) << k;
    }
}

TEST(TuningCache, BinariesReusedOnlyWithMatchingDigest) {
    REQUIRE_OPENCL();
    // A fresh runtime with no cache must compile relu_buf from source exactly once.
    MNN::OpenCLRuntime first(MNN::CL_PRECISION_HIGH, 1 | 64, nullptr);
    ASSERT_FALSE(first.isCreateError());
    ASSERT_TRUE(first.buildKernel("unary_buf", "relu_buf", {}, MNN::CL_PRECISION_HIGH));
    EXPECT_EQ(first.programsBuiltFromSource(), 1);
    // A tuned local size, keyed by kernel name and global size, is stored so it can be checked
    // after the cache round trip.
    first.tunedLwsMap()[{"p/k", {8, 8, 8}}] = {4, 2, 1};
    const std::vector<uint8_t> cache = first.makeCache();

    MNN::OpenCLRuntime second(MNN::CL_PRECISION_HIGH, 1 | 64, nullptr);
    // The cache is loaded before building, so the build can take the stored binary instead of
    // compiling.
    ASSERT_TRUE(second.setCache(cache.data(), cache.size()));
    ASSERT_TRUE(second.buildKernel("unary_buf", "relu_buf", {}, MNN::CL_PRECISION_HIGH));
    EXPECT_EQ(second.programsBuiltFromBinary(), 1);
    EXPECT_EQ(second.programsBuiltFromSource(), 0);
    EXPECT_EQ((second.tunedLwsMap()[{"p/k", {8, 8, 8}}]), (std::vector<uint32_t>{4, 2, 1}));

    // A digest of another text: the binary is not used.
    std::vector<uint8_t> stale = cache;
    const std::string digest = MNN::OpenCLProgramMd5Map.at("unary_buf");
    // The digest text is found inside the cache bytes, and its first character is toggled between
    // '0' and '1'. The stored digest then no longer matches the program, forcing a source build.
    auto at = std::search(stale.begin(), stale.end(), digest.begin(), digest.end());
    ASSERT_NE(at, stale.end());
    *at = *at == '0' ? '1' : '0';
    MNN::OpenCLRuntime third(MNN::CL_PRECISION_HIGH, 1 | 64, nullptr);
    ASSERT_TRUE(third.setCache(stale.data(), stale.size()));
    ASSERT_TRUE(third.buildKernel("unary_buf", "relu_buf", {}, MNN::CL_PRECISION_HIGH));
    EXPECT_EQ(third.programsBuiltFromBinary(), 0);
    EXPECT_EQ(third.programsBuiltFromSource(), 1);
}

TEST(TuningCache, TruncatedOrForeignDataIsRejected) {
    REQUIRE_OPENCL();
    MNN::OpenCLRuntime rt(MNN::CL_PRECISION_HIGH, 1 | 64, nullptr);
    rt.tunedLwsMap()[{"p/k", {1, 2, 3}}] = {1, 1, 1};
    auto cache = rt.makeCache();
    // Empty, short and one-byte-short copies of a valid cache are all rejected.
    for (size_t cut : {size_t(0), size_t(7), size_t(9), cache.size() - 1}) {
        EXPECT_FALSE(rt.setCache(cache.data(), cut)) << cut;
    }
    const char junk[] = "not a cache file";
    EXPECT_FALSE(rt.setCache(junk, sizeof(junk)));
    // The rejected loads leave the single existing entry in place, so a failed setCache neither
    // clears nor adds entries.
    EXPECT_EQ(rt.tunedLwsMap().size(), 1u);
}

TEST(Runtime, PrecisionHighWithoutHalfSupport) {
    REQUIRE_OPENCL();
    // Low precision is requested. The expected result depends on whether the device supports FP16.
    MNN::OpenCLRuntime rt(MNN::CL_PRECISION_LOW, 16 | 64, nullptr);
    if (!rt.isSupportedFP16()) {
        EXPECT_EQ(rt.precision(), MNN::CL_PRECISION_HIGH);
    } else {
        EXPECT_EQ(rt.precision(), MNN::CL_PRECISION_LOW);
    }
    EXPECT_EQ(rt.tuneLevel(), MNN::CL_TUNE_FAST);
    // A device index out of range takes device 0; a platform index out of range platform 0.
    MNN::MNNDeviceContext ctx;
    ctx.platformId = 7;
    ctx.deviceId = 9;
    MNN::OpenCLRuntime far(MNN::CL_PRECISION_HIGH, 65, &ctx);
    EXPECT_FALSE(far.isCreateError());
    // The out-of-range indices must open the same device that the default context picks.
    EXPECT_EQ(far.deviceName(), rt.deviceName());
}

} // namespace
