/*
 * Runs the three planar steps of a decomposed 3D convolution on the CPU: patch extraction, a
 * weight-times-columns product, and a gathering scatter-back with bias and activation. Shared
 * helpers give each kernel a planar view of one batch item. They unpack packed tensors into a
 * per-execution scratch buffer, pack results back, and split each item's work across the backend
 * thread pool. Each onResize sizes that scratch and checks shapes, so it must run before
 * onExecute. Batch items run one after another because the scratch is reused for each. The
 * creators reject non-5D tensors, kernel, stride or dilation below 1, and packed intermediates.
 */
#include "backend/cpu/CPUConv3DSteps.hpp"
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/compute/CommonOptFunction.h"
#include "core/TensorUtils.hpp"
#include <algorithm>
#include <cstring>
#include <new>

namespace MNN {

namespace {

// Product of every dimension past batch and channel, e.g. 120 for [N, C, 4, 5, 6], and 1 for a
// rank-2 tensor.
int64_t planeOf(const Tensor* t) {
    int64_t p = 1;
    for (int d = 2; d < t->dimensions(); ++d) {
        p *= t->length(d);
    }
    return p;
}

// Planar view of a tensor's batch item n: the tensor itself, or an unpacked copy.
const float* planarInput(const Tensor* t, int n, std::vector<float>& scratch) {
    const int64_t plane = planeOf(t);
    const int c = t->length(1);
    // A planar tensor is read in place at item n's offset. A packed one is unpacked into scratch,
    // which reservePlanar must already have sized to C * plane.
    if (!TensorUtils::isPacked(t)) {
        return t->host<float>() + (size_t)n * c * plane;
    }
    int off[2] = {(int)plane, (int)plane};
    // The batch offset uses stride(0) because a packed item rounds its channels up to whole blocks
    // of four, so its size is not C * plane.
    MNNUnpackC4(scratch.data(), t->host<float>() + (size_t)n * t->stride(0), plane, c, off);
    return scratch.data();
}

// Sizes the scratch for one batch item of a packed tensor. For a planar tensor, swapping with an
// empty vector releases any earlier allocation. An allocation failure is returned as OUT_OF_MEMORY
// instead of escaping as an exception.
ErrorCode reservePlanar(const Tensor* t, std::vector<float>& scratch) {
    try {
        if (TensorUtils::isPacked(t)) {
            scratch.resize((size_t)t->length(1) * planeOf(t));
        } else {
            std::vector<float>().swap(scratch);
        }
    } catch (const std::bad_alloc&) {
        return OUT_OF_MEMORY;
    }
    return NO_ERROR;
}

// Writes a planar result into batch item n of a packed tensor (no-op for planar ones).
void storePlanar(Tensor* t, int n, const float* planar) {
    if (!TensorUtils::isPacked(t)) {
        return;
    }
    const int64_t plane = planeOf(t);
    int off[2] = {(int)plane, (int)plane};
    MNNPackC4(t->host<float>() + (size_t)n * t->stride(0), planar, plane, t->length(1), off);
}

// Paired with storePlanar. A packed output is written into scratch and packed afterwards, while a
// planar one is written directly at item n.
float* planarOutput(Tensor* t, int n, std::vector<float>& scratch) {
    if (TensorUtils::isPacked(t)) {
        return scratch.data();
    }
    return t->host<float>() + (size_t)n * t->length(1) * planeOf(t);
}

// Runs fn for 0..count-1. It runs inline when the backend has no pool or there is at most one
// task, and otherwise as one batch on the pool.
void parallelFor(Backend* bn, int count, const std::function<void(int)>& fn) {
    auto cpu = static_cast<CPUBackend*>(bn);
    ThreadPool* pool = cpu ? cpu->threadPool() : nullptr;
    if (pool == nullptr || count <= 1) {
        for (int i = 0; i < count; ++i) fn(i);
        return;
    }
    pool->enqueue(std::make_pair(fn, count), cpu->taskIndex());
}

// Both tensors must be rank 5 with the same batch count.
bool fiveDims(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    return !inputs.empty() && !outputs.empty() && inputs[0]->dimensions() == 5 && outputs[0]->dimensions() == 5 &&
           inputs[0]->length(0) == outputs[0]->length(0);
}

} // namespace

// ---- Im2Col ---------------------------------------------------------------

CPUIm2Col3D::CPUIm2Col3D(Backend* backend, const Op* op) : Execution(backend) {
    mValid = mParam.read(op);
}

ErrorCode CPUIm2Col3D::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&) {
    return reservePlanar(inputs[0], mPlanar);
}

