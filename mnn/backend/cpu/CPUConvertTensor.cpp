// ConvertTensor: layout conversion between planar, channels-last and packed.
#include "backend/cpu/CPUBackend.hpp"
#include "core/Layout.hpp"
#include "core/TensorUtils.hpp"

namespace MNN {
// Copies its single input into its output through copyHostTensor, handing the copy's parallel work
// to the backend thread pool.
class CPUConvertTensor : public Execution {
public:
    explicit CPUConvertTensor(Backend* b) : Execution(b) {}
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto bn = static_cast<CPUBackend*>(backend());
        auto pool = bn->threadPool();
        int index = bn->taskIndex();
        // The scheduler callback runs n tasks of fn on this backend's pool under its task index. A
        // false result from the copy becomes NOT_SUPPORT.
        bool ok = copyHostTensor(inputs[0], outputs[0], [pool, index](int n, const std::function<void(int)>& fn) {
            pool->enqueue(std::make_pair(fn, n), index);
        });
        return ok ? NO_ERROR : NOT_SUPPORT;
    }
};

class CPUConvertTensorCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op*,
                        Backend* backend) const override {
        // Only one input and one output, with 4-byte elements.
        if (inputs.size() != 1 || outputs.size() != 1 || inputs[0]->getType().bytes() != 4) return nullptr;
        return new CPUConvertTensor(backend);
    }
};
REGISTER_CPU_OP_CREATOR(CPUConvertTensorCreator, OpType_ConvertTensor);
} // namespace MNN
