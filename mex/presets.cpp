#include "presets.h"

#include "parallel_blocks.h"
#include "velk_log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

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

namespace {

// "MemAvailable" of the meminfo file in KiB; 0 when it cannot be read.
long long meminfo_available_kib(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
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
    return kb;
}

// A word of decimal digits as a count, capped at LLONG_MAX; false for
// anything else ("max", "unlimited", a sign).
bool read_decimal(const std::string& word, long long& value) {
    if (word.empty() || word[0] < '0' || word[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = v > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(v);
    return true;
}

// The number a cgroup file holds; false when it cannot be read or holds none ("max").
bool read_cgroup_bytes(const std::string& path, long long& bytes) {
    std::ifstream in(path);
    std::string word;
    return static_cast<bool>(in >> word) && read_decimal(word, bytes);
}

// What follows key on the first line of the file that starts with it; empty
// when none does.
std::string after_key(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    return "";
}

// The files of one cgroup version's memory controller; the counters are
// those of memory.stat for the page cache of files and for the part of it
// that processes map.
struct CgroupFiles {
    const char* limit;
    const char* usage;
    const char* active_file;
    const char* inactive_file;
    const char* mapped_file;
};

const CgroupFiles kCgroupV2 = {"memory.max", "memory.current", "active_file", "inactive_file", "file_mapped"};
const CgroupFiles kCgroupV1 = {"memory.limit_in_bytes", "memory.usage_in_bytes", "total_active_file",
                               "total_inactive_file", "total_mapped_file"};

// File cache of a cgroup that no process maps, in bytes; 0 without memory.stat.
long long unmapped_file_cache(const std::string& stat, const CgroupFiles& files) {
    std::ifstream in(stat);
    std::string key;
    unsigned long long value = 0, cache = 0, mapped = 0;
    while (in >> key >> value) {
        if (key == files.active_file || key == files.inactive_file) cache += value;
        else if (key == files.mapped_file) mapped = value;
    }
    const unsigned long long left = cache > mapped ? cache - mapped : 0;
    return left > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(left);
}

// Smallest room in bytes over the cgroup root + path and its ancestors up to
// root; -1 when no level has a limit. The room of a level is its limit less
// its usage, with the file cache that no process maps counted as room: the
// kernel reclaims it before it fails an allocation.
long long cgroup_room(const std::string& root, std::string path, const CgroupFiles& files) {
    long long room = -1;
    while (true) {
        long long limit = 0, usage = 0;
        const std::string dir = root + path;
        if (read_cgroup_bytes(dir + "/" + files.limit, limit) && read_cgroup_bytes(dir + "/" + files.usage, usage)) {
            const long long cache = std::min(usage, unmapped_file_cache(dir + "/memory.stat", files));
            const long long used = usage - cache;
            const long long left = limit > used ? limit - used : 0;
            if (room < 0 || left < room) room = left;
        }
        if (path.empty()) return room;
        const std::size_t slash = path.find_last_of('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
}

// Room left in the memory cgroups of this process in bytes; -1 without a limit.
long long cgroup_room_bytes(const MemoryRoots& roots) {
    std::ifstream in(roots.proc + "/self/cgroup");
    long long room = -1;
    std::string line;
    while (std::getline(in, line)) {
        // hierarchy-ID:controller-list:path
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
        std::string path = line.substr(b + 1);
        while (!path.empty() && path.back() == '/') path.pop_back();
        long long r = -1;
        if (line.compare(0, a, "0") == 0 && controllers == ",,")
            r = cgroup_room(roots.cgroup, path, kCgroupV2);
        else if (controllers.find(",memory,") != std::string::npos)
            r = cgroup_room(roots.cgroup + "/memory", path, kCgroupV1);
        if (r >= 0 && (room < 0 || r < room)) room = r;
    }
    return room;
}

}  // namespace

long host_available_mib(const MemoryRoots& roots) {
    const long long host = meminfo_available_kib(roots.proc + "/meminfo") / 1024;
    const long long room = cgroup_room_bytes(roots);
    if (room < 0) return static_cast<long>(host);
    const long long cgroup = std::max(1LL, room >> 20);
    return static_cast<long>(host > 0 && host < cgroup ? host : cgroup);
}

long address_space_room_mib(const MemoryRoots& roots) {
    std::istringstream limit_fields(after_key(roots.proc + "/self/limits", "Max address space"));
    std::string soft;
    long long limit = 0;
    if (!(limit_fields >> soft) || !read_decimal(soft, limit)) return 0;  // "unlimited"
    std::istringstream size_fields(after_key(roots.proc + "/self/status", "VmSize:"));
    long long size_kib = -1;
    if (!(size_fields >> size_kib) || size_kib < 0) return 0;
    const long long left = limit / 1024 - size_kib;
    return static_cast<long>(std::max(1LL, left / 1024));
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

void size_run(Opts& opts, long host_mib) {
    MemoryState mem;
    mem.gpu_queried = wants_gpu_query(opts.compute);
    mem.host_mib = host_mib;
    mem.gpu_mib = mem.gpu_queried ? gpu_free_mib() : 0;
    const bool auto_threads = opts.threads <= 0;
    const PresetChoice c = apply_presets(opts, mem, usable_cpus());
    log_run_header(opts, auto_threads, c);
}

}  // namespace velk
