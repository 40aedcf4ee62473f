/*
 * Passes the requested platform and device indices to the MNN runtime's OpenCL device choice and
 * copies its answer, narrowed to int, into an OpenCLTarget; opencl_started asks the same runtime.
 */
#include "opencl_device.h"

#include "backend/opencl/core/runtime/OpenCLRuntime.hpp"

namespace velk {
namespace detail {

OpenCLTarget opencl_target(int platform, int device) {
    MNN::MNNDeviceContext request;
    // A negative index wraps to a large unsigned value in this cast.
    request.platformId = static_cast<uint32_t>(platform);
    request.deviceId = static_cast<uint32_t>(device);
    const MNN::OpenCLDeviceChoice c = MNN::chooseOpenCLDevice(&request);
    OpenCLTarget t;
    t.found = c.found;
    t.platform = static_cast<int>(c.platformIndex);
    t.device = static_cast<int>(c.deviceIndex);
    t.platforms = static_cast<int>(c.platformCount);
    t.devices = static_cast<int>(c.deviceCount);
    return t;
}

bool opencl_started() { return MNN::openclPlatformsStarted(); }

}  // namespace detail
}  // namespace velk
