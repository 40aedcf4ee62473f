// Memory probe and the low-memory presets it selects.
#pragma once

#include "options.h"

#include <string>

namespace velk {

// True for the device choices whose run may land on a GPU.
bool wants_gpu_query(const std::string& compute);

// Where the memory probe reads: the roots of the proc and cgroup file systems.
struct MemoryRoots {
    std::string proc = "/proc";
    std::string cgroup = "/sys/fs/cgroup";
};

// Host memory this process may still take, in MiB: "MemAvailable" of the
// meminfo file, or the room left in its memory cgroup where that is smaller
// (the limit less the usage, at its own level and every level above it;
// cgroup v2 memory.max and memory.current, v1 memory.limit_in_bytes and
// memory.usage_in_bytes). A full cgroup counts as 1 MiB; 0 when nothing can be read.
long host_available_mib(const MemoryRoots& roots = MemoryRoots());

// Address space this process may still take, in MiB: the soft limit of
// "Max address space" in its limits file (RLIMIT_AS, ulimit -v) less "VmSize"
// of its status file; 0 without a limit or when they cannot be read, 1 when
// nothing is left.
long address_space_room_mib(const MemoryRoots& roots = MemoryRoots());

// Free memory of the first GPU that nvidia-smi lists, in MiB; 0 without the tool.
long gpu_free_mib();

struct MemoryState {
    long host_mib = 0;
    long gpu_mib = 0;
    bool gpu_queried = false;
};

struct PresetChoice {
    bool host = false;  // host preset
    bool gpu = false;   // GPU preset
};

// The preset decision alone.
PresetChoice choose_presets(const MemoryState& mem, bool lowmem);

// Applies the presets and the thread rule to opts. hardware_threads is the
// count of CPUs the process may run on (usable_cpus; 0: unknown).
PresetChoice apply_presets(Opts& opts, const MemoryState& mem, unsigned hardware_threads);

// The header line of a run and, under a preset, the hint; only with opts.verbose.
// auto_threads: the thread count was automatic before the presets.
void log_run_header(const Opts& opts, bool auto_threads, PresetChoice choice);

// Applies the presets for host_mib MiB of available host memory (0: not
// known) and the GPU's free memory it queries, and prints the header line and hint.
void size_run(Opts& opts, long host_mib);

}  // namespace velk
