// CPU back end: host memory from a reusing pool, executions from the creator
// map filled by registerCPUOps, a worker pool sized by the thread count.
#pragma once
#include "backend/cpu/ThreadPool.hpp"
#include "core/Backend.hpp"
#include "core/Execution.hpp"
#include "schema/MNN_generated.h"
#include <map>
#include <memory>

namespace MNN {
class BufferPool;

class CPURuntime : public Runtime {
public:
    explicit CPURuntime(const Backend::Info& info);
    ~CPURuntime() override;
    Backend* onCreate(const BackendConfig* config = nullptr) const override;
    void onGabageCollect(int level) override;
    int threadNumber() const { return mThreadNumber; }
    ThreadPool* threadPool() const { return mThreadPool.get(); }
    BufferPool* bufferPool() const { return mPool.get(); }

private:
    int mThreadNumber;
    std::unique_ptr<ThreadPool> mThreadPool;
    std::unique_ptr<BufferPool> mPool;
};

class CPUBackend : public Backend {
public:
    class Creator {
    public:
        virtual ~Creator() = default;
        // Null declines the operator (the session reports it as not supported).
        virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                    const MNN::Op* op, Backend* backend) const = 0;
    };
    // Called from the registration functions of registerCPUOps; false when the type is taken.
    static bool addCreator(OpType t, Creator* c);

    CPUBackend(const CPURuntime* runtime, BackendConfig::PrecisionMode precision);
    ~CPUBackend() override;

    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                        const MNN::Op* op) override;
    bool onAcquireBuffer(const Tensor* tensor, StorageType storageType) override;
    bool onReleaseBuffer(const Tensor* tensor, StorageType storageType) override;
    bool onClearBuffer() override;
    size_t onPlanBytes(const Tensor* tensor) const override;
    // Zeroes fresh pool memory once, in parallel, so that runs touch no new pages.
    ErrorCode onResizeEnd() override;
    bool onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const override;

    int threadNumber() const { return mRuntime->threadNumber(); }
    ThreadPool* threadPool() const { return mRuntime->threadPool(); }
    // Work index handed to ThreadPool::enqueue.
    int taskIndex() const { return mTaskIndex; }
    BackendConfig::PrecisionMode precisionMode() const { return mPrecision; }

    static void initCreatorMap();

private:
    const CPURuntime* mRuntime;
    BackendConfig::PrecisionMode mPrecision;
    int mTaskIndex = 0;
    std::map<const Tensor*, std::pair<void*, size_t>> mDynamic;
    std::vector<std::pair<void*, size_t>> mStatic;
};

// Registration of a CPU creator, called from registerCPUOps (backend/cpu/CPUOPRegister.cpp).
#define REGISTER_CPU_OP_CREATOR(name, opType)     \
    void ___##name##__##opType##__() {            \
        static name _temp;                        \
        CPUBackend::addCreator(opType, &_temp);   \
    }

} // namespace MNN
