// Decompositions of the 3D convolutions into simpler steps (see
// backend/cpu/CPUConv3DSteps.hpp):
//   Convolution3D   -> Im2Col -> MatMul(weights) -> Col2Im(kernel 1: bias, act)
//   ConvTranspose3D -> MatMul(weights, transposed) -> Col2Im(bias, act)
// registered by ___GeometryConv3D___create__ unless the switches
// VELK_DISABLE_GEOM_CONV3D / VELK_DISABLE_GEOM_DECONV3D start with '1'.
#pragma once
#include "geometry/GeometryComputer.hpp"

namespace MNN {

class GeometryConv3D : public GeometryComputer {
public:
    bool onCompute(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                   Context& context, CommandBuffer& res) const override;
};

class GeometryConvTranspose3D : public GeometryComputer {
public:
    bool onCompute(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                   Context& context, CommandBuffer& res) const override;
};

// Whether an environment switch is on: set, and its value begins with '1'.
bool geometrySwitchOn(const char* name);

void ___GeometryConv3D___create__();

} // namespace MNN
