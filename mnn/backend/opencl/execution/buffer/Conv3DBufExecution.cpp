// Native 3D convolution on the OpenCL buffer back end.
#include "backend/opencl/execution/buffer/Conv3DBufExecution.hpp"

#include "backend/opencl/core/OpenCLRunningUtils.hpp"
#include "backend/opencl/execution/buffer/Conv3DDiagnostics.hpp"
#include "backend/opencl/execution/buffer/Conv3DPacking.hpp"
#include "core/TensorUtils.hpp"
#include "shape/Convolution3DAttributes.hpp"

#include <climits>
#include <ctime>

namespace MNN {
namespace OpenCL {

namespace {

// Shared by every Conv3D execution in this file. Each switch stays -1 until conv3DSwitch first
// reads its environment variable, then holds 0 or 1 for the rest of the process. s_registered
// keeps reportTiming from being registered with atexit more than once.
int s_notile = -1, s_legacy = -1, s_probe = -1, s_timing = -1;
bool s_registered = false;

// onExecute calls this before it can register reportTiming with atexit, so the static map is
// constructed first and is destroyed only after the exit handler has printed it.
Conv3DTimingMap& timingMap() {
    static Conv3DTimingMap s_acc;
    return s_acc;
}

void reportTiming() {
    printConv3DTimingTable("Conv3D", timingMap());
}

} // namespace

// Larger outputs get larger register tiles: 0 (4x2) from 65536 voxels, 1 (2x2) from 8192,
// otherwise 2 (1x1). For example, 16x64x64 = 65536 voxels gives 0, 8x32x32 = 8192 gives 1, and
// 8191 gives 2.
int conv3DOptVariantFor(int64_t outputVoxels) {
    if (outputVoxels >= 65536) return 0;
    if (outputVoxels >= 8192) return 1;
    return 2;
}

// Depth always uses a tile of 1, so only height and width are rounded up. Each rounded extent is
// checked with dilation 1 and the given leading pad. With 1x1 tiles the output extents are checked
// unchanged.
bool conv3DTilesFit(const int out[3], const int kernel[3], const int strides[3], const int pads[3], int tileW,
                    int tileH) {
    const int tile[3] = {1, tileH, tileW};
    for (int a = 0; a < 3; ++a) {
        // Rounds up to a whole number of tiles in int64 so the sum cannot overflow int. For
        // example, out W=7 with tileW=4 gives (7+3)/4*4 = 8, and H=5 with tileH=2 gives 6.
        const int64_t rounded = ((int64_t)out[a] + tile[a] - 1) / tile[a] * tile[a];
        if (!conv3dAxisFits(false, rounded, kernel[a], strides[a], 1, pads[a])) return false;
    }
    return true;
}

// variant must be 0..2 because it indexes the table. Each starting shape is 128 items. The loops
// halve the last entry, then the middle, then the first, until the product fits. For example, a
// limit of 64 turns {16,1,8} into {16,1,4}.
std::vector<uint32_t> conv3DOptLocalSize(int variant, uint32_t maxWorkGroupSize) {
    static const uint32_t table[3][3] = {{16, 1, 8}, {8, 2, 8}, {8, 4, 4}};
    std::vector<uint32_t> lws(table[variant], table[variant] + 3);
    while ((uint64_t)lws[0] * lws[1] * lws[2] > maxWorkGroupSize && lws[2] > 1) lws[2] >>= 1;
    // Local sizes never exceed the kernel's limit: shrink the other entries too.
    while ((uint64_t)lws[0] * lws[1] * lws[2] > maxWorkGroupSize && lws[1] > 1) lws[1] >>= 1;
    while ((uint64_t)lws[0] * lws[1] * lws[2] > maxWorkGroupSize && lws[0] > 1) lws[0] >>= 1;
    return lws;
}

// Allocates at least 4 bytes so an empty packing still yields a buffer. The buffer is returned
// even when an error occurs. *ok is only ever cleared, so several uploads can share one flag.
std::shared_ptr<cl::Buffer> uploadPacked(OpenCLBackend* backend, const std::vector<uint8_t>& bytes, const char* info,
                                         bool* ok) {
    auto runtime = backend->getOpenCLRuntime();
    cl_int err = CL_SUCCESS;
    const size_t size = std::max<size_t>(bytes.size(), 4);
    auto buffer = std::make_shared<cl::Buffer>(runtime->context(), CL_MEM_READ_WRITE, size, nullptr, &err);
    if (err == CL_SUCCESS && *buffer && !bytes.empty()) {
        // The write is blocking, so bytes only has to live until this call returns.
        err = clEnqueueWriteBuffer(runtime->commandQueue()(), (*buffer)(), CL_TRUE, 0, bytes.size(), bytes.data(), 0,
                                   nullptr, nullptr);
    } else if (err == CL_SUCCESS && !*buffer) {
        // A null buffer that comes back with a success code is turned into an allocation failure
        // so that the check below reports it.
        err = CL_MEM_OBJECT_ALLOCATION_FAILURE;
    }
    if (!MNN_CHECK_CL_SUCCESS(err, info)) {
        *ok = false;
    }
    return buffer;
}

// The bias upload runs even if the weight upload failed, because both share ok. The caller gets
// false if either one failed.
bool uploadConv3DWeights(OpenCLBackend* backend, const MNN::Op* op, const Conv3DPackShape& shape, bool transposed,
                         const char* name, std::shared_ptr<cl::Buffer>* weight, std::shared_ptr<cl::Buffer>* bias) {
    // The kernels index the packed weights with int.
    if (conv3DPackedCount(shape) > (size_t)INT_MAX) {
        return false;
    }
    const bool half = backend->isHalf();
    auto conv = op->main_as_Convolution3D();
    const std::string weightInfo = std::string("write ") + name + " weight buffer";
    const std::string biasInfo = std::string("write ") + name + " bias buffer";
    bool ok = true;
    *weight = uploadPacked(backend, packConv3DWeights(shape, conv->weight()->data(), transposed, half),
                           weightInfo.c_str(), &ok);
    // Without a bias array, packConv3DBias gets a null pointer and a count of 0 and yields Cout4*4
    // zeros.
    const auto b = conv->bias();
    *bias = uploadPacked(backend, packConv3DBias(shape.cout, b ? b->data() : nullptr, b ? b->size() : 0, half),
                         biasInfo.c_str(), &ok);
    return ok;
}

// Validates the parameters, uploads the weights, and builds all six kernels here, so onEncode only
// chooses among ready kernels. Any failure marks the execution invalid, and the creator then
// deletes it.
Conv3DBufExecution::Conv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                       const MNN::Op* op, Backend* bn)
    : CommonExecution(bn, op) {
    backend = static_cast<OpenCLBackend*>(bn);
    // Every encoding launches exactly one kernel, held in this single unit.
    mUnits.resize(1);
    Conv3DParams params;
    if (!readConv3DParams(op, inputs[0], outputs[0], false, &params)) {
        setInvalid();
        return;
    }
    for (int i = 0; i < 3; ++i) {
        kernelSize[i] = params.kernel[i];
        strides[i] = params.strides[i];
        pads[i] = params.pads[i];
    }
    padSame = params.padSame;
    outputChannels = params.cout;
    inputChannels = params.cin;
    // Field order follows Conv3DPackShape: cout, cin, kd, kh, kw.
    Conv3DPackShape shape{outputChannels, inputChannels, kernelSize[0], kernelSize[1], kernelSize[2]};
    if (!uploadConv3DWeights(backend, op, shape, false, "Conv3D", &weightBuffer, &biasBuffer)) {
        // Never run with missing weights: the pipeline reports it or the backup serves it.
        setInvalid();
        return;
    }
    auto runtime = backend->getOpenCLRuntime();
    const int precision = backend->getPrecision();
    struct Build {
        std::shared_ptr<KernelWrap>* kernel;
        uint32_t* maxGroup;
        const char* name;
        std::set<std::string> options;
    };
    // The three opt builds share one kernel name and differ only in the TW/TH macros. Those macros
    // must agree with the tile sizes assigned to optVariants below.
    const Build builds[] = {
        {&kernelNc4dhw4, &maxGroupNc4dhw4, "conv_3d_buf_nc4dhw4", {}},
        {&kernelTile22, &maxGroupTile22, "conv_3d_buf_nc4dhw4_t22", {}},
        {&kernelNchwIn, &maxGroupNchwIn, "conv_3d_buf_nchw_in", {}},
        {&optVariants[0].optKernel, &optVariants[0].maxWorkGroupSize, "conv_3d_buf_opt", {"-DTW=4", "-DTH=2", "-DTOC=1"}},
        {&optVariants[1].optKernel, &optVariants[1].maxWorkGroupSize, "conv_3d_buf_opt", {"-DTW=2", "-DTH=2", "-DTOC=1"}},
        {&optVariants[2].optKernel, &optVariants[2].maxWorkGroupSize, "conv_3d_buf_opt", {"-DTW=1", "-DTH=1", "-DTOC=1"}},
    };
    for (const auto& b : builds) {
        *b.kernel = runtime->buildKernel("conv_3d_buf", b.name, b.options, precision);
        if (*b.kernel == nullptr) {
            setInvalid();
            return;
        }
        *b.maxGroup = (uint32_t)runtime->getMaxWorkGroupSize(*b.kernel);
    }
    // These pairs must match the -DTW/-DTH options above. onEncode derives the global size and the
    // tile fit check from them.
    const int tiles[3][2] = {{4, 2}, {2, 2}, {1, 1}};
    for (int i = 0; i < 3; ++i) {
        optVariants[i].tileW = tiles[i][0];
        optVariants[i].tileH = tiles[i][1];
    }
    // Placeholder unit; onEncode replaces it with the chosen kernel.
    mUnits[0].kernel = kernelNc4dhw4;
    maxWorkGroupSize = maxGroupNc4dhw4;
}

Conv3DBufExecution::~Conv3DBufExecution() = default;

namespace {
// A dense planar float tensor with the logical size of the input (the
// planar-input kernel reads it in place).
bool isDensePlanar(const Tensor* t, OpenCLBackend* backend) {
    // The tensor must be NCHW, belong to this backend, have a device allocation and 5 dimensions.
    // Its device bytes must cover the product of its lengths at 2 bytes (half) or 4 bytes each.
    // For example, 1x3x8x16x16 in half needs 6144 elements, which is at least 12288 bytes.
    auto des = TensorUtils::getDescribe(t);
    if (des->dimensionFormat != MNN_DATA_FORMAT_NCHW || des->backend != backend || t->deviceId() == 0 ||
        t->dimensions() != 5) {
        return false;
    }
    size_t elements = 1;
    for (int i = 0; i < 5; ++i) elements *= (size_t)t->length(i);
    return backend->deviceBytes(t) >= elements * (backend->isHalf() ? 2 : 4);
}
} // namespace

// The order of checks matters: the 1x1 coordinate fit is checked first, then the kernel is chosen
// from the input format and switches, then the output format is checked, and only then are the
// arguments bound.
ErrorCode Conv3DBufExecution::onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const Tensor* input = inputs[0];
    const Tensor* output = outputs[0];
    const int cin = input->length(1), inD = input->length(2), inH = input->length(3), inW = input->length(4);
    const int cout = output->length(1), outD = output->length(2), outH = output->length(3), outW = output->length(4);
    // Rounds channels up to groups of four. For example, cin=5 gives cin4=2.
    const int cin4 = (cin + 3) / 4, cout4 = (cout + 3) / 4;
    auto runtime = backend->getOpenCLRuntime();
    // Read once per process at the first encode; later changes to the environment are ignored.
    conv3DSwitch(&s_legacy, "MNN_CONV3D_LEGACY");
    conv3DSwitch(&s_notile, "MNN_CONV3D_NOTILE");
    // Leading pads as the CPU execution takes them (SAME: from these extents).
    const int inExt[3] = {inD, inH, inW};
    const int outExt[3] = {outD, outH, outW};
    int lead[3];
    for (int i = 0; i < 3; ++i) {
        // Leading pads are computed with dilation 1, and with SAME they come from these actual
        // extents.
        lead[i] = conv3dLeadingPad(false, padSame, pads[i], inExt[i], outExt[i], strides[i], 1, kernelSize[i]);
    }
    // The kernels compute input coordinates in int, the tiled ones for whole
    // tiles past the output's end.
    if (!conv3DTilesFit(outExt, kernelSize, strides, lead, 1, 1)) {
        // 1x1 is the smallest tile any kernel uses, so failing here rules out every kernel.
        return NOT_SUPPORT;
    }

