// Packing of 3D convolution weights and bias for the OpenCL kernels.
#include "backend/opencl/execution/buffer/Conv3DPacking.hpp"

#include "backend/opencl/core/runtime/OpenCLRuntime.hpp"

#include <cstring>

namespace MNN {
namespace OpenCL {

namespace {
void storeElement(std::vector<uint8_t>& out, size_t index, float value, bool half) {
    if (half) {
        uint16_t h = fp32ToFp16Truncate(value);
        std::memcpy(out.data() + index * 2, &h, 2);
    } else {
        std::memcpy(out.data() + index * 4, &value, 4);
    }
}
} // namespace

std::vector<uint8_t> packConv3DWeights(const Conv3DPackShape& s, const float* weights, bool transposed, bool half) {
    const size_t count = conv3DPackedCount(s);
    std::vector<uint8_t> out(count * (half ? 2 : 4), 0);
    if (count == 0 || weights == nullptr) {
        return out;
    }
    const int kvol = s.kd * s.kh * s.kw;
    for (int o = 0; o < s.cout; ++o) {
        for (int i = 0; i < s.cin; ++i) {
            const size_t src = transposed ? ((size_t)i * s.cout + o) * kvol : ((size_t)o * s.cin + i) * kvol;
            for (int p = 0; p < kvol; ++p) {
                storeElement(out, conv3DPackedIndex(s, o, i, p), weights[src + p], half);
            }
        }
    }
    return out;
}

std::vector<uint8_t> packConv3DBias(int cout, const float* bias, size_t biasCount, bool half) {
    const size_t count = cout > 0 ? (size_t)(cout + 3) / 4 * 4 : 0;
    std::vector<uint8_t> out(count * (half ? 2 : 4), 0);
    if (bias != nullptr) {
        for (int o = 0; o < cout && (size_t)o < biasCount; ++o) {
            storeElement(out, o, bias[o], half);
        }
    }
    return out;
}

} // namespace OpenCL
} // namespace MNN
