// Packing of 3D convolution weights and bias for the OpenCL kernels.
#include "backend/opencl/execution/buffer/Conv3DPacking.hpp"

#include "backend/opencl/core/runtime/OpenCLRuntime.hpp"
#include "schema/MNN_generated.h"

#include <cstring>

namespace MNN {
namespace OpenCL {

namespace {
// index counts elements, scaled by 2 or 4 bytes. memcpy avoids any alignment requirement on out.
void storeElement(std::vector<uint8_t>& out, size_t index, float value, bool half) {
    if (half) {
        uint16_t h = fp32ToFp16Truncate(value);
        std::memcpy(out.data() + index * 2, &h, 2);
    } else {
        std::memcpy(out.data() + index * 4, &value, 4);
    }
}
} // namespace

// The buffer starts zeroed, so padding lanes for missing channels stay zero. A zero count or null
// weights returns that zero buffer at full size.
std::vector<uint8_t> packConv3DWeights(const Conv3DPackShape& s, const float* weights, bool transposed, bool half) {
    const size_t count = conv3DPackedCount(s);
    std::vector<uint8_t> out(count * (half ? 2 : 4), 0);
    if (count == 0 || weights == nullptr) {
        return out;
    }
    const int kvol = s.kd * s.kh * s.kw;
    for (int o = 0; o < s.cout; ++o) {
        for (int i = 0; i < s.cin; ++i) {
            // The source offset is [o][i][p], or [i][o][p] when transposed. For example,
            // non-transposed o=1, i=2, cin=3, kvol=27 gives (1*3+2)*27 = 135.
            const size_t src = transposed ? ((size_t)i * s.cout + o) * kvol : ((size_t)o * s.cin + i) * kvol;
            for (int p = 0; p < kvol; ++p) {
                // For example, o=5, i=6, p=0, cin=8 (cin4=2), kvol=1: ((1*1+0)*2+1)*4+2 = 14, then
                // 14*4+1 = 57.
                storeElement(out, conv3DPackedIndex(s, o, i, p), weights[src + p], half);
            }
        }
    }
    return out;
}

std::vector<uint8_t> packConv3DBias(int cout, const float* bias, size_t biasCount, bool half) {
    // Rounded up to whole groups of four; cout=5 gives 8 elements. cout of zero or less gives an
    // empty vector.
    const size_t count = cout > 0 ? (size_t)(cout + 3) / 4 * 4 : 0;
    std::vector<uint8_t> out(count * (half ? 2 : 4), 0);
    if (bias != nullptr) {
        // Copies up to the shorter of cout and biasCount; the remaining entries stay zero.
        for (int o = 0; o < cout && (size_t)o < biasCount; ++o) {
            storeElement(out, o, bias[o], half);
        }
    }
    return out;
}

} // namespace OpenCL
} // namespace MNN

#include "core/TensorUtils.hpp"

namespace MNN {
namespace OpenCL {

// Every check must pass before p is trusted, but p is written as fields are read, so it can be
// partly filled on a false return.
bool readConv3DParams(const MNN::Op* op, const Tensor* input, const Tensor* output, bool transposed,
                      Conv3DParams* p) {
    if (op == nullptr || input == nullptr || output == nullptr || input->dimensions() != 5 ||
        output->dimensions() != 5) {
        return false;
    }
    auto conv = op->main_as_Convolution3D();
    if (conv == nullptr || conv->common() == nullptr || conv->weight() == nullptr) {
        return false;
    }
    auto common = conv->common();
    auto k = common->kernels(), s = common->strides(), pd = common->pads();
    if (k == nullptr || s == nullptr || pd == nullptr || k->size() < 3 || s->size() < 3 || pd->size() < 3) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        p->kernel[i] = k->Get(i);
        p->strides[i] = s->Get(i);
        p->pads[i] = pd->Get(i);
        // Kernel and stride must be at least 1 and pads non-negative on each of the three axes.
        if (p->kernel[i] < 1 || p->strides[i] < 1 || p->pads[i] < 0) {
            return false;
        }
    }
    // A missing dilates array is allowed; only up to three entries are checked, and each must be
    // 1.
    if (auto d = common->dilates()) {
        for (unsigned i = 0; i < d->size() && i < 3; ++i) {
            if (d->Get(i) != 1) return false;
        }
    }
    if (common->group() != 1 || common->relu() || common->relu6()) {
        return false;
    }
    p->padSame = common->padMode() == PadMode_SAME;
    const int inC = input->length(1), outC = output->length(1);
    // A count of 0 in the parameter means unset, so the tensor's channel length is used instead.
    p->cin = common->inputCount() != 0 ? common->inputCount() : inC;
    p->cout = common->outputCount() != 0 ? common->outputCount() : outC;
    if (p->cin != inC || p->cout != outC || p->cin <= 0 || p->cout <= 0) {
        return false;
    }
    for (int i = 2; i < 5; ++i) {
        if (input->length(i) <= 0 || output->length(i) <= 0) return false;
    }
    (void)transposed;
    // Computed in size_t. For example, cin=3, cout=8 and a 3x3x3 kernel need 648 weights.
    const size_t need = (size_t)p->cin * p->cout * p->kernel[0] * p->kernel[1] * p->kernel[2];
    if (conv->weight()->size() < need) {
        return false;
    }
    // An empty bias array is accepted, like a missing one; a non-empty array must cover cout.
    if (conv->bias() != nullptr && conv->bias()->size() > 0 && conv->bias()->size() < (size_t)p->cout) {
        return false;
    }
    return true;
}

} // namespace OpenCL
} // namespace MNN
