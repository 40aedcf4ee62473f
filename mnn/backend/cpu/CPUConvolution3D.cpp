/*
 * Executes Convolution3D by reading the operator's parameter at construction and passing it to a
 * shared runner, with the transposed flag false. The runner plans at resize and computes at
 * execute. The creator builds it only when conv3dAcceptable accepts the tensors and op, and mValid
 * records whether the parameter could be read.
 */
#include "backend/cpu/CPUConvolution3D.hpp"
#include "backend/cpu/CPUBackend.hpp"

namespace MNN {

CPUConvolution3D::CPUConvolution3D(Backend* backend, const Op* op) : Execution(backend) {
    mValid = mParam.read(op);
}

CPUConvolution3D::~CPUConvolution3D() = default;

ErrorCode CPUConvolution3D::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    // The runner receives the CPU backend, so it can use its thread pool and allocate for these
    // tensor shapes.
    return mRunner.resize(static_cast<CPUBackend*>(backend()), mParam, false, inputs[0], outputs[0]);
}

ErrorCode CPUConvolution3D::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    return mRunner.execute(inputs[0], outputs[0]);
}

class CPUConvolution3DCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        if (!conv3dAcceptable(inputs, outputs, op)) {
            return nullptr;
        }
        return new CPUConvolution3D(backend, op);
    }
};

REGISTER_CPU_OP_CREATOR(CPUConvolution3DCreator, OpType_Convolution3D)

} // namespace MNN
