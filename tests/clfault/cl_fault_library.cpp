// Fault-injecting OpenCL library for the tests. Installed as libOpenCL.so.1 in
// a directory of its own and put ahead of the real ICD loader on
// LD_LIBRARY_PATH, it forwards every entry point the runtime loads to the real
// loader and fails one chosen call:
//
//   CLFAULT=<kind>:<n>    kind: read, write, copy or launch
//
// fails the n-th clEnqueueReadBuffer, clEnqueueWriteBuffer, clEnqueueCopyBuffer
// or clEnqueueNDRangeKernel, counted from when CLFAULT took its present value,
// with CL_OUT_OF_RESOURCES and without doing it; n = 0 only counts.
//
//   CLFAULT=platforms:0   clGetPlatformIDs finds no platform, as a loader
//                         without any driver reports
//
// The variable is read at every call, so a test process can re-arm it at any time.
// clfault_calls(kind) returns the calls of that kind counted so far.
#define CL_TARGET_OPENCL_VERSION 120
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

enum Kind { READ, WRITE, COPY, LAUNCH, PLATFORMS, KINDS };
const char* const kKindNames[KINDS] = {"read", "write", "copy", "launch", "platforms"};

struct Fault {
    std::mutex mutex;
    std::string spec;  // CLFAULT as last seen
    int kind = -1;
    long nth = 0;
    long calls[KINDS] = {};

    // Re-reads CLFAULT; a new value restarts the counts.
    void sync() {
        const char* v = std::getenv("CLFAULT");
        const std::string now = v ? v : "";
        if (now == spec) return;
        spec = now;
        kind = -1;
        nth = 0;
        for (long& c : calls) c = 0;
        const size_t colon = now.find(':');
        for (int k = 0; k < KINDS && colon != std::string::npos; ++k) {
            if (now.compare(0, colon, kKindNames[k]) == 0) kind = k;
        }
        if (kind >= 0) nth = std::atol(now.c_str() + colon + 1);
    }
    // Counts one call of kind k; true when it is the one to fail.
    bool hit(int k) {
        std::lock_guard<std::mutex> lock(mutex);
        sync();
        return ++calls[k] == nth && kind == k;
    }
    // True while CLFAULT names kind k.
    bool armed(int k) {
        std::lock_guard<std::mutex> lock(mutex);
        sync();
        return kind == k;
    }
    long count(const char* name) {
        std::lock_guard<std::mutex> lock(mutex);
        sync();
        for (int k = 0; k < KINDS; ++k) {
            if (std::strcmp(name, kKindNames[k]) == 0) return calls[k];
        }
        return -1;
    }
};

Fault& fault() {
    static Fault f;
    return f;
}

// Entry point of the real loader (the path is fixed by the build).
template <typename F>
F real(const char* name) {
    static void* handle = dlopen(CLFAULT_REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    void* fn = handle ? dlsym(handle, name) : nullptr;
    if (fn == nullptr) {
        std::fprintf(stderr, "clfault: %s not found in %s\n", name, CLFAULT_REAL_LIBRARY);
        std::abort();
    }
    return reinterpret_cast<F>(fn);
}

} // namespace

