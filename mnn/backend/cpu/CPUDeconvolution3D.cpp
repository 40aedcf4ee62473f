/*
 * Executes ConvTranspose3D by reading the operator's parameter at construction and passing it to a
 * shared runner, with the transposed flag true. The runner plans at resize and computes at
 * execute. The creator builds it only when conv3dAcceptable accepts the tensors and op, and mValid
 * records whether the parameter could be read.
 */
#include "backend/cpu/CPUDeconvolution3D.hpp"
#include "backend/cpu/CPUBackend.hpp"

namespace MNN {

CPUDeconvolution3D::CPUDeconvolution3D(Backend* backend, const Op* op) : Execution(backend) {
    mValid = mParam.read(op);
}

CPUDeconvolution3D::~CPUDeconvolution3D() = default;

ErrorCode CPUDeconvolution3D::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    // The true flag makes the runner treat the weights and shapes as a transposed convolution.
    return mRunner.resize(static_cast<CPUBackend*>(backend()), mParam, true, inputs[0], outputs[0]);
}

ErrorCode CPUDeconvolution3D::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    return mRunner.execute(inputs[0], outputs[0]);
}

class CPUDeconvolution3DCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        if (!conv3dAcceptable(inputs, outputs, op)) {
            return nullptr;
        }
        return new CPUDeconvolution3D(backend, op);
    }
};

REGISTER_CPU_OP_CREATOR(CPUDeconvolution3DCreator, OpType_ConvTranspose3D)

} // namespace MNN
