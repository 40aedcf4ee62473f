// Host binding: platform enumeration with the vendor exchange.
#include "backend/opencl/core/runtime/OpenCLBinding.hpp"

namespace cl {

namespace detail {

// The vendor loop is the outer one, so an NVIDIA platform beats an earlier AMD one. Names are
// queried again on each vendor pass. No match returns -1 with CL_SUCCESS.
int preferredPlatformIndex(size_t count, const std::function<cl_int(size_t, std::string*)>& nameOf,
                           cl_int* status) {
    *status = CL_SUCCESS;
    for (const char* vendor : {"NVIDIA", "AMD"}) {
        for (size_t i = 0; i < count; ++i) {
            std::string name;
            cl_int err = nameOf(i, &name);
            if (err != CL_SUCCESS) {
                *status = err;
                return -1;
            }
            if (name.find(vendor) != std::string::npos) {
                return (int)i;
            }
        }
    }
    return -1;
}

} // namespace detail

cl_int Platform::get(std::vector<Platform>* platforms, int count) {
    cl_uint n = 0;
    cl_int err = clGetPlatformIDs(0, nullptr, &n);
    if (err != CL_SUCCESS) {
        return err;
    }
    // A count of 0 or less fetches every platform. A positive count caps how many ids are
    // requested.
    if (count > 0 && (cl_uint)count < n) {
        n = (cl_uint)count;
    }
    std::vector<cl_platform_id> ids(n);
    if (n > 0) {
        err = clGetPlatformIDs(n, ids.data(), nullptr);
        if (err != CL_SUCCESS) {
            return err;
        }
    }
    // A pick of 0 needs no swap, and -1 leaves the driver's order unchanged.
    if (ids.size() > 1) {
        auto nameOf = [&ids](size_t i, std::string* name) {
            std::vector<char> buffer(10240, 0);
            // One byte is kept out of the query, so the zero-filled buffer stays terminated.
            cl_int e = clGetPlatformInfo(ids[i], CL_PLATFORM_NAME, buffer.size() - 1, buffer.data(), nullptr);
            if (e == CL_SUCCESS) {
                *name = buffer.data();
            }
            return e;
        };
        // A failed name query makes get return that status before platforms is touched.
        int pick = detail::preferredPlatformIndex(ids.size(), nameOf, &err);
        if (err != CL_SUCCESS) {
            return err;
        }
        if (pick > 0) {
            std::swap(ids[0], ids[pick]);
        }
    }
    platforms->clear();
    for (auto id : ids) {
        platforms->emplace_back(id);
    }
    return CL_SUCCESS;
}

std::string Platform::name() const {
    std::vector<char> buffer(10240, 0);
    // The status is ignored. On failure the zero-filled buffer yields an empty string.
    clGetPlatformInfo(mId, CL_PLATFORM_NAME, buffer.size() - 1, buffer.data(), nullptr);
    return buffer.data();
}

std::string Device::infoString(cl_device_info what) const {
    size_t size = 0;
    // The first query asks only for the size. A failing query or a zero size gives an empty
    // string.
    if (clGetDeviceInfo(mId, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) {
        return std::string();
    }
    // The extra zero byte terminates the result even when the returned value has no terminator of
    // its own.
    std::vector<char> buffer(size + 1, 0);
    clGetDeviceInfo(mId, what, size, buffer.data(), nullptr);
    return buffer.data();
}

} // namespace cl
