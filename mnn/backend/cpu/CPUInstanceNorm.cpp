/*
 * Runs a fused instance normalization on packed float tensors, replacing a chain of reshape,
 * layout conversion, layer norm and scale ops (with an optional ReLU) found by
 * findInstanceNormChains. The execution takes epsilon, per-channel scale and bias, and a
 * leaky-ReLU slope from the chain's ops, and sizes its partial-sum and coefficient buffers in
 * onResize. onExecute runs two pooled passes with a serial step between: SSE lane sums per run of
 * positions, a fold into per-channel multiply-add coefficients, then a normalize pass that applies
 * them and the activation. Each block of four channels is handled as one four-lane vector per
 * position.
 */
#include "backend/cpu/CPUInstanceNorm.hpp"
#include "backend/cpu/CPUBackend.hpp"
#include "core/Macro.h"
#include "core/TensorUtils.hpp"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <emmintrin.h>
#include <map>

namespace MNN {

namespace {

class CPUInstanceNorm : public Execution {
public:
    CPUInstanceNorm(Backend* b, const InstanceNormChain& c) : Execution(b) {
        auto ln = c.layerNorm->main_as_LayerNorm();
        mEpsilon = ln->epsilon();
        auto sc = c.scale->main_as_Scale();
        mScale.assign(sc->scaleData()->begin(), sc->scaleData()->end());
        mBias.assign(mScale.size(), 0.0f);
        // Bias stays zero unless the Scale op carries exactly one bias value per scale value.
        if (sc->biasData() && sc->biasData()->size() == mScale.size()) mBias.assign(sc->biasData()->begin(), sc->biasData()->end());
        if (c.relu) {
            mRelu = true;
            auto r = c.relu->main_as_Relu();
            // A ReLU op without a Relu parameter gets slope 0, which is a plain ReLU.
            mSlope = r ? r->slope() : 0.0f;
        }
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&) override {
        auto in = inputs[0];
        mN = in->length(0);
        mC = in->length(1);
        // Channels must match the Scale channel count, because mScale and mBias are indexed by
        // channel.
        if ((size_t)mC != mScale.size()) return NOT_SUPPORT;
        mArea = 1;
        for (int i = 2; i < in->dimensions(); ++i) mArea *= (size_t)in->length(i);
        // Each (batch, channel block) plane is split into runs of up to kRun positions, so area
        // 40000 gives 3 runs. At least one run is kept even for an empty area.
        mRuns = std::max<size_t>(1, (mArea + kRun - 1) / kRun);
        // Eight doubles per run: four lane sums followed by four lane sums of squares.
        mPartial.assign((size_t)mN * UP_DIV(mC, 4) * mRuns * 8, 0.0);
        mCoef.assign((size_t)mN * UP_DIV(mC, 4) * 8, 0.0f);
        // beyond the caches the output is not read back soon
        mStream = (size_t)mN * UP_DIV(mC, 4) * mArea * 16 > ((size_t)32 << 20);
        return NO_ERROR;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto bn = static_cast<CPUBackend*>(backend());
        const float* src = inputs[0]->host<float>();
        float* dst = outputs[0]->host<float>();
        const int C4 = UP_DIV(mC, 4);
        const size_t area = mArea, runs = mRuns;
        const int items = (int)((size_t)mN * C4 * runs);
        // statistics per (batch, block, run): four lanes of sums and squares
        bn->threadPool()->enqueue(std::make_pair(std::function<void(int)>([&](int item) {
                                                     // item = plane * runs + r, with plane = batch * C4 +
                                                     // block. A plane's data is area positions of four
                                                     // floats each.
                                                     size_t r = item % runs, plane = item / runs;
                                                     size_t a0 = r * kRun, n = std::min(kRun, area - a0);
                                                     laneSums(src + (plane * area + a0) * 4, n, mPartial.data() + (size_t)item * 8);
                                                 }),
                                                 items),
                                  bn->taskIndex());
        // This loop reads mPartial as soon as the first enqueue returns, then folds each channel's
        // runs in double precision.
        for (int plane = 0; plane < mN * C4; ++plane) {
            int z = plane % C4;
            for (int l = 0; l < 4; ++l) {
                int c = 4 * z + l;
                float a = 0.0f, o = 0.0f;
                if (c < mC) {
                    double s = 0.0, q = 0.0;
                    for (size_t r = 0; r < runs; ++r) {
                        s += mPartial[(plane * runs + r) * 8 + l];
                        q += mPartial[(plane * runs + r) * 8 + 4 + l];
                    }
                    double mean = s / (double)area;
                    // E[x^2] - mean^2 can come out slightly negative through rounding, so it is
                    // clamped at zero before epsilon is added.
                    double var = std::max(0.0, q / (double)area - mean * mean);
                    double rstd = 1.0 / std::sqrt(var + (double)mEpsilon);
                    // y = x * a + o equals (x - mean) * rstd * scale + bias. Padding lanes past mC
                    // get a = o = 0.
                    a = (float)(rstd * mScale[c]);
                    o = (float)(-mean * rstd * mScale[c] + mBias[c]);
                }
                mCoef[plane * 8 + l] = a;
                mCoef[plane * 8 + 4 + l] = o;
            }
        }
        const int tail = mC % 4;
        bn->threadPool()->enqueue(std::make_pair(std::function<void(int)>([&](int item) {
                                                     size_t r = item % runs, plane = item / runs;
                                                     size_t a0 = r * kRun, n = std::min(kRun, area - a0);
                                                     const float* x = src + (plane * area + a0) * 4;
                                                     float* y = dst + (plane * area + a0) * 4;
                                                     const float* k = mCoef.data() + plane * 8;
                                                     // Only the last block of a channel count not
                                                     // divisible by four has fewer real lanes; mC = 6
                                                     // gives tail 2, so that block keeps lanes 0 and 1.
                                                     int valid = (tail && (int)(plane % C4) == C4 - 1) ? tail : 4;
                                                     normalize(x, y, n, k, valid);
                                                 }),
                                                 items),
                                  bn->taskIndex());
        return NO_ERROR;
    }

private:
    static constexpr size_t kRun = 16384;

