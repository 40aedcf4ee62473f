#include "presets.h"

#include "velk_log.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace velk {
namespace {

constexpr long kHostTightMib = 14335;
constexpr long kGpuTightMib = 12287;
constexpr long kGpuSmallMib = 8191;
constexpr std::uint64_t kGpuPresetLimit = 6ull << 30;

bool within(long mib, long limit) { return mib >= 1 && mib <= limit; }

}  // namespace

void log_run_header(const Opts& opts, bool auto_threads, PresetChoice choice) {
    if (!opts.verbose) return;
    log_tag("corvale", "v0.2.0  device=%s  threads=%d%s%s%s%s", opts.compute.c_str(), opts.threads,
            auto_threads ? " (auto)" : "", opts.tpm ? "  tpm" : "",
            opts.tuning.arena ? "" : "  no-arena", opts.lowmem ? "  lowmem" : "");
    if (choice.host || choice.gpu)
        log_hint("lowmem preset applied (%s)",
                 opts.lowmem ? "opts.lowmem=true" : "memory-tight host detected");
}

bool wants_gpu_query(const std::string& compute) {
    return compute == "auto" || compute == "opencl" || compute == "vulkan" || compute == "metal";
}

long host_available_mib(const char* meminfo_path) {
    std::FILE* f = std::fopen(meminfo_path, "r");
    if (f == nullptr) return 0;
    long kb = 0;
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "MemAvailable:", 13) == 0) {
            if (std::sscanf(line, "MemAvailable: %ld kB", &kb) != 1) kb = 0;
            break;
        }
    }
    std::fclose(f);
    return kb / 1024;
}

long gpu_free_mib() {
    std::FILE* p = popen("nvidia-smi --query-gpu=memory.free --format=csv,noheader,nounits 2>/dev/null", "r");
    if (p == nullptr) return 0;
    char line[64] = {0};
    long mib = 0;
    if (std::fgets(line, sizeof line, p) != nullptr) {
        if (std::sscanf(line, "%ld", &mib) != 1 || mib < 0) mib = 0;
    }
    pclose(p);
    return mib;
}

PresetChoice choose_presets(const MemoryState& mem, bool lowmem) {
    PresetChoice c;
    c.host = lowmem || within(mem.host_mib, kHostTightMib);
    c.gpu = mem.gpu_queried && (lowmem || within(mem.gpu_mib, kGpuTightMib));
    return c;
}

PresetChoice apply_presets(Opts& opts, const MemoryState& mem, unsigned hardware_threads) {
    const PresetChoice c = choose_presets(mem, opts.lowmem);
    if (!opts.patch_set) {
        if (mem.gpu_queried && within(mem.gpu_mib, kGpuSmallMib)) {
            opts.patch[0] = 128, opts.patch[1] = 128, opts.patch[2] = 96;
        } else if (c.host || c.gpu) {
            opts.patch[0] = 192, opts.patch[1] = 192, opts.patch[2] = 128;
        }
    }
    if (c.host && !opts.arena_set) opts.tuning.arena = false;
    if (c.gpu) {
        if (!opts.ws_set) opts.tuning.cudnn_max_workspace = 0;
        if (!opts.mem_set) opts.tuning.gpu_mem_limit = kGpuPresetLimit;
    }
    if (opts.threads <= 0) {
        const unsigned hw = hardware_threads != 0 ? hardware_threads : 4;
        const unsigned cap = c.host ? 8 : 16;
        opts.threads = static_cast<int>(hw < cap ? hw : cap);
    }
    return c;
}

long size_run(Opts& opts) {
    MemoryState mem;
    mem.gpu_queried = wants_gpu_query(opts.compute);
    mem.host_mib = host_available_mib();
    mem.gpu_mib = mem.gpu_queried ? gpu_free_mib() : 0;
    const bool auto_threads = opts.threads <= 0;
    const PresetChoice c = apply_presets(opts, mem, std::thread::hardware_concurrency());
    log_run_header(opts, auto_threads, c);
    return mem.host_mib;
}

}  // namespace velk
