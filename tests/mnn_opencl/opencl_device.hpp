// Tests that need an OpenCL device skip with kNoDevice when MNN can start no
// OpenCL runtime; the OpenCL test main then exits with kSkipExit, which CTest
// counts as skipped rather than passed.
#pragma once

#include "backend/opencl/core/runtime/OpenCLRuntime.hpp"

namespace cltest {

constexpr const char* kNoDevice = "no usable OpenCL device";
constexpr int kSkipExit = 77;

// Whether MNN starts an OpenCL runtime (buffer memory, first device).
inline bool deviceUsable() {
    static const bool usable = !MNN::OpenCLRuntime(MNN::CL_PRECISION_HIGH, 1 | 64, nullptr).isCreateError();
    return usable;
}

} // namespace cltest
