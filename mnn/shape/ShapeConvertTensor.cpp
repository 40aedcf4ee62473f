// ConvertTensor: same logical shape in the destination layout.
#include "core/Layout.hpp"
#include "shape/SizeComputer.hpp"

namespace MNN {
class ShapeConvertTensor : public SizeComputer {
public:
    // The extents are rearranged by shapeInFormat from the input's format to dest. The element
    // type passes through unchanged.
    bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const override {
        auto p = op->main_as_TensorConvertInfo();
        if (!p || inputs.size() != 1 || outputs.size() != 1) return false;
        auto in = inputs[0];
        auto out = outputs[0];
        auto src = TensorUtils::getDescribe(in)->dimensionFormat;
        auto dst = p->dest();
        // Any destination other than NCHW, NHWC or NC4HW4 fails the op.
        if (dst != MNN_DATA_FORMAT_NCHW && dst != MNN_DATA_FORMAT_NHWC && dst != MNN_DATA_FORMAT_NC4HW4) return false;
        std::vector<int> shape = shapeInFormat(in->shape(), src, dst);
        TensorUtils::getDescribe(out)->dimensionFormat = dst;
        out->buffer().type = in->getType();
        TensorUtils::setShape(out, shape);
        return true;
    }
    float onComputeFlops(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>&) const override { return 0.0f; }
};
REGISTER_SHAPE(ShapeConvertTensor, OpType_ConvertTensor);
} // namespace MNN
