// Splitting of element ranges over the CPU back end's workers.
#pragma once
#include "backend/cpu/CPUBackend.hpp"
#include <algorithm>
#include <cstddef>

namespace MNN {
// Runs fn(begin, end) over [0, total) in chunks of at least minChunk elements,
// about four chunks per thread.
template <typename F>
void parallelRange(const CPUBackend* bn, size_t total, size_t minChunk, F&& fn) {
    if (total == 0) return;
    size_t threads = (size_t)std::max(1, bn->threadNumber());
    size_t chunk = std::max(minChunk, (total + 4 * threads - 1) / (4 * threads));
    chunk = (chunk + 15) / 16 * 16;
    int count = (int)((total + chunk - 1) / chunk);
    bn->threadPool()->enqueue(std::make_pair(std::function<void(int)>([&](int i) {
                                                 size_t b = (size_t)i * chunk;
                                                 fn(b, std::min(total, b + chunk));
                                             }),
                                             count),
                              bn->taskIndex());
}
} // namespace MNN
