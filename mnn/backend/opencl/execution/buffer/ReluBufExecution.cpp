// ReLU with slope on the OpenCL buffer back end.
#include "backend/opencl/execution/buffer/CommonExecution.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {
namespace OpenCL {

// Runs one element-wise kernel over the buffer, using a single slope value fixed at construction.
class ReluBufExecution : public CommonExecution {
public:
    ReluBufExecution(const MNN::Op* op, Backend* backend) : CommonExecution(backend, op) {
        // The slope is 0 when the operator carries no Relu parameters.
        mSlope = op->main_as_Relu() != nullptr ? op->main_as_Relu()->slope() : 0.0f;
        mKernel = openCLBackend()->getOpenCLRuntime()->buildKernel("unary_buf", "relu_buf", {},
                                                                   openCLBackend()->getPrecision());
        if (mKernel == nullptr) setInvalid();
    }
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto bn = openCLBackend();
        const size_t elemBytes = bn->isHalf() ? 2 : 4;
        // Uses the smaller device size of input and output, so the kernel stays within both
        // buffers.
        const int count = (int)(std::min(bn->deviceBytes(inputs[0]), bn->deviceBytes(outputs[0])) / elemBytes);
        auto& k = mKernel->get();
        cl_int err = k.setArg(0, count);
        err |= k.setArg(1, openCLBuffer(inputs[0]));
        err |= k.setArg(2, openCLBuffer(outputs[0]));
        // The slope is rebound on every encode along with the buffers and the count.
        err |= k.setArg(3, mSlope);
        if (!MNN_CHECK_CL_SUCCESS(err, "setArg ReluBufExecution")) return INVALID_VALUE;
        setUnit1D(0, mKernel, (uint32_t)count);
        return NO_ERROR;
    }

private:
    float mSlope = 0.0f;
    std::shared_ptr<KernelWrap> mKernel;
};

class ReluBufCreator : public OpenCLBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        // Only single input and output with matching layouts are taken; the element type is not
        // checked here.
        if (inputs.size() != 1 || outputs.size() != 1 ||
            TensorUtils::getDescribe(inputs[0])->dimensionFormat !=
                TensorUtils::getDescribe(outputs[0])->dimensionFormat) {
            return nullptr;
        }
        auto exe = new ReluBufExecution(op, backend);
        if (!exe->valid()) {
            delete exe;
            return nullptr;
        }
        return exe;
    }
};

REGISTER_OPENCL_OP_CREATOR(ReluBufCreator, OpType_ReLU, BUFFER)

} // namespace OpenCL
} // namespace MNN
