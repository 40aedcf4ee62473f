// Back-end and runtime interfaces.
//
// A Runtime exists once per session and forward type: it owns what outlives
// one back end (worker threads, device context, tuning cache) and creates the
// session's Backend. A Backend creates executions for operators, owns the
// memory of the tensors it holds and copies tensors between itself and the CPU.
// A RuntimeCreator is registered per forward type with MNNInsertExtraRuntimeCreator
// during the one-time registration (see core/BackendRegister.hpp).
#pragma once
#include <MNN/ErrorCode.hpp>
#include <MNN/Interpreter.hpp>
#include <MNN/MNNForwardType.h>
#include <MNN/Tensor.hpp>
#include "core/NonCopyable.hpp"
#include <memory>
#include <utility>
#include <vector>

namespace MNN {
class Execution;
class Runtime;
struct Op;

class Backend : public NonCopyable {
public:
    // What a session asks of a runtime.
    struct Info {
        MNNForwardType type = MNN_FORWARD_CPU;
        // CPU: thread count; GPU: mode word.
        union {
            int numThread = 4;
            int gpuMode;
        };
        const BackendConfig* user = nullptr;
    };

    enum StorageType {
        // Lives until the back end is released.
        STATIC = 0,
        // Lives between acquire and release in the session's plan; memory is reused.
        DYNAMIC = 1,
        // As DYNAMIC, never shared with another tensor.
        DYNAMIC_SEPERATE = 2,
        // Scratch within one execution.
        DYNAMIC_IN_EXECUTION = 3,
    };

    explicit Backend(MNNForwardType type) : mType(type) {}
    virtual ~Backend() = default;

    // Execution for the operator, or null when this back end does not take it
    // (the session then asks its backup CPU back end).
    virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                const Op* op) = 0;

    virtual void onResizeBegin() {}
    virtual ErrorCode onResizeEnd() { return NO_ERROR; }
    virtual void onExecuteBegin() const {}
    virtual void onExecuteEnd() const {}

    // Memory of a tensor (its host pointer or device id); false when none can be had.
    virtual bool onAcquireBuffer(const Tensor* tensor, StorageType storageType) = 0;
    virtual bool onReleaseBuffer(const Tensor* tensor, StorageType storageType) = 0;
    // Frees all dynamic memory.
    virtual bool onClearBuffer() = 0;
    // Host memory a memory plan counts for the tensor's buffer: the size its
    // pool asks for; 0 when the back end's memory is not host memory.
    virtual size_t onPlanBytes(const Tensor* tensor) const {
        (void)tensor;
        return 0;
    }
    // Copies between two tensors of which at least one belongs to this back end;
    // the layouts (dimension formats) may differ. False when the data did not
    // arrive (the destination's contents are then undefined).
    virtual bool onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const = 0;
    // Waits for the device's work on dstTensor; 0 on success.
    virtual int onSync(Tensor::MapType mtype, bool toCpu, const Tensor* dstTensor) {
        (void)mtype;
        (void)toCpu;
        (void)dstTensor;
        return 0;
    }

    MNNForwardType type() const { return mType; }

private:
    const MNNForwardType mType;
};

class Runtime : public NonCopyable {
public:
    enum CompilerType {
        Compiler_Geometry = 0,
        Compiler_Origin = 1,
        Compiler_Loop = 2,
    };
    virtual ~Runtime() = default;

    virtual Backend* onCreate(const BackendConfig* config = nullptr) const = 0;
    virtual void onGabageCollect(int level) { (void)level; }
    virtual CompilerType onGetCompilerType() const { return Compiler_Loop; }

    // Tuning data of the runtime's own format (may be empty).
    virtual std::pair<const void*, size_t> onGetCache() { return std::make_pair(nullptr, 0); }
    virtual bool onSetCache(const void* buffer, size_t size) {
        (void)buffer;
        (void)size;
        return false;
    }
};

class RuntimeCreator {
public:
    virtual ~RuntimeCreator() = default;
    // Null when the runtime cannot start (e.g. no usable device).
    virtual Runtime* onCreate(const Backend::Info& info) const = 0;
};

// Registers the creator of a forward type (during the one-time registration).
// needCheck: hand the type out only after a trial runtime could be created.
bool MNNInsertExtraRuntimeCreator(MNNForwardType type, const RuntimeCreator* creator, bool needCheck = false);
// The creator of a forward type, or null; runs the one-time registration first.
const RuntimeCreator* MNNGetExtraRuntimeCreator(MNNForwardType type);

} // namespace MNN
