// ConvTranspose3D on the CPU as a gathering direct 3D transposed convolution
// with fused relu/relu6: every output element is written once, by one task.
#pragma once
#include "backend/cpu/CPUConv3DCommon.hpp"

namespace MNN {

class CPUDeconvolution3D : public Execution {
public:
    CPUDeconvolution3D(Backend* backend, const Op* op);
    ~CPUDeconvolution3D() override;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

    // Weights as the model stores them, [Cin][Cout][kd][kh][kw]; the plan keeps
    // them reordered by output channel, built at the first resize and again
    // only when the channel counts or the kernel change.
    const Conv3DParameter& parameter() const { return mParam; }
    const Conv3DPlan& plan() const { return mRunner.plan(); }

private:
    Conv3DParameter mParam;
    CPUConv3DRunner mRunner;
};

} // namespace MNN
