/*
 * Converts tensor data on the host between planar, channels-last (NHWC) and four-channel-packed
 * (NC4HW4) layouts, and maps formats and shapes between them. logicalShape reduces a tensor to
 * batch, channel and area, and convertLayout indexes both buffers with that triple. copyHostTensor
 * applies this to whole tensors. Any format other than NHWC and NC4HW4 counts as planar.
 * Packed-to-planar and NHWC-to-planar conversions (and their reverses) run directly, as work items
 * handed to the caller's ParallelFor or run serially; NHWC to or from NC4HW4 goes through a planar
 * buffer in two steps.
 */
#include "core/Layout.hpp"
#include "backend/cpu/compute/CommonOptFunction.h"
#include "core/Macro.h"
#include "core/TensorUtils.hpp"
#include <cstring>
#include <vector>

namespace MNN {

// NCHW and every format not named here map to CAFFE.
Tensor::DimensionType getDimensionTypeOf(MNN_DATA_FORMAT format) {
    switch (format) {
        case MNN_DATA_FORMAT_NHWC: return Tensor::TENSORFLOW;
        case MNN_DATA_FORMAT_NC4HW4: return Tensor::CAFFE_C4;
        default: return Tensor::CAFFE;
    }
}

// Shapes with fewer than three extents, or moves between two non-NHWC layouts, come back
// unchanged; for example {1,224,224,3} from NHWC to NCHW becomes {1,3,224,224}, and the reverse
// moves extent 1 to the end.
std::vector<int> shapeInFormat(std::vector<int> shape, MNN_DATA_FORMAT from, MNN_DATA_FORMAT to) {
    bool srcLast = from == MNN_DATA_FORMAT_NHWC, dstLast = to == MNN_DATA_FORMAT_NHWC;
    if (srcLast == dstLast || shape.size() < 3) return shape;
    if (srcLast) {
        int c = shape.back();
        shape.pop_back();
        shape.insert(shape.begin() + 1, c);
    } else {
        int c = shape[1];
        shape.erase(shape.begin() + 1);
        shape.push_back(c);
    }
    return shape;
}

// A rank-0 tensor gives 1,1,1 and a rank-1 tensor gives only a batch; the channel is the last
// extent for NHWC and extent 1 otherwise, and area multiplies the remaining extents in size_t.
LogicalShape logicalShape(const Tensor* t) {
    LogicalShape s;
    int n = t->dimensions();
    auto fmt = TensorUtils::getDescribe(t)->dimensionFormat;
    if (n == 0) return s;
    s.batch = t->length(0);
    if (n == 1) return s;
    if (fmt == MNN_DATA_FORMAT_NHWC) {
        s.channel = t->length(n - 1);
        for (int i = 1; i < n - 1; ++i) s.area *= (size_t)t->length(i);
    } else {
        s.channel = t->length(1);
        for (int i = 2; i < n; ++i) s.area *= (size_t)t->length(i);
    }
    return s;
}

static void serialFor(int count, const std::function<void(int)>& fn) {
    for (int i = 0; i < count; ++i) fn(i);
}

// Packed storage rounds channels up to 4, so 6 channels over an area of 10 with batch 2 occupy
// 2*8*10 = 160 elements.
static size_t storageElements(MNN_DATA_FORMAT f, const LogicalShape& s) {
    size_t c = f == MNN_DATA_FORMAT_NC4HW4 ? (size_t)ROUND_UP(s.channel, 4) : (size_t)s.channel;
    return (size_t)s.batch * c * s.area;
}

static bool isPlanarLike(MNN_DATA_FORMAT f) { return f != MNN_DATA_FORMAT_NHWC && f != MNN_DATA_FORMAT_NC4HW4; }

bool convertLayout(const void* src, MNN_DATA_FORMAT sf, void* dst, MNN_DATA_FORMAT df, const LogicalShape& s,
                   int bytes, const ParallelFor& parallelIn) {
    // An empty ParallelFor falls back to a plain loop, so callers may omit the pool.
    const ParallelFor& parallel = parallelIn ? parallelIn : ParallelFor(serialFor);
    // Two planar-like formats share one element order, so a byte copy sized by the source format
    // is enough.
    if (sf == df || (isPlanarLike(sf) && isPlanarLike(df))) {
        memcpy(dst, src, storageElements(sf, s) * bytes);
        return true;
    }
    // The reordering paths below read elements as float, so other element sizes are refused.
    if (bytes != 4) return false;
    const int C = s.channel;
    const size_t area = s.area;
    const int C4 = UP_DIV(C, 4);
    auto fsrc = (const float*)src;
    auto fdst = (float*)dst;
    bool srcPacked = sf == MNN_DATA_FORMAT_NC4HW4, dstPacked = df == MNN_DATA_FORMAT_NC4HW4;
    bool srcNHWC = sf == MNN_DATA_FORMAT_NHWC, dstNHWC = df == MNN_DATA_FORMAT_NHWC;
    if ((srcPacked && isPlanarLike(df)) || (isPlanarLike(sf) && dstPacked)) {
        // One work item per (batch, channel block, run of positions).
        const size_t run = 16384;
        const int runs = (int)((area + run - 1) / run);
        parallel(s.batch * C4 * runs, [&](int item) {
            int r = item % runs, bz = item / runs;
            int b = bz / C4, z = bz % C4;
            // The last channel block may be partial: with C = 6, block z = 1 carries only 2
            // channels, and the pack routines receive that depth.
            int depth = ALIMIN(4, C - 4 * z);
            int offset[2] = {(int)area, (int)area};
            size_t a0 = (size_t)r * run, n = ALIMIN(run, area - a0);
            // planar is the offset of channel 4z at position a0 in batch b; packed is the same
            // position in block z, four floats per position.
            size_t planar = ((size_t)b * C + 4 * z) * area + a0;
            size_t packed = (((size_t)b * C4 + z) * area + a0) * 4;
            if (dstPacked) {
                MNNPackC4(fdst + packed, fsrc + planar, n, depth, offset);
            } else {
                MNNUnpackC4(fdst + planar, fsrc + packed, n, depth, offset);
            }
        });
        return true;
    }
    if ((srcNHWC && isPlanarLike(df)) || (isPlanarLike(sf) && dstNHWC)) {
        // One work item per batch; channels-last and planar hold the same C*area elements per
        // batch, so both sides start at b*C*area.
        parallel(s.batch, [&](int b) {
            const float* sp = fsrc + (size_t)b * C * area;
            float* dp = fdst + (size_t)b * C * area;
            if (srcNHWC) {
                for (size_t a = 0; a < area; ++a)
                    for (int c = 0; c < C; ++c) dp[c * area + a] = sp[a * C + c];
            } else {
                for (size_t a = 0; a < area; ++a)
                    for (int c = 0; c < C; ++c) dp[a * C + c] = sp[c * area + a];
            }
        });
        return true;
    }
    // NHWC <-> NC4HW4 through a planar temporary.
    std::vector<float> tmp((size_t)s.batch * C * area);
    return convertLayout(src, sf, tmp.data(), MNN_DATA_FORMAT_NCHW, s, 4, parallel) &&
           convertLayout(tmp.data(), MNN_DATA_FORMAT_NCHW, dst, df, s, 4, parallel);
}

bool copyHostTensor(const Tensor* src, Tensor* dst, const ParallelFor& parallel) {
    auto a = logicalShape(src), b = logicalShape(dst);
    // Equal element counts are required first; the logical shapes may still differ.
    if (src->elementSize() != dst->elementSize()) return false;
    auto sf = TensorUtils::getDescribe(src)->dimensionFormat;
    auto df = TensorUtils::getDescribe(dst)->dimensionFormat;
    // Both sides are converted with the source's logical shape, so a different split is only
    // accepted when no reordering happens.
    if (a.batch != b.batch || a.channel != b.channel || a.area != b.area) {
        // Different logical split (e.g. a reshaped view): only planar copies are meaningful.
        if (!(isPlanarLike(sf) && isPlanarLike(df))) return false;
    }
    return convertLayout(src->host<void>(), sf, dst->host<void>(), df, a, src->getType().bytes(), parallel);
}

} // namespace MNN
