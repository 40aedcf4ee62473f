// OpenCL entry points loaded at run time with dlopen, the status check and
// the per-thread record of the last failing status.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace MNN {

// Last failing status seen by the status check on this thread.
extern thread_local int gLastCLError;

// Prints MNN's status line and records the status; returns true on CL_SUCCESS.
bool checkCLStatus(cl_int status, const char* info);

#define MNN_CHECK_CL_SUCCESS(error, info) ::MNN::checkCLStatus((error), (info))

#define MNN_CL_SYMBOLS(X)          \
    X(clGetPlatformIDs)            \
    X(clGetPlatformInfo)           \
    X(clGetDeviceIDs)              \
    X(clGetDeviceInfo)             \
    X(clCreateContext)             \
    X(clRetainContext)             \
    X(clReleaseContext)            \
    X(clCreateCommandQueue)        \
    X(clRetainCommandQueue)        \
    X(clReleaseCommandQueue)       \
    X(clCreateBuffer)              \
    X(clRetainMemObject)           \
    X(clReleaseMemObject)          \
    X(clCreateProgramWithSource)   \
    X(clCreateProgramWithBinary)   \
    X(clBuildProgram)              \
    X(clGetProgramInfo)            \
    X(clGetProgramBuildInfo)       \
    X(clRetainProgram)             \
    X(clReleaseProgram)            \
    X(clCreateKernel)              \
    X(clRetainKernel)              \
    X(clReleaseKernel)             \
    X(clSetKernelArg)              \
    X(clGetKernelWorkGroupInfo)    \
    X(clEnqueueNDRangeKernel)      \
    X(clEnqueueReadBuffer)         \
    X(clEnqueueWriteBuffer)        \
    X(clEnqueueCopyBuffer)         \
    X(clFinish)                    \
    X(clFlush)                     \
    X(clWaitForEvents)             \
    X(clGetEventProfilingInfo)     \
    X(clRetainEvent)               \
    X(clReleaseEvent)

// Table of the loaded entry points.
struct OpenCLSymbols {
#define MNN_CL_DECLARE(name) decltype(&::name) name = nullptr;
    MNN_CL_SYMBOLS(MNN_CL_DECLARE)
#undef MNN_CL_DECLARE
};

class OpenCLSymbolsOperator {
public:
    // Loads the library at first use from the fixed path list; null when no
    // library loads or an entry point is missing. The result is kept.
    static const OpenCLSymbols* getOpenclSymbolsPtr();
    // The fixed list of library paths tried in order.
    static const std::vector<std::string>& defaultLibraryPaths();
    // Replaces the path list before the first load (tests only).
    static void setLibraryPathsForTest(const std::vector<std::string>& paths);
};

// Loaded table, set by a successful getOpenclSymbolsPtr(); null before.
extern const OpenCLSymbols* gCLSymbols;

} // namespace MNN

// Every call of an entry point goes through the loaded table, never to a
// linked library. Only code running under a created OpenCLRuntime (which
// loaded the table) makes such calls.
#ifndef MNN_CL_NO_REDIRECT
#define clGetPlatformIDs ::MNN::gCLSymbols->clGetPlatformIDs
#define clGetPlatformInfo ::MNN::gCLSymbols->clGetPlatformInfo
#define clGetDeviceIDs ::MNN::gCLSymbols->clGetDeviceIDs
#define clGetDeviceInfo ::MNN::gCLSymbols->clGetDeviceInfo
#define clCreateContext ::MNN::gCLSymbols->clCreateContext
#define clRetainContext ::MNN::gCLSymbols->clRetainContext
#define clReleaseContext ::MNN::gCLSymbols->clReleaseContext
#define clCreateCommandQueue ::MNN::gCLSymbols->clCreateCommandQueue
#define clRetainCommandQueue ::MNN::gCLSymbols->clRetainCommandQueue
#define clReleaseCommandQueue ::MNN::gCLSymbols->clReleaseCommandQueue
#define clCreateBuffer ::MNN::gCLSymbols->clCreateBuffer
#define clRetainMemObject ::MNN::gCLSymbols->clRetainMemObject
#define clReleaseMemObject ::MNN::gCLSymbols->clReleaseMemObject
#define clCreateProgramWithSource ::MNN::gCLSymbols->clCreateProgramWithSource
#define clCreateProgramWithBinary ::MNN::gCLSymbols->clCreateProgramWithBinary
#define clBuildProgram ::MNN::gCLSymbols->clBuildProgram
#define clGetProgramInfo ::MNN::gCLSymbols->clGetProgramInfo
#define clGetProgramBuildInfo ::MNN::gCLSymbols->clGetProgramBuildInfo
#define clRetainProgram ::MNN::gCLSymbols->clRetainProgram
#define clReleaseProgram ::MNN::gCLSymbols->clReleaseProgram
#define clCreateKernel ::MNN::gCLSymbols->clCreateKernel
#define clRetainKernel ::MNN::gCLSymbols->clRetainKernel
#define clReleaseKernel ::MNN::gCLSymbols->clReleaseKernel
#define clSetKernelArg ::MNN::gCLSymbols->clSetKernelArg
#define clGetKernelWorkGroupInfo ::MNN::gCLSymbols->clGetKernelWorkGroupInfo
#define clEnqueueNDRangeKernel ::MNN::gCLSymbols->clEnqueueNDRangeKernel
#define clEnqueueReadBuffer ::MNN::gCLSymbols->clEnqueueReadBuffer
#define clEnqueueWriteBuffer ::MNN::gCLSymbols->clEnqueueWriteBuffer
#define clEnqueueCopyBuffer ::MNN::gCLSymbols->clEnqueueCopyBuffer
#define clFinish ::MNN::gCLSymbols->clFinish
#define clFlush ::MNN::gCLSymbols->clFlush
#define clWaitForEvents ::MNN::gCLSymbols->clWaitForEvents
#define clGetEventProfilingInfo ::MNN::gCLSymbols->clGetEventProfilingInfo
#define clRetainEvent ::MNN::gCLSymbols->clRetainEvent
#define clReleaseEvent ::MNN::gCLSymbols->clReleaseEvent
#endif

extern "C" {
int velk_mnn_get_last_cl_error(void) __attribute__((visibility("hidden")));
void velk_mnn_clear_last_cl_error(void) __attribute__((visibility("hidden")));
}
