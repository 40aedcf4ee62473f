// Layer normalisation over contiguous rows on the OpenCL buffer back end: one
// work-group per row, or for long rows the split path (chunk statistics,
// per-row merge, normalisation) that spreads a row over many work-groups.
#pragma once

#include "backend/opencl/execution/buffer/CommonExecution.hpp"

namespace MNN {
namespace OpenCL {

struct LayerNormResource {
    float epsilon = 1e-5f;
    bool rms = false;
    int group = 1;
    int axisCount = 1;
    std::shared_ptr<cl::Buffer> gamma, beta; // inside values each, or null
    size_t gammaCount = 0;
};

class LayerNormBufExecution : public CommonExecution {
public:
    LayerNormBufExecution(std::shared_ptr<LayerNormResource> resource, const MNN::Op* op, Backend* backend);
    ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    // Encodes the three split kernels as the execution's three units; 0 or NOT_SUPPORT.
    ErrorCode encodeSplit(Tensor* input, Tensor* output, int rows, int inside);
    bool onClone(Backend* bn, const Op* op, Execution** dst) override;

    bool splitEncoded() const { return mUnits.size() == 3; }
    size_t splitStatsBytes() const { return mSplitStatsBytes; }
    size_t splitRowStatBytes() const { return mSplitRowStatBytes; }
    const std::shared_ptr<cl::Buffer>& splitStats() const { return mSplitStats; }

    // Split path applies (switch off, length a multiple of 4 and 65,536 or more).
    static bool useSplit(int inside);

private:
    ErrorCode encodeOneKernel(Tensor* input, Tensor* output, int rows, int inside);
    std::shared_ptr<LayerNormResource> mResource;
    std::shared_ptr<cl::Buffer> mSplitStats;
    std::shared_ptr<cl::Buffer> mSplitRowStat;
    size_t mSplitStatsBytes = 0;
    size_t mSplitRowStatBytes = 0;
};

} // namespace OpenCL
} // namespace MNN