ErrorCode CPUIm2Col3D::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const Tensor* x = inputs[0];
    Tensor* col = outputs[0];
    const int cin = x->length(1);
    const int in[3] = {x->length(2), x->length(3), x->length(4)};
    const int out[3] = {col->length(2), col->length(3), col->length(4)};
    const int* k = mParam.kernelSize;
    const int kvol = k[0] * k[1] * k[2];
    const int64_t inPlane = (int64_t)in[0] * in[1] * in[2], outPlane = (int64_t)out[0] * out[1] * out[2];
    for (int n = 0; n < x->length(0); ++n) {
        const float* src = planarInput(x, n, mPlanar);
        float* dst = col->host<float>() + (size_t)n * cin * kvol * outPlane;
        // One task per column row, where row = i * kvol + t for input channel i and kernel tap t.
        // Each task writes only its own outPlane values, so tasks never overlap.
        parallelFor(backend(), cin * kvol, [&](int row) {
            const int i = row / kvol, t = row % kvol;
            // Tap t splits into depth, height and width offsets in row-major kernel order; with k
            // = {3,3,3}, t = 14 gives {1, 1, 2}.
            const int tap[3] = {t / (k[1] * k[2]), (t / k[2]) % k[1], t % k[2]};
            const float* xs = src + (size_t)i * inPlane;
            float* d = dst + (size_t)row * outPlane;
            for (int od = 0; od < out[0]; ++od) {
                // Input coordinate reached by this tap. With stride 1, pad 1, dilation 1, od 0 and
                // tap 0 it is -1, which is outside the input and yields zero.
                const int iz = od * mParam.strides[0] - mParam.pads[0] + tap[0] * mParam.dilations[0];
                for (int oh = 0; oh < out[1]; ++oh) {
                    const int iy = oh * mParam.strides[1] - mParam.pads[1] + tap[1] * mParam.dilations[1];
                    const bool rowIn = iz >= 0 && iz < in[0] && iy >= 0 && iy < in[1];
                    // A row outside the input is not addressed: its offset may pass the address space.
                    const float* xr = rowIn ? xs + ((int64_t)iz * in[1] + iy) * in[2] : xs;
                    for (int ow = 0; ow < out[2]; ++ow, ++d) {
                        const int ix = ow * mParam.strides[2] - mParam.pads[2] + tap[2] * mParam.dilations[2];
                        *d = rowIn && ix >= 0 && ix < in[2] ? xr[ix] : 0.0f;
                    }
                }
            }
        });
    }
    return NO_ERROR;
}

// ---- MatMul ---------------------------------------------------------------

CPUMatMul::CPUMatMul(Backend* backend, const Op* op) : Execution(backend) {
    const MatMul* p = op ? op->main_as_MatMul() : nullptr;
    mValid = p != nullptr && p->weight() != nullptr;
    if (mValid) {
        // Weights are kept as M rows of K values and bias as one value per output row.
        mWeight.assign(p->weight()->begin(), p->weight()->end());
        if (p->bias()) mBias.assign(p->bias()->begin(), p->bias()->end());
    }
}

ErrorCode CPUMatMul::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const int64_t m = outputs[0]->length(1), k = inputs[0]->length(1);
    // Rejects a weight shorter than M * K, a bias shorter than M, or input and output of different
    // spatial size, because onExecute indexes all of these unchecked.
    if ((int64_t)mWeight.size() < m * k || (!mBias.empty() && (int64_t)mBias.size() < m) ||
        planeOf(inputs[0]) != planeOf(outputs[0])) {
        return INPUT_DATA_ERROR;
    }
    ErrorCode code = reservePlanar(inputs[0], mPlanarIn);
    return code != NO_ERROR ? code : reservePlanar(outputs[0], mPlanarOut);
}

