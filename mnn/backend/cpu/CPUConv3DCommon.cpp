/*
 * Prepares and runs CPU 3D convolutions. read copies the Convolution3D parameter into plain
 * fields. conv3dAcceptable checks the tensors and the parameter before an execution is made. At
 * resize, the runner builds the shape from the real tensor extents, pads the bias to the output
 * channel count, and prepares the Conv3DPlan for the back end's thread count; for planar tensors
 * it also sizes scratch buffers. execute then runs the plan once per batch item, packing and
 * unpacking planar data around each run, and fans out work through Parallel on the back end's
 * pool.
 */
#include "backend/cpu/CPUConv3DCommon.hpp"
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/compute/CommonOptFunction.h"
#include "core/TensorUtils.hpp"
#include "shape/Convolution3DAttributes.hpp"
#include <algorithm>
#include <new>

namespace MNN {

bool Conv3DParameter::read(const Op* op) {
    if (op == nullptr || op->main_type() != OpParameter_Convolution3D) {
        return false;
    }
    const Convolution3D* conv = op->main_as_Convolution3D();
    const Convolution3DCommon* c = conv ? conv->common() : nullptr;
    if (c == nullptr || c->kernels() == nullptr || c->strides() == nullptr || c->kernels()->size() < 3 ||
        c->strides()->size() < 3) {
        return false;
    }
    for (int a = 0; a < 3; ++a) {
        kernelSize[a] = c->kernels()->Get(a);
        strides[a] = c->strides()->Get(a);
        // Pads and dilations are taken only with three or more entries; otherwise they keep 0 and
        // 1.
        if (c->pads() && c->pads()->size() > 2) {
            pads[a] = c->pads()->Get(a);
        }
        if (c->dilates() && c->dilates()->size() > 2) {
            dilations[a] = c->dilates()->Get(a);
        }
    }
    padSame = c->padMode() == PadMode_SAME;
    inputCount = c->inputCount();
    outputCount = c->outputCount();
    relu = c->relu();
    relu6 = c->relu6();
    if (conv->weight()) {
        weights.assign(conv->weight()->begin(), conv->weight()->end());
    }
    // A missing or empty bias becomes one zero per output channel; max keeps a negative count from
    // sizing the vector.
    if (conv->bias() && conv->bias()->size() > 0) {
        bias.assign(conv->bias()->begin(), conv->bias()->end());
    } else {
        bias.assign(std::max(0, outputCount), 0.0f);
    }
    return true;
}

void Conv3DParameter::leadingPads(bool transposed, const int in[3], const int out[3], int result[3]) const {
    for (int a = 0; a < 3; ++a) {
        // Each axis is computed on its own, from the actual extents.
        result[a] = conv3dLeadingPad(transposed, padSame, pads[a], in[a], out[a], strides[a], dilations[a],
                                     kernelSize[a]);
    }
}

bool conv3dAcceptable(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op) {
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensions() != 5 || outputs[0]->dimensions() != 5 ||
        inputs[0]->getType() != halide_type_of<float>() || op == nullptr ||
        op->main_type() != OpParameter_Convolution3D) {
        return false;
    }
    const Convolution3D* conv = op->main_as_Convolution3D();
    const Convolution3DCommon* c = conv ? conv->common() : nullptr;
    if (c == nullptr || c->kernels() == nullptr || c->strides() == nullptr || c->kernels()->size() < 3 ||
        c->strides()->size() < 3) {
        return false;
    }
    // The kernel volume is kept in 64 bits, e.g. 3 × 3 × 3 = 27.
    int64_t kvol = 1;
    for (int a = 0; a < 3; ++a) {
        const int k = c->kernels()->Get(a), s = c->strides()->Get(a);
        const int d = c->dilates() && c->dilates()->size() > 2 ? c->dilates()->Get(a) : 1;
        if (k < 1 || s < 1 || d < 1) {
            return false;
        }
        kvol *= k;
    }
    const int cin = inputs[0]->length(1), cout = outputs[0]->length(1);
    // A parameter channel count of 0 means not given and is not checked.
    if (cin < 1 || cout < 1 || (c->inputCount() != 0 && c->inputCount() != cin) ||
        (c->outputCount() != 0 && c->outputCount() != cout)) {
        return false;
    }
    const size_t wn = conv->weight() ? conv->weight()->size() : 0;
    // Compared in double so the product cannot overflow. Example: cin 16, cout 32, volume 27 needs
    // 13824 weights.
    if ((double)wn < (double)cin * cout * kvol) {
        return false;
    }
    const size_t bn = conv->bias() ? conv->bias()->size() : 0;
    // A bias is accepted when absent or when it covers every output channel.
    return bn == 0 || bn >= (size_t)cout;
}

