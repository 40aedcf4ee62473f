// Base of the OpenCL executions: a list of kernel units encoded at resize and
// enqueued in order at every run.
#pragma once

#include "backend/opencl/core/OpenCLBackend.hpp"

#include <memory>
#include <vector>

namespace MNN {
namespace OpenCL {

struct Unit {
    std::shared_ptr<KernelWrap> kernel;
    cl::NDRange globalWorkSize;
    cl::NDRange localWorkSize;
};

class CommonExecution : public Execution {
public:
    CommonExecution(Backend* backend, const MNN::Op* op);
    ~CommonExecution() override = default;

    // Starts recording, calls onEncode, rounds every global size up to its
    // local size (where the local size is at least 2), ends recording.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    // Enqueues the units; an enqueue failure fails the run.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    bool onClone(Backend* bn, const Op* op, Execution** dst) override;
    virtual ErrorCode onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) = 0;

    // Marks the execution invalid (the pipeline then reports it or the backup serves it).
    void setInvalid() { mValid = false; }

protected:
    // Fills unit index with a one-dimensional launch of count items.
    void setUnit1D(size_t index, const std::shared_ptr<KernelWrap>& kernel, uint32_t count);
    OpenCLBackend* openCLBackend() const { return static_cast<OpenCLBackend*>(backend()); }
    std::vector<Unit> mUnits;
    int mOpType = 0;
};

} // namespace OpenCL
} // namespace MNN
