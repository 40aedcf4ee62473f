// Const: extents and values from the parameter's blob, filled at shape time.
#include "core/CheckedSize.hpp"
#include "shape/SizeComputer.hpp"
#include <cstring>

namespace MNN {
class ShapeConst : public SizeComputer {
public:
    // Takes no inputs. Empty dims give a scalar with n = 1, so the blob must then hold exactly one
    // value.
    bool onComputeSize(const Op* op, const std::vector<Tensor*>&, const std::vector<Tensor*>& outputs) const override {
        auto blob = op->main_as_Blob();
        if (!blob || outputs.size() != 1) return false;
        auto out = outputs[0];
        std::vector<int> shape;
        if (blob->dims()) shape.assign(blob->dims()->begin(), blob->dims()->end());
        size_t n = 1;
        for (int v : shape) {
            // A negative extent, a product that overflows, or a product past the limit fails. A
            // zero extent is accepted and gives n = 0.
            if (v < 0 || !checkedMul(n, (size_t)v, &n) || n > (size_t)kMaxTensorElements) return false;
        }
        TensorUtils::getDescribe(out)->dimensionFormat = MNN_DATA_FORMAT_NCHW;
        TensorUtils::setShape(out, shape);
        const void* src = nullptr;
        size_t have = 0;
        // Only int32 and float blobs are accepted; any other data type fails the op.
        if (blob->dataType() == DataType_DT_INT32) {
            out->setType(DataType_DT_INT32);
            if (blob->int32s()) src = blob->int32s()->data(), have = blob->int32s()->size();
        } else if (blob->dataType() == DataType_DT_FLOAT) {
            out->setType(DataType_DT_FLOAT);
            if (blob->float32s()) src = blob->float32s()->data(), have = blob->float32s()->size();
        } else {
            return false;
        }
        // The blob's value count must equal the product of its dims: dims [2, 3] need exactly 6
        // values.
        if (have != n) return false;
        // The values are filled in at shape time and marked MEMORY_VIRTUAL, which is the memory
        // type ShapeReshape requires of its shape input.
        if (!TensorUtils::allocHostOwned(out, Tensor::InsideDescribe::MEMORY_VIRTUAL)) return false;
        // Copies n * 4 bytes because both accepted types are 4 bytes wide. The copy is skipped
        // when n is 0, since src may then be null.
        if (n) memcpy(out->host<void>(), src, n * 4);
        return true;
    }
};
REGISTER_SHAPE(ShapeConst, OpType_Const);
} // namespace MNN