void CPUConv3DRunner::Parallel::forEach(int count, const std::function<void(int)>& fn) const {
    ThreadPool* pool = backend ? backend->threadPool() : nullptr;
    // With no pool, or at most one item, the work runs inline in order.
    if (pool == nullptr || count <= 1) {
        for (int i = 0; i < count; ++i) {
            fn(i);
        }
        return;
    }
    pool->enqueue(std::make_pair(fn, count), backend->taskIndex());
}

ErrorCode CPUConv3DRunner::resize(CPUBackend* backend, const Conv3DParameter& p, bool transposed,
                                  const Tensor* input, const Tensor* output) {
    Conv3DShape s;
    s.transposed = transposed;
    // Activation code 2 is relu6, 1 is relu and 0 is none; relu6 takes precedence.
    s.act = p.relu6 ? 2 : (p.relu ? 1 : 0);
    s.cin = input->length(1);
    s.cout = output->length(1);
    for (int a = 0; a < 3; ++a) {
        s.kernel[a] = p.kernelSize[a];
        s.stride[a] = p.strides[a];
        s.dilate[a] = p.dilations[a];
        s.in[a] = input->length(2 + a);
        s.out[a] = output->length(2 + a);
    }
    p.leadingPads(transposed, s.in, s.out, s.pad);
    const int64_t kvol = (int64_t)s.kernel[0] * s.kernel[1] * s.kernel[2];
    if ((int64_t)p.weights.size() < (int64_t)s.cin * s.cout * kvol) {
        return INPUT_DATA_ERROR;
    }
    // Bias: one value per output channel; zeros past the parameter's.
    std::vector<float> bias(s.cout, 0.0f);
    // At most cout values are copied. Example: 4 values for cout 6 leave the last 2 at zero.
    std::copy(p.bias.begin(), p.bias.begin() + std::min<size_t>(p.bias.size(), s.cout), bias.begin());
    mParallel.backend = backend;
    // The plan is sized for at least one thread.
    const int threads = std::max(1, backend ? backend->threadNumber() : 1);
    const ErrorCode code = mPlan.prepare(s, p.weights.data(), bias.data(), threads);
    if (code != NO_ERROR) {
        return code;
    }
    mBatch = input->length(0);
    mPacked = TensorUtils::isPacked(input);
    try {
        if (!mPacked) {
            const size_t inPlane = (size_t)s.in[0] * s.in[1] * s.in[2];
            const size_t outPlane = (size_t)s.out[0] * s.out[1] * s.out[2];
            // Channels round up to a multiple of four. Example: cin 6 and a 1000-voxel plane need
            // 8000 floats.
            mInPacked.resize((size_t)(s.cin + 3) / 4 * 4 * inPlane);
            mOutPacked.resize((size_t)(s.cout + 3) / 4 * 4 * outPlane);
        } else {
            // Swapping with an empty vector gives back the scratch memory packed tensors do not
            // need.
            std::vector<float>().swap(mInPacked);
            std::vector<float>().swap(mOutPacked);
        }
    } catch (const std::bad_alloc&) {
        // A failed scratch allocation is reported as OUT_OF_MEMORY instead of throwing.
        return OUT_OF_MEMORY;
    }
    return NO_ERROR;
}

ErrorCode CPUConv3DRunner::execute(const Tensor* input, Tensor* output) {
    const Conv3DShape& s = mPlan.shape();
    const size_t inPlane = (size_t)s.in[0] * s.in[1] * s.in[2];
    const size_t outPlane = (size_t)s.out[0] * s.out[1] * s.out[2];
    const float* src = input->host<float>();
    float* dst = output->host<float>();
    if (src == nullptr || dst == nullptr) {
        return INPUT_DATA_ERROR;
    }
    for (int n = 0; n < mBatch; ++n) {
        if (mPacked) {
            // Packed tensors run directly, one batch item at a time at its stride.
            mPlan.run(src + (size_t)n * input->stride(0), dst + (size_t)n * output->stride(0), mParallel);
            continue;
        }
        float* inP = mInPacked.data();
        float* outP = mOutPacked.data();
        int inOff[2] = {(int)inPlane, (int)inPlane};
        // Planar input is packed to blocks of four channels, run, and then unpacked into the
        // output.
        MNNPackC4(inP, src + (size_t)n * s.cin * inPlane, inPlane, s.cin, inOff);
        mPlan.run(inP, outP, mParallel);
        int outOff[2] = {(int)outPlane, (int)outPlane};
        MNNUnpackC4(dst + (size_t)n * s.cout * outPlane, outP, outPlane, s.cout, outOff);
    }
    return NO_ERROR;
}

} // namespace MNN