ErrorCode CPUMatMul::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const Tensor* b = inputs[0];
    Tensor* y = outputs[0];
    const int M = y->length(1), K = b->length(1);
    const int64_t P = planeOf(b);
    // Column chunks small enough for a K x chunk panel of b to stay in cache.
    const int64_t chunk = 256;
    // Columns split into chunks of 256. P = 1000 gives 4 chunks, the last covering columns 768 to
    // 999 (np = 232).
    const int chunks = (int)((P + chunk - 1) / chunk);
    for (int n = 0; n < b->length(0); ++n) {
        const float* src = planarInput(b, n, mPlanarIn);
        float* dst = planarOutput(y, n, mPlanarOut);
        // Each task owns a distinct column range of every output row, so tasks write disjoint
        // memory.
        parallelFor(backend(), chunks, [&](int c) {
            const int64_t p0 = c * chunk, np = std::min(chunk, P - p0);
            for (int m = 0; m < M; ++m) {
                float* d = dst + (size_t)m * P + p0;
                const float init = mBias.empty() ? 0.0f : mBias[m];
                // Each output row starts at its bias (or zero) and then receives K updates, each
                // one weight times one input row.
                for (int64_t p = 0; p < np; ++p) d[p] = init;
                const float* w = mWeight.data() + (size_t)m * K;
                for (int kk = 0; kk < K; ++kk) {
                    const float a = w[kk];
                    const float* s = src + (size_t)kk * P + p0;
                    for (int64_t p = 0; p < np; ++p) d[p] += a * s[p];
                }
            }
        });
        // Packing runs only after every chunk has finished writing dst.
        storePlanar(y, n, dst);
    }
    return NO_ERROR;
}

// ---- Col2Im ---------------------------------------------------------------

CPUCol2Im3D::CPUCol2Im3D(Backend* backend, const Op* op) : Execution(backend) {
    mValid = mParam.read(op);
}

ErrorCode CPUCol2Im3D::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const int64_t kvol = (int64_t)mParam.kernelSize[0] * mParam.kernelSize[1] * mParam.kernelSize[2];
    // The column input must carry kvol rows per output channel.
    if ((int64_t)inputs[0]->length(1) != outputs[0]->length(1) * kvol) {
        return INPUT_DATA_ERROR;
    }
    // Bias is padded with zeros to at least one value per output channel, so onExecute can read
    // bias[o] for every channel.
    mParam.bias.resize(std::max<size_t>(mParam.bias.size(), outputs[0]->length(1)), 0.0f);
    return reservePlanar(outputs[0], mPlanar);
}

