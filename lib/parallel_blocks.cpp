#include "parallel_blocks.h"

#include <omp.h>

#include <algorithm>

namespace velk {

int default_team() { return std::max(1, omp_get_max_threads()); }

std::vector<long> static_blocks(long count, int team) {
    const long t = std::max(1, team);
    const long q = count > 0 ? count / t : 0, r = count > 0 ? count % t : 0;
    std::vector<long> bounds(static_cast<std::size_t>(t) + 1);
    for (long i = 0; i <= t; ++i) bounds[static_cast<std::size_t>(i)] = i * q + std::min(i, r);
    return bounds;
}

}  // namespace velk
