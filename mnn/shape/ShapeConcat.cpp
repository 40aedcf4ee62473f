// Concat along one axis; the other extents and the layouts must agree.
#include "core/CheckedSize.hpp"
#include "shape/SizeComputer.hpp"

namespace MNN {
// The output's extent on the axis is the sum of the inputs' extents there. Every other extent, the
// rank, the format and the type come from input 0.
class ShapeConcat : public SizeComputer {
public:
    bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        auto p = op->main_as_Axis();
        int n = inputs[0]->dimensions();
        int axis = p ? p->axis() : 0;
        // A negative axis counts from the end: with n = 4, axis -1 becomes 3.
        if (axis < 0) axis += n;
        if (axis < 0 || axis >= n) return false;
        auto fmt = TensorUtils::getDescribe(inputs[0])->dimensionFormat;
        std::vector<int> shape = inputs[0]->shape();
        // Summed in 64 bits and checked against kMaxTensorElements after each input, so the cast
        // at 510 cannot overflow. For example, extents 2 and 3 give 5.
        long long extent = shape[axis];
        for (size_t k = 1; k < inputs.size(); ++k) {
            auto t = inputs[k];
            // Each further input must match input 0 in rank, dimension format, type and every
            // extent off the axis.
            if (t->dimensions() != n || TensorUtils::getDescribe(t)->dimensionFormat != fmt) return false;
            if (t->getType() != inputs[0]->getType()) return false;
            for (int i = 0; i < n; ++i) {
                if (i != axis && t->length(i) != shape[i]) return false;
            }
            extent += t->length(axis);
            if (extent > kMaxTensorElements) return false;
        }
        shape[axis] = (int)extent;
        auto out = outputs[0];
        TensorUtils::getDescribe(out)->dimensionFormat = fmt;
        out->buffer().type = inputs[0]->getType();
        TensorUtils::setShape(out, shape);
        return true;
    }
    float onComputeFlops(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>&) const override { return 0.0f; }
};
REGISTER_SHAPE(ShapeConcat, OpType_Concat);
} // namespace MNN
