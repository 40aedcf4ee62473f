// Concat along one axis, planar or packed. Packed along channels, an input
// whose channel offset is not a multiple of four is copied lane by lane.
#include "backend/cpu/CPUBackend.hpp"
#include "core/Macro.h"
#include "core/TensorUtils.hpp"
#include <cstring>

namespace MNN {
// Concatenates inputs into one output, in input order, along the Axis parameter.
class CPUConcat : public Execution {
public:
    CPUConcat(Backend* b, int axis) : Execution(b), mAxis(axis) {}
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto bn = static_cast<CPUBackend*>(backend());
        auto out = outputs[0];
        int n = out->dimensions();
        // A negative axis counts from the end: -1 on a 4-d tensor gives 3.
        int axis = mAxis < 0 ? mAxis + n : mAxis;
        const bool packed = TensorUtils::isPacked(out);
        const size_t bytes = out->getType().bytes();
        if (packed && axis == 1) return concatChannels(bn, inputs, out);
        // Planar view: [outer, extent(axis), inner]; a packed tensor concatenated
        // along another axis is viewed as [N, C/4, ..., 4].
        auto view = [&](const Tensor* t, size_t& outer, size_t& inner) {
            outer = 1;
            inner = bytes;
            // Example: packed [1,6,8,8] on axis 2 gives outer = 1 × UP_DIV(6,4) = 2 and inner = 8
            // × bytes × 4.
            for (int i = 0; i < axis; ++i) outer *= (size_t)(packed && i == 1 ? UP_DIV(t->length(i), 4) : t->length(i));
            for (int i = axis + 1; i < n; ++i) inner *= (size_t)t->length(i);
            if (packed && axis != 1) inner *= 4;
        };
        size_t outerO, innerO;
        view(out, outerO, innerO);
        // rowO is the output's bytes per outer index. Each input fills row bytes of it at offset,
        // and offset grows by row per input.
        const size_t rowO = innerO * (size_t)out->length(axis);
        uint8_t* dst = out->host<uint8_t>();
        size_t offset = 0;
        for (auto in : inputs) {
            size_t outer, inner;
            view(in, outer, inner);
            const size_t row = inner * (size_t)in->length(axis);
            const uint8_t* src = in->host<uint8_t>();
            // An input that already lies at its slot in a single-row output needs no copy, so zero
            // tasks are enqueued.
            int count = src == dst + offset && outer == 1 ? 0 : (int)outer;
            // One task per outer index, each copying one input row into its place in the output
            // row.
            bn->threadPool()->enqueue(std::make_pair(std::function<void(int)>([&](int o) {
                                                         memcpy(dst + o * rowO + offset, src + o * row, row);
                                                     }),
                                                     count),
                                      bn->taskIndex());
            offset += row;
        }
        return NO_ERROR;
    }

private:
    ErrorCode concatChannels(CPUBackend* bn, const std::vector<Tensor*>& inputs, Tensor* out) {
        // Only 4-byte elements take the channel path; others are declined.
        if (out->getType().bytes() != 4) return NOT_SUPPORT;
        // The output has CO4 blocks of four channels per batch, and each block holds area × 4
        // floats.
        const int N = out->length(0), CO = out->length(1), CO4 = UP_DIV(CO, 4);
        size_t area = 1;
        for (int i = 2; i < out->dimensions(); ++i) area *= (size_t)out->length(i);
        float* dst = out->host<float>();
        int start = 0;
        for (auto in : inputs) {
            const int C = in->length(1), C4 = UP_DIV(C, 4);
            const float* src = in->host<float>();
            const int first = start;
            // Skipped when the input's blocks already sit where they would be copied; with a
            // single batch there is just one such spot.
            if (first % 4 == 0 && src == dst + (size_t)(first / 4) * area * 4 && N == 1) {
                // produced in place by the pipeline
            } else if (first % 4 == 0) {
                // whole blocks; the last block's unused lanes are zero in the source
                bn->threadPool()->enqueue(std::make_pair(std::function<void(int)>([&](int item) {
                                                             // item = b × C4 + z picks a batch and block; a whole
                                                             // block is area × 4 floats, that is, area × 16
                                                             // bytes.
                                                             int b = item / C4, z = item % C4;
                                                             memcpy(dst + ((size_t)b * CO4 + first / 4 + z) * area * 4,
                                                                    src + ((size_t)b * C4 + z) * area * 4, area * 16);
                                                         }),
                                                         N * C4),
                                          bn->taskIndex());
            } else {
                bn->threadPool()->enqueue(std::make_pair(std::function<void(int)>([&](int item) {
                                                             // Example: with first = 6, input channel 1 becomes
                                                             // output channel 7, lane 3 of block 1. Each task
                                                             // copies one channel, stepping by 4.
                                                             int b = item / C, c = item % C;
                                                             int oc = first + c;
                                                             const float* s = src + ((size_t)b * C4 + c / 4) * area * 4 + (c % 4);
                                                             float* d = dst + ((size_t)b * CO4 + oc / 4) * area * 4 + (oc % 4);
                                                             for (size_t i = 0; i < area; ++i) d[4 * i] = s[4 * i];
                                                         }),
                                                         N * C),
                                          bn->taskIndex());
            }
            // The next input starts at the channel after this one's last.
            start += C;
        }
        // Unused lanes of the last output block.
        if (CO % 4) {
            // Example: CO = 6 leaves lanes 2 and 3 of the last block, which are set to zero for
            // every batch.
            for (int b = 0; b < N; ++b) {
                float* d = dst + ((size_t)b * CO4 + CO4 - 1) * area * 4;
                for (size_t i = 0; i < area; ++i)
                    for (int l = CO % 4; l < 4; ++l) d[4 * i + l] = 0.0f;
            }
        }
        return NO_ERROR;
    }

    int mAxis;
};

class CPUConcatCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        auto p = op->main_as_Axis();
        // Declined without an Axis parameter, with no inputs, or with anything but one output.
        if (!p || inputs.empty() || outputs.size() != 1) return nullptr;
        // NHWC outputs are left to other back ends.
        if (TensorUtils::getDescribe(outputs[0])->dimensionFormat == MNN_DATA_FORMAT_NHWC) return nullptr;
        return new CPUConcat(backend, p->axis());
    }
};
REGISTER_CPU_OP_CREATOR(CPUConcatCreator, OpType_Concat);
} // namespace MNN
