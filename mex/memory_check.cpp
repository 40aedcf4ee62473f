#include "memory_check.h"

#include "checked_size.h"
#include "sliding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <unistd.h>

namespace velk {
namespace {

double bytes_of(const char* what, const std::array<long, 3>& e, std::size_t elem) {
    return static_cast<double>(checked_size(what, {e[0], e[1], e[2]}, elem)) * static_cast<double>(elem);
}

double bytes_of(const char* what, long channels, const std::array<long, 3>& e, std::size_t elem) {
    return static_cast<double>(checked_size(what, {channels, e[0], e[1], e[2]}, elem)) * static_cast<double>(elem);
}

// The output array: uint8 labels or single maps of n_out channels.
double output_bytes(const RunShape& r, const std::array<long, 3>& e) {
    return r.tpm ? bytes_of("output", r.n_out, e, sizeof(float)) : bytes_of("output", e, sizeof(std::uint8_t));
}

}  // namespace

double run_bytes(const RunShape& r, double engine_bytes) {
    const std::array<long, 3>& c = r.crop;
    const std::array<long, 3>& g = r.grid;
    // The image on the canonical grid in float, and its crop.
    const double image = bytes_of("canonical volume", r.input, sizeof(float)) + bytes_of("crop box", c, sizeof(float));
    const double grid = bytes_of("resampled volume", g, sizeof(float));
    // Cubic resampling: the crop, the model grid, the x pass and the y pass.
    const double resample = bytes_of("crop box", c, sizeof(float)) + grid +
                            bytes_of("x-pass buffer", {c[0], c[1], g[2]}, sizeof(float)) +
                            bytes_of("y-pass buffer", {c[0], g[1], g[2]}, sizeof(float));
    const double sliding = grid + sliding_window_bytes(g, r.patch, r.num_classes, engine_bytes);
    // Assembly: the scores on the model grid with the output array, and on the
    // input grid the scores resampled to the box, then its labels.
    const double scores = bytes_of("score volume", r.num_classes, g, sizeof(float));
    double assembly;
    double output;
    if (r.upsample) {
        output = output_bytes(r, r.upsampled);
        assembly = scores + output;
    } else {
        output = output_bytes(r, r.input);
        const double box = bytes_of("box scores", r.num_classes, c, sizeof(float));
        const double labels = r.tpm ? 0.0 : bytes_of("box labels", c, sizeof(std::uint8_t));
        assembly = output + box + std::max(scores, labels);
    }
    const double returned = r.host_copies_output ? 2.0 * output : output;
    return std::max({image, resample, sliding, assembly, returned});
}

std::array<long, 3> smaller_patch(const std::array<long, 3>& patch) {
    const std::array<long, 3> presets[] = {{192, 192, 128}, {128, 128, 96}};
    for (const std::array<long, 3>& p : presets) {
        const bool within = p[0] <= patch[0] && p[1] <= patch[1] && p[2] <= patch[2];
        if (within && p != patch) return p;
    }
    return {std::max(1L, patch[0] / 2), std::max(1L, patch[1] / 2), std::max(1L, patch[2] / 2)};
}

namespace {

constexpr double kMiB = 1048576.0;

// Beyond the buffers counted, measured with bench/memory_check_bench.py
// against the peak of a memory cgroup, on the CPU and on PoCL: the runtime's
// per-thread scratch (up to 20 MiB a thread for a full-size network, PoCL
// running on every processor), its work on PoCL (up to 7% of the count), Octave's own allocations and the
// page tables (up to 12 MiB).
constexpr double kResidentShare = 0.04;
constexpr double kResidentSlack = 48 * kMiB;
constexpr double kThreadScratch = 16 * kMiB;
// Address space a run takes beyond what it touches: each of the engine's
// threads reserves a heap arena (64 MiB) and its stack. Under RLIMIT_AS the
// smallest limit a run went through at stayed below this much (measured on
// the CPU with 1, 4 and 8 threads).
constexpr double kThreadAddressSpace = 72 * kMiB;
constexpr double kAddressSlack = 64 * kMiB;
// PoCL ends the host when an allocation fails while it starts or builds a
// program (a write through a null buffer in clBuildProgram, an abort from
// LLVM or from a worker it cannot start), so an OpenCL run counts that work
// too. A session builds its programs when it is sized: up to 290 MiB above
// what stays mapped, for the small and the full-size network alike. The
// first session of the process also starts the runtime: its compiler's
// libraries (690 MiB) and a worker thread a processor (74 MiB each); measured
// in octave-cli with 1 to 16 workers.
constexpr double kOpenCLBuild = 384 * kMiB;
constexpr double kOpenCLStart = 768 * kMiB;
constexpr double kOpenCLWorker = 80 * kMiB;

// What a run needs of each limit, and whether it fits both.
struct Weighed {
    double memory = 0.0;   // resident bytes
    double address = 0.0;  // address space
    bool memory_fits = true, address_fits = true;
};

Weighed weigh(const RunShape& r, double engine_bytes, const MemoryRoom& room) {
    const double counted = run_bytes(r, engine_bytes);
    Weighed w;
    const double threads = static_cast<double>(std::max(1, r.threads));
    const double busy = static_cast<double>(std::max({1, r.threads, r.team}));
    w.memory = counted * (1.0 + kResidentShare) + kResidentSlack + kThreadScratch * busy;
    w.address = counted + kAddressSlack + kThreadAddressSpace * threads + (r.opencl ? kOpenCLBuild : 0.0);
    w.memory_fits = room.memory_mib <= 0 || w.memory <= static_cast<double>(room.memory_mib) * kMiB;
    w.address_fits = room.address_mib <= 0 || w.address <= static_cast<double>(room.address_mib) * kMiB;
    return w;
}

bool fits(const Weighed& w) { return w.memory_fits && w.address_fits; }

// The run with the patch and the model grid at one voxel: what no patch and
// no spacing can go below.
RunShape at_least(RunShape r) {
    r.grid = r.patch = r.upsampled = {1, 1, 1};
    return r;
}

}  // namespace

double memory_need(const RunShape& run, double engine_bytes) { return weigh(run, engine_bytes, MemoryRoom()).memory; }

namespace {

// Need and room in GB with one decimal, or with as many more (up to three) as
// it takes for the need to read above the room.
std::pair<std::string, std::string> gb_figures(double need_gb, double room_gb) {
    char need[32], room[32];
    for (int digits = 1; digits <= 3; ++digits) {
        std::snprintf(need, sizeof need, "%.*f", digits, need_gb);
        std::snprintf(room, sizeof room, "%.*f", digits, room_gb);
        if (std::strcmp(need, room) != 0) return {need, room};
    }
    // Less than half a megabyte apart: the need rounded up, the room down.
    std::snprintf(need, sizeof need, "%.3f", std::ceil(need_gb * 1e3) / 1e3);
    std::snprintf(room, sizeof room, "%.3f", std::floor(room_gb * 1e3) / 1e3);
    return {need, room};
}

// The largest thread count up to the run's at which the run fits; 0 when none does.
int fitting_threads(RunShape r, double engine_bytes, const MemoryRoom& room) {
    for (int t = std::max(1, r.threads); t >= 1; --t) {
        r.threads = t;
        if (fits(weigh(r, engine_bytes, room))) return t;
    }
    return 0;
}

}  // namespace

std::string memory_refusal(const RunShape& run, double engine_bytes, const MemoryRoom& room) {
    const Weighed w = weigh(run, engine_bytes, room);
    if (fits(w)) return "";
    // The limit the run exceeds names the figures: memory first.
    const bool memory = !w.memory_fits;
    const auto need = [memory](const Weighed& x) { return (memory ? x.memory : x.address) / 1e9; };
    const double available = static_cast<double>(memory ? room.memory_mib : room.address_mib) * kMiB / 1e9;
    const std::pair<std::string, std::string> figures = gb_figures(need(w), available);
    const std::string head =
        memory ? "the run needs at least " + figures.first + " GB of memory but " + figures.second + " GB are available"
               : "the run needs at least " + figures.first + " GB of address space but the address-space limit "
                 "(ulimit -v) leaves " + figures.second + " GB";
    // Each thread of the engine adds to the need: an advice that fits only
    // with fewer of them names the count.
    const auto fewer = [&run](int threads) {
        return threads < std::max(1, run.threads) ? ", and opts.thread " + std::to_string(threads) + " or fewer"
                                                  : std::string();
    };
    const int as_is = fitting_threads(run, engine_bytes, room);
    if (as_is > 0) return head + "; use opts.thread " + std::to_string(as_is) + " or fewer";
    const std::array<long, 3> p = smaller_patch(run.patch);
    char smaller[96];
    std::snprintf(smaller, sizeof smaller, "a smaller opts.patch (e.g. [%ld %ld %ld]) or a coarser opts.spacing",
                  p[0], p[1], p[2]);
    const RunShape floor = at_least(run);
    const int floor_threads = fitting_threads(floor, 0.0, room);
    if (floor_threads > 0) return head + "; use " + smaller + fewer(floor_threads);
    RunShape up = run;
    up.upsample = true;
    const RunShape up_floor = at_least(up);
    const int up_floor_threads = fitting_threads(up_floor, 0.0, room);
    if (up_floor_threads == 0) {
        // The least the image needs: at one voxel of model grid, one thread and on the CPU.
        RunShape least = up_floor;
        least.threads = 1;
        least.opencl = false;
        const Weighed w_least = weigh(least, 0.0, room);
        if (run.opencl && fits(w_least)) return head + "; use opts.compute 'cpu'";
        return head + "; the image at its own resolution needs " + gb_figures(need(w_least), available).first +
               " GB whatever the options";
    }
    const std::string scores = "; the class scores at the input resolution need " +
                               gb_figures(need(weigh(floor, 0.0, room)), available).first +
                               " GB at every opts.patch and opts.spacing: use opts.upsample";
    const int up_threads = fitting_threads(up, engine_bytes, room);
    if (up_threads > 0) return head + scores + ", which keeps them on the model grid" + fewer(up_threads);
    return head + scores + " with " + smaller + fewer(up_floor_threads);
}

unsigned opencl_workers() {
    const char* set = std::getenv("POCL_MAX_PTHREAD_COUNT");
    const long count = set != nullptr ? std::atol(set) : 0;
    if (count > 0) return static_cast<unsigned>(std::min(count, 4096L));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::string opencl_start_warning(RunShape run, double model_bytes, bool first, unsigned workers,
                                 const MemoryRoom& room) {
    if (room.address_mib <= 0) return "";
    run.opencl = true;
    const double need = weigh(run, model_bytes, room).address + (first ? kOpenCLStart + kOpenCLWorker * workers : 0.0);
    const double available = static_cast<double>(room.address_mib) * kMiB;
    if (need <= available) return "";
    const std::pair<std::string, std::string> figures = gb_figures(need / 1e9, available / 1e9);
    return "[mnn] the run on opencl needs " + figures.first + " GB of address space but the address-space limit "
           "(ulimit -v) leaves " + figures.second + " GB; running on cpu";
}

std::uintmax_t unpack_room_bytes(const MemoryRoom& room) {
    std::uintmax_t bytes = UINTMAX_MAX;
    for (const long mib : {room.memory_mib, room.address_mib})
        if (mib > 0) bytes = std::min(bytes, static_cast<std::uintmax_t>(mib) << 20);
    if (bytes == UINTMAX_MAX) return bytes;
    const std::uintmax_t reserve = static_cast<std::uintmax_t>(kAddressSlack);
    return bytes > reserve ? bytes - reserve : 0;
}

const char* out_of_memory_message() {
    return "out of memory: an allocation of the call failed (the host's memory, or its address-space limit "
           "(ulimit -v), is too small for this run)";
}

}  // namespace velk
