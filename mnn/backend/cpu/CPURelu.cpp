// ReLU with slope: y = x > 0 ? x : slope * x, over the raw storage.
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUParallel.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {
// Elementwise, so it serves planar and packed tensors alike by walking the raw storage size rather
// than the logical element count.
class CPURelu : public Execution {
public:
    CPURelu(Backend* b, float slope) : Execution(b), mSlope(slope) {}
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto bn = static_cast<CPUBackend*>(backend());
        const float* src = inputs[0]->host<float>();
        float* dst = outputs[0]->host<float>();
        const float slope = mSlope;
        // At least 4096 elements per chunk, about four chunks per worker thread.
        parallelRange(bn, TensorUtils::getRawSize(inputs[0]), 4096, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                float x = src[i];
                // A NaN input fails x > 0 and so goes through the slope branch.
                dst[i] = x > 0.0f ? x : x * slope;
            }
        });
        return NO_ERROR;
    }

private:
    float mSlope;
};

class CPUReluCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        if (inputs.size() != 1 || outputs.size() != 1 || inputs[0]->getType() != halide_type_of<float>()) return nullptr;
        auto p = op->main_as_Relu();
        // An op with no Relu parameters gets slope 0, which is plain ReLU.
        return new CPURelu(backend, p ? p->slope() : 0.0f);
    }
};
REGISTER_CPU_OP_CREATOR(CPUReluCreator, OpType_ReLU);
} // namespace MNN