    std::shared_ptr<KernelWrap> kernel;
    bool chooser = true;
    int argCin = cin4;
    const char* setArgInfo = "setArg Conv3DBufExecution";
    // One work item per output x, per (d,h) pair, and per group of four output channels. The tiled
    // paths below overwrite this.
    globalWorkSize = {(uint32_t)outW, (uint32_t)(outD * outH), (uint32_t)cout4};
    if (TensorUtils::getDescribe(input)->dimensionFormat != MNN_DATA_FORMAT_NC4HW4) {
        // Planar input: only a dense planar tensor of the right size is read in place.
        if (!isDensePlanar(input, backend)) {
            return NOT_SUPPORT;
        }
        kernel = kernelNchwIn;
        maxWorkGroupSize = maxGroupNchwIn;
        // The planar kernel receives the real channel count rather than cin4, because its input is
        // not packed.
        argCin = cin;
    } else if (s_legacy == 1) {
        // Stays untiled when tiling is switched off, when there is a single output column, or when
        // whole 2x2 tiles would overflow the int coordinates.
        if (s_notile == 1 || outW <= 1 || !conv3DTilesFit(outExt, kernelSize, strides, lead, 2, 2)) {
            kernel = kernelNc4dhw4;
            maxWorkGroupSize = maxGroupNc4dhw4;
        } else {
            kernel = kernelTile22;
            maxWorkGroupSize = maxGroupTile22;
            // For example, outW=7, outH=5 and outD=3 give a global size of {4, 3*3=9, cout4}.
            globalWorkSize = {(uint32_t)((outW + 1) / 2), (uint32_t)(outD * ((outH + 1) / 2)), (uint32_t)cout4};
        }
    } else {
        // Starts from the variant chosen by size and steps to smaller tiles until one fits.
        // Variant 2 (1x1) is never rechecked here because the fit check above already passed for
        // 1x1.
        const int64_t voxels = (int64_t)outD * outH * outW;
        int v = conv3DOptVariantFor(voxels);
        while (v < 2 &&
               !conv3DTilesFit(outExt, kernelSize, strides, lead, optVariants[v].tileW, optVariants[v].tileH)) {
            ++v;
        }
        const auto& variant = optVariants[v];
        kernel = variant.optKernel;
        // For example, variant 0 with outW=7, outH=5 and outD=3 gives {2, 3*3=9, cout4}.
        globalWorkSize = {(uint32_t)((outW + variant.tileW - 1) / variant.tileW),
                          (uint32_t)(outD * ((outH + variant.tileH - 1) / variant.tileH)), (uint32_t)cout4};
        // Capped by both the kernel's limit and the device-wide limit before the table shape is
        // shrunk to fit.
        maxWorkGroupSize = std::min<uint32_t>(variant.maxWorkGroupSize, (uint32_t)runtime->maxWorkGroupSize());
        localWorkSize = conv3DOptLocalSize(v, maxWorkGroupSize);
        // The opt path uses the fixed table local size and skips localWS3DDefault tuning.
        chooser = false;
        setArgInfo = "setArg Conv3DBufExecution opt";
    }
    // Outputs of a planar-input encoding are packed: the output must be too.
    if (TensorUtils::getDescribe(output)->dimensionFormat != MNN_DATA_FORMAT_NC4HW4) {
        return NOT_SUPPORT;
    }
    // Recorded for chosenKernel(), even when a later setArg fails.
    mChosen = kernel->name();

