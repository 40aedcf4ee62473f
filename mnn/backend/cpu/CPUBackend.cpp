/*
 * Implements the CPU runtime and back end. A global map from operator type to creator is filled by
 * registerCPUOps and consulted for each operator. The runtime owns a thread pool clamped to the
 * hardware and one BufferPool shared by all its back ends. Each back end takes its own work index
 * for enqueuing pool tasks. It tracks its dynamic buffers per tensor and its static buffers in a
 * list, and returns both to the shared pool. After a resize, it zeroes memory the pool newly
 * allocated.
 */
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/BufferPool.hpp"
#include "core/Layout.hpp"
#include "core/TensorUtils.hpp"
#include <algorithm>
#include <cstring>
#include <thread>

namespace MNN {

// Created on first use, so registration functions work whichever runs first.
static std::map<OpType, CPUBackend::Creator*>* gCreators = nullptr;

void CPUBackend::initCreatorMap() {
    if (!gCreators) gCreators = new std::map<OpType, CPUBackend::Creator*>;
}

bool CPUBackend::addCreator(OpType t, Creator* c) {
    initCreatorMap();
    // The first creator registered for a type wins; later ones are rejected.
    if (gCreators->find(t) != gCreators->end()) return false;
    gCreators->emplace(t, c);
    return true;
}

bool cpuHasCreator(OpType t) { return gCreators && gCreators->find(t) != gCreators->end(); }

static int clampThreads(int n) {
    // hardware_concurrency may report 0, so it counts as 1. Example: 8 requested on 4 cores gives
    // 4; 0 requested gives 1.
    int hw = (int)std::thread::hardware_concurrency();
    if (hw < 1) hw = 1;
    return std::max(1, std::min(n, hw));
}

CPURuntime::CPURuntime(const Backend::Info& info)
    : mThreadPool(new ThreadPool(clampThreads(info.numThread))), mPool(new BufferPool) {
    // the threads that started
    mThreadNumber = mThreadPool->numberThread();
}

CPURuntime::~CPURuntime() = default;

Backend* CPURuntime::onCreate(const BackendConfig* config) const {
    return new CPUBackend(this, config ? config->precision : BackendConfig::Precision_Normal);
}

void CPURuntime::onGabageCollect(int) { mPool->releaseFree(); }

CPUBackend::CPUBackend(const CPURuntime* runtime, BackendConfig::PrecisionMode precision)
    : Backend(MNN_FORWARD_CPU), mRuntime(runtime), mPrecision(precision) {
    // Each back end holds its own work index until its destructor releases it.
    mTaskIndex = runtime->threadPool()->acquireWorkIndex();
}

CPUBackend::~CPUBackend() {
    // Dynamic buffers go back through onClearBuffer. Static ones are returned only here, and only
    // to the free list, not to the system.
    onClearBuffer();
    for (auto& s : mStatic) mRuntime->bufferPool()->release(s.first, s.second);
    mRuntime->threadPool()->releaseWorkIndex(mTaskIndex);
}

Execution* CPUBackend::onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                const MNN::Op* op) {
    if (!gCreators) return nullptr;
    auto it = gCreators->find(op->type());
    if (it == gCreators->end()) return nullptr;
    Execution* exe = it->second->onCreate(inputs, outputs, op, this);
    // An execution that reports itself invalid is discarded, so the operator is declined as if no
    // creator existed.
    if (exe && !exe->valid()) {
        delete exe;
        return nullptr;
    }
    return exe;
}

bool CPUBackend::onAcquireBuffer(const Tensor* tensorC, StorageType storageType) {
    auto tensor = const_cast<Tensor*>(tensorC);
    // Tensors whose size does not fit the indexing are refused before any memory is taken.
    if (!TensorUtils::fitsIndexing(tensor)) return false;
    size_t bytes = TensorUtils::getRawSize(tensor) * tensor->getType().bytes();
    size_t granted = 0;
    void* p = mRuntime->bufferPool()->acquire(bytes, &granted);
    if (!p) return false;
    tensor->buffer().host = (uint8_t*)p;
    auto des = TensorUtils::getDescribe(tensor);
    des->backend = this;
    des->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
    if (storageType == STATIC) {
        // Static buffers stay with the back end until it is destroyed.
        mStatic.emplace_back(p, granted);
    } else {
        // Acquiring again for the same tensor returns its previous chunk to the pool, so the map
        // holds one chunk per tensor.
        auto old = mDynamic.find(tensorC);
        if (old != mDynamic.end()) mRuntime->bufferPool()->release(old->second.first, old->second.second);
        mDynamic[tensorC] = std::make_pair(p, granted);
    }
    return true;
}

bool CPUBackend::onReleaseBuffer(const Tensor* tensor, StorageType storageType) {
    // Static buffers are never released one by one; the call just succeeds.
    if (storageType == STATIC) return true;
    auto it = mDynamic.find(tensor);
    if (it == mDynamic.end()) return false;
    mRuntime->bufferPool()->release(it->second.first, it->second.second);
    mDynamic.erase(it);
    return true;
}

size_t CPUBackend::onPlanBytes(const Tensor* tensor) const {
    // Uses the same rounding as BufferPool::acquire, so planned sizes match granted ones.
    return poolChunkSize(TensorUtils::getRawSize(tensor) * tensor->getType().bytes());
}

bool CPUBackend::onClearBuffer() {
    for (auto& kv : mDynamic) mRuntime->bufferPool()->release(kv.second.first, kv.second.second);
    mDynamic.clear();
    return true;
}

ErrorCode CPUBackend::onResizeEnd() {
    // Only chunks allocated since the previous takeFresh; reused chunks are not zeroed again.
    auto fresh = mRuntime->bufferPool()->takeFresh();
    // Chunks are cut into 1 MiB pieces. Example: a 2.5 MiB chunk gives pieces of 1 MiB, 1 MiB and
    // 0.5 MiB, each zeroed by its own pool task.
    const size_t piece = 1 << 20;
    std::vector<std::pair<char*, size_t>> pieces;
    for (auto& f : fresh) {
        for (size_t o = 0; o < f.second; o += piece) pieces.emplace_back((char*)f.first + o, std::min(piece, f.second - o));
    }
    threadPool()->enqueue(std::make_pair(std::function<void(int)>([&](int i) { memset(pieces[i].first, 0, pieces[i].second); }),
                                         (int)pieces.size()),
                          mTaskIndex);
    return NO_ERROR;
}

bool CPUBackend::onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const {
    // Copying needs host memory on both sides.
    if (!srcTensor->host<void>() || !dstTensor->host<void>()) return false;
    auto pool = threadPool();
    int index = mTaskIndex;
    // copyHostTensor gets a callback that runs its n-way work on the shared pool under this back
    // end's index.
    return copyHostTensor(srcTensor, const_cast<Tensor*>(dstTensor), [pool, index](int n, const std::function<void(int)>& fn) {
        pool->enqueue(std::make_pair(fn, n), index);
    });
}

class CPURuntimeCreator : public RuntimeCreator {
public:
    Runtime* onCreate(const Backend::Info& info) const override { return new CPURuntime(info); }
};

void registerCPUOps();

void registerCPURuntimeCreator() {
    CPUBackend::initCreatorMap();
    registerCPUOps();
    // The function-static creator outlives every runtime it makes; the operator creators are
    // registered before it.
    static CPURuntimeCreator creator;
    MNNInsertExtraRuntimeCreator(MNN_FORWARD_CPU, &creator, false);
}

} // namespace MNN
