// Layout operations on the OpenCL buffer back end: ConvertTensor between planar
// and packed buffers, Reshape where the bytes keep their meaning (a plain copy),
// and channel concatenation of packed tensors.
#include "backend/opencl/execution/buffer/CommonExecution.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {
namespace OpenCL {

namespace {
// Dimension 1 is the channel count; tensors of rank below 2 count as one channel.
int channelsOf(const Tensor* t) {
    return t->dimensions() >= 2 ? t->length(1) : 1;
}
// Product of the dimensions after channel, for example 20 for [1,3,4,5]. It is 1 for rank 2 or
// lower.
int spatialOf(const Tensor* t) {
    int s = 1;
    for (int i = 2; i < t->dimensions(); ++i) s *= t->length(i);
    return s;
}
MNN_DATA_FORMAT formatOf(const Tensor* t) {
    return TensorUtils::getDescribe(t)->dimensionFormat;
}
} // namespace

// Converts NCHW <-> NC4HW4 with a kernel, or copies when both formats agree.
class ConvertBufExecution : public CommonExecution {
public:
    // A null kernel name selects copy mode. A failed build marks the execution invalid so the
    // creator can discard it.
    ConvertBufExecution(const MNN::Op* op, Backend* backend, const char* kernelName) : CommonExecution(backend, op) {
        if (kernelName != nullptr) {
            auto bn = openCLBackend();
            mKernel = bn->getOpenCLRuntime()->buildKernel("layout_buf", kernelName, {}, bn->getPrecision());
            if (mKernel == nullptr) setInvalid();
        }
    }
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // In copy mode no units are recorded; onExecute performs the copy itself.
        if (mKernel == nullptr) {
            mUnits.clear();
            return NO_ERROR;
        }
        auto bn = openCLBackend();
        // The element count comes from the output's device byte size, so any packing padding is
        // covered. For example, 4096 bytes in half precision gives 2048 elements.
        const int count = (int)(bn->deviceBytes(outputs[0]) / (bn->isHalf() ? 2 : 4));
        auto& k = mKernel->get();
        cl_int err = k.setArg(0, count);
        err |= k.setArg(1, openCLBuffer(inputs[0]));
        err |= k.setArg(2, openCLBuffer(outputs[0]));
        // Channel and spatial sizes are taken from the input.
        err |= k.setArg(3, channelsOf(inputs[0]));
        err |= k.setArg(4, spatialOf(inputs[0]));
        if (!MNN_CHECK_CL_SUCCESS(err, "setArg ConvertBufExecution")) return INVALID_VALUE;
        setUnit1D(0, mKernel, (uint32_t)count);
        return NO_ERROR;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (mKernel != nullptr) {
            return CommonExecution::onExecute(inputs, outputs);
        }
        auto bn = openCLBackend();
        // Copies the smaller of the two byte sizes, so neither buffer is overrun.
        const size_t bytes = std::min(bn->deviceBytes(inputs[0]), bn->deviceBytes(outputs[0]));
        cl_int err = clEnqueueCopyBuffer(bn->getOpenCLRuntime()->commandQueue()(), openCLBuffer(inputs[0])(),
                                         openCLBuffer(outputs[0])(), 0, 0, bytes, 0, nullptr, nullptr);
        return MNN_CHECK_CL_SUCCESS(err, "copy ConvertBufExecution") ? NO_ERROR : INVALID_VALUE;
    }

private:
    std::shared_ptr<KernelWrap> mKernel;
};

class ConvertBufCreator : public OpenCLBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        if (inputs.empty() || outputs.size() != 1 || inputs[0]->getType().code != halide_type_float) {
            return nullptr;
        }
        const auto src = formatOf(inputs[0]), dst = formatOf(outputs[0]);
        const char* kernel = nullptr;
        // Reshape never gets a kernel. It is either accepted as a copy or declined.
        if (op->type() == OpType_Reshape) {
            // Planar reshape keeps the byte order; packed only while batch and
            // channel stay and the rest merges or splits.
            if (src != dst || src == MNN_DATA_FORMAT_NHWC) return nullptr;
            // A packed reshape must keep batch, channels and the spatial product. For example,
            // [1,8,4,4] to [1,8,16] is accepted, but [1,8,16] to [1,16,8] is not.
            if (src == MNN_DATA_FORMAT_NC4HW4 &&
                (inputs[0]->dimensions() < 2 || outputs[0]->dimensions() < 2 ||
                 inputs[0]->length(0) != outputs[0]->length(0) || channelsOf(inputs[0]) != channelsOf(outputs[0]) ||
                 spatialOf(inputs[0]) != spatialOf(outputs[0]))) {
                return nullptr;
            }
        } else if (src == MNN_DATA_FORMAT_NCHW && dst == MNN_DATA_FORMAT_NC4HW4) {
            kernel = "nchw_to_nc4hw4_buf";
        } else if (src == MNN_DATA_FORMAT_NC4HW4 && dst == MNN_DATA_FORMAT_NCHW) {
            kernel = "nc4hw4_to_nchw_buf";
        } else if (src != dst || src == MNN_DATA_FORMAT_NHWC) {
            return nullptr;
        }
        auto exe = new ConvertBufExecution(op, backend, kernel);
        // Discards the execution if its kernel failed to build.
        if (!exe->valid()) {
            delete exe;
            return nullptr;
        }
        return exe;
    }
};

