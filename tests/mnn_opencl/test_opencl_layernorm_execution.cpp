// The layer normalisation execution on the OpenCL back end: path choice per
// encoding, split buffers that only grow, results of both paths, groups that
// do not divide the tensor.
#include "backend/opencl/execution/buffer/LayerNormBufExecution.hpp"
#include "core/TensorUtils.hpp"
#include "opencl_device.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

// The fixture owns the runtime and the backend. op points into the buffer of fbb, so it stays
// valid only while the fixture lives.
struct Fixture {
    std::unique_ptr<MNN::OpenCL::CLRuntime> runtime;
    std::unique_ptr<MNN::Backend> backend;
    flatbuffers::FlatBufferBuilder fbb;
    const MNN::Op* op = nullptr;

    // group is written into the LayerNorm parameters. The default of 1 is used by the path test.
    explicit Fixture(int group = 1) {
        MNN::MNNGetExtraRuntimeCreator(MNN_FORWARD_OPENCL); // the one-time registration
        MNN::Backend::Info info;
        info.type = MNN_FORWARD_OPENCL;
        info.gpuMode = 1 | 64;
        runtime.reset(new MNN::OpenCL::CLRuntime(info));
        // On a creation error the backend stays null, and the tests skip when they see that.
        if (runtime->isCreateError()) return;
        backend.reset(runtime->onCreate(nullptr));
        // The op normalises over the last axis with epsilon 1e-5.
        auto axis = fbb.CreateVector(std::vector<int32_t>{-1});
        auto ln = MNN::CreateLayerNorm(fbb, axis, 1e-5f, 0, 0, group);
        auto o = MNN::CreateOp(fbb, 0, MNN::OpParameter_LayerNorm, ln.Union(), 0, 0, MNN::OpType_LayerNorm);
        fbb.Finish(o);
        op = flatbuffers::GetRoot<MNN::Op>(fbb.GetBufferPointer());
    }
};

// This builds an NCHW float tensor descriptor. It has no device memory until onAcquireBuffer is
// called.
std::unique_ptr<MNN::Tensor> planar(const std::vector<int>& shape) {
    std::unique_ptr<MNN::Tensor> t(new MNN::Tensor((int)shape.size(), MNN::Tensor::CAFFE));
    MNN::TensorUtils::setShape(t.get(), shape);
    MNN::TensorUtils::getDescribe(t.get())->dimensionFormat = MNN::MNN_DATA_FORMAT_NCHW;
    t->buffer().type = halide_type_of<float>();
    return t;
}