    auto& k = kernel->get();
    cl_int err = CL_SUCCESS;
    cl_uint idx = 0;
    // Argument order must match the kernel signatures: three global sizes, input, weights, bias,
    // output, channel count, then fifteen ints. OR-ing the codes leaves err nonzero if any setArg
    // failed.
    for (int i = 0; i < 3; ++i) err |= k.setArg(idx++, (int)globalWorkSize[i]);
    err |= k.setArg(idx++, openCLBuffer(input));
    err |= k.setArg(idx++, *weightBuffer);
    err |= k.setArg(idx++, *biasBuffer);
    err |= k.setArg(idx++, openCLBuffer(output));
    err |= k.setArg(idx++, argCin);
    for (int x : {inD, inH, inW, outD, outH, outW, kernelSize[0], kernelSize[1], kernelSize[2], strides[0], strides[1],
                  strides[2], lead[0], lead[1], lead[2]}) {
        err |= k.setArg(idx++, x);
    }
    if (!MNN_CHECK_CL_SUCCESS(err, setArgInfo)) {
        return INVALID_VALUE;
    }
    // Only the planar and legacy kernels are tuned; the opt path already set localWorkSize.
    if (chooser) {
        localWorkSize = localWS3DDefault(globalWorkSize, maxWorkGroupSize, runtime, kernel->name(), kernel,
                                         runtime->tuneLevel(), "conv_3d_buf");
    }
    // The backend is given the same kernel and sizes that the unit stores below.
    backend->recordKernel3d(kernel, globalWorkSize, localWorkSize);
    mUnits[0].kernel = kernel;
    mUnits[0].globalWorkSize = cl::NDRange(globalWorkSize[0], globalWorkSize[1], globalWorkSize[2]);
    mUnits[0].localWorkSize = cl::NDRange(localWorkSize[0], localWorkSize[1], localWorkSize[2]);
    return NO_ERROR;
}

