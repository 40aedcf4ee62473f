// Scale: y = x * scale[c] + bias[c] per channel, planar or packed.
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUParallel.hpp"
#include "core/Macro.h"
#include "core/TensorUtils.hpp"

namespace MNN {
class CPUScale : public Execution {
public:
    // scaleData must hold at least channels values, as the creator checks; bias stays zero when
    // absent or of another length.
    CPUScale(Backend* b, const Scale* p) : Execution(b) {
        int c = p->channels();
        mChannels = c;
        // Padded to a multiple of four with zeros: unused packed lanes stay zero.
        mScale.assign(ROUND_UP(c, 4), 0.0f);
        mBias.assign(ROUND_UP(c, 4), 0.0f);
        for (int i = 0; i < c; ++i) mScale[i] = p->scaleData()->Get(i);
        if (p->biasData() && p->biasData()->size() == (size_t)c) {
            for (int i = 0; i < c; ++i) mBias[i] = p->biasData()->Get(i);
        }
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto bn = static_cast<CPUBackend*>(backend());
        auto in = inputs[0];
        const float* src = in->host<float>();
        float* dst = outputs[0]->host<float>();
        const int N = in->length(0), C = mChannels;
        size_t area = 1;
        // Area is the product of the axes after the channel axis, e.g. [N, C, D, H, W] gives D * H
        // * W.
        for (int i = 2; i < in->dimensions(); ++i) area *= (size_t)in->length(i);
        const bool packed = TensorUtils::isPacked(in);
        const int planes = packed ? UP_DIV(C, 4) : C;
        const size_t plane = packed ? area * 4 : area;
        // Example: C = 6 and area 10, packed, gives 2 planes of 40 floats per batch, so total is N
        // * 80; planar it is 6 planes of 10.
        const size_t total = (size_t)N * planes * plane;
        parallelRange(bn, total, 4096, [&](size_t b, size_t e) {
            while (b < e) {
                size_t p = b / plane;
                // A chunk can span planes, so each pass stops at the next plane boundary and one
                // channel's (or block's) coefficients apply. E.g. plane 40 and chunk [32, 96) run
                // [32, 40), [40, 80) and [80, 96), the last in the next batch's block 0.
                size_t stop = std::min(e, (p + 1) * plane);
                int c = (int)(p % planes);
                if (packed) {
                    // Block c covers channels 4c to 4c+3, lane l using mScale[4c + l]; lanes past
                    // C get scale and bias zero, so they are written as zero.
                    const float* s = mScale.data() + 4 * c;
                    const float* o = mBias.data() + 4 * c;
                    // chunk and plane bounds are multiples of four: i is lane 0
                    const float s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
                    const float o0 = o[0], o1 = o[1], o2 = o[2], o3 = o[3];
                    for (size_t i = b; i < stop; i += 4) {
                        dst[i] = src[i] * s0 + o0;
                        dst[i + 1] = src[i + 1] * s1 + o1;
                        dst[i + 2] = src[i + 2] * s2 + o2;
                        dst[i + 3] = src[i + 3] * s3 + o3;
                    }
                } else {
                    const float s = mScale[c], o = mBias[c];
                    for (size_t i = b; i < stop; ++i) dst[i] = src[i] * s + o;
                }
                b = stop;
            }
        });
        return NO_ERROR;
    }

private:
    int mChannels;
    std::vector<float> mScale, mBias;
};

class CPUScaleCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        auto p = op->main_as_Scale();
        if (!p || !p->scaleData() || inputs.size() != 1 || outputs.size() != 1) return nullptr;
        auto in = inputs[0];
        // Axis 1 must carry the channels; NHWC tensors are refused since their channels are not
        // stored on axis 1.
        if (in->dimensions() < 2 || in->length(1) != p->channels() || TensorUtils::getDescribe(in)->dimensionFormat == MNN_DATA_FORMAT_NHWC) {
            return nullptr;
        }
        if ((int)p->scaleData()->size() < p->channels()) return nullptr;
        return new CPUScale(backend, p);
    }
};
REGISTER_CPU_OP_CREATOR(CPUScaleCreator, OpType_Scale);
} // namespace MNN
