// Native 3D transposed convolution on the OpenCL buffer back end, by gathering.
#pragma once

#include "backend/opencl/execution/buffer/CommonExecution.hpp"

namespace MNN {
namespace OpenCL {

// Holds the settings and device objects for one transposed 3D convolution; onEncode and onExecute
// are both overridden, so launching need not follow CommonExecution's default unit loop.
class Deconv3DBufExecution : public CommonExecution {
public:
    Deconv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                         Backend* backend);
    ~Deconv3DBufExecution() override;
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    const std::string& chosenKernel() const { return mChosen; }

private:
    OpenCLBackend* backend;
    // One entry per spatial axis; the defaults (kernel 1, stride 1, pad 0) give an output the same
    // size as the input.
    int kernelSize[3] = {1, 1, 1};
    int strides[3] = {1, 1, 1};
    int pads[3] = {0, 0, 0};
    int outputChannels = 0;
    int inputChannels = 0;
    std::shared_ptr<cl::Buffer> weightBuffer;
    std::shared_ptr<cl::Buffer> biasBuffer;
    // Two kernel objects are kept, each with its own work-group limit in the matching maxGroup
    // field.
    std::shared_ptr<KernelWrap> kernelNc4dhw4;
    std::shared_ptr<KernelWrap> kernelNchw;
    uint32_t maxGroupNc4dhw4 = 1, maxGroupNchw = 1;
    std::vector<uint32_t> globalWorkSize{1, 1, 1};
    std::vector<uint32_t> localWorkSize{1, 1, 1};
    uint32_t maxWorkGroupSize = 1;
    std::string mChosen;
};

} // namespace OpenCL
} // namespace MNN