#define CLFAULT_FORWARD(ret, name, params, args)                  \
    extern "C" CL_API_ENTRY ret CL_API_CALL name params {         \
        static const auto fn = real<decltype(&::name)>(#name);    \
        return fn args;                                           \
    }

// A call of a kind that may be failed.
#define CLFAULT_CHOSEN(kind, name, params, args)                  \
    extern "C" CL_API_ENTRY cl_int CL_API_CALL name params {      \
        static const auto fn = real<decltype(&::name)>(#name);    \
        return fault().hit(kind) ? CL_OUT_OF_RESOURCES : fn args; \
    }

extern "C" long clfault_calls(const char* kind) {
    return fault().count(kind);
}

CLFAULT_CHOSEN(READ, clEnqueueReadBuffer,
               (cl_command_queue q, cl_mem b, cl_bool block, size_t off, size_t size, void* ptr, cl_uint n,
                const cl_event* wait, cl_event* ev),
               (q, b, block, off, size, ptr, n, wait, ev))
CLFAULT_CHOSEN(WRITE, clEnqueueWriteBuffer,
               (cl_command_queue q, cl_mem b, cl_bool block, size_t off, size_t size, const void* ptr, cl_uint n,
                const cl_event* wait, cl_event* ev),
               (q, b, block, off, size, ptr, n, wait, ev))
CLFAULT_CHOSEN(COPY, clEnqueueCopyBuffer,
               (cl_command_queue q, cl_mem src, cl_mem dst, size_t so, size_t dof, size_t size, cl_uint n,
                const cl_event* wait, cl_event* ev),
               (q, src, dst, so, dof, size, n, wait, ev))
CLFAULT_CHOSEN(LAUNCH, clEnqueueNDRangeKernel,
               (cl_command_queue q, cl_kernel k, cl_uint dims, const size_t* off, const size_t* global,
                const size_t* local, cl_uint n, const cl_event* wait, cl_event* ev),
               (q, k, dims, off, global, local, n, wait, ev))

extern "C" CL_API_ENTRY cl_int CL_API_CALL clGetPlatformIDs(cl_uint n, cl_platform_id* p, cl_uint* np) {
    static const auto fn = real<decltype(&::clGetPlatformIDs)>("clGetPlatformIDs");
    if (!fault().armed(PLATFORMS)) return fn(n, p, np);
    if (np != nullptr) *np = 0;
    return -1001;  // CL_PLATFORM_NOT_FOUND_KHR
}
CLFAULT_FORWARD(cl_int, clGetPlatformInfo, (cl_platform_id p, cl_platform_info i, size_t s, void* v, size_t* r),
                (p, i, s, v, r))
CLFAULT_FORWARD(cl_int, clGetDeviceIDs,
                (cl_platform_id p, cl_device_type t, cl_uint n, cl_device_id* d, cl_uint* nd), (p, t, n, d, nd))
CLFAULT_FORWARD(cl_int, clGetDeviceInfo, (cl_device_id d, cl_device_info i, size_t s, void* v, size_t* r),
                (d, i, s, v, r))
CLFAULT_FORWARD(cl_context, clCreateContext,
                (const cl_context_properties* p, cl_uint n, const cl_device_id* d,
                 void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*), void* u, cl_int* e),
                (p, n, d, notify, u, e))
CLFAULT_FORWARD(cl_int, clRetainContext, (cl_context c), (c))
CLFAULT_FORWARD(cl_int, clReleaseContext, (cl_context c), (c))
CLFAULT_FORWARD(cl_command_queue, clCreateCommandQueue,
                (cl_context c, cl_device_id d, cl_command_queue_properties p, cl_int* e), (c, d, p, e))
CLFAULT_FORWARD(cl_int, clRetainCommandQueue, (cl_command_queue q), (q))
CLFAULT_FORWARD(cl_int, clReleaseCommandQueue, (cl_command_queue q), (q))
CLFAULT_FORWARD(cl_mem, clCreateBuffer, (cl_context c, cl_mem_flags f, size_t s, void* h, cl_int* e), (c, f, s, h, e))
CLFAULT_FORWARD(cl_int, clRetainMemObject, (cl_mem m), (m))
CLFAULT_FORWARD(cl_int, clReleaseMemObject, (cl_mem m), (m))
CLFAULT_FORWARD(cl_program, clCreateProgramWithSource,
                (cl_context c, cl_uint n, const char** s, const size_t* l, cl_int* e), (c, n, s, l, e))
CLFAULT_FORWARD(cl_program, clCreateProgramWithBinary,
                (cl_context c, cl_uint n, const cl_device_id* d, const size_t* l, const unsigned char** b,
                 cl_int* st, cl_int* e),
                (c, n, d, l, b, st, e))
CLFAULT_FORWARD(cl_int, clBuildProgram,
                (cl_program p, cl_uint n, const cl_device_id* d, const char* o,
                 void(CL_CALLBACK* notify)(cl_program, void*), void* u),
                (p, n, d, o, notify, u))
CLFAULT_FORWARD(cl_int, clGetProgramInfo, (cl_program p, cl_program_info i, size_t s, void* v, size_t* r),
                (p, i, s, v, r))
CLFAULT_FORWARD(cl_int, clGetProgramBuildInfo,
                (cl_program p, cl_device_id d, cl_program_build_info i, size_t s, void* v, size_t* r),
                (p, d, i, s, v, r))
CLFAULT_FORWARD(cl_int, clRetainProgram, (cl_program p), (p))
CLFAULT_FORWARD(cl_int, clReleaseProgram, (cl_program p), (p))
CLFAULT_FORWARD(cl_kernel, clCreateKernel, (cl_program p, const char* n, cl_int* e), (p, n, e))
CLFAULT_FORWARD(cl_int, clRetainKernel, (cl_kernel k), (k))
CLFAULT_FORWARD(cl_int, clReleaseKernel, (cl_kernel k), (k))
CLFAULT_FORWARD(cl_int, clSetKernelArg, (cl_kernel k, cl_uint i, size_t s, const void* v), (k, i, s, v))
CLFAULT_FORWARD(cl_int, clGetKernelWorkGroupInfo,
                (cl_kernel k, cl_device_id d, cl_kernel_work_group_info i, size_t s, void* v, size_t* r),
                (k, d, i, s, v, r))
CLFAULT_FORWARD(cl_int, clFinish, (cl_command_queue q), (q))
CLFAULT_FORWARD(cl_int, clFlush, (cl_command_queue q), (q))
CLFAULT_FORWARD(cl_int, clWaitForEvents, (cl_uint n, const cl_event* e), (n, e))
CLFAULT_FORWARD(cl_int, clGetEventProfilingInfo, (cl_event ev, cl_profiling_info i, size_t s, void* v, size_t* r),
                (ev, i, s, v, r))
CLFAULT_FORWARD(cl_int, clRetainEvent, (cl_event ev), (ev))
CLFAULT_FORWARD(cl_int, clReleaseEvent, (cl_event ev), (ev))
