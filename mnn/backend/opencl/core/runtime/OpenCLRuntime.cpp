// OpenCL runtime: device bring-up, program builds and the tuning cache.
#include "backend/opencl/core/runtime/OpenCLRuntime.hpp"

#include <atomic>
#include <cstring>

namespace MNN {

// Returns the first level whose bit is set, checked in the order none, heavy, wide, normal, fast.
// A mode of 64|8 (buffer plus normal) gives 8, and 2|16 gives heavy. A bare 64 or 128 names no
// level and falls back to fast.
int tuneLevelFromMode(int mode) {
    for (int level : {CL_TUNE_NONE, CL_TUNE_HEAVY, CL_TUNE_WIDE, CL_TUNE_NORMAL, CL_TUNE_FAST}) {
        if (mode & level) {
            return level;
        }
    }
    return CL_TUNE_FAST;
}

// High keeps storage and arithmetic in float. Low makes both half. Normal, or any other value,
// stores half but computes in float. Both half variants also define MNN_SUPPORT_FP16.
std::string precisionBuildOptions(int precision) {
    if (precision == CL_PRECISION_HIGH) {
        return "-DFLOAT=float -DFLOAT4=float4 -DCOMPUTE_FLOAT=float -DCOMPUTE_FLOAT4=float4"
               " -DCONVERT_COMPUTE_FLOAT=convert_float -DCONVERT_COMPUTE_FLOAT4=convert_float4"
               " -DCONVERT_FLOAT=convert_float -DCONVERT_FLOAT4=convert_float4";
    }
    if (precision == CL_PRECISION_LOW) {
        return "-DMNN_SUPPORT_FP16 -DFLOAT=half -DFLOAT4=half4 -DCOMPUTE_FLOAT=half -DCOMPUTE_FLOAT4=half4"
               " -DCONVERT_COMPUTE_FLOAT=convert_half -DCONVERT_COMPUTE_FLOAT4=convert_half4"
               " -DCONVERT_FLOAT=convert_half -DCONVERT_FLOAT4=convert_half4";
    }
    return "-DMNN_SUPPORT_FP16 -DFLOAT=half -DFLOAT4=half4 -DCOMPUTE_FLOAT=float -DCOMPUTE_FLOAT4=float4"
           " -DCONVERT_COMPUTE_FLOAT=convert_float -DCONVERT_COMPUTE_FLOAT4=convert_float4"
           " -DCONVERT_FLOAT=convert_half -DCONVERT_FLOAT4=convert_half4";
}

// Rebiases the float exponent from 127 to 15 by subtracting 112: 1.0f has exponent 127, so e is 15
// and the result is 0x3C00. The low 13 mantissa bits are dropped, not rounded.
uint16_t fp32ToFp16Truncate(float value) {
    uint32_t b;
    std::memcpy(&b, &value, 4);
    const uint16_t sign = (uint16_t)((b >> 16) & 0x8000u);
    const int e = (int)((b >> 23) & 0xFFu) - 112;
    // Anything too small for a normal half, including float zero and float subnormals, becomes a
    // signed zero.
    if (e <= 0) {
        return sign;
    }
    // Exponents past the half range, and float infinity and NaN (exponent 255), become a signed
    // infinity.
    if (e > 30) {
        return (uint16_t)(sign | 0x7C00u);
    }
    return (uint16_t)(sign | (uint32_t)(e << 10) | ((b >> 13) & 0x3FFu));
}

float fp16ToFp32(uint16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
    uint32_t e = (h >> 10) & 0x1Fu;
    uint32_t m = h & 0x3FFu;
    uint32_t b;
    if (e == 0) {
        if (m == 0) {
            b = sign;
        } else { // subnormal: normalise
            // A half subnormal is m times 2^-24. Starting at 113 and dropping one per shift until
            // bit 10 is set yields the float exponent, so 0x0001 shifts ten times to e = 103,
            // which is 2^-24.
            e = 113;
            while ((m & 0x400u) == 0) {
                m <<= 1;
                --e;
            }
            b = sign | (e << 23) | ((m & 0x3FFu) << 13);
        }
    } else if (e == 31) {
        // Infinity and NaN keep their mantissa, so a NaN half stays a NaN.
        b = sign | 0x7F800000u | (m << 13);
    } else {
        // Adding 112 moves the half bias of 15 to the float bias of 127.
        b = sign | ((e + 112) << 23) | (m << 13);
    }
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

namespace {
// Set once a platform list has been read successfully, and never cleared.
std::atomic<bool> gPlatformsStarted{false};
} // namespace

bool openclPlatformsStarted() {
    return gPlatformsStarted.load();
}

OpenCLDeviceChoice chooseOpenCLDevice(const MNNDeviceContext* deviceContext) {
    OpenCLDeviceChoice c;
    // Every OpenCL call here goes through the loaded symbol table, so nothing may be called before
    // it loads; without it the choice comes back with found false.
    if (OpenCLSymbolsOperator::getOpenclSymbolsPtr() == nullptr) {
        return c;
    }
    const uint32_t platformSize = deviceContext ? deviceContext->platformSize : 0;
    const uint32_t platformId = deviceContext ? deviceContext->platformId : 0;
    const uint32_t deviceId = deviceContext ? deviceContext->deviceId : 0;

    std::vector<cl::Platform> platforms;
    cl_int err = cl::Platform::get(&platforms, (int)platformSize);
    if (!MNN_CHECK_CL_SUCCESS(err, "getPlatform") || platforms.empty()) {
        return c;
    }
    gPlatformsStarted.store(true);
    c.platformCount = (uint32_t)platforms.size();
    // An out-of-range platform or device index falls back to 0 instead of failing. The index
    // actually taken is reported, so callers can compare it with their request.
    c.platformIndex = platformId < platforms.size() ? platformId : 0;
    c.platform = platforms[c.platformIndex]();

    cl_uint deviceCount = 0;
    err = clGetDeviceIDs(c.platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &deviceCount);
    if (!MNN_CHECK_CL_SUCCESS(err, "getDevice") || deviceCount == 0) {
        return c;
    }
    std::vector<cl_device_id> devices(deviceCount);
    err = clGetDeviceIDs(c.platform, CL_DEVICE_TYPE_ALL, deviceCount, devices.data(), nullptr);
    if (!MNN_CHECK_CL_SUCCESS(err, "getDevice")) {
        return c;
    }
    c.deviceCount = deviceCount;
    c.deviceIndex = deviceId < deviceCount ? deviceId : 0;
    c.device = devices[c.deviceIndex];
    cl_device_type type = 0;
    cl_bool unified = CL_FALSE;
    clGetDeviceInfo(c.device, CL_DEVICE_TYPE, sizeof(type), &type, nullptr);
    clGetDeviceInfo(c.device, CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof(unified), &unified, nullptr);
    c.hostMemory = (type & CL_DEVICE_TYPE_CPU) != 0 || unified == CL_TRUE;
    c.found = true;
    return c;
}

// Every early return leaves mCreateError at its default true. The GPU mode and tune level are
// stored first, so they hold even for a failed runtime.
OpenCLRuntime::OpenCLRuntime(int precision, int gpuMode, const MNNDeviceContext* deviceContext) {
    mGpuMode = gpuMode;
    mTuneLevel = tuneLevelFromMode(gpuMode);
    const OpenCLDeviceChoice choice = chooseOpenCLDevice(deviceContext);
    if (!choice.found) {
        return;
    }
    cl_int err = CL_SUCCESS;
    const cl::Platform platform(choice.platform);
    mDevice = cl::Device(choice.device);
    mDeviceName = mDevice.infoString(CL_DEVICE_NAME);
    mHostMemory = choice.hostMemory;

    cl_device_id device = mDevice();
    cl_context_properties props[] = {CL_CONTEXT_PLATFORM, (cl_context_properties)platform(), 0};
    cl_context context = clCreateContext(props, 1, &device, nullptr, nullptr, &err);
    if (!MNN_CHECK_CL_SUCCESS(err, "createContext")) {
        return;
    }
    mContext = cl::Context(context);
    // Properties 0 give an in-order queue without profiling.
    cl_command_queue queue = clCreateCommandQueue(context, device, 0, &err);
    if (!MNN_CHECK_CL_SUCCESS(err, "commandQueue")) {
        return;
    }
    mQueue = cl::CommandQueue(queue);

    // Half support is detected only from the cl_khr_fp16 extension string. Without it, the stored
    // precision becomes high whatever was requested.
    const std::string extensions = mDevice.infoString(CL_DEVICE_EXTENSIONS);
    mFp16 = extensions.find("cl_khr_fp16") != std::string::npos;
    mPrecision = mFp16 ? precision : CL_PRECISION_HIGH;
    mMaxWorkGroupSize = mDevice.info<size_t>(CL_DEVICE_MAX_WORK_GROUP_SIZE);
    size_t items[3] = {1, 1, 1};
    clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof(items), items, nullptr);
    mMaxWorkItemSizes = {(uint32_t)items[0], (uint32_t)items[1], (uint32_t)items[2]};
    mMaxAllocSize = mDevice.info<cl_ulong>(CL_DEVICE_MAX_MEM_ALLOC_SIZE);
    mMaxLocalMem = mDevice.info<cl_ulong>(CL_DEVICE_LOCAL_MEM_SIZE);
    // Cleared last, so only a runtime that got through every step above reports success.
    mCreateError = false;
}

// Waits for every command already enqueued to complete before the runtime is destroyed.
OpenCLRuntime::~OpenCLRuntime() {
    if (mQueue) {
        mQueue.finish();
    }
}

// Prefers a cached device binary over compiling the source. After a source build it records the
// binary so makeCache can save it.
bool OpenCLRuntime::buildProgram(const std::string& programName, const std::string& options, cl::Program* program) {
    auto text = OpenCLProgramMap.find(programName);
    auto digest = OpenCLProgramMd5Map.find(programName);
    if (text == OpenCLProgramMap.end() || digest == OpenCLProgramMd5Map.end()) {
        printf("Can't find OpenCL program %s\n", programName.c_str());
        return false;
    }
    cl_device_id device = mDevice();
    const auto key = std::make_pair(programName, options);
    cl_int err = CL_SUCCESS;

    auto cached = mBinaries.find(key);
    // A binary is used only if its digest matches the current source; after a source change the
    // digests differ and the source path runs.
    if (cached != mBinaries.end() && cached->second.md5 == digest->second && !cached->second.binary.empty()) {
        const unsigned char* bin = cached->second.binary.data();
        size_t len = cached->second.binary.size();
        cl_int binStatus = CL_SUCCESS;
        cl_program p = clCreateProgramWithBinary(mContext(), 1, &device, &len, &bin, &binStatus, &err);
        if (p != nullptr && err == CL_SUCCESS && binStatus == CL_SUCCESS &&
            clBuildProgram(p, 1, &device, options.c_str(), nullptr, nullptr) == CL_SUCCESS) {
            *program = cl::Program(p);
            ++mBuiltFromBinary;
            return true;
        }
        if (p != nullptr) {
            clReleaseProgram(p);
        }
        // A binary the driver rejects is removed from the cache, so the source build below
        // replaces it and makeCache does not save it again.
        mBinaries.erase(cached); // stale or foreign binary: rebuild from source
    }

    const char* src = text->second.c_str();
    size_t srcLen = text->second.size();
    cl_program p = clCreateProgramWithSource(mContext(), 1, &src, &srcLen, &err);
    if (!MNN_CHECK_CL_SUCCESS(err, "createProgramWithSource")) {
        return false;
    }
    err = clBuildProgram(p, 1, &device, options.c_str(), nullptr, nullptr);
    if (err != CL_SUCCESS) {
        size_t logSize = 0;
        // The first call gets the log size and the second the text. The extra byte keeps the
        // string terminated.
        clGetProgramBuildInfo(p, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
        std::string log(logSize + 1, '\0');
        clGetProgramBuildInfo(p, device, CL_PROGRAM_BUILD_LOG, logSize, &log[0], nullptr);
        MNN_CHECK_CL_SUCCESS(err, programName.c_str());
        printf("Program build log: %s\n", log.c_str());
        clReleaseProgram(p);
        return false;
    }
    *program = cl::Program(p);
    ++mBuiltFromSource;

    size_t binSize = 0;
    // With one device, the size query fills a single size_t, and CL_PROGRAM_BINARIES takes an
    // array of one destination pointer, here &dst.
    if (clGetProgramInfo(p, CL_PROGRAM_BINARY_SIZES, sizeof(binSize), &binSize, nullptr) == CL_SUCCESS &&
        binSize > 0) {
        CachedBinary entry;
        entry.md5 = digest->second;
        entry.binary.resize(binSize);
        unsigned char* dst = entry.binary.data();
        // The entry is stored only when the binary was copied out; otherwise the program stays
        // built but uncached.
        if (clGetProgramInfo(p, CL_PROGRAM_BINARIES, sizeof(dst), &dst, nullptr) == CL_SUCCESS) {
            mBinaries[key] = std::move(entry);
        }
    }
    return true;
}

std::shared_ptr<KernelWrap> OpenCLRuntime::buildKernel(const std::string& programName, const std::string& kernelName,
                                                       const std::set<std::string>& buildOptions, int precision,
                                                       const Tensor*, const Tensor*) {
    if (mCreateError) {
        return nullptr;
    }
    // The per-call precision, not mPrecision, is used, demoted to high without half support.
    const int usePrecision = mFp16 ? precision : CL_PRECISION_HIGH;
    std::string options = precisionBuildOptions(usePrecision);
    // std::set iterates in sorted order, so an option set always yields the same string and cache
    // key. Low precision with {"-DB", "-DA"} gives the low string plus " -DA -DB".
    for (const auto& o : buildOptions) {
        options += " " + o;
    }
    const auto key = std::make_pair(programName, options);
    auto it = mPrograms.find(key);
    // Each program-and-options pair builds once per runtime, but every call creates a new kernel
    // object.
    if (it == mPrograms.end()) {
        cl::Program program;
        if (!buildProgram(programName, options, &program)) {
            return nullptr;
        }
        it = mPrograms.emplace(key, std::move(program)).first;
    }
    cl_int err = CL_SUCCESS;
    cl_kernel kernel = clCreateKernel(it->second(), kernelName.c_str(), &err);
    if (!MNN_CHECK_CL_SUCCESS(err, kernelName.c_str())) {
        return nullptr;
    }
    return std::make_shared<KernelWrap>(cl::Kernel(kernel), kernelName);
}

uint64_t OpenCLRuntime::getMaxWorkGroupSize(const std::shared_ptr<KernelWrap>& kernel) {
    size_t size = 0;
    cl_int err = clGetKernelWorkGroupInfo(kernel->get()(), mDevice(), CL_KERNEL_WORK_GROUP_SIZE, sizeof(size),
                                          &size, nullptr);
    MNN_CHECK_CL_SUCCESS(err, "getMaxWorkGroupSize");
    // A failed query or a zero yields 1, so callers always get a usable size.
    return err == CL_SUCCESS && size > 0 ? size : 1;
}

namespace {

// Tag at the start of every cache; setCache rejects data without it.
const char kCacheMagic[8] = {'M', 'N', 'N', 'C', 'L', 'T', 'C', '1'};

// Written byte by byte in little-endian order, so the layout does not depend on the host's byte
// order.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back((uint8_t)(v >> (8 * i)));
    }
}
// Length-prefixed field: a u32 size, then the raw bytes. A 4-byte name takes 8 bytes.
void putBytes(std::vector<uint8_t>& out, const void* data, size_t size) {
    putU32(out, (uint32_t)size);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

// Cursor over cache bytes. A short read sets ok to false, it never turns true again, and the parse
// loops stop on it.
struct Reader {
    const uint8_t* p;
    size_t left;
    bool ok = true;
    uint32_t u32() {
        if (left < 4) {
            ok = false;
            return 0;
        }
        uint32_t v = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
        p += 4;
        left -= 4;
        return v;
    }
    std::vector<uint8_t> bytes() {
        uint32_t n = u32();
        // A length longer than the bytes left marks the data truncated instead of reading past the
        // end.
        if (!ok || n > left) {
            ok = false;
            return {};
        }
        std::vector<uint8_t> v(p, p + n);
        p += n;
        left -= n;
        return v;
    }
    std::string str() {
        auto v = bytes();
        return std::string(v.begin(), v.end());
    }
    std::vector<uint32_t> u32s() {
        uint32_t n = u32();
        // Comparing against left / 4 checks the count without multiplying, so a huge count is
        // rejected before any allocation.
        if (!ok || n > left / 4) {
            ok = false;
            return {};
        }
        std::vector<uint32_t> v(n);
        for (auto& x : v) {
            x = u32();
        }
        return v;
    }
};

} // namespace

// Layout: magic, binary count, then per binary its name, options, digest and binary. Then the
// local-size count, then per entry the kernel name, global size and local size, each size written
// as a count and its values. Only binaries are saved, not built programs.
std::vector<uint8_t> OpenCLRuntime::makeCache() {
    std::vector<uint8_t> out(kCacheMagic, kCacheMagic + 8);
    putU32(out, (uint32_t)mBinaries.size());
    for (const auto& b : mBinaries) {
        putBytes(out, b.first.first.data(), b.first.first.size());
        putBytes(out, b.first.second.data(), b.first.second.size());
        putBytes(out, b.second.md5.data(), b.second.md5.size());
        putBytes(out, b.second.binary.data(), b.second.binary.size());
    }
    putU32(out, (uint32_t)mTunedLws.size());
    for (const auto& t : mTunedLws) {
        putBytes(out, t.first.first.data(), t.first.first.size());
        putU32(out, (uint32_t)t.first.second.size());
        for (auto v : t.first.second) putU32(out, v);
        putU32(out, (uint32_t)t.second.size());
        for (auto v : t.second) putU32(out, v);
    }
    return out;
}

// Parses into local maps and replaces both caches only when every read succeeded, so damaged or
// truncated data leaves the current caches untouched. Bytes after the last entry are ignored.
bool OpenCLRuntime::setCache(const void* data, size_t size) {
    if (data == nullptr || size < 8 || std::memcmp(data, kCacheMagic, 8) != 0) {
        return false;
    }
    Reader r{static_cast<const uint8_t*>(data) + 8, size - 8};
    std::map<std::pair<std::string, std::string>, CachedBinary> binaries;
    std::map<std::pair<std::string, std::vector<uint32_t>>, std::vector<uint32_t>> lws;
    uint32_t nb = r.u32();
    for (uint32_t i = 0; r.ok && i < nb; ++i) {
        std::string name = r.str(), options = r.str();
        CachedBinary entry;
        entry.md5 = r.str();
        entry.binary = r.bytes();
        // A repeated key keeps the last entry read.
        binaries[{name, options}] = std::move(entry);
    }
    uint32_t nl = r.ok ? r.u32() : 0;
    for (uint32_t i = 0; r.ok && i < nl; ++i) {
        std::string name = r.str();
        auto gws = r.u32s();
        auto local = r.u32s();
        lws[{name, gws}] = local;
    }
    if (!r.ok) {
        return false;
    }
    // The caches are replaced, not merged, so binaries and local sizes gathered before this call
    // are lost.
    mBinaries = std::move(binaries);
    mTunedLws = std::move(lws);
    return true;
}

} // namespace MNN
