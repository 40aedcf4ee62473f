// Instance normalisation as the converter writes it, fused on the CPU:
//   Reshape [N, C, -1] -> ConvertTensor (to planar) -> LayerNorm (last axis)
//   -> Reshape (back) -> ConvertTensor (to packed) -> Scale [-> ReLU]
// runs as one pass for the statistics and one for normalise, scale and
// activation, directly on the packed tensor.
#pragma once
#include "core/Execution.hpp"
#include "schema/MNN_generated.h"
#include <memory>
#include <vector>

namespace MNN {

struct InstanceNormChain {
    std::vector<int> ops;  // operator indices of the chain
    int anchor = -1;       // last operator of the chain: the fused command goes here
    int input = -1;        // packed tensor read by the first Reshape
    int output = -1;       // tensor written by the Scale or the ReLU
    const Op* layerNorm = nullptr;
    const Op* scale = nullptr;
    const Op* relu = nullptr;
};

// Chains whose intermediate tensors are read only inside the chain and are no
// session outputs; shapes must be computed.
std::vector<InstanceNormChain> findInstanceNormChains(const Net* net, const std::vector<std::shared_ptr<Tensor>>& tensors);

Execution* createCPUInstanceNorm(Backend* backend, const InstanceNormChain& chain);

} // namespace MNN