    // Sums each lane in float over stretches of 256 positions, then adds each stretch into double
    // totals, which bounds how much float rounding can build up. Two accumulator pairs take
    // positions two at a time, and an odd last position goes to the first pair.
    static void laneSums(const float* x, size_t n, double* out) {
        double s[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
        size_t i = 0;
        while (i < n) {
            size_t end = std::min(n, i + 256);
            __m128 s0 = _mm_setzero_ps(), s1 = s0, q0 = s0, q1 = s0;
            for (; i + 2 <= end; i += 2) {
                __m128 v0 = _mm_loadu_ps(x + 4 * i), v1 = _mm_loadu_ps(x + 4 * i + 4);
                s0 = _mm_add_ps(s0, v0);
                s1 = _mm_add_ps(s1, v1);
                q0 = _mm_add_ps(q0, _mm_mul_ps(v0, v0));
                q1 = _mm_add_ps(q1, _mm_mul_ps(v1, v1));
            }
            if (i < end) {
                __m128 v = _mm_loadu_ps(x + 4 * i);
                s0 = _mm_add_ps(s0, v);
                q0 = _mm_add_ps(q0, _mm_mul_ps(v, v));
                ++i;
            }
            float fs[4], fq[4];
            _mm_storeu_ps(fs, _mm_add_ps(s0, s1));
            _mm_storeu_ps(fq, _mm_add_ps(q0, q1));
            for (int l = 0; l < 4; ++l) {
                s[l] += fs[l];
                q[l] += fq[l];
            }
        }
        for (int l = 0; l < 4; ++l) {
            out[l] = s[l];
            out[4 + l] = q[l];
        }
    }

    // One packed position is one 4-lane vector. Large tensors are written
    // with streaming stores (no read of the destination lines).
    void normalize(const float* x, float* y, size_t n, const float* k, int valid) const {
        const __m128 a = _mm_loadu_ps(k), o = _mm_loadu_ps(k + 4);
        // With no ReLU the slope is 1, so the select below leaves negative values unchanged.
        const __m128 slope = _mm_set1_ps(mRelu ? mSlope : 1.0f), zero = _mm_setzero_ps();
        // _mm_set_epi32 lists lanes from highest to lowest, so lane 0 is always kept and lane j
        // only when valid > j.
        __m128 keep = _mm_castsi128_ps(_mm_set_epi32(valid > 3 ? -1 : 0, valid > 2 ? -1 : 0, valid > 1 ? -1 : 0, -1));
        // _mm_stream_ps needs a 16-byte aligned address, so a misaligned output falls back to
        // ordinary stores.
        const bool stream = mStream && ((uintptr_t)y % 16 == 0);
        for (size_t i = 0; i < n; ++i) {
            __m128 v = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + 4 * i), a), o);
            __m128 pos = _mm_cmpgt_ps(v, zero);
            // Keeps v where it is positive and v * slope elsewhere.
            v = _mm_or_ps(_mm_and_ps(pos, v), _mm_andnot_ps(pos, _mm_mul_ps(v, slope)));
            // unused lanes are exactly zero, whatever the input holds there
            v = _mm_and_ps(v, keep);
            if (stream) {
                _mm_stream_ps(y + 4 * i, v);
            } else {
                _mm_storeu_ps(y + 4 * i, v);
            }
        }
        // sfence orders the streaming stores before any later stores.
        if (stream) _mm_sfence();
    }

    float mEpsilon = 1e-5f;
    bool mRelu = false;
    bool mStream = false;
    float mSlope = 0.0f;
    std::vector<float> mScale, mBias;
    int mN = 0, mC = 0;
    size_t mArea = 0, mRuns = 1;
    std::vector<double> mPartial;
    std::vector<float> mCoef;
};

} // namespace

