// Native 3D transposed convolution on the OpenCL buffer back end.
#include "backend/opencl/execution/buffer/Deconv3DBufExecution.hpp"

#include "backend/opencl/core/OpenCLRunningUtils.hpp"
#include "backend/opencl/execution/buffer/Conv3DBufExecution.hpp"
#include "backend/opencl/execution/buffer/Conv3DDiagnostics.hpp"
#include "backend/opencl/execution/buffer/Conv3DPacking.hpp"
#include "core/TensorUtils.hpp"
#include "shape/Convolution3DAttributes.hpp"

#include <ctime>

namespace MNN {
namespace OpenCL {

namespace {

// These are separate from Conv3D's switches because they sit in this file's anonymous namespace,
// so Deconv3D has its own environment variables and its own exit table.
int s_probe = -1, s_timing = -1;
bool s_registered = false;

// onExecute calls this before registering reportTiming, so the map outlives the exit handler that
// prints it.
Conv3DTimingMap& timingMap() {
    static Conv3DTimingMap s_acc;
    return s_acc;
}

void reportTiming() {
    printConv3DTimingTable("Deconv3D", timingMap());
}

} // namespace

// Reads the parameters with transposed set, uploads the weights, and builds both kernels so that
// onEncode only chooses one. Any failure marks the execution invalid. The pad mode is not kept
// here.
Deconv3DBufExecution::Deconv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                           const MNN::Op* op, Backend* bn)
    : CommonExecution(bn, op) {
    backend = static_cast<OpenCLBackend*>(bn);
    mUnits.resize(1);
    Conv3DParams params;
    if (!readConv3DParams(op, inputs[0], outputs[0], true, &params)) {
        setInvalid();
        return;
    }
    for (int i = 0; i < 3; ++i) {
        kernelSize[i] = params.kernel[i];
        strides[i] = params.strides[i];
        pads[i] = params.pads[i];
    }
    outputChannels = params.cout;
    inputChannels = params.cin;
    Conv3DPackShape shape{outputChannels, inputChannels, kernelSize[0], kernelSize[1], kernelSize[2]};
    // transposed makes the packer read the source as [Cin][Cout][k...] into the same tile layout
    // Conv3D uses.
    if (!uploadConv3DWeights(backend, op, shape, true, "Deconv3D", &weightBuffer, &biasBuffer)) {
        setInvalid();
        return;
    }
    auto runtime = backend->getOpenCLRuntime();
    kernelNc4dhw4 = runtime->buildKernel("deconv_3d_buf", "deconv_3d_buf_nc4dhw4", {}, backend->getPrecision());
    if (kernelNc4dhw4 == nullptr) {
        setInvalid();
        return;
    }
    maxGroupNc4dhw4 = (uint32_t)runtime->getMaxWorkGroupSize(kernelNc4dhw4);
    kernelNchw = runtime->buildKernel("deconv_3d_buf", "deconv_3d_buf_nchw", {}, backend->getPrecision());
    if (kernelNchw == nullptr) {
        setInvalid();
        return;
    }
    maxGroupNchw = (uint32_t)runtime->getMaxWorkGroupSize(kernelNchw);
    // Placeholder unit; onEncode sets the real kernel and sizes.
    mUnits[0].kernel = kernelNc4dhw4;
    maxWorkGroupSize = maxGroupNc4dhw4;
}

Deconv3DBufExecution::~Deconv3DBufExecution() = default;

// Input and output formats must match, because each kernel writes in its own input's layout. The
// planar kernel takes the real cin plus an extra cout argument after inW, while the packed kernel
// takes cin4 and no cout.
ErrorCode Deconv3DBufExecution::onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const Tensor* input = inputs[0];
    const Tensor* output = outputs[0];
    const int cin = input->length(1), inD = input->length(2), inH = input->length(3), inW = input->length(4);
    const int cout = output->length(1), outD = output->length(2), outH = output->length(3), outW = output->length(4);
    auto runtime = backend->getOpenCLRuntime();
    const auto inFormat = TensorUtils::getDescribe(input)->dimensionFormat;
    const auto outFormat = TensorUtils::getDescribe(output)->dimensionFormat;
    const bool packed = inFormat == MNN_DATA_FORMAT_NC4HW4;
    // The planar kernel writes planar output, the packed one packed output.
    if (packed != (outFormat == MNN_DATA_FORMAT_NC4HW4) || (!packed && inFormat != MNN_DATA_FORMAT_NCHW) ||
        (!packed && outFormat != MNN_DATA_FORMAT_NCHW)) {
        return NOT_SUPPORT;
    }
    auto kernel = packed ? kernelNc4dhw4 : kernelNchw;
    maxWorkGroupSize = packed ? maxGroupNc4dhw4 : maxGroupNchw;
    // Both kernels use one work item per output x, per (d,h) pair, and per group of four output
    // channels. For example, cout=5 gives 2 in the third dimension.
    globalWorkSize = {(uint32_t)outW, (uint32_t)(outD * outH), (uint32_t)((cout + 3) / 4)};
    mChosen = kernel->name();

