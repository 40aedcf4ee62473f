// Base of the OpenCL executions.
#include "backend/opencl/execution/buffer/CommonExecution.hpp"

#include "backend/opencl/core/OpenCLRunningUtils.hpp"

#include <algorithm>
#include <string>

namespace MNN {
namespace OpenCL {

CommonExecution::CommonExecution(Backend* backend, const MNN::Op* op) : Execution(backend) {
    mOpType = op != nullptr ? (int)op->type() : 0;
}

// Rounding runs after onEncode, so subclasses set exact global sizes and the launch covers the
// rounded range: a global of 100 with a local of 64 launches 128 items.
ErrorCode CommonExecution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto code = onEncode(inputs, outputs);
    if (code != NO_ERROR) {
        return code;
    }
    for (auto& unit : mUnits) {
        const cl_uint dims = unit.globalWorkSize.dimensions();
        bool allZero = unit.localWorkSize.dimensions() == dims;
        for (cl_uint i = 0; i < unit.localWorkSize.dimensions(); ++i) {
            allZero = allZero && unit.localWorkSize[i] == 0;
        }
        // An all-zero local size becomes an empty range. Its dimension count then differs from the
        // global one, so onExecute passes null and the driver picks the local size.
        if (allZero) {
            unit.localWorkSize = cl::NDRange();
            continue;
        }
        for (cl_uint i = 0; i < dims && i < unit.localWorkSize.dimensions(); ++i) {
            if (unit.localWorkSize[i] >= 2) {
                unit.globalWorkSize[i] = roundUp((uint32_t)unit.globalWorkSize[i], (uint32_t)unit.localWorkSize[i]);
            }
        }
    }
    return NO_ERROR;
}

ErrorCode CommonExecution::onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>&) {
    cl_command_queue queue = openCLBackend()->getOpenCLRuntime()->commandQueue()();
    for (auto& unit : mUnits) {
        // Units enqueued before a null kernel stay queued.
        if (unit.kernel == nullptr) {
            return NOT_SUPPORT;
        }
        // A local size whose dimension count differs from the global one is passed as null.
        const bool hasLocal = unit.localWorkSize.dimensions() == unit.globalWorkSize.dimensions();
        cl_int err = clEnqueueNDRangeKernel(queue, unit.kernel->get()(), unit.globalWorkSize.dimensions(), nullptr,
                                            unit.globalWorkSize.data(), hasLocal ? unit.localWorkSize.data() : nullptr,
                                            0, nullptr, nullptr);
        if (!MNN_CHECK_CL_SUCCESS(err, (std::string("enqueue op type ") + std::to_string(mOpType)).c_str())) {
            return INVALID_VALUE;
        }
    }
    return NO_ERROR;
}

void CommonExecution::setUnit1D(size_t index, const std::shared_ptr<KernelWrap>& kernel, uint32_t count) {
    auto runtime = openCLBackend()->getOpenCLRuntime();
    // Starts at 64 and halves while above the smaller of the kernel's and device's limits; a limit
    // of 48 gives 32, and a limit of 1 gives 1.
    uint32_t local = 64;
    const uint64_t limit = std::min<uint64_t>(runtime->getMaxWorkGroupSize(kernel), runtime->maxWorkGroupSize());
    while (local > 1 && local > limit) local >>= 1;
    if (mUnits.size() <= index) mUnits.resize(index + 1);
    mUnits[index].kernel = kernel;
    // A count of 0 still launches one item.
    mUnits[index].globalWorkSize = cl::NDRange(std::max<uint32_t>(1, count));
    mUnits[index].localWorkSize = cl::NDRange(local);
    openCLBackend()->recordKernel2d(kernel, {std::max<uint32_t>(1, count), 1}, {local, 1});
}

// Always reports that no clone was made.
bool CommonExecution::onClone(Backend*, const Op*, Execution**) {
    return false;
}

} // namespace OpenCL
} // namespace MNN
