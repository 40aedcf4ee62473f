/*
 * Finds how many CPUs the process may use and splits index ranges into the static blocks that
 * run_blocks executes.
 */
#include "parallel_blocks.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>

namespace velk {

unsigned usable_cpus() {
    const unsigned hw = std::thread::hardware_concurrency();
    // The kernel's mask can be wider than a cpu_set_t on large machines.
    for (int n = CPU_SETSIZE; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(n);
        const bool ok = sched_getaffinity(0, size, set) == 0;
        const int err = errno;
        const unsigned count = ok ? static_cast<unsigned>(CPU_COUNT_S(size, set)) : 0;
        CPU_FREE(set);
        if (ok) return count > 0 && (hw == 0 || count < hw) ? count : hw;
        // Only EINVAL, a set too small for the kernel's mask, retries with twice the size; other
        // failures fall back to hardware_concurrency.
        if (err != EINVAL) break;
    }
    return hw;
}

int default_team() { return std::max(1, omp_get_max_threads()); }

std::vector<long> static_blocks(long count, int team) {
    const long t = std::max(1, team);
    const long q = count > 0 ? count / t : 0, r = count > 0 ? count % t : 0;
    std::vector<long> bounds(static_cast<std::size_t>(t) + 1);
    // Example: count 10, team 3 give q 3, r 1 and bounds 0, 4, 7, 10; a count of 0 or less gives
    // all-zero bounds, so every block is empty.
    for (long i = 0; i <= t; ++i) bounds[static_cast<std::size_t>(i)] = i * q + std::min(i, r);
    return bounds;
}

}  // namespace velk
