// The 3D convolution execution on the OpenCL back end: a tiled kernel that
// would compute input coordinates past int for the voxels beyond the output's
// end gives way to smaller tiles, and the result stays that of the definition.
#include "backend/opencl/execution/buffer/Conv3DBufExecution.hpp"
#include "core/TensorUtils.hpp"
#include "opencl_device.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

// backend stays null when runtime creation fails, and the test skips on that.
struct Fixture {
    std::unique_ptr<MNN::OpenCL::CLRuntime> runtime;
    std::unique_ptr<MNN::Backend> backend;

    Fixture() {
        MNN::MNNGetExtraRuntimeCreator(MNN_FORWARD_OPENCL); // the one-time registration
        MNN::Backend::Info info;
        info.type = MNN_FORWARD_OPENCL;
        info.gpuMode = 1 | 64;
        runtime.reset(new MNN::OpenCL::CLRuntime(info));
        if (!runtime->isCreateError()) backend.reset(runtime->onCreate(nullptr));
    }
};

// A 5-D tensor marked NC4HW4 with no memory yet; the backend gives it memory through
// onAcquireBuffer.
std::unique_ptr<MNN::Tensor> packed(const std::vector<int>& shape) {
    std::unique_ptr<MNN::Tensor> t(new MNN::Tensor(5, MNN::Tensor::CAFFE_C4));
    MNN::TensorUtils::setShape(t.get(), shape);
    MNN::TensorUtils::getDescribe(t.get())->dimensionFormat = MNN::MNN_DATA_FORMAT_NC4HW4;
    t->buffer().type = halide_type_of<float>();
    return t;
}

// Only pads[0..2] are used by the check below, as leading pads on depth, height and width.
struct Case {
    const char* name;
    int in[3], out[3];
    int strides[3], pads[6];
    unsigned global[2];  // of the chosen kernel, along W and D * H
};

TEST(Conv3DExecution, TilesPastIntGiveWayToSmallerTiles) {
    // Strides near 2^29 and 2^30 make input coordinates reached by tiles past the output's last
    // column or row exceed int.
    constexpr int w = (1 << 29) - 1, h = (1 << 30) - 1;
    const Case cases[] = {
        // 65,536 voxels: 4 x 2 tiles.
        {"plain", {64, 256, 4}, {64, 256, 4}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, {1, 64 * 128}},
        // 5 columns at a stride of 2^29 - 1: the last at 4 s, tiles of 4 (2) columns reach 7 s (5 s).
        {"wide stride", {64, 256, 1}, {64, 256, 5}, {1, 1, w}, {0, 0, (1 << 30) - 2, 0, 0, (1 << 30) - 2},
         {5, 64 * 256}},
        // 3 rows at a stride of 2^30 - 1: the last at 2 s, tiles of 2 rows reach 3 s.
        {"tall stride", {4096, 1, 1}, {4096, 3, 1}, {1, h, 1}, {0, h, 0, 0, h, 0}, {1, 4096 * 3}},
    };
    Fixture f;
    if (!f.backend) GTEST_SKIP() << cltest::kNoDevice;
    auto bn = f.backend.get();
    // Kernel and dilation are all ones, so each output channel has one weight, and weight[o]
    // scales a single input voxel.
    const int cin = 1, cout = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> weight = {0.5f, -2.0f, 1.5f, 3.0f}, bias = {1.0f, 2.0f, -1.0f, 0.25f};
        flatbuffers::FlatBufferBuilder fbb;
        const std::vector<int> ones = {1, 1, 1}, strides(c.strides, c.strides + 3), pads(c.pads, c.pads + 6);
        auto common = MNN::CreateConvolution3DCommonDirect(fbb, &ones, &strides, &ones, &pads, MNN::PadMode_CAFFE,
                                                           cin, cout);
        auto conv = MNN::CreateConvolution3DDirect(fbb, common, &weight, &bias);
        fbb.Finish(MNN::CreateOp(fbb, 0, MNN::OpParameter_Convolution3D, conv.Union(), 0, 0,
                                 MNN::OpType_Convolution3D));
        const MNN::Op* op = flatbuffers::GetRoot<MNN::Op>(fbb.GetBufferPointer());

        auto in = packed({1, cin, c.in[0], c.in[1], c.in[2]}), out = packed({1, cout, c.out[0], c.out[1], c.out[2]});
        ASSERT_TRUE(bn->onAcquireBuffer(in.get(), MNN::Backend::DYNAMIC));
        ASSERT_TRUE(bn->onAcquireBuffer(out.get(), MNN::Backend::DYNAMIC));
        // The dynamic_cast is asserted so that the chosen-kernel queries below run on the buffer
        // convolution execution.
        std::unique_ptr<MNN::Execution> exe(bn->onCreate({in.get()}, {out.get()}, op));
        auto* conv3d = dynamic_cast<MNN::OpenCL::Conv3DBufExecution*>(exe.get());
        ASSERT_NE(conv3d, nullptr);
        ASSERT_EQ(exe->onResize({in.get()}, {out.get()}), MNN::NO_ERROR);
        EXPECT_EQ(conv3d->chosenKernel(), "conv_3d_buf_opt");
        // onResize records the expected global; in plain, 4 columns divided into tiles of 4 give
        // 1, and 64 * 256 rows divided into tiles of 2 give 64 * 128.
        EXPECT_EQ(conv3d->chosenGlobal(), (std::vector<uint32_t>{c.global[0], c.global[1], 1}));

        std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create({1, cin, c.in[0], c.in[1], c.in[2]},
                                                              halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE));
        std::unique_ptr<MNN::Tensor> result(MNN::Tensor::create({1, cout, c.out[0], c.out[1], c.out[2]},
                                                                halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE));
        std::mt19937 gen(6);
        std::uniform_int_distribution<int> dist(-8, 8);
        // Integer inputs in [-8, 8], times weights in steps of 0.5 plus the given biases, are
        // exact in float, so the != check below needs no tolerance.
        for (int i = 0; i < host->elementSize(); ++i) host->host<float>()[i] = (float)dist(gen);
        bn->onCopyBuffer(host.get(), in.get());
        ASSERT_EQ(exe->onExecute({in.get()}, {out.get()}), MNN::NO_ERROR);
        bn->onCopyBuffer(out.get(), result.get());
        // Kernel 1: the input voxel o * s - p, where it exists (64-bit coordinates); integer-valued sums are exact.
        size_t bad = 0, n = 0;
        for (int o = 0; o < cout; ++o)
            for (long long z = 0; z < c.out[0]; ++z)
                for (long long y = 0; y < c.out[1]; ++y)
                    for (long long x = 0; x < c.out[2]; ++x, ++n) {
                        const long long iz = z * c.strides[0] - c.pads[0], iy = y * c.strides[1] - c.pads[1],
                                        ix = x * c.strides[2] - c.pads[2];
                        float want = bias[o];
                        if (iz >= 0 && iz < c.in[0] && iy >= 0 && iy < c.in[1] && ix >= 0 && ix < c.in[2])
                            want += weight[o] * host->host<float>()[(iz * c.in[1] + iy) * c.in[2] + ix];
                        // Only the first three mismatches are printed, but bad counts them all.
                        if (result->host<float>()[n] != want && bad++ < 3)
                            ADD_FAILURE() << "channel " << o << " voxel " << z << "," << y << "," << x << ": "
                                          << result->host<float>()[n] << " != " << want;
                    }
        EXPECT_EQ(bad, 0u);
    }
}

} // namespace
