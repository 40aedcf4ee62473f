// Allocation of large zero-filled buffers: the pages of a big block are asked
// for as transparent huge pages before the first touch, so filling it costs a
// few hundred page faults instead of one per 4 KiB.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velk {
namespace detail {

inline void advise_huge_pages(void* p, std::size_t bytes) {
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    if (bytes < 4 * huge) return;
    const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
    if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

// v = n copies of value, the old contents released first.
template <typename T>
void assign_large(std::vector<T>& v, std::size_t n, T value) {
    std::vector<T>().swap(v);
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
    v.assign(n, value);
}

// n uninitialised elements, for scratch that is written in full before it is
// read; the first touch then happens in the (parallel) loop that writes it.
template <typename T>
std::unique_ptr<T[]> uninitialized_large(std::size_t n) {
    std::unique_ptr<T[]> p(new T[n]);
    advise_huge_pages(p.get(), n * sizeof(T));
    return p;
}

}  // namespace detail
}  // namespace velk