ErrorCode CPUCol2Im3D::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const Tensor* col = inputs[0];
    Tensor* y = outputs[0];
    const int cout = y->length(1);
    const int in[3] = {col->length(2), col->length(3), col->length(4)};
    const int out[3] = {y->length(2), y->length(3), y->length(4)};
    const int* k = mParam.kernelSize;
    const int kvol = k[0] * k[1] * k[2];
    const int64_t inPlane = (int64_t)in[0] * in[1] * in[2], outPlane = (int64_t)out[0] * out[1] * out[2];
    const int* s = mParam.strides;
    const int* pd = mParam.pads;
    const int* dl = mParam.dilations;
    // Inverts the Im2Col relation o = i * s - pad + t * dil on axis a. Tap t reaches output o only
    // when o + pad - t * dil is non-negative, a multiple of the stride, and maps to an i below
    // in[a]. With s = 2, pad = 1, dil = 1 and o = 2, tap 1 gives i = 1, while tap 0 gives 3, which
    // is not a multiple and is skipped.
    auto reach = [&](int a, int o, int t, int& i) {
        const int q = o + pd[a] - t * dl[a];
        if (q < 0 || q % s[a] != 0) return false;
        i = q / s[a];
        return i < in[a];
    };
    for (int n = 0; n < y->length(0); ++n) {
        const float* src = col->host<float>() + (size_t)n * cout * kvol * inPlane;
        float* dst = planarOutput(y, n, mPlanar);
        // One task per output channel gathers every contribution into one accumulator. Each output
        // element is therefore written once by one task, with no locking.
        parallelFor(backend(), cout, [&](int o) {
            const float* cs = src + (size_t)o * kvol * inPlane;
            float* d = dst + (size_t)o * outPlane;
            for (int od = 0; od < out[0]; ++od)
                for (int oh = 0; oh < out[1]; ++oh)
                    for (int ow = 0; ow < out[2]; ++ow) {
                        float acc = mParam.bias[o];
                        for (int z = 0; z < k[0]; ++z) {
                            int iz;
                            if (!reach(0, od, z, iz)) continue;
                            for (int yy = 0; yy < k[1]; ++yy) {
                                int iy;
                                if (!reach(1, oh, yy, iy)) continue;
                                for (int xx = 0; xx < k[2]; ++xx) {
                                    int ix;
                                    if (!reach(2, ow, xx, ix)) continue;
                                    // The row is the tap's row-major index inside channel o's
                                    // block of kvol rows, and the offset within it is the input
                                    // position.
                                    acc += cs[(size_t)((z * k[1] + yy) * k[2] + xx) * inPlane +
                                              ((int64_t)iz * in[1] + iy) * in[2] + ix];
                                }
                            }
                        }
                        // relu6 takes precedence when both flags are set.
                        if (mParam.relu6) acc = std::min(std::max(acc, 0.0f), 6.0f);
                        else if (mParam.relu) acc = std::max(acc, 0.0f);
                        *d++ = acc;
                    }
        });
        storePlanar(y, n, dst);
    }
    return NO_ERROR;
}

// ---- creators -------------------------------------------------------------

class CPUIm2Col3DCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        Conv3DParameter p;
        if (!fiveDims(inputs, outputs) || !p.read(op)) return nullptr;
        for (int a = 0; a < 3; ++a)
            if (p.kernelSize[a] < 1 || p.strides[a] < 1 || p.dilations[a] < 1) return nullptr;
        const int64_t kvol = (int64_t)p.kernelSize[0] * p.kernelSize[1] * p.kernelSize[2];
        // The column output must be planar and hold C * kvol channels, matching the rows onExecute
        // writes.
        if (TensorUtils::isPacked(outputs[0]) || (int64_t)outputs[0]->length(1) != inputs[0]->length(1) * kvol)
            return nullptr;
        return new CPUIm2Col3D(backend, op);
    }
};

class CPUMatMulCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        // Needs one input of rank at least 3, an output of the same rank and a MatMul parameter. A
        // missing weight is caught in the constructor through mValid.
        if (inputs.size() != 1 || outputs.empty() || inputs[0]->dimensions() < 3 ||
            inputs[0]->dimensions() != outputs[0]->dimensions() || op->main_type() != OpParameter_MatMul)
            return nullptr;
        return new CPUMatMul(backend, op);
    }
};

class CPUCol2Im3DCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        Conv3DParameter p;
        // Only the column input must be planar here; its channel count is checked in onResize.
        if (!fiveDims(inputs, outputs) || !p.read(op) || TensorUtils::isPacked(inputs[0])) return nullptr;
        for (int a = 0; a < 3; ++a)
            if (p.kernelSize[a] < 1 || p.strides[a] < 1 || p.dilations[a] < 1) return nullptr;
        return new CPUCol2Im3D(backend, op);
    }
};

// Registers the three creators under the Im2Col, MatMul and Col2Im op types.
REGISTER_CPU_OP_CREATOR(CPUIm2Col3DCreator, OpType_Im2Col)
REGISTER_CPU_OP_CREATOR(CPUMatMulCreator, OpType_MatMul)
REGISTER_CPU_OP_CREATOR(CPUCol2Im3DCreator, OpType_Col2Im)

} // namespace MNN