TEST(LayerNormExecution, SplitBuffersOnlyGrowAndPathsMatch) {
    Fixture f;
    if (!f.backend) GTEST_SKIP() << cltest::kNoDevice;
    auto bn = f.backend.get();
    auto in = planar({1, 4, 65536}), out = planar({1, 4, 65536});
    ASSERT_TRUE(bn->onAcquireBuffer(in.get(), MNN::Backend::DYNAMIC));
    ASSERT_TRUE(bn->onAcquireBuffer(out.get(), MNN::Backend::DYNAMIC));
    std::unique_ptr<MNN::Execution> exe(bn->onCreate({in.get()}, {out.get()}, f.op));
    ASSERT_NE(exe, nullptr);
    auto ln = dynamic_cast<MNN::OpenCL::LayerNormBufExecution*>(exe.get());
    ASSERT_NE(ln, nullptr);
    // No split buffers exist before the first resize.
    EXPECT_EQ(ln->splitStatsBytes(), 0u);

    // Each step gives a shape, whether the split path is expected, and the expected buffer sizes
    // in bytes after resize.
    struct Step {
        std::vector<int> shape;
        bool split;
        size_t statsBytes, rowBytes;
    };
    // 4 rows x 8 chunks, then fewer rows and a shorter row keep the buffers,
    // a row of 65,535 takes the one-kernel path, more rows grow them.
    const Step steps[] = {
        {{1, 4, 65536}, true, 4 * 8 * 12, 4 * 8},
        {{1, 2, 65540}, true, 4 * 8 * 12, 4 * 8},
        {{1, 3, 65535}, false, 4 * 8 * 12, 4 * 8},
        {{1, 6, 65536}, true, 6 * 8 * 12, 6 * 8},
    };
    std::mt19937 gen(4);
    std::normal_distribution<float> dist(1.0f, 2.0f);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.shape[1]);
        // The shapes change between steps, so both tensors are acquired again before each resize.
        MNN::TensorUtils::setShape(in.get(), s.shape);
        MNN::TensorUtils::setShape(out.get(), s.shape);
        ASSERT_TRUE(bn->onAcquireBuffer(in.get(), MNN::Backend::DYNAMIC));
        ASSERT_TRUE(bn->onAcquireBuffer(out.get(), MNN::Backend::DYNAMIC));
        ASSERT_EQ(exe->onResize({in.get()}, {out.get()}), MNN::NO_ERROR);
        EXPECT_EQ(ln->splitEncoded(), s.split);
        // The statistics take rows*chunks*12 bytes and the row buffer rows*8. Step 1 gives 384.
        // Step 2 would need only 2*9*12 = 216, so 384 is kept. Step 4 grows to 576.
        EXPECT_EQ(ln->splitStatsBytes(), s.statsBytes);
        EXPECT_EQ(ln->splitRowStatBytes(), s.rowBytes);

        std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create(s.shape, halide_type_of<float>(), nullptr,
                                                              MNN::Tensor::CAFFE));
        std::unique_ptr<MNN::Tensor> result(MNN::Tensor::create(s.shape, halide_type_of<float>(), nullptr,
                                                                MNN::Tensor::CAFFE));
        const int rows = s.shape[1], inside = s.shape[2];
        // The input is normally distributed with mean 1 and standard deviation 2, so rows have a
        // non-zero mean.
        for (int i = 0; i < rows * inside; ++i) host->host<float>()[i] = dist(gen);
        bn->onCopyBuffer(host.get(), in.get());
        ASSERT_EQ(exe->onExecute({in.get()}, {out.get()}), MNN::NO_ERROR);
        bn->onCopyBuffer(out.get(), result.get());
        for (int r = 0; r < rows; ++r) {
            const float* x = host->host<float>() + (size_t)r * inside;
            const float* y = result->host<float>() + (size_t)r * inside;
            double mean = 0, var = 0;
            for (int i = 0; i < inside; ++i) mean += x[i];
            mean /= inside;
            for (int i = 0; i < inside; ++i) var += (x[i] - mean) * (x[i] - mean);
            const double inv = 1.0 / std::sqrt(var / inside + 1e-5);
            // Every 97th element is checked, plus the last element of each row.
            for (int i = 0; i < inside; i += 97) ASSERT_NEAR(y[i], (x[i] - mean) * inv, 1e-5) << r << " " << i;
            ASSERT_NEAR(y[inside - 1], (x[inside - 1] - mean) * inv, 1e-5);
        }
    }
}

// Groups whose row count overflows or does not divide the elements are declined.
TEST(LayerNormExecution, GroupsThatDoNotDivideTheTensorAreDeclined) {
    // With 4x2x8 = 64 elements, a group of 3 does not divide them.
    for (int group : {1 << 30, 3}) {
        Fixture f(group);
        if (!f.backend) GTEST_SKIP() << "no usable OpenCL device";
        auto in = planar({4, 2, 8}), out = planar({4, 2, 8});
        ASSERT_TRUE(f.backend->onAcquireBuffer(in.get(), MNN::Backend::DYNAMIC));
        ASSERT_TRUE(f.backend->onAcquireBuffer(out.get(), MNN::Backend::DYNAMIC));
        std::unique_ptr<MNN::Execution> exe(f.backend->onCreate({in.get()}, {out.get()}, f.op));
        ASSERT_NE(exe, nullptr);
        // The case is rejected at resize, not at creation, so onCreate still returns an execution.
        EXPECT_NE(exe->onResize({in.get()}, {out.get()}), MNN::NO_ERROR) << group;
    }
}

} // namespace
