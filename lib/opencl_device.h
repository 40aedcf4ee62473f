// Which OpenCL device a session of the MNN runtime runs on for requested
// platform and device indices.
#pragma once

namespace velk {
namespace detail {

struct OpenCLTarget {
    bool found = false;          // a platform with a device: the session runs on OpenCL
    int platform = 0, device = 0;  // the indices taken (an index beyond the list takes 0)
    int platforms = 0, devices = 0;  // platforms offered, devices of the platform taken
};

OpenCLTarget opencl_target(int platform, int device);

// True once this process has started an OpenCL platform (the runtime keeps
// its libraries and worker threads loaded from then on).
bool opencl_started();

}  // namespace detail
}  // namespace velk
