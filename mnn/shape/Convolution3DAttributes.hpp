// Kernel, stride, dilation and pads of a Convolution3D parameter, with defaults.
#pragma once
#include "core/CheckedSize.hpp"
#include "schema/MNN_generated.h"
#include <algorithm>

namespace MNN {
// The leading pad of a transposed convolution, capped at the full output's
// extent: a larger one reaches no input either, and the capped value keeps the
// executions' index arithmetic within int.
inline int transposedLeadingPad(int pad, int in, int stride, int dilate, int kernel) {
    const int64_t full = (int64_t)(in - 1) * stride + (int64_t)dilate * (kernel - 1) + 1;
    return (int)std::max<int64_t>(0, std::min<int64_t>(pad, full));
}

// The leading pad a convolution runs with: a SAME one puts the odd voxel of its
// total after the data (a pad past int is capped; the axis then fails the
// check below), a transposed one starts at the stored pad as MNN's runtime
// does, whatever the output padding; any other uses the stored pad.
inline int conv3dLeadingPad(bool transposed, bool same, int pad, int in, int out, int stride, int dilate,
                            int kernel) {
    if (transposed) return transposedLeadingPad(pad, in, stride, dilate, kernel);
    if (!same) return pad;
    const int64_t total = (int64_t)stride * (out - 1) + (int64_t)dilate * (kernel - 1) + 1 - in;
    return (int)std::min<int64_t>(std::max<int64_t>(0, total) >> 1, INT_MAX);
}

// Whether the executions' int arithmetic holds along one axis: every input
// coordinate o*s - p + z*d of a convolution (o + p - z*d of a transposed one)
// for outputs o below out and taps z below kernel, and every partial sum and
// product on the way, is an int.
inline bool conv3dAxisFits(bool transposed, int64_t out, int kernel, int stride, int dilate, int pad) {
    if (out < 1) return true;
    const int64_t taps = (int64_t)dilate * (kernel - 1);
    if (taps > INT_MAX) return false;
    if (transposed) return out - 1 + pad <= INT_MAX && (int64_t)pad - taps >= INT_MIN;
    const int64_t last = (out - 1) * stride;
    return last <= INT_MAX && pad > INT_MIN && last - pad + taps <= INT_MAX;
}

struct Convolution3DAttributes {
    int kernel[3] = {1, 1, 1};
    int stride[3] = {1, 1, 1};
    int dilate[3] = {1, 1, 1};
    int padBegin[3] = {0, 0, 0};
    int padEnd[3] = {0, 0, 0};
    int outPad[3] = {0, 0, 0};
    PadMode padMode = PadMode_CAFFE;
    int inputCount = 0;
    int outputCount = 0;

    // False when the parameter is missing, a kernel, stride or dilation entry is
    // below 1 or the kernel volume exceeds what a tensor can hold.
    bool read(const Convolution3DCommon* c) {
        if (!c || !c->kernels() || !c->strides() || c->kernels()->size() < 3 || c->strides()->size() < 3) return false;
        for (int i = 0; i < 3; ++i) {
            kernel[i] = c->kernels()->Get(i);
            stride[i] = c->strides()->Get(i);
            if (c->dilates() && c->dilates()->size() > 2) dilate[i] = c->dilates()->Get(i);
            if (c->pads() && c->pads()->size() > 2) {
                padBegin[i] = c->pads()->Get(i);
                padEnd[i] = c->pads()->size() >= 6 ? c->pads()->Get(i + 3) : padBegin[i];
            }
            if (c->outPads() && c->outPads()->size() > 2) outPad[i] = c->outPads()->Get(i);
            if (kernel[i] < 1 || stride[i] < 1 || dilate[i] < 1 || padBegin[i] < 0 || padEnd[i] < 0 || outPad[i] < 0) {
                return false;
            }
        }
        int64_t v = 1;
        for (int i = 0; i < 3; ++i) {
            if (!checkedMul<int64_t>(v, kernel[i], &v) || v > kMaxTensorElements) return false;
        }
        padMode = c->padMode();
        inputCount = c->inputCount();
        outputCount = c->outputCount();
        return inputCount >= 0 && outputCount >= 0;
    }
    int volume() const { return kernel[0] * kernel[1] * kernel[2]; }
    // Output channels for cin input channels, or -1 when the counts or the
    // weight array do not fit the tensors.
    int outputChannels(const Convolution3D* p, int cin) const {
        if (inputCount > 0 && inputCount != cin) return -1;
        int cout = outputCount;
        size_t wsize = p->weight() ? p->weight()->size() : 0;
        if (cout == 0 && cin > 0) cout = (int)(wsize / ((size_t)cin * volume()));
        size_t need;
        if (cout <= 0 || !checkedMul((size_t)cout * cin, (size_t)volume(), &need) || wsize < need) return -1;
        return cout;
    }
};
} // namespace MNN
