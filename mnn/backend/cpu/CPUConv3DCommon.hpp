// Shared parts of the two CPU 3D convolution executions: the operator's
// Convolution3D parameter, the creator's checks, and the runner that sizes a
// direct-convolution plan at resize and runs it on the back end's pool.
#pragma once
#include "backend/cpu/compute/Conv3DPlan.hpp"
#include "core/Execution.hpp"
#include "schema/MNN_generated.h"
#include <memory>
#include <vector>

namespace MNN {
class CPUBackend;

struct Conv3DParameter {
    int kernelSize[3] = {1, 1, 1};
    int strides[3] = {1, 1, 1};
    int pads[3] = {0, 0, 0};
    int dilations[3] = {1, 1, 1};
    int inputCount = 0;
    int outputCount = 0;
    bool padSame = false;
    bool relu = false;
    bool relu6 = false;
    std::vector<float> weights;
    std::vector<float> bias;

    // False when the operator has no Convolution3D parameter with kernels and
    // strides of three entries each.
    bool read(const Op* op);
    // Leading pads for these extents (conv3dLeadingPad).
    void leadingPads(bool transposed, const int in[3], const int out[3], int result[3]) const;
};

// Whether an execution can serve the operator for these tensors: five
// dimensions of float, kernel, stride and dilation entries of at least 1,
// channel counts of the parameter (where given) equal to the tensors', and
// weight and bias arrays long enough for the shapes.
bool conv3dAcceptable(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op);

class CPUConv3DRunner {
public:
    // weights in the model's order: [Cout][Cin][k] or, transposed, [Cin][Cout][k].
    // Fails as Conv3DPlan::prepare does, or with INPUT_DATA_ERROR for short weights.
    ErrorCode resize(CPUBackend* backend, const Conv3DParameter& p, bool transposed, const Tensor* input,
                     const Tensor* output);
    ErrorCode execute(const Tensor* input, Tensor* output);
    const Conv3DPlan& plan() const { return mPlan; }

private:
    class Parallel : public Conv3DParallel {
    public:
        CPUBackend* backend = nullptr;
        void forEach(int count, const std::function<void(int)>& fn) const override;
    };
    Conv3DPlan mPlan;
    Parallel mParallel;
    bool mPacked = true;
    int mBatch = 0;
    // Packed copies of planar tensors.
    std::vector<float> mInPacked;
    std::vector<float> mOutPacked;
};

} // namespace MNN
