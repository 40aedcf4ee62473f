// Host memory pool: freed chunks are kept and handed out again, so buffers
// are touched once and reused across operators and resizes.
#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace MNN {

// The size of the chunk for a request: 64-byte multiples, at least 64.
inline size_t poolChunkSize(size_t size) { return (size == 0 ? 64 : size + 63) / 64 * 64; }

// The free chunk a request of (chunk) size takes: the smallest not more than
// twice as large, or end() when there is none and a new chunk is made.
template <typename FreeChunks>
typename FreeChunks::iterator poolBestFit(FreeChunks& free, size_t size) {
    auto it = free.lower_bound(size);
    return it != free.end() && it->first <= 2 * size ? it : free.end();
}

class BufferPool {
public:
    ~BufferPool();
    // 64-byte aligned chunk of at least size bytes, or null.
    void* acquire(size_t size, size_t* granted);
    void release(void* ptr, size_t size);
    // Frees the chunks not in use.
    void releaseFree();
    size_t totalBytes() const { return mTotal; }
    // Chunks allocated since the last call (not yet touched), handed out once.
    std::vector<std::pair<void*, size_t>> takeFresh();

private:
    void dropFree();
    std::mutex mMutex;
    std::multimap<size_t, void*> mFree;
    std::map<void*, size_t> mAll;
    size_t mTotal = 0;
    std::vector<std::pair<void*, size_t>> mFresh;
};
} // namespace MNN
