// Thread counts and the codec's parallel loop: std::threads started for one
// call, the caller working as one of them, indices claimed from an atomic.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace tuvaro {
namespace zlib {
namespace detail {

inline size_t hardware_threads() {
  unsigned hc = std::thread::hardware_concurrency();
  return hc == 0 ? 1 : hc;
}

// Requested count resolved: below 1 means the hardware concurrency; large
// requests are clamped to a small multiple of it.
inline size_t resolve_threads(long requested) {
  size_t hc = hardware_threads();
  if (requested < 1) return hc;
  size_t cap = 4 * hc;
  return static_cast<size_t>(requested) < cap ? static_cast<size_t>(requested) : cap;
}

// Runs worker on the calling thread and on up to extra more threads, joining
// them before returning. A thread that cannot be started is skipped: the
// workers already running share the work.
template <class Worker>
void run_workers(size_t workers, Worker& worker) {
  std::vector<std::thread> pool;
  if (workers > 1) {
    pool.reserve(workers - 1);
    for (size_t k = 1; k < workers; ++k) {
      try {
        pool.emplace_back(std::ref(worker));
      } catch (...) {
        break;
      }
    }
  }
  try {
    worker();
  } catch (...) {
    for (auto& t : pool) t.join();
    throw;
  }
  for (auto& t : pool) t.join();
}

// Calls fn(i) for i in 0..n-1. False when a call on a worker threw.
template <class Fn>
bool parallel_for(size_t n, int threads, Fn&& fn) {
  size_t t = std::min(resolve_threads(threads), n);
  if (t <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return true;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto worker = [&]() {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= n) break;
      try {
        fn(i);
      } catch (...) {
        ok.store(false);
      }
    }
  };
  run_workers(t, worker);
  return ok.load();
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
