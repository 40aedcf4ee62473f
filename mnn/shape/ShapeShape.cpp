// Shape: the input's extents (planar order) as int32, filled at shape time.
#include "shape/SizeComputer.hpp"

namespace MNN {
// Writes the result during shape inference rather than at run time, so the output's values exist
// once the resize succeeds.
class ShapeShape : public SizeComputer {
public:
    bool onComputeSize(const Op*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1 || outputs.size() != 1) return false;
        auto in = inputs[0];
        auto out = outputs[0];
        TensorUtils::getDescribe(out)->dimensionFormat = MNN_DATA_FORMAT_NCHW;
        out->setType(DataType_DT_INT32);
        // The output is one-dimensional with one element per input dimension; an input with
        // extents 1, 3, 224, 224 gives an output of shape {4} holding those four values.
        TensorUtils::setShape(out, {in->dimensions()});
        // Host memory is needed now because the loop below fills it; if allocation fails, the
        // shape computation and the resize fail.
        if (!TensorUtils::allocHostOwned(out, Tensor::InsideDescribe::MEMORY_VIRTUAL)) return false;
        auto dst = out->host<int32_t>();
        for (int i = 0; i < in->dimensions(); ++i) dst[i] = in->length(i);
        return true;
    }
    // Reports zero because the work is done while computing the shape.
    float onComputeFlops(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>&) const override { return 0.0f; }
};
REGISTER_SHAPE(ShapeShape, OpType_Shape);
} // namespace MNN
