// Per-channel scale and bias on the OpenCL buffer back end.
#include "backend/opencl/execution/buffer/CommonExecution.hpp"
#include "backend/opencl/execution/buffer/Conv3DBufExecution.hpp"
#include "backend/opencl/execution/buffer/Conv3DPacking.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {
namespace OpenCL {

class ScaleBufExecution : public CommonExecution {
public:
    // Scale and bias are uploaded once at construction, each padded to channel blocks by
    // packConv3DBias at the device's element width.
    ScaleBufExecution(const MNN::Op* op, Backend* backend, int channels) : CommonExecution(backend, op) {
        auto bn = openCLBackend();
        auto scale = op->main_as_Scale();
        bool ok = true;
        // Zero-padded to whole channel blocks, as the packed bias of the convolutions.
        mScale = uploadPacked(bn, packConv3DBias(channels, scale->scaleData()->data(), scale->scaleData()->size(),
                                                 bn->isHalf()),
                              "write Scale buffer", &ok);
        // A missing bias is passed as a null pointer with length 0.
        const float* bias = scale->biasData() ? scale->biasData()->data() : nullptr;
        mBias = uploadPacked(bn, packConv3DBias(channels, bias, scale->biasData() ? scale->biasData()->size() : 0,
                                                bn->isHalf()),
                             "write Scale bias buffer", &ok);
        mKernel = bn->getOpenCLRuntime()->buildKernel("scale_buf", "scale_buf", {}, bn->getPrecision());
        // ok is shared by both uploads, so a failure in either one, or a failed build, marks the
        // execution invalid.
        if (!ok || mKernel == nullptr) setInvalid();
    }
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto bn = openCLBackend();
        const Tensor* in = inputs[0];
        // The element count comes from the output's device byte size.
        const int count = (int)(bn->deviceBytes(outputs[0]) / (bn->isHalf() ? 2 : 4));
        int spatial = 1;
        for (int i = 2; i < in->dimensions(); ++i) spatial *= in->length(i);
        // 1 for NC4HW4 and 0 otherwise; NHWC is already rejected by the creator.
        const int packed = TensorUtils::getDescribe(in)->dimensionFormat == MNN_DATA_FORMAT_NC4HW4 ? 1 : 0;
        auto& k = mKernel->get();
        cl_int err = k.setArg(0, count);
        err |= k.setArg(1, openCLBuffer(in));
        err |= k.setArg(2, *mScale);
        err |= k.setArg(3, *mBias);
        err |= k.setArg(4, openCLBuffer(outputs[0]));
        // The channel count comes from dimension 1.
        err |= k.setArg(5, in->length(1));
        err |= k.setArg(6, spatial);
        err |= k.setArg(7, packed);
        if (!MNN_CHECK_CL_SUCCESS(err, "setArg ScaleBufExecution")) return INVALID_VALUE;
        setUnit1D(0, mKernel, (uint32_t)count);
        return NO_ERROR;
    }

private:
    std::shared_ptr<cl::Buffer> mScale, mBias;
    std::shared_ptr<KernelWrap> mKernel;
};

class ScaleBufCreator : public OpenCLBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        auto scale = op->main_as_Scale();
        // Scale data and a rank of at least 2 are required, so that dimension 1 can serve as the
        // channel count.
        if (inputs.size() != 1 || outputs.size() != 1 || scale == nullptr || scale->scaleData() == nullptr ||
            inputs[0]->dimensions() < 2) {
            return nullptr;
        }
        const auto fmt = TensorUtils::getDescribe(inputs[0])->dimensionFormat;
        const int channels = inputs[0]->length(1);
        // Declines NHWC, mismatched layouts, scale shorter than the channel count, and a non-empty
        // bias shorter than the channel count. For example, with 16 channels a bias of 8 is
        // rejected, but an empty bias is accepted.
        if (fmt == MNN_DATA_FORMAT_NHWC || fmt != TensorUtils::getDescribe(outputs[0])->dimensionFormat ||
            (int)scale->scaleData()->size() < channels ||
            (scale->biasData() != nullptr && scale->biasData()->size() > 0 &&
             (int)scale->biasData()->size() < channels)) {
            return nullptr;
        }
        auto exe = new ScaleBufExecution(op, backend, channels);
        if (!exe->valid()) {
            delete exe;
            return nullptr;
        }
        return exe;
    }
};

REGISTER_OPENCL_OP_CREATOR(ScaleBufCreator, OpType_Scale, BUFFER)

} // namespace OpenCL
} // namespace MNN