REGISTER_OPENCL_OP_CREATOR(ConvertBufCreator, OpType_ConvertTensor, BUFFER)

// Reshape uses the same creator: it declines layouts that would need a conversion.
void ___OpenCLReshapeBufCreator__OpType_Reshape__BUFFER__() {
    // One static creator instance is registered for Reshape under the buffer mode.
    static ConvertBufCreator _temp;
    OpenCLBackend::addCreator(std::make_pair(OpType_Reshape, BUFFER), &_temp);
}

// Concatenation along the channel axis of packed tensors.
class ConcatBufExecution : public CommonExecution {
public:
    // One kernel object is built for each input, so the arguments bound for one input do not
    // overwrite another's.
    ConcatBufExecution(const MNN::Op* op, Backend* backend, size_t inputCount) : CommonExecution(backend, op) {
        auto bn = openCLBackend();
        for (size_t i = 0; i < inputCount; ++i) {
            // One kernel object per input: each unit keeps its own arguments.
            auto k = bn->getOpenCLRuntime()->buildKernel("layout_buf", "concat_channel_nc4hw4_buf", {},
                                                         bn->getPrecision());
            if (k == nullptr) {
                setInvalid();
                return;
            }
            mKernels.push_back(k);
        }
    }
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto bn = openCLBackend();
        const Tensor* out = outputs[0];
        // Every unit spans the whole output's element count, not just its own input's channels.
        const int count = (int)(bn->deviceBytes(out) / (bn->isHalf() ? 2 : 4));
        const int outC = channelsOf(out), spatial = spatialOf(out);
        mUnits.clear();
        // Each input's channels start where the previous inputs end. For example, inputs of 3 and
        // 5 channels get offsets 0 and 3.
        int offset = 0;
        cl_int err = CL_SUCCESS;
        for (size_t i = 0; i < inputs.size(); ++i) {
            auto& k = mKernels[i]->get();
            err |= k.setArg(0, count);
            err |= k.setArg(1, openCLBuffer(inputs[i]));
            err |= k.setArg(2, openCLBuffer(out));
            err |= k.setArg(3, channelsOf(inputs[i]));
            err |= k.setArg(4, offset);
            err |= k.setArg(5, outC);
            err |= k.setArg(6, spatial);
            // The final argument is 1 only for the last input and 0 for all others.
            err |= k.setArg(7, i + 1 == inputs.size() ? 1 : 0);
            setUnit1D(i, mKernels[i], (uint32_t)count);
            offset += channelsOf(inputs[i]);
        }
        // setArg errors are accumulated across all inputs and reported once, after every unit has
        // been set.
        return MNN_CHECK_CL_SUCCESS(err, "setArg ConcatBufExecution") ? NO_ERROR : INVALID_VALUE;
    }

private:
    std::vector<std::shared_ptr<KernelWrap>> mKernels;
};

class ConcatBufCreator : public OpenCLBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        // An Axis parameter is required; without one the operator is declined.
        if (inputs.empty() || outputs.size() != 1 || op->main_as_Axis() == nullptr) {
            return nullptr;
        }
        const Tensor* out = outputs[0];
        int axis = op->main_as_Axis()->axis();
        // A negative axis counts from the end, so -3 on a rank-4 output becomes 1.
        if (axis < 0) axis += out->dimensions();
        if (axis != 1 || formatOf(out) != MNN_DATA_FORMAT_NC4HW4 || out->getType().code != halide_type_float) {
            return nullptr;
        }
        int channels = 0;
        for (auto t : inputs) {
            // Each input must be packed and match the output's rank, batch and spatial size.
            if (formatOf(t) != MNN_DATA_FORMAT_NC4HW4 || t->dimensions() != out->dimensions() ||
                spatialOf(t) != spatialOf(out) || t->length(0) != out->length(0)) {
                return nullptr;
            }
            channels += channelsOf(t);
        }
        // The inputs' channels must add up exactly to the output's channels.
        if (channels != channelsOf(out)) {
            return nullptr;
        }
        auto exe = new ConcatBufExecution(op, backend, inputs.size());
        if (!exe->valid()) {
            delete exe;
            return nullptr;
        }
        return exe;
    }
};

REGISTER_OPENCL_OP_CREATOR(ConcatBufCreator, OpType_Concat, BUFFER)

} // namespace OpenCL
} // namespace MNN
