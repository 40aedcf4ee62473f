// OpenCL runtime: platform, device, context, the in-order command queue,
// program builds for a precision, and the tuning cache (local sizes and
// program binaries).
#pragma once

#include "backend/opencl/core/runtime/OpenCLBinding.hpp"

#include <MNN/MNNForwardType.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace MNN {

class Tensor;

// Program tables filled at build time from backend/opencl/cl/*.cl.
extern const std::map<std::string, std::string> OpenCLProgramMap;
extern const std::map<std::string, std::string> OpenCLProgramMd5Map;

// Precision values of BackendConfig::PrecisionMode.
enum OpenCLPrecision { CL_PRECISION_NORMAL = 0, CL_PRECISION_HIGH = 1, CL_PRECISION_LOW = 2 };

// Tuning levels carried in the low bits of the GPU mode word.
enum OpenCLTuneLevel { CL_TUNE_NONE = 1, CL_TUNE_HEAVY = 2, CL_TUNE_WIDE = 4, CL_TUNE_NORMAL = 8, CL_TUNE_FAST = 16 };
// Memory bits of the GPU mode word.
enum { CL_MODE_BUFFER = 64, CL_MODE_IMAGE = 128 };

// Tuning level named by a mode word (fast when none is named).
int tuneLevelFromMode(int mode);

class KernelWrap {
public:
    KernelWrap(cl::Kernel kernel, std::string name) : mKernel(std::move(kernel)), mName(std::move(name)) {}
    cl::Kernel& get() { return mKernel; }
    const std::string& name() const { return mName; }

private:
    cl::Kernel mKernel;
    std::string mName;
};

// The platform and device a runtime takes for a device context (null: the
// first): the requested index where it is within the list, else index 0.
struct OpenCLDeviceChoice {
    bool found = false; // a platform with at least one device
    uint32_t platformIndex = 0, deviceIndex = 0; // taken
    uint32_t platformCount = 0, deviceCount = 0; // offered (devices of the platform taken)
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    // A CPU device, or one whose memory is the host's (CL_DEVICE_HOST_UNIFIED_MEMORY).
    bool hostMemory = false;
};
OpenCLDeviceChoice chooseOpenCLDevice(const MNNDeviceContext* deviceContext);
// True once a platform list was read in this process: the OpenCL library has
// started its platforms, whose libraries and worker threads then stay.
bool openclPlatformsStarted();

class OpenCLRuntime {
public:
    OpenCLRuntime(int precision, int gpuMode, const MNNDeviceContext* deviceContext);
    ~OpenCLRuntime();
    OpenCLRuntime(const OpenCLRuntime&) = delete;
    OpenCLRuntime& operator=(const OpenCLRuntime&) = delete;

    // False when no platform, device, context or queue could be had.
    bool isCreateError() const { return mCreateError; }

    cl::Context& context() { return mContext; }
    cl::CommandQueue& commandQueue() { return mQueue; }
    cl::Device& device() { return mDevice; }
    const std::string& deviceName() const { return mDeviceName; }
    // The device's memory is host memory (see OpenCLDeviceChoice).
    bool hostMemory() const { return mHostMemory; }

    bool isSupportedFP16() const { return mFp16; }
    // Stored precision: High when the device lacks half support.
    int precision() const { return mPrecision; }
    int gpuMode() const { return mGpuMode; }
    int tuneLevel() const { return mTuneLevel; }
    uint64_t maxWorkGroupSize() const { return mMaxWorkGroupSize; }
    const std::vector<uint32_t>& maxWorkItemSizes() const { return mMaxWorkItemSizes; }
    uint64_t maxAllocSize() const { return mMaxAllocSize; }
    uint64_t maxLocalMemSize() const { return mMaxLocalMem; }

    // Builds (or takes from the program cache) a kernel; null on failure.
    std::shared_ptr<KernelWrap> buildKernel(const std::string& programName, const std::string& kernelName,
                                            const std::set<std::string>& buildOptions, int precision,
                                            const Tensor* input = nullptr, const Tensor* output = nullptr);
    uint64_t getMaxWorkGroupSize(const std::shared_ptr<KernelWrap>& kernel);

    // Local sizes chosen by tuning, keyed by kernel name and global size.
    std::map<std::pair<std::string, std::vector<uint32_t>>, std::vector<uint32_t>>& tunedLwsMap() {
        return mTunedLws;
    }

    // Tuning cache: local sizes and program binaries with their program MD5.
    std::vector<uint8_t> makeCache();
    bool setCache(const void* data, size_t size);

    // Builds of programs (not kernels) since creation, by origin.
    int programsBuiltFromSource() const { return mBuiltFromSource; }
    int programsBuiltFromBinary() const { return mBuiltFromBinary; }

private:
    struct CachedBinary {
        std::string md5;
        std::vector<uint8_t> binary;
    };
    bool buildProgram(const std::string& programName, const std::string& options, cl::Program* program);

    bool mCreateError = true;
    cl::Context mContext;
    cl::CommandQueue mQueue;
    cl::Device mDevice;
    std::string mDeviceName;
    bool mHostMemory = false;
    bool mFp16 = false;
    int mPrecision = CL_PRECISION_HIGH;
    int mGpuMode = 0;
    int mTuneLevel = CL_TUNE_FAST;
    uint64_t mMaxWorkGroupSize = 1;
    std::vector<uint32_t> mMaxWorkItemSizes{1, 1, 1};
    uint64_t mMaxAllocSize = 0;
    uint64_t mMaxLocalMem = 0;
    std::map<std::pair<std::string, std::string>, cl::Program> mPrograms;
    std::map<std::pair<std::string, std::string>, CachedBinary> mBinaries;
    std::map<std::pair<std::string, std::vector<uint32_t>>, std::vector<uint32_t>> mTunedLws;
    int mBuiltFromSource = 0;
    int mBuiltFromBinary = 0;
};

// Build options defining FLOAT/FLOAT4/COMPUTE_FLOAT... for a precision.
std::string precisionBuildOptions(int precision);

// Host half conversion: truncating, no subnormals, NaN becomes infinity.
uint16_t fp32ToFp16Truncate(float value);
float fp16ToFp32(uint16_t value);

} // namespace MNN
