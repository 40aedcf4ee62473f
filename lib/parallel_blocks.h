// Parallel loops over contiguous blocks of an index range, on short-lived
// threads that carry on with the threads that start.
//
// A thread that cannot be started (a process or memory limit: std::thread
// throws) leaves its blocks to the calling thread, so a loop finishes with any
// number of threads, the calling one alone included. Blocks write disjoint
// data, so the result does not depend on which thread ran a block.
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace velk {

// CPUs this process may run on: those of its affinity mask (taskset, a batch
// scheduler's CPU set) where fewer than std::thread::hardware_concurrency
// reports; 0 when neither is known.
unsigned usable_cpus();

// Team size of the volume loops: the OpenMP default (OMP_NUM_THREADS, or
// omp_set_num_threads, else the CPUs of the affinity mask the process started with).
int default_team();

// OpenMP's static schedule: bounds of team contiguous blocks of [0, count),
// the first count % team blocks one iteration longer.
std::vector<long> static_blocks(long count, int team);

// Runs fn(b, e) for every non-empty block [bounds[i], bounds[i + 1]): block 0
// on the calling thread, every other on a thread of its own. From the first
// thread that cannot start on, the blocks run on the calling thread after
// block 0. The first exception of a block is rethrown once every block ended.
template <typename Fn>
void run_blocks(const std::vector<long>& bounds, const Fn& fn) {
    const std::size_t n = bounds.size() < 2 ? 0 : bounds.size() - 1;
    if (n == 0) return;
    std::exception_ptr failed;
    std::mutex mutex;
    const auto block = [&](std::size_t i) {
        if (bounds[i] >= bounds[i + 1]) return;
        try {
            fn(bounds[i], bounds[i + 1]);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failed) failed = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(n - 1);
    std::size_t rest = n;  // first block that no thread took
    for (std::size_t i = 1; i < n; ++i) {
        if (bounds[i] >= bounds[i + 1]) continue;
        try {
            workers.emplace_back(block, i);
        } catch (const std::exception&) {
            rest = i;
            break;
        }
    }
    block(0);
    for (std::size_t i = rest; i < n; ++i) block(i);
    for (std::thread& w : workers) w.join();
    if (failed) std::rethrow_exception(failed);
}

// The loop of "omp parallel for schedule(static)" over [0, count): fn(b, e)
// on the blocks of the default team, or on the calling thread alone when
// parallel is false.
template <typename Fn>
void parallel_for_static(long count, bool parallel, const Fn& fn) {
    run_blocks(static_blocks(count, parallel ? default_team() : 1), fn);
}

}  // namespace velk
