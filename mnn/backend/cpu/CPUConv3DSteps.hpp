// Executions of the steps into which the geometry decomposes the 3D
// convolutions (geometry/GeometryConv3D.cpp):
//   Im2Col  (Convolution3D parameter): x [N, C, D, H, W] -> col [N, C*kvol, oD, oH, oW],
//           col[i*kvol + t][p] = x at the tap's position, 0 outside;
//   MatMul  (MatMul parameter, weight [M][K], optional bias [M]):
//           y [N, M, ...] = weight x b [N, K, ...] (+ bias);
//   Col2Im  (Convolution3D parameter with bias): col [N, C*kvol, iD, iH, iW] ->
//           y [N, C, D, H, W], y[o] = act(bias[o] + sum of the col rows of o whose
//           tap reaches the position, gathered as in the transposed convolution).
// Intermediates are planar; x, b and y may be planar or packed (NC4HW4).
#pragma once
#include "backend/cpu/CPUConv3DCommon.hpp"

namespace MNN {

class CPUIm2Col3D : public Execution {
public:
    CPUIm2Col3D(Backend* backend, const Op* op);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    Conv3DParameter mParam;
    std::vector<float> mPlanar;
};

class CPUMatMul : public Execution {
public:
    CPUMatMul(Backend* backend, const Op* op);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    std::vector<float> mWeight;
    std::vector<float> mBias;
    std::vector<float> mPlanarIn;
    std::vector<float> mPlanarOut;
};

class CPUCol2Im3D : public Execution {
public:
    CPUCol2Im3D(Backend* backend, const Op* op);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    Conv3DParameter mParam;
    std::vector<float> mPlanar;
};

} // namespace MNN