    auto& k = kernel->get();
    cl_int err = CL_SUCCESS;
    cl_uint idx = 0;
    for (int i = 0; i < 3; ++i) err |= k.setArg(idx++, (int)globalWorkSize[i]);
    err |= k.setArg(idx++, openCLBuffer(input));
    err |= k.setArg(idx++, *weightBuffer);
    err |= k.setArg(idx++, *biasBuffer);
    err |= k.setArg(idx++, openCLBuffer(output));
    // For example, packed cin=5 passes 2.
    std::vector<int> rest = {packed ? (cin + 3) / 4 : cin, inD, inH, inW};
    if (!packed) rest.push_back(cout);
    const int in[3] = {inD, inH, inW};
    int lead[3];
    // Leading pads come from the input extents with dilation 1, unlike Conv3D, which uses both
    // input and output extents.
    for (int i = 0; i < 3; ++i) lead[i] = transposedLeadingPad(pads[i], in[i], strides[i], 1, kernelSize[i]);
    for (int x : {outD, outH, outW, kernelSize[0], kernelSize[1], kernelSize[2], strides[0], strides[1], strides[2],
                  lead[0], lead[1], lead[2]}) {
        rest.push_back(x);
    }
    // Binds the remaining ints in order after the four buffers; the order must match the chosen
    // kernel's signature.
    for (int x : rest) err |= k.setArg(idx++, x);
    if (!MNN_CHECK_CL_SUCCESS(err, "setArg Deconv3DBufExecution")) {
        return INVALID_VALUE;
    }
    // Both kernels always go through localWS3DDefault.
    localWorkSize = localWS3DDefault(globalWorkSize, maxWorkGroupSize, runtime, kernel->name(), kernel,
                                     runtime->tuneLevel(), "deconv_3d_buf");
    backend->recordKernel3d(kernel, globalWorkSize, localWorkSize);
    mUnits[0].kernel = kernel;
    mUnits[0].globalWorkSize = cl::NDRange(globalWorkSize[0], globalWorkSize[1], globalWorkSize[2]);
    mUnits[0].localWorkSize = cl::NDRange(localWorkSize[0], localWorkSize[1], localWorkSize[2]);
    return NO_ERROR;
}

// Retains the queue around the launch. Timing and probing work as in Conv3D but are controlled by
// the Deconv3D switches.
ErrorCode Deconv3DBufExecution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    conv3DSwitch(&s_probe, "MNN_DECONV3D_PROBE");
    conv3DSwitch(&s_timing, "MNN_DECONV3D_TIMING");
    cl_command_queue queue = backend->getOpenCLRuntime()->commandQueue()();
    if (queue != nullptr) {
        clRetainCommandQueue(queue);
    }
    auto& acc = timingMap();
    clock_t start = 0;
    if (s_timing == 1) {
        clFinish(queue);
        start = clock();
    }
    ErrorCode code = CommonExecution::onExecute(inputs, outputs);
    const Tensor* output = outputs[0];
    if (s_timing == 1) {
        clFinish(queue);
        const double us = (double)(clock() - start) / CLOCKS_PER_SEC * 1000000.0;
        // Same key layout as Conv3D, accumulated into this file's own map.
        auto& entry = acc[std::make_tuple(inputChannels, outputChannels, output->length(2), output->length(3),
                                          output->length(4), strides[0], strides[1], strides[2])];
        entry.first += us;
        entry.second += 1;
        if (!s_registered) {
            atexit(reportTiming);
            s_registered = true;
        }
    }
    if (s_probe == 1) {
        printConv3DProbe("Deconv3D", backend, output, inputChannels, outputChannels, strides);
    }
    if (queue != nullptr) {
        clReleaseCommandQueue(queue);
    }
    return code;
}

class Deconv3DBufCreator : public OpenCLBackend::Creator {
public:
    // Unlike Conv3D's creator, this one requires matching formats: packed in and out, or planar in
    // and out.
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        if (inputs.empty() || outputs.empty()) {
            return nullptr;
        }
        // Packed in and out, or planar in and out.
        const auto inFormat = TensorUtils::getDescribe(inputs[0])->dimensionFormat;
        const auto outFormat = TensorUtils::getDescribe(outputs[0])->dimensionFormat;
        if (inFormat != outFormat || (inFormat != MNN_DATA_FORMAT_NC4HW4 && inFormat != MNN_DATA_FORMAT_NCHW)) {
            return nullptr;
        }
        auto exe = new Deconv3DBufExecution(inputs, outputs, op, backend);
        if (!exe->valid()) {
            delete exe;
            return nullptr;
        }
        return exe;
    }
};

// Registers this creator for ConvTranspose3D on the buffer memory type.
REGISTER_OPENCL_OP_CREATOR(Deconv3DBufCreator, OpType_ConvTranspose3D, BUFFER)

} // namespace OpenCL
} // namespace MNN
