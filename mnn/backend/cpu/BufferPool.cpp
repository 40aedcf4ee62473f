/*
 * Hands out 64-byte-aligned host chunks and reuses released ones. acquire rounds the request with
 * poolChunkSize and takes a free chunk through poolBestFit; failing that, it allocates a new chunk
 * and records it in mAll, mTotal and the fresh list. release only files a chunk back into the
 * size-keyed free multimap. dropFree, reached through releaseFree or a failed allocation, frees
 * the idle chunks and removes them from every record. One mutex guards all of this state, and the
 * destructor frees each chunk still recorded in mAll.
 */
#include "backend/cpu/BufferPool.hpp"
#include <cstdlib>

namespace MNN {

BufferPool::~BufferPool() {
    for (auto& kv : mAll) free(kv.first);
}

void* BufferPool::acquire(size_t size, size_t* granted) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Example: a 100-byte request becomes 128. A free 256-byte chunk fits (at most 2 × 128), but a
    // 512-byte one does not. granted reports the chunk's real size, which the caller passes back
    // to release.
    size = poolChunkSize(size);
    auto it = poolBestFit(mFree, size);
    if (it != mFree.end()) {
        void* p = it->second;
        *granted = it->first;
        mFree.erase(it);
        return p;
    }
    void* p = nullptr;
    if (posix_memalign(&p, 64, size) != 0) {
        // give back idle chunks and retry once
        dropFree();
        if (posix_memalign(&p, 64, size) != 0) return nullptr;
    }
    mAll[p] = size;
    mTotal += size;
    mFresh.emplace_back(p, size);
    *granted = size;
    return p;
}

void BufferPool::release(void* ptr, size_t size) {
    if (!ptr) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mFree.emplace(size, ptr);
}

std::vector<std::pair<void*, size_t>> BufferPool::takeFresh() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::pair<void*, size_t>> r;
    r.swap(mFresh);
    return r;
}

void BufferPool::releaseFree() {
    std::lock_guard<std::mutex> lock(mMutex);
    dropFree();
}

void BufferPool::dropFree() {
    for (auto& kv : mFree) {
        mTotal -= kv.first;
        mAll.erase(kv.second);
        // A chunk freed here may still be on the fresh list; removing it keeps takeFresh from
        // handing out freed memory to be zeroed.
        for (size_t i = 0; i < mFresh.size(); ++i) {
            if (mFresh[i].first == kv.second) {
                mFresh.erase(mFresh.begin() + i);
                break;
            }
        }
        free(kv.second);
    }
    mFree.clear();
}

} // namespace MNN
