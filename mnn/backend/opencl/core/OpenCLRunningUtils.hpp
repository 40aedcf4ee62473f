// Local-size choice (tuned and cached per kernel and global size) and the
// rounding of global sizes to the local size.
#pragma once

#include "backend/opencl/core/runtime/OpenCLRuntime.hpp"

#include <string>
#include <vector>

namespace MNN {
namespace OpenCL {

// Local size for a 3D launch within maxWorkGroupSize and the device limits.
// Tuning level None uses a heuristic; the other levels time candidates (more
// of them the heavier the level) and keep the fastest in the runtime's
// tuning cache under the kernel name and global size.
std::vector<uint32_t> localWS3DDefault(const std::vector<uint32_t>& gws, const uint32_t maxWorkGroupSize,
                                       OpenCLRuntime* runtime, const std::string& kernelName,
                                       const std::shared_ptr<KernelWrap>& mKernel, int tuneLevel,
                                       const std::string& programName = std::string());

// Largest local size of the form {a, b, c} (powers of two) within the limits,
// shrinking preferred (the third entry first).
std::vector<uint32_t> fitLocalSize(std::vector<uint32_t> lws, uint64_t maxWorkGroupSize,
                                   const std::vector<uint32_t>& maxItems);

inline uint32_t roundUp(uint32_t value, uint32_t multiple) {
    return multiple == 0 ? value : (value + multiple - 1) / multiple * multiple;
}

} // namespace OpenCL
} // namespace MNN
