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
