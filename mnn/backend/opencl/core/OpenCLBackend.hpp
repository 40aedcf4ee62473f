// OpenCL back end in buffer memory: tensor buffers from a reusing pool,
// executions from the creator map keyed by (operator type, memory kind),
// copies between host and device in both layouts and precisions.
#pragma once

#include "backend/opencl/core/runtime/OpenCLRuntime.hpp"
#include "core/Backend.hpp"
#include "core/Execution.hpp"
#include "schema/MNN_generated.h"

#include <map>
#include <memory>

namespace MNN {
namespace OpenCL {

enum GpuMemObject { AUTO = 0, BUFFER = 1, IMAGE = 2 };

class CLRuntime : public Runtime {
public:
    explicit CLRuntime(const Backend::Info& info);
    ~CLRuntime() override;
    bool isCreateError() const;
    Backend* onCreate(const BackendConfig* config = nullptr) const override;
    std::pair<const void*, size_t> onGetCache() override;
    bool onSetCache(const void* buffer, size_t size) override;
    OpenCLRuntime* openCLRuntime() const { return mOpenCLRuntime.get(); }
    GpuMemObject memObject() const { return mMemObject; }

private:
    std::shared_ptr<OpenCLRuntime> mOpenCLRuntime;
    GpuMemObject mMemObject = BUFFER;
    std::vector<uint8_t> mCacheOut;
};

class OpenCLBackend : public Backend {
public:
    class Creator {
    public:
        virtual ~Creator() = default;
        virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                    const MNN::Op* op, Backend* backend) const = 0;
    };
    static bool addCreator(std::pair<OpType, GpuMemObject> t, Creator* c);

    OpenCLBackend(std::shared_ptr<OpenCLRuntime> runtime, GpuMemObject memObject);
    ~OpenCLBackend() override;

    OpenCLRuntime* getOpenCLRuntime() const { return mRuntime.get(); }
    int getPrecision() const { return mRuntime->precision(); }
    GpuMemObject getMemObject() const { return mMemObject; }
    bool isHalf() const { return mRuntime->precision() != CL_PRECISION_HIGH; }

    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                        const MNN::Op* op) override;
    bool onAcquireBuffer(const Tensor* tensor, StorageType storageType) override;
    bool onReleaseBuffer(const Tensor* tensor, StorageType storageType) override;
    bool onClearBuffer() override;
    // The device buffer's size where the device's memory is host memory.
    size_t onPlanBytes(const Tensor* tensor) const override;
    bool onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const override;
    int onSync(Tensor::MapType mtype, bool toCpu, const Tensor* dstTensor) override;

    // Launch recording for queues that support it; this build records nothing.
    void recordKernel2d(const std::shared_ptr<KernelWrap>& kernel, const std::vector<uint32_t>& gws,
                        const std::vector<uint32_t>& lws);
    void recordKernel3d(const std::shared_ptr<KernelWrap>& kernel, const std::vector<uint32_t>& gws,
                        const std::vector<uint32_t>& lws);
    bool isUseRecordQueue() const { return false; }

    // Bytes of device storage a tensor takes on this back end.
    size_t deviceBytes(const Tensor* tensor) const;
    // Allocation (or reuse) of a plain device buffer of at least bytes.
    std::shared_ptr<cl::Buffer> allocBuffer(size_t bytes, cl_int* status) const;

private:
    std::shared_ptr<OpenCLRuntime> mRuntime;
    GpuMemObject mMemObject;
    struct Held {
        std::shared_ptr<cl::Buffer> buffer;
        size_t bytes;
    };
    std::map<const Tensor*, Held> mTensors;
    mutable std::multimap<size_t, std::shared_ptr<cl::Buffer>> mFree;
    // Host staging of copies that convert layout or precision; grows only.
    mutable std::vector<uint8_t> mStageRead, mStageWrite;
};

// Device buffer of a tensor held by an OpenCLBackend.
inline cl::Buffer& openCLBuffer(const Tensor* tensor) {
    return *reinterpret_cast<cl::Buffer*>(tensor->deviceId());
}

// Storage label of the allocation log.
const char* storageLabel(int storageType);

// Registers every OpenCL creator (the generated list).
void registerOpenCLOps();
// Registers the creators, then the OpenCL runtime creator (checked by a trial runtime).
void registerOpenCLRuntimeCreator();

#define REGISTER_OPENCL_OP_CREATOR(name, opType, memObj)                       \
    void ___OpenCL##name##__##opType##__##memObj##__() {                           \
        static name _temp;                                                     \
        OpenCLBackend::addCreator(std::make_pair(opType, memObj), &_temp);     \
    }

} // namespace OpenCL
} // namespace MNN
