// Reshape: shares its input's memory when the layout allows (the pipeline
// then gives both the same buffer); otherwise copies, repacking packed data.
#include "backend/cpu/CPUBackend.hpp"
#include "core/Layout.hpp"
#include "core/TensorUtils.hpp"
#include <cstring>

namespace MNN {
class CPUReshape : public Execution {
public:
    explicit CPUReshape(Backend* b) : Execution(b) {}
    // A packed input needs a planar staging buffer of its logical size; a planar input is copied
    // directly and needs none.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&) override {
        if (TensorUtils::isPacked(inputs[0])) {
            mPlanar.resize((size_t)inputs[0]->elementSize() * inputs[0]->getType().bytes());
        } else {
            mPlanar.clear();
        }
        return NO_ERROR;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto in = inputs[0], out = outputs[0];
        // Input and output share a buffer, so the data is already in place.
        if (in->host<void>() == out->host<void>()) return NO_ERROR;
        if (!TensorUtils::isPacked(in)) {
            // Planar in and out: element order does not change under a reshape, so a byte copy is
            // enough.
            memcpy(out->host<void>(), in->host<void>(), (size_t)in->elementSize() * in->getType().bytes());
            return NO_ERROR;
        }
        if (in->getType().bytes() != 4) return NOT_SUPPORT;
        auto bn = static_cast<CPUBackend*>(backend());
        auto pool = bn->threadPool();
        int index = bn->taskIndex();
        ParallelFor par = [pool, index](int n, const std::function<void(int)>& fn) { pool->enqueue(std::make_pair(fn, n), index); };
        // Packed blocks group four channels of the shape, so a new shape regroups the elements:
        // unpack by the input shape into mPlanar, then pack by the output shape. Both calls assume
        // four-byte elements, as checked above.
        convertLayout(in->host<void>(), MNN_DATA_FORMAT_NC4HW4, mPlanar.data(), MNN_DATA_FORMAT_NCHW, logicalShape(in), 4, par);
        convertLayout(mPlanar.data(), MNN_DATA_FORMAT_NCHW, out->host<void>(), MNN_DATA_FORMAT_NC4HW4, logicalShape(out), 4, par);
        return NO_ERROR;
    }

private:
    std::vector<uint8_t> mPlanar;
};

class CPUReshapeCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op*,
                        Backend* backend) const override {
        if (inputs.empty() || outputs.size() != 1) return nullptr;
        // Input and output must share a layout; a mismatched pair gets no execution.
        if (TensorUtils::getDescribe(inputs[0])->dimensionFormat != TensorUtils::getDescribe(outputs[0])->dimensionFormat) {
            return nullptr;
        }
        return new CPUReshape(backend);
    }
};
REGISTER_CPU_OP_CREATOR(CPUReshapeCreator, OpType_Reshape);
} // namespace MNN
