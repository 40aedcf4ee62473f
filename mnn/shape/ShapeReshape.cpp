// Reshape: target extents from the parameter or from input 1's contents;
// 0 keeps the input's extent at that place, one -1 takes the rest.
#include "core/CheckedSize.hpp"
#include "shape/SizeComputer.hpp"

namespace MNN {
class ShapeReshape : public SizeComputer {
public:
    bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        auto in = inputs[0];
        std::vector<int> dims;
        // A second input always overrides the parameter. It must be int32, have host data and be
        // MEMORY_VIRTUAL, as a Const output is; otherwise the rule fails rather than falling back
        // to the parameter.
        if (inputs.size() >= 2) {
            auto s = inputs[1];
            if (s->getType() != halide_type_of<int32_t>() || !s->host<int32_t>() ||
                TensorUtils::getDescribe(s)->memoryType != Tensor::InsideDescribe::MEMORY_VIRTUAL) {
                return false;
            }
            // Every element is read as one target extent, so a 3-element shape tensor gives 3
            // dims.
            dims.assign(s->host<int32_t>(), s->host<int32_t>() + s->elementSize());
        } else {
            auto p = op->main_as_Reshape();
            if (!p || !p->dims()) return false;
            dims.assign(p->dims()->begin(), p->dims()->end());
        }
        // The target rank must be between 1 and 8.
        if (dims.empty() || dims.size() > 8) return false;
        const long long total = in->elementSize();
        if (total < 0) return false;
        long long known = 1;
        int infer = -1;
        for (size_t i = 0; i < dims.size(); ++i) {
            // A 0 copies the input's extent at the same position; a 0 at a position beyond the
            // input's rank fails.
            if (dims[i] == 0) {
                if ((int)i >= in->dimensions()) return false;
                dims[i] = in->length((int)i);
            }
            if (dims[i] == -1) {
                if (infer >= 0) return false;
                infer = (int)i;
                continue;
            }
            // known is the product of the explicit extents, checked for overflow and against the
            // element limit.
            if (dims[i] < 0 || !checkedMul<long long>(known, dims[i], &known) || known > kMaxTensorElements) return false;
        }
        if (infer >= 0) {
            // Example: an input of 2x3x4 has 24 elements; dims [0, -1] give dims[0] = 2 and known
            // = 2, so the -1 becomes 12. A zero product leaves the -1 undetermined and fails.
            if (known == 0 || total % known) return false;
            dims[infer] = (int)(total / known);
        } else if (known != total) {
            return false;
        }
        auto out = outputs[0];
        TensorUtils::getDescribe(out)->dimensionFormat = TensorUtils::getDescribe(in)->dimensionFormat;
        out->buffer().type = in->getType();
        TensorUtils::setShape(out, dims);
        return true;
    }
    // Input 1 is listed because this rule reads its values, not only its shape.
    std::vector<int> inputContent() const override { return {1}; }
};
REGISTER_SHAPE(ShapeReshape, OpType_Reshape);
} // namespace MNN
