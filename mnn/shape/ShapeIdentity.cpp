// Element-wise operators (LayerNorm, Scale, ReLU): output as input 0.
#include "shape/SizeComputer.hpp"

namespace MNN {
// Shared by LayerNorm, Scale and ReLU. The output copies input 0's shape and type, and any further
// inputs are ignored.
class ShapeIdentity : public SizeComputer {
public:
    bool onComputeSize(const Op*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        TensorUtils::copyShape(inputs[0], outputs[0], true);
        outputs[0]->buffer().type = inputs[0]->getType();
        return true;
    }
};
REGISTER_SHAPE(ShapeIdentity, OpType_LayerNorm);
// Scale and ReLU are registered by hand, each with its own static instance inserted into the
// suite.
void ___ShapeIdentity__OpType_Scale__() {
    static ShapeIdentity _temp;
    SizeComputerSuite::get()->insert(&_temp, OpType_Scale);
}
void ___ShapeIdentity__OpType_ReLU__() {
    static ShapeIdentity _temp;
    SizeComputerSuite::get()->insert(&_temp, OpType_ReLU);
}
} // namespace MNN
