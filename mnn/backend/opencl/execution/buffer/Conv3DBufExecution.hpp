// Native 3D convolution on the OpenCL buffer back end: one kernel launch per
// operator over packed activations and packed weights.
#pragma once

#include "backend/opencl/execution/buffer/CommonExecution.hpp"
#include "backend/opencl/execution/buffer/Conv3DPacking.hpp"

namespace MNN {
namespace OpenCL {

class Conv3DBufExecution : public CommonExecution {
public:
    Conv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                       Backend* backend);
    ~Conv3DBufExecution() override;
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

    // Name of the kernel chosen by the last encoding (for tests and probes).
    const std::string& chosenKernel() const { return mChosen; }
    const std::vector<uint32_t>& chosenGlobal() const { return globalWorkSize; }
    const std::vector<uint32_t>& chosenLocal() const { return localWorkSize; }

    struct OptVariant {
        std::shared_ptr<KernelWrap> optKernel;
        int tileW = 1;
        int tileH = 1;
        uint32_t maxWorkGroupSize = 1;
    };

private:
    OpenCLBackend* backend;
    int kernelSize[3] = {1, 1, 1};
    int strides[3] = {1, 1, 1};
    int pads[3] = {0, 0, 0};
    bool padSame = false;
    int outputChannels = 0;
    int inputChannels = 0;
    std::shared_ptr<cl::Buffer> weightBuffer;
    std::shared_ptr<cl::Buffer> biasBuffer;
    std::shared_ptr<KernelWrap> kernelNc4dhw4, kernelTile22, kernelNchwIn;
    uint32_t maxGroupNc4dhw4 = 1, maxGroupTile22 = 1, maxGroupNchwIn = 1;
    OptVariant optVariants[3];
    std::vector<uint32_t> globalWorkSize{1, 1, 1};
    std::vector<uint32_t> localWorkSize{1, 1, 1};
    uint32_t maxWorkGroupSize = 1;
    std::string mChosen;
};

// Register-blocked variant (index into the variants 4x2, 2x2, 1x1) and its
// local size for an output voxel count.
int conv3DOptVariantFor(int64_t outputVoxels);
std::vector<uint32_t> conv3DOptLocalSize(int variant, uint32_t maxWorkGroupSize);
// Whether a kernel of tileW x tileH outputs per item keeps its input
// coordinates in int: it computes them for output extents rounded up to whole
// tiles (1 x 1: the output itself), with dilation 1.
bool conv3DTilesFit(const int out[3], const int kernel[3], const int strides[3], const int pads[3], int tileW,
                    int tileH);

// Uploads packed bytes into a new device buffer; reports failure with info.
std::shared_ptr<cl::Buffer> uploadPacked(OpenCLBackend* backend, const std::vector<uint8_t>& bytes, const char* info,
                                         bool* ok);

// Packs and uploads the weights and bias of a 3D (transposed) convolution;
// false when the packed weights pass INT_MAX elements or either upload
// failed. name labels the failure ("Conv3D", "Deconv3D").
bool uploadConv3DWeights(OpenCLBackend* backend, const MNN::Op* op, const Conv3DPackShape& shape, bool transposed,
                         const char* name, std::shared_ptr<cl::Buffer>* weight, std::shared_ptr<cl::Buffer>* bias);

} // namespace OpenCL
} // namespace MNN