// Retains the queue for the whole call so that the timing and probe work can use it. With timing
// on, clFinish before and after the launch brackets only this operator's device work. clock()
// measures the host process's processor time.
ErrorCode Conv3DBufExecution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    conv3DSwitch(&s_probe, "MNN_CONV3D_PROBE");
    conv3DSwitch(&s_timing, "MNN_CONV3D_TIMING");
    auto runtime = backend->getOpenCLRuntime();
    cl_command_queue queue = runtime->commandQueue()();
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
        // The key follows the Conv3DShapeKey order. Repeated calls with the same channels, output
        // extents and strides add up in one row.
        auto key = std::make_tuple(inputChannels, outputChannels, output->length(2), output->length(3),
                                   output->length(4), strides[0], strides[1], strides[2]);
        auto& entry = acc[key];
        entry.first += us;
        entry.second += 1;
        // Registered on the first timed call only; reportTiming then prints the table at process
        // exit.
        if (!s_registered) {
            atexit(reportTiming);
            s_registered = true;
        }
    }
    if (s_probe == 1) {
        // Reads the output after the launch, using the channel counts and strides stored at
        // construction.
        printConv3DProbe("Conv3D", backend, output, inputChannels, outputChannels, strides);
    }
    if (queue != nullptr) {
        clReleaseCommandQueue(queue);
    }
    return code;
}

class Conv3DBufCreator : public OpenCLBackend::Creator {
public:
    // Rejects formats that onEncode cannot serve, and returns null rather than keeping an invalid
    // execution.
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        if (inputs.empty() || outputs.empty()) {
            return nullptr;
        }
        // Packed output always; input packed, or planar (read in place).
        const auto inFormat = TensorUtils::getDescribe(inputs[0])->dimensionFormat;
        if (TensorUtils::getDescribe(outputs[0])->dimensionFormat != MNN_DATA_FORMAT_NC4HW4 ||
            (inFormat != MNN_DATA_FORMAT_NC4HW4 && inFormat != MNN_DATA_FORMAT_NCHW)) {
            return nullptr;
        }
        auto exe = new Conv3DBufExecution(inputs, outputs, op, backend);
        if (!exe->valid()) {
            delete exe;
            return nullptr;
        }
        return exe;
    }
};

// Registers this creator for Convolution3D on the buffer memory type.
REGISTER_OPENCL_OP_CREATOR(Conv3DBufCreator, OpType_Convolution3D, BUFFER)

} // namespace OpenCL
} // namespace MNN
