// Input: the shape set by resizeTensor, else the parameter's dims.
#include "shape/SizeComputer.hpp"

namespace MNN {
class ShapeInput : public SizeComputer {
public:
    bool onComputeSize(const Op* op, const std::vector<Tensor*>&, const std::vector<Tensor*>& outputs) const override {
        if (outputs.size() != 1) return false;
        auto out = outputs[0];
        auto param = op->main_as_Input();
        auto des = TensorUtils::getDescribe(out);
        // Without a parameter, the tensor keeps the format and type it already has.
        if (param) {
            des->dimensionFormat = param->dformat();
            out->setType(param->dtype());
        }
        // The parameter's dims are used only while the tensor has no dimensions, so a shape set by
        // resizeTensor takes precedence.
        if (out->dimensions() == 0 && param && param->dims()) {
            std::vector<int> shape(param->dims()->begin(), param->dims()->end());
            TensorUtils::setShape(out, shape);
        }
        // A negative extent that is still present fails, so such an input must be given a shape
        // with resizeTensor first.
        for (int i = 0; i < out->dimensions(); ++i) {
            if (out->length(i) < 0) return false;
        }
        TensorUtils::setLinearLayout(out);
        return true;
    }
};
REGISTER_SHAPE(ShapeInput, OpType_Input);
} // namespace MNN
