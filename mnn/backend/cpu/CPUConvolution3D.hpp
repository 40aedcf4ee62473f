// Convolution3D on the CPU as a direct 3D convolution with fused relu/relu6.
#pragma once
#include "backend/cpu/CPUConv3DCommon.hpp"

namespace MNN {

class CPUConvolution3D : public Execution {
public:
    CPUConvolution3D(Backend* backend, const Op* op);
    ~CPUConvolution3D() override;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

    // Weights [Cout][Cin][kd][kh][kw] and bias as read from the operator.
    const Conv3DParameter& parameter() const { return mParam; }
    const Conv3DPlan& plan() const { return mRunner.plan(); }

private:
    Conv3DParameter mParam;
    CPUConv3DRunner mRunner;
};

} // namespace MNN