// Finds LayerNorm ops whose neighbours form the fused pattern. X (packed) goes through Reshape to
// F (packed, rank 3, X's batch and channels), then ConvertTensor to G (planar). Then comes a
// LayerNorm over one axis with no gamma, group 1 and no RMS norm, giving H. Reshape turns H into J
// (X's shape, planar), ConvertTensor turns J into K (packed), and a Scale with X's channel count
// follows, plus a ReLU if one comes next. Every inner tensor must have exactly one consumer and
// normal usage.
std::vector<InstanceNormChain> findInstanceNormChains(const Net* net, const std::vector<std::shared_ptr<Tensor>>& tensors) {
    std::vector<InstanceNormChain> chains;
    auto ops = net->oplists();
    const int n = (int)tensors.size();
    // producer and consumer record the last op writing or reading each tensor. consumers counts
    // reads, so consumer is meaningful only where that count is 1.
    std::vector<int> producer(n, -1), consumers(n, 0), consumer(n, -1);
    for (int i = 0; i < (int)ops->size(); ++i) {
        auto op = ops->Get(i);
        for (auto t : *op->outputIndexes()) producer[t] = i;
        if (op->inputIndexes()) {
            for (auto t : *op->inputIndexes()) {
                consumers[t]++;
                consumer[t] = i;
            }
        }
    }
    auto fmt = [&](int t) { return TensorUtils::getDescribe(tensors[t].get())->dimensionFormat; };
    auto single = [&](int t) {
        return consumers[t] == 1 && TensorUtils::getDescribe(tensors[t].get())->usage == Tensor::InsideDescribe::NORMAL;
    };
    auto oneInOut = [&](const Op* op) {
        return op->inputIndexes() && op->inputIndexes()->size() >= 1 && op->outputIndexes()->size() == 1;
    };
    auto in0 = [](const Op* op) { return op->inputIndexes()->Get(0); };
    auto out0 = [](const Op* op) { return op->outputIndexes()->Get(0); };
    for (int i = 0; i < (int)ops->size(); ++i) {
        auto ln = ops->Get(i);
        if (ln->type() != OpType_LayerNorm || !oneInOut(ln)) continue;
        auto p = ln->main_as_LayerNorm();
        if (!p || !p->axis() || p->axis()->size() != 1 || (p->gamma() && p->gamma()->size()) || p->group() != 1 || p->useRMSNorm()) continue;
        int G = in0(ln), H = out0(ln);
        int c1 = producer[G];
        if (c1 < 0 || ops->Get(c1)->type() != OpType_ConvertTensor || !single(G)) continue;
        int F = in0(ops->Get(c1));
        int r1 = producer[F];
        if (r1 < 0 || ops->Get(r1)->type() != OpType_Reshape || ops->Get(r1)->inputIndexes()->size() != 1 || !single(F)) continue;
        int X = in0(ops->Get(r1));
        Tensor* x = tensors[X].get();
        if (fmt(X) != MNN_DATA_FORMAT_NC4HW4 || fmt(F) != MNN_DATA_FORMAT_NC4HW4 || fmt(G) != MNN_DATA_FORMAT_NCHW) continue;
        Tensor* f = tensors[F].get();
        if (x->dimensions() < 3 || f->dimensions() != 3 || f->length(0) != x->length(0) || f->length(1) != x->length(1)) continue;
        if (!single(H)) continue;
        int r2 = consumer[H];
        auto r2op = ops->Get(r2);
        if (r2op->type() != OpType_Reshape || in0(r2op) != H || r2op->outputIndexes()->size() != 1) continue;
        int J = out0(r2op);
        if (tensors[J]->shape() != x->shape() || fmt(J) != MNN_DATA_FORMAT_NCHW || !single(J)) continue;
        int c2 = consumer[J];
        auto c2op = ops->Get(c2);
        if (c2op->type() != OpType_ConvertTensor || !oneInOut(c2op)) continue;
        int K = out0(c2op);
        if (fmt(K) != MNN_DATA_FORMAT_NC4HW4 || !single(K)) continue;
        int sc = consumer[K];
        auto scop = ops->Get(sc);
        auto sp = scop->main_as_Scale();
        if (scop->type() != OpType_Scale || !oneInOut(scop) || !sp || sp->channels() != x->length(1)) continue;
        InstanceNormChain chain;
        // ops lists the chain in execution order. anchor is its last op and moves to the ReLU when
        // one is absorbed.
        chain.ops = {r1, c1, i, r2, c2, sc};
        chain.input = X;
        chain.output = out0(scop);
        chain.layerNorm = ln;
        chain.scale = scop;
        chain.anchor = sc;
        int L = chain.output;
        // The ReLU is absorbed only if the Scale output has no other reader.
        if (single(L)) {
            int rl = consumer[L];
            auto rlop = ops->Get(rl);
            if (rlop->type() == OpType_ReLU && oneInOut(rlop)) {
                chain.ops.push_back(rl);
                chain.relu = rlop;
                chain.anchor = rl;
                chain.output = out0(rlop);
            }
        }
        chains.push_back(chain);
    }
    return chains;
}

Execution* createCPUInstanceNorm(Backend* backend, const InstanceNormChain& chain) {
    return new CPUInstanceNorm(backend, chain);
}

} // namespace MNN
