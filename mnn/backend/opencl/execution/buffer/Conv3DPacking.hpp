// Host-side packing of 3D convolution weights and bias into the tile layout
// of the conv_3d_buf / deconv_3d_buf programs:
//   weights [Cout4][kd][kh][kw][Cin4][4 input lanes][4 output lanes],
//   bias    [Cout4 * 4],
// zero wherever no channel exists. Elements are float, or half (truncating
// conversion) when half is true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace MNN {
namespace OpenCL {

struct Conv3DPackShape {
    int cout = 0;
    int cin = 0;
    int kd = 0, kh = 0, kw = 0;
};

// Element index of (output o, input i, kernel position p) in the packed tile layout.
inline size_t conv3DPackedIndex(const Conv3DPackShape& s, int o, int i, int p) {
    const size_t cin4 = (size_t)(s.cin + 3) / 4;
    const size_t kvol = (size_t)s.kd * s.kh * s.kw;
    return ((((size_t)(o / 4) * kvol + p) * cin4 + i / 4) * 4 + (i % 4)) * 4 + (o % 4);
}

inline size_t conv3DPackedCount(const Conv3DPackShape& s) {
    if (s.cout <= 0 || s.cin <= 0 || s.kd <= 0 || s.kh <= 0 || s.kw <= 0) {
        return 0;
    }
    return (size_t)((s.cout + 3) / 4) * s.kd * s.kh * s.kw * ((s.cin + 3) / 4) * 16;
}

// Packs float weights into bytes. transposed: the source is [Cin][Cout][k...]
// (3D transposed convolution), else [Cout][Cin][k...]. Kernel positions are
// never mirrored.
std::vector<uint8_t> packConv3DWeights(const Conv3DPackShape& s, const float* weights, bool transposed, bool half);

// Cout4*4 elements; bias may be null (all zeros).
std::vector<uint8_t> packConv3DBias(int cout, const float* bias, size_t biasCount, bool half);

} // namespace OpenCL
} // namespace MNN

namespace MNN {
struct Op;
class Tensor;
namespace OpenCL {

// Kernel, stride, pad and pad mode of a Convolution3D parameter, with the
// channel counts it implies for the given tensors.
struct Conv3DParams {
    int kernel[3] = {1, 1, 1};
    int strides[3] = {1, 1, 1};
    int pads[3] = {0, 0, 0};
    bool padSame = false;
    int cin = 0, cout = 0;
};

// False when the operator is outside what the native executions handle: an
// incomplete parameter, a channel count disagreeing with the tensors, an entry
// out of range, dilation or group other than 1, fused activation, or a weight
// or bias array shorter than the shapes need.
bool readConv3DParams(const MNN::Op* op, const Tensor* input, const Tensor* output, bool transposed,
                      Conv3DParams* params);

} // namespace OpenCL
} // namespace MNN
