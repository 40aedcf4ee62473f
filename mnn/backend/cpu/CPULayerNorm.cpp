// LayerNorm over the trailing axes of a planar tensor: per row, mean and
// variance (accumulated in double), then (x - mean) / sqrt(var + eps), with
// optional gamma and beta. Rows are split into fixed chunks spread over threads.
#include "backend/cpu/CPUBackend.hpp"
#include "core/TensorUtils.hpp"
#include <algorithm>
#include <cmath>

namespace MNN {
// Two parallel passes over the same (row, chunk) task grid: the first fills mPartial with
// per-chunk sums, a serial loop turns them into a scale and an offset per row in mRow, and the
// second pass writes y from those. onResize sizes both buffers and must run before onExecute.
class CPULayerNorm : public Execution {
public:
    CPULayerNorm(Backend* b, const LayerNorm* p) : Execution(b) {
        mEpsilon = p->epsilon();
        mRMS = p->useRMSNorm();
        // Only the number of listed axes is used, not their values: the trailing mAxes dimensions
        // form one row.
        if (p->axis()) mAxes = (int)p->axis()->size();
        if (p->gamma() && p->gamma()->size() > 0) {
            // Beta is taken together with gamma; with no gamma both stay empty and the output has
            // no affine step.
            mGamma.assign(p->gamma()->begin(), p->gamma()->end());
            mBeta.assign(p->beta()->begin(), p->beta()->end());
        }
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&) override {
        auto in = inputs[0];
        int n = in->dimensions();
        if (mAxes < 1 || mAxes > n) return NOT_SUPPORT;
        mInner = 1;
        // Example: input [2, 3, 4] with two axes gives mInner 12 and mOuter 2; a zero-length
        // trailing axis gives mInner 0 and so mOuter 0, and onExecute then runs no tasks.
        for (int i = n - mAxes; i < n; ++i) mInner *= (size_t)in->length(i);
        mOuter = mInner ? (size_t)in->elementSize() / mInner : 0;
        // Gamma and beta are indexed by position within a row, so gamma must hold exactly one
        // value per row element.
        if (!mGamma.empty() && mGamma.size() != mInner) return NOT_SUPPORT;
        // Fixed chunks (not tied to the thread count): the sums, and so the
        // results, are the same for any number of threads.
        mChunkLen = 16384;
        // Example: mInner 40000 gives 3 chunks of 16384, 16384 and 7232 elements; mInner 0 still
        // gives one chunk.
        mChunks = std::max<size_t>(1, (mInner + mChunkLen - 1) / mChunkLen);
        // Two doubles (sum, sum of squares) per row and chunk, and two floats (scale, offset) per
        // row.
        mPartial.assign(mOuter * mChunks * 2, 0.0);
        mRow.assign(mOuter * 2, 0.0f);
        return NO_ERROR;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto bn = static_cast<CPUBackend*>(backend());
        const float* src = inputs[0]->host<float>();
        float* dst = outputs[0]->host<float>();
        const size_t chunks = mChunks, len = mChunkLen, inner = mInner;
        int tasks = (int)(mOuter * chunks);
        bn->threadPool()->enqueue(std::make_pair(std::function<void(int)>([&](int t) {
                                                     size_t row = t / chunks, c = t % chunks;
                                                     size_t b = c * len, e = std::min(inner, b + len);
                                                     const float* x = src + row * inner;
                                                     // Task t writes only its own pair at 2 * t, so tasks
                                                     // share no output; chunk c of row r is task r *
                                                     // chunks + c.
                                                     sums(x + b, e - b, mPartial.data() + 2 * t);
                                                 }),
                                                 tasks),
                                  bn->taskIndex());
        for (size_t row = 0; row < mOuter; ++row) {
            double s = 0.0, q = 0.0;
            // Chunks are added in fixed order on one thread, which keeps the result independent of
            // the thread count.
            for (size_t c = 0; c < chunks; ++c) {
                s += mPartial[2 * (row * chunks + c)];
                q += mPartial[2 * (row * chunks + c) + 1];
            }
            // In RMS mode the mean is taken as zero, so var becomes the mean of squares and the
            // offset below is zero.
            double mean = mRMS ? 0.0 : s / (double)inner;
            double var = q / (double)inner - mean * mean;
            // E[x^2] - mean^2 can round slightly below zero for near-constant rows; clamping keeps
            // the sqrt argument at least eps.
            if (var < 0.0) var = 0.0;
            double r = 1.0 / std::sqrt(var + (double)mEpsilon);
            mRow[2 * row] = (float)r;
            // y = x * r - mean * r = (x - mean) * r; e.g. mean 2, var 4, eps 0 gives r 0.5 and
            // offset -1, so x = 4 maps to 1.
            mRow[2 * row + 1] = (float)(-mean * r);
        }
        const bool affine = !mGamma.empty();
        bn->threadPool()->enqueue(std::make_pair(std::function<void(int)>([&](int t) {
                                                     size_t row = t / chunks, c = t % chunks;
                                                     size_t b = c * len, e = std::min(inner, b + len);
                                                     const float a = mRow[2 * row], o = mRow[2 * row + 1];
                                                     const float* x = src + row * inner;
                                                     float* y = dst + row * inner;
                                                     if (affine) {
                                                         const float* g = mGamma.data();
                                                         const float* be = mBeta.data();
                                                         // Gamma and beta index by the element's position i
                                                         // in the row, the same for every row.
                                                         for (size_t i = b; i < e; ++i) y[i] = (x[i] * a + o) * g[i] + be[i];
                                                     } else {
                                                         for (size_t i = b; i < e; ++i) y[i] = x[i] * a + o;
                                                     }
                                                 }),
                                                 tasks),
                                  bn->taskIndex());
        return NO_ERROR;
    }

private:
    // Sum and sum of squares: eight float lanes per block of 512, blocks in double.
    static void sums(const float* x, size_t n, double* out) {
        double s = 0.0, q = 0.0;
        size_t i = 0;
        while (i + 8 <= n) {
            float fs[8] = {0}, fq[8] = {0};
            // The block end is rounded down to a multiple of eight, so each lane sums at most 64
            // floats before the flush to double; e.g. n = 1003 gives blocks ending at 512 and
            // 1000, and the last three values go to the loop below.
            size_t end = std::min(n, i + 512) & ~(size_t)7;
            if (end <= i) break;
            for (; i < end; i += 8) {
                for (int l = 0; l < 8; ++l) {
                    fs[l] += x[i + l];
                    fq[l] += x[i + l] * x[i + l];
                }
            }
            for (int l = 0; l < 8; ++l) {
                s += fs[l];
                q += fq[l];
            }
        }
        for (; i < n; ++i) {
            s += x[i];
            q += (double)x[i] * x[i];
        }
        out[0] = s;
        out[1] = q;
    }

    float mEpsilon = 1e-5f;
    bool mRMS = false;
    int mAxes = 1;
    std::vector<float> mGamma, mBeta;
    size_t mInner = 0, mOuter = 0, mChunks = 1, mChunkLen = 0;
    std::vector<double> mPartial;
    std::vector<float> mRow;
};

class CPULayerNormCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        auto p = op->main_as_LayerNorm();
        if (!p || inputs.size() != 1 || outputs.size() != 1) return nullptr;
        // Only planar float tensors with group 1 are taken; for any other case no execution is
        // created.
        if (TensorUtils::isPacked(inputs[0]) || inputs[0]->getType() != halide_type_of<float>()) return nullptr;
        if (p->group() != 1) return nullptr;
        return new CPULayerNorm(backend, p);
    }
};
REGISTER_CPU_OP_CREATOR(CPULayerNormCreator, OpType_LayerNorm);
} // namespace MNN
