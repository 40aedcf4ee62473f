// OpenCL back end: creator map, tensor buffers, host/device copies.
#include "backend/opencl/core/OpenCLBackend.hpp"

#include "core/TensorUtils.hpp"

#include <cstdlib>
#include <cstring>

namespace MNN {
namespace OpenCL {

namespace {

// The map is a function-local static, so it is constructed on first use. Creators registered from
// static initializers in other translation units find it ready whatever the initialization order.
// It is keyed by op type and memory object kind.
std::map<std::pair<OpType, GpuMemObject>, OpenCLBackend::Creator*>& creatorMap() {
    static std::map<std::pair<OpType, GpuMemObject>, OpenCLBackend::Creator*> creators;
    return creators;
}

bool isFloat(const Tensor* t) {
    return t->getType().code == halide_type_float;
}

// Logical extents of a tensor as (batch, channel, spatial) for its format.
struct Logical {
    int batch = 1, channel = 1;
    size_t spatial = 1;
};

// Batch is dimension 0. For NHWC the channel is the last dimension and spatial is the product of
// the ones between. Other formats take the channel from dimension 1 and spatial from the rest. For
// example, NHWC [2,5,6,3] gives batch 2, channel 3, spatial 30. A 0-d tensor gives 1, 1, 1.
Logical logicalOf(const Tensor* t) {
    Logical l;
    const int dims = t->dimensions();
    const auto fmt = TensorUtils::getDescribe(t)->dimensionFormat;
    if (dims == 0) {
        return l;
    }
    l.batch = t->length(0);
    if (fmt == MNN_DATA_FORMAT_NHWC && dims >= 2) {
        l.channel = t->length(dims - 1);
        for (int i = 1; i < dims - 1; ++i) l.spatial *= (size_t)t->length(i);
    } else if (dims >= 2) {
        l.channel = t->length(1);
        for (int i = 2; i < dims; ++i) l.spatial *= (size_t)t->length(i);
    }
    return l;
}

// Element offset of logical (n, c, s) in a tensor of format fmt.
inline size_t offsetOf(MNN_DATA_FORMAT fmt, const Logical& l, int n, int c, size_t s) {
    // NC4HW4 stores channels in blocks of 4, each block holding spatial x 4 values. With channel =
    // 6 (c4 = 2), the value at n = 0, c = 5, s = 7 is at ((0*2 + 1)*spatial + 7)*4 + 1.
    if (fmt == MNN_DATA_FORMAT_NC4HW4) {
        const size_t c4 = (size_t)(l.channel + 3) / 4;
        return (((size_t)n * c4 + c / 4) * l.spatial + s) * 4 + (c % 4);
    }
    if (fmt == MNN_DATA_FORMAT_NHWC) {
        return ((size_t)n * l.spatial + s) * l.channel + c;
    }
    return ((size_t)n * l.channel + c) * l.spatial + s;
}

size_t elementsOf(const Tensor* t) {
    const Logical l = logicalOf(t);
    const auto fmt = TensorUtils::getDescribe(t)->dimensionFormat;
    // NC4HW4 counts the channel padded up to a multiple of 4, so 6 channels count as 8.
    const size_t c = fmt == MNN_DATA_FORMAT_NC4HW4 ? (size_t)(l.channel + 3) / 4 * 4 : (size_t)l.channel;
    return (size_t)l.batch * c * l.spatial;
}

// Non-float data is handled as 4-byte int32 whatever bytes says. Float data is fp16 when bytes is
// 2 and fp32 otherwise.
float loadElem(const uint8_t* base, size_t i, int bytes, bool isFloatType) {
    if (!isFloatType) {
        int32_t v;
        std::memcpy(&v, base + i * 4, 4);
        return (float)v;
    }
    if (bytes == 2) {
        uint16_t h;
        std::memcpy(&h, base + i * 2, 2);
        return fp16ToFp32(h);
    }
    float f;
    std::memcpy(&f, base + i * 4, 4);
    return f;
}

void storeElem(uint8_t* base, size_t i, int bytes, bool isFloatType, float v) {
    if (!isFloatType) {
        // The float-to-int32 cast truncates toward zero. The half path uses the truncating fp16
        // conversion.
        int32_t x = (int32_t)v;
        std::memcpy(base + i * 4, &x, 4);
    } else if (bytes == 2) {
        uint16_t h = fp32ToFp16Truncate(v);
        std::memcpy(base + i * 2, &h, 2);
    } else {
        std::memcpy(base + i * 4, &v, 4);
    }
}

// Copies src (format, element bytes) into dst (zero-filled lanes of packed layouts).
void convertLayout(const Tensor* srcT, const uint8_t* src, int srcBytes, const Tensor* dstT, uint8_t* dst,
                   int dstBytes, size_t dstElements) {
    const auto sf = TensorUtils::getDescribe(srcT)->dimensionFormat;
    const auto df = TensorUtils::getDescribe(dstT)->dimensionFormat;
    const bool fl = isFloat(srcT);
    const Logical l = logicalOf(srcT);
    // Same format and same width need no per-element work, so the bytes are copied directly.
    if (sf == df && srcBytes == dstBytes) {
        std::memcpy(dst, src, dstElements * (size_t)dstBytes);
        return;
    }
    // Zero-filling first leaves the padding lanes of a packed destination at zero, because the
    // loops below only write real channels.
    std::memset(dst, 0, dstElements * (size_t)dstBytes);
    // Same format but a different width converts element by element over the full destination
    // count, padding included.
    if (sf == df) {
        for (size_t i = 0; i < dstElements; ++i) storeElem(dst, i, dstBytes, fl, loadElem(src, i, srcBytes, fl));
        return;
    }
    // Different formats walk every logical (n, c, s), reading at the source-format offset and
    // writing at the destination-format offset.
    for (int n = 0; n < l.batch; ++n)
        for (int c = 0; c < l.channel; ++c)
            for (size_t s = 0; s < l.spatial; ++s)
                storeElem(dst, offsetOf(df, l, n, c, s), dstBytes, fl,
                          loadElem(src, offsetOf(sf, l, n, c, s), srcBytes, fl));
}

// The switch is on only when the variable exists and its first character is '1'.
int envSwitch(const char* name) {
    const char* v = getenv(name);
    return v != nullptr && v[0] == '1' ? 1 : 0;
}

} // namespace

const char* storageLabel(int storageType) {
    switch (storageType) {
        case 0: return "STATIC";
        case 1: return "DYN";
        case 2: return "DYN_SEP";
        case 3: return "DYN_EXEC";
        default: return "?";
    }
}

bool OpenCLBackend::addCreator(std::pair<OpType, GpuMemObject> t, Creator* c) {
    return creatorMap().emplace(t, c).second;
}

CLRuntime::CLRuntime(const Backend::Info& info) {
    // Without a user config the precision is Normal. Low_BF16 is passed to the runtime as 2, and
    // other values pass through unchanged.
    const int precision = info.user ? (int)info.user->precision : (int)BackendConfig::Precision_Normal;
    const MNNDeviceContext* ctx =
        info.user ? static_cast<const MNNDeviceContext*>(info.user->sharedContext) : nullptr;
    // Images are used only when the image mode bit is set without the buffer bit. Every other mode
    // uses buffers.
    mMemObject = (info.gpuMode & CL_MODE_IMAGE) && !(info.gpuMode & CL_MODE_BUFFER) ? IMAGE : BUFFER;
    mOpenCLRuntime = std::make_shared<OpenCLRuntime>(precision == BackendConfig::Precision_Low_BF16 ? 2 : precision,
                                                     info.gpuMode, ctx);
}

CLRuntime::~CLRuntime() = default;

bool CLRuntime::isCreateError() const {
    return mOpenCLRuntime->isCreateError();
}

// A failed runtime creation yields no backend. Each backend created here shares the one runtime
// and memory kind.
Backend* CLRuntime::onCreate(const BackendConfig*) const {
    if (isCreateError()) {
        return nullptr;
    }
    return new OpenCLBackend(mOpenCLRuntime, mMemObject);
}

// mCacheOut owns the bytes, so the returned pointer stays valid until the next onGetCache call.
std::pair<const void*, size_t> CLRuntime::onGetCache() {
    mCacheOut = mOpenCLRuntime->makeCache();
    return std::make_pair(mCacheOut.data(), mCacheOut.size());
}

bool CLRuntime::onSetCache(const void* buffer, size_t size) {
    return mOpenCLRuntime->setCache(buffer, size);
}

OpenCLBackend::OpenCLBackend(std::shared_ptr<OpenCLRuntime> runtime, GpuMemObject memObject)
    : Backend(MNN_FORWARD_OPENCL), mRuntime(std::move(runtime)), mMemObject(memObject) {}

// Waiting on the queue here lets enqueued commands finish before the member buffers are released.
OpenCLBackend::~OpenCLBackend() {
    mRuntime->commandQueue().finish();
}

Execution* OpenCLBackend::onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                   const MNN::Op* op) {
    auto it = creatorMap().find(std::make_pair(op->type(), mMemObject));
    if (it == creatorMap().end()) {
        return nullptr;
    }
    return it->second->onCreate(inputs, outputs, op, this);
}

size_t OpenCLBackend::deviceBytes(const Tensor* tensor) const {
    // At least one element is counted, so empty tensors still get a buffer. Floats take 2 or 4
    // bytes depending on isHalf, and other types take their own width, at least 1.
    const size_t elements = std::max<size_t>(1, elementsOf(tensor));
    const size_t bytes = isFloat(tensor) ? (isHalf() ? 2 : 4) : std::max<int>(1, tensor->getType().bytes());
    return elements * bytes;
}

std::shared_ptr<cl::Buffer> OpenCLBackend::allocBuffer(size_t bytes, cl_int* status) const {
    // mFree is ordered by size, and the smallest cached buffer of at least bytes is reused only if
    // it is at most twice the request. For a 1000-byte request, a 1500-byte buffer is reused but a
    // 2500-byte one is not.
    auto it = mFree.lower_bound(bytes);
    if (it != mFree.end() && it->first <= bytes * 2) {
        auto buffer = it->second;
        mFree.erase(it);
        *status = CL_SUCCESS;
        return buffer;
    }
    auto buffer = std::make_shared<cl::Buffer>(mRuntime->context(), CL_MEM_READ_WRITE, bytes, nullptr, status);
    if (*status != CL_SUCCESS || !*buffer) {
        // Free cached buffers and try once more.
        mFree.clear();
        buffer = std::make_shared<cl::Buffer>(mRuntime->context(), CL_MEM_READ_WRITE, bytes, nullptr, status);
        if (*status != CL_SUCCESS || !*buffer) {
            return nullptr;
        }
    }
    return buffer;
}

bool OpenCLBackend::onAcquireBuffer(const Tensor* tensor, StorageType storageType) {
    // The environment variable is read only on the first call. The result is kept in the static.
    static int s_vram_track = -1;
    if (s_vram_track < 0) {
        s_vram_track = envSwitch("MNN_VRAM_TRACK");
    }
    if (!TensorUtils::fitsIndexing(tensor)) {
        return false;
    }
    const size_t bytes = deviceBytes(tensor);
    if (s_vram_track == 1 && mMemObject == BUFFER) {
        auto des = TensorUtils::getDescribe(tensor);
        fprintf(stderr, "[VRAM] alloc %10zu B  %-8s usage=%d memType=%d fmt=%d dim=%d shape=(", bytes,
                storageLabel(storageType), (int)des->usage, (int)des->memoryType, (int)des->dimensionFormat,
                tensor->dimensions());
        for (int i = 0; i < tensor->dimensions(); ++i) {
            fprintf(stderr, "%d%s", tensor->length(i), i + 1 < tensor->dimensions() ? "," : "");
        }
        fprintf(stderr, ")\n");
    }
    // Acquiring a tensor that already holds a buffer first returns the old buffer to the pool, so
    // this very request may take it back.
    auto old = mTensors.find(tensor);
    if (old != mTensors.end()) {
        mFree.emplace(old->second.bytes, old->second.buffer);
        mTensors.erase(old);
    }
    cl_int status = CL_SUCCESS;
    auto buffer = allocBuffer(bytes, &status);
    if (!buffer) {
        // A null buffer with a success status means the buffer object came back empty. That case
        // is reported as an allocation failure.
        MNN_CHECK_CL_SUCCESS(status == CL_SUCCESS ? CL_MEM_OBJECT_ALLOCATION_FAILURE : status, "onAcquireBuffer");
        return false;
    }
    mTensors[tensor] = Held{buffer, bytes};
    auto t = const_cast<Tensor*>(tensor);
    // The device field holds the raw cl::Buffer pointer. The shared_ptr kept in mTensors keeps
    // that object alive.
    t->buffer().device = (uint64_t)buffer.get();
    TensorUtils::getDescribe(t)->backend = this;
    return true;
}

bool OpenCLBackend::onReleaseBuffer(const Tensor* tensor, StorageType storageType) {
    // Releasing a STATIC tensor leaves its buffer in mTensors, so nothing returns to the pool.
    if (storageType == STATIC) {
        return true; // kept until the tensor is acquired again or the back end ends
    }
    auto it = mTensors.find(tensor);
    if (it == mTensors.end()) {
        return false;
    }
    mFree.emplace(it->second.bytes, it->second.buffer);
    mTensors.erase(it);
    return true;
}

// Planned bytes are reported only when the runtime uses host memory; otherwise the answer is 0.
size_t OpenCLBackend::onPlanBytes(const Tensor* tensor) const {
    return mRuntime->hostMemory() ? deviceBytes(tensor) : 0;
}

// Only the free pool is emptied. Buffers held by tensors stay.
bool OpenCLBackend::onClearBuffer() {
    mFree.clear();
    return true;
}

bool OpenCLBackend::onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const {
    auto srcDes = TensorUtils::getDescribe(srcTensor);
    auto dstDes = TensorUtils::getDescribe(dstTensor);
    // A side counts as device only when this backend owns the tensor and its deviceId is non-zero.
    const bool srcDevice = srcDes->backend == this && srcTensor->deviceId() != 0;
    const bool dstDevice = dstDes->backend == this && dstTensor->deviceId() != 0;
    const int devBytes = isHalf() ? 2 : 4;
    // Non-float data is 4 bytes on either side. Float data is 2 or 4 bytes on the device and 4
    // bytes on the host.
    const int srcBytes = !isFloat(srcTensor) ? 4 : (srcDevice ? devBytes : 4);
    const int dstBytes = !isFloat(dstTensor) ? 4 : (dstDevice ? devBytes : 4);
    const size_t srcElements = std::max<size_t>(1, elementsOf(srcTensor));
    const size_t dstElements = std::max<size_t>(1, elementsOf(dstTensor));
    cl_command_queue queue = mRuntime->commandQueue()();

    // Two device tensors of the same format share the device width, so a device-side copy of the
    // smaller size needs no conversion.
    if (srcDevice && dstDevice && srcDes->dimensionFormat == dstDes->dimensionFormat) {
        cl_int err = clEnqueueCopyBuffer(queue, openCLBuffer(srcTensor)(), openCLBuffer(dstTensor)(), 0, 0,
                                         std::min(srcElements * srcBytes, dstElements * dstBytes), 0, nullptr,
                                         nullptr);
        return MNN_CHECK_CL_SUCCESS(err, "onCopyBuffer device");
    }
    const bool sameLayout = srcDes->dimensionFormat == dstDes->dimensionFormat && srcBytes == dstBytes;
    const uint8_t* src = srcTensor->host<uint8_t>();
    if (srcDevice) {
        const size_t bytes = srcElements * srcBytes;
        uint8_t* target = nullptr;
        // The read goes straight into the host tensor only when nothing needs converting and the
        // host tensor is large enough. Otherwise it lands in the mStageRead staging vector.
        if (!dstDevice && sameLayout && dstTensor->host<uint8_t>() != nullptr && dstElements >= srcElements) {
            target = dstTensor->host<uint8_t>(); // no conversion: read straight into the host tensor
        } else {
            if (mStageRead.size() < bytes) mStageRead.resize(bytes);
            target = mStageRead.data();
        }
        cl_int err = clEnqueueReadBuffer(queue, openCLBuffer(srcTensor)(), CL_TRUE, 0, bytes, target, 0, nullptr,
                                         nullptr);
        if (!MNN_CHECK_CL_SUCCESS(err, "onCopyBuffer read")) {
            return false;
        }
        // When the read landed in the destination the copy is complete. Otherwise the staged bytes
        // become the source for the steps below.
        if (target == dstTensor->host<uint8_t>()) {
            return true;
        }
        src = target;
    }
    if (src == nullptr) {
        return false;
    }
    if (dstDevice) {
        const size_t bytes = dstElements * dstBytes;
        const uint8_t* from = src;
        // A different layout or width, or a source with fewer elements than the destination, goes
        // through mStageWrite and convertLayout first.
        if (!(sameLayout && srcElements >= dstElements)) {
            if (mStageWrite.size() < bytes) mStageWrite.resize(bytes);
            convertLayout(srcTensor, src, srcBytes, dstTensor, mStageWrite.data(), dstBytes, dstElements);
            from = mStageWrite.data();
        }
        cl_int err = clEnqueueWriteBuffer(queue, openCLBuffer(dstTensor)(), CL_TRUE, 0, bytes, from, 0, nullptr,
                                          nullptr);
        return MNN_CHECK_CL_SUCCESS(err, "onCopyBuffer write");
    }
    if (dstTensor->host<uint8_t>() == nullptr) {
        return false;
    }
    // A host-to-host copy, or a device read that needs converting, ends with convertLayout writing
    // into the host memory of the destination.
    convertLayout(srcTensor, src, srcBytes, dstTensor, dstTensor->host<uint8_t>(), dstBytes, dstElements);
    return true;
}

// All queued commands are waited for, whatever the arguments. The result is 0 on success and -1
// otherwise.
int OpenCLBackend::onSync(Tensor::MapType, bool, const Tensor*) {
    return mRuntime->commandQueue().finish() == CL_SUCCESS ? 0 : -1;
}

void OpenCLBackend::recordKernel2d(const std::shared_ptr<KernelWrap>&, const std::vector<uint32_t>&,
                                   const std::vector<uint32_t>&) {
    if (!isUseRecordQueue()) {
        return;
    }
}

void OpenCLBackend::recordKernel3d(const std::shared_ptr<KernelWrap>&, const std::vector<uint32_t>&,
                                   const std::vector<uint32_t>&) {
    if (!isUseRecordQueue()) {
        return;
    }
}

} // namespace OpenCL
} // namespace MNN
