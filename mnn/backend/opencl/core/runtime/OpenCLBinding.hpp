// Small C++ host binding over the loaded OpenCL entry points: reference
// counted handles for the objects the runtime and the executions use.
#pragma once

#include "backend/opencl/core/runtime/OpenCLWrapper.hpp"

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cl {

namespace detail {
template <typename T> struct Ref;
#define MNN_CL_REF(T, retain, release)                                \
    template <> struct Ref<T> {                                        \
        static void retainObj(T o) { if (o) retain(o); }          \
        static void releaseObj(T o) { if (o) release(o); }        \
    };
MNN_CL_REF(cl_context, clRetainContext, clReleaseContext)
MNN_CL_REF(cl_command_queue, clRetainCommandQueue, clReleaseCommandQueue)
MNN_CL_REF(cl_mem, clRetainMemObject, clReleaseMemObject)
MNN_CL_REF(cl_program, clRetainProgram, clReleaseProgram)
MNN_CL_REF(cl_kernel, clRetainKernel, clReleaseKernel)
MNN_CL_REF(cl_event, clRetainEvent, clReleaseEvent)
#undef MNN_CL_REF

// Owning handle of one OpenCL object.
template <typename T>
class Handle {
public:
    Handle() = default;
    explicit Handle(T obj) : mObj(obj) {} // takes over one reference
    Handle(const Handle& o) : mObj(o.mObj) { Ref<T>::retainObj(mObj); }
    Handle(Handle&& o) noexcept : mObj(o.mObj) { o.mObj = nullptr; }
    Handle& operator=(const Handle& o) {
        if (this != &o) { Ref<T>::retainObj(o.mObj); Ref<T>::releaseObj(mObj); mObj = o.mObj; }
        return *this;
    }
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) { Ref<T>::releaseObj(mObj); mObj = o.mObj; o.mObj = nullptr; }
        return *this;
    }
    ~Handle() { Ref<T>::releaseObj(mObj); }
    T get() const { return mObj; }
    T operator()() const { return mObj; }
    explicit operator bool() const { return mObj != nullptr; }

protected:
    T mObj = nullptr;
};

// Index of the platform to exchange with entry 0: the first whose name holds
// "NVIDIA", else the first holding "AMD", else -1. nameOf fetches one name and
// returns its status; a failing query ends the scan with that status.
int preferredPlatformIndex(size_t count, const std::function<cl_int(size_t, std::string*)>& nameOf,
                           cl_int* status);
} // namespace detail

class Platform {
public:
    Platform() = default;
    explicit Platform(cl_platform_id id) : mId(id) {}
    cl_platform_id operator()() const { return mId; }
    // Fills platforms (at most count of them, 0 meaning all) with the NVIDIA
    // or else AMD platform exchanged into place 0. Returns the OpenCL status.
    static cl_int get(std::vector<Platform>* platforms, int count = 0);
    std::string name() const;

private:
    cl_platform_id mId = nullptr;
};

class Device {
public:
    Device() = default;
    explicit Device(cl_device_id id) : mId(id) {}
    cl_device_id operator()() const { return mId; }
    template <typename T> T info(cl_device_info what) const {
        T value{};
        clGetDeviceInfo(mId, what, sizeof(T), &value, nullptr);
        return value;
    }
    std::string infoString(cl_device_info what) const;

private:
    cl_device_id mId = nullptr;
};

class Context : public detail::Handle<cl_context> { using Handle::Handle; };
class CommandQueue : public detail::Handle<cl_command_queue> {
public:
    using Handle::Handle;
    cl_int finish() const { return clFinish(mObj); }
};
class Buffer : public detail::Handle<cl_mem> {
public:
    using Handle::Handle;
    // Read-write device buffer; *status receives the creation status.
    Buffer(const Context& ctx, cl_mem_flags flags, size_t bytes, void* host = nullptr, cl_int* status = nullptr) {
        cl_int err = CL_SUCCESS;
        mObj = clCreateBuffer(ctx.get(), flags, bytes, host, &err);
        if (status) *status = err;
    }
};
class Program : public detail::Handle<cl_program> { using Handle::Handle; };
class Event : public detail::Handle<cl_event> { using Handle::Handle; };

class Kernel : public detail::Handle<cl_kernel> {
public:
    using Handle::Handle;
    template <typename T> cl_int setArg(cl_uint index, const T& value) const {
        return clSetKernelArg(mObj, index, sizeof(T), &value);
    }
    cl_int setArg(cl_uint index, const Buffer& buffer) const {
        cl_mem mem = buffer.get();
        return clSetKernelArg(mObj, index, sizeof(cl_mem), &mem);
    }
};

// Up to three work sizes; dimensions() 0 means "none given".
class NDRange {
public:
    NDRange() = default;
    NDRange(size_t a) : mDims(1), mSizes{a, 1, 1} {}
    NDRange(size_t a, size_t b) : mDims(2), mSizes{a, b, 1} {}
    NDRange(size_t a, size_t b, size_t c) : mDims(3), mSizes{a, b, c} {}
    cl_uint dimensions() const { return mDims; }
    const size_t* data() const { return mSizes.data(); }
    size_t operator[](size_t i) const { return mSizes[i]; }
    size_t& operator[](size_t i) { return mSizes[i]; }

private:
    cl_uint mDims = 0;
    std::array<size_t, 3> mSizes{0, 0, 0};
};

} // namespace cl
