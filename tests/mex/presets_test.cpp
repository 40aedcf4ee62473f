#include "presets.h"

#include "memory_check.h"
#include "sliding.h"

#include "velk_log.h"

#include "pinned_child.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint64_t kSixGiB = 6442450944ull;

struct PresetCase {
    const char* compute;
    long host_mib;
    long gpu_mib;  // what the GPU tool would report
    bool lowmem;
    bool patch_set, arena_set, ws_set, mem_set;
    int threads;   // opts.thread
    unsigned hw;   // hardware concurrency
    // expected
    bool host, gpu;
    long pz, py, px;
    bool arena;
    int workspace;
    std::uint64_t mem_limit;
    int threads_out;
};

// Set options keep these values: patch 100x90x80, arena on, workspace 5, limit 7.
const PresetCase kCases[] = {
    // compute  host    gpu    lowmem  patch  arena  ws     mem    thr  hw   H      G      pz   py   px   arena  ws mem       threads
    {"auto",    14335,  0,     false,  false, false, false, false, 0,   32,  true,  false, 192, 192, 128, false, 1, 0,        8},
    {"auto",    14336,  0,     false,  false, false, false, false, 0,   32,  false, false, 256, 256, 192, true,  1, 0,        16},
    {"auto",    1,      0,     false,  false, false, false, false, 0,   32,  true,  false, 192, 192, 128, false, 1, 0,        8},
    {"auto",    0,      0,     false,  false, false, false, false, 0,   32,  false, false, 256, 256, 192, true,  1, 0,        16},
    {"auto",    64000,  8191,  false,  false, false, false, false, 0,   32,  false, true,  128, 128, 96,  true,  0, kSixGiB,  16},
    {"auto",    64000,  1,     false,  false, false, false, false, 0,   32,  false, true,  128, 128, 96,  true,  0, kSixGiB,  16},
    {"auto",    64000,  8192,  false,  false, false, false, false, 0,   32,  false, true,  192, 192, 128, true,  0, kSixGiB,  16},
    {"auto",    64000,  12287, false,  false, false, false, false, 0,   32,  false, true,  192, 192, 128, true,  0, kSixGiB,  16},
    {"auto",    64000,  12288, false,  false, false, false, false, 0,   32,  false, false, 256, 256, 192, true,  1, 0,        16},
    {"opencl",  64000,  4000,  false,  false, false, false, false, 0,   32,  false, true,  128, 128, 96,  true,  0, kSixGiB,  16},
    {"vulkan",  64000,  9000,  false,  false, false, false, false, 0,   32,  false, true,  192, 192, 128, true,  0, kSixGiB,  16},
    {"metal",   64000,  9000,  false,  false, false, false, false, 0,   32,  false, true,  192, 192, 128, true,  0, kSixGiB,  16},
    // the GPU tool is never asked for other device choices
    {"cpu",     64000,  4000,  false,  false, false, false, false, 0,   32,  false, false, 256, 256, 192, true,  1, 0,        16},
    {"tensorrt",64000,  4000,  false,  false, false, false, false, 0,   32,  false, false, 256, 256, 192, true,  1, 0,        16},
    {"cpu",     64000,  4000,  true,   false, false, false, false, 0,   32,  true,  false, 192, 192, 128, false, 1, 0,        8},
    // lowmem with a queried GPU that reported nothing: both presets
    {"auto",    64000,  0,     true,   false, false, false, false, 0,   32,  true,  true,  192, 192, 128, false, 0, kSixGiB,  8},
    {"auto",    64000,  20000, true,   false, false, false, false, 0,   32,  true,  true,  192, 192, 128, false, 0, kSixGiB,  8},
    // tight host, roomy GPU: host preset only
    {"auto",    1000,   20000, false,  false, false, false, false, 0,   32,  true,  false, 192, 192, 128, false, 1, 0,        8},
    // tight host and small GPU: the GPU size decides the patch
    {"auto",    1000,   2000,  false,  false, false, false, false, 0,   32,  true,  true,  128, 128, 96,  false, 0, kSixGiB,  8},
    // given options survive every preset
    {"auto",    1000,   2000,  false,  true,  true,  true,  true,  0,   32,  true,  true,  100, 90,  80,  true,  5, 7,        8},
    {"auto",    1000,   2000,  false,  false, false, false, false, 4,   32,  true,  true,  128, 128, 96,  false, 0, kSixGiB,  4},
    {"auto",    64000,  0,     false,  false, false, false, false, 40,  32,  false, false, 256, 256, 192, true,  1, 0,        40},
    // thread rule
    {"auto",    64000,  0,     false,  false, false, false, false, -2,  6,   false, false, 256, 256, 192, true,  1, 0,        6},
    {"auto",    64000,  0,     false,  false, false, false, false, 0,   0,   false, false, 256, 256, 192, true,  1, 0,        4},
    {"auto",    1000,   0,     false,  false, false, false, false, 0,   6,   true,  false, 192, 192, 128, false, 1, 0,        6},
    {"auto",    1000,   0,     false,  false, false, false, false, 0,   12,  true,  false, 192, 192, 128, false, 1, 0,        8},
};

TEST(Presets, DecisionTable) {
    int row = 0;
    for (const PresetCase& c : kCases) {
        SCOPED_TRACE(row++);
        velk::Opts o;
        o.compute = c.compute;
        o.lowmem = c.lowmem;
        o.threads = c.threads;
        if ((o.patch_set = c.patch_set)) o.patch[0] = 100, o.patch[1] = 90, o.patch[2] = 80;
        if ((o.arena_set = c.arena_set)) o.tuning.arena = true;
        if ((o.ws_set = c.ws_set)) o.tuning.cudnn_max_workspace = 5;
        if ((o.mem_set = c.mem_set)) o.tuning.gpu_mem_limit = 7;

        velk::MemoryState mem;
        mem.gpu_queried = velk::wants_gpu_query(o.compute);
        mem.host_mib = c.host_mib;
        mem.gpu_mib = mem.gpu_queried ? c.gpu_mib : 0;
        const velk::PresetChoice got = velk::apply_presets(o, mem, c.hw);

        EXPECT_EQ(got.host, c.host);
        EXPECT_EQ(got.gpu, c.gpu);
        EXPECT_EQ(o.patch[0], c.pz);
        EXPECT_EQ(o.patch[1], c.py);
        EXPECT_EQ(o.patch[2], c.px);
        EXPECT_EQ(o.tuning.arena, c.arena);
        EXPECT_EQ(o.tuning.cudnn_max_workspace, c.workspace);
        EXPECT_EQ(o.tuning.gpu_mem_limit, c.mem_limit);
        EXPECT_EQ(o.threads, c.threads_out);
    }
}

std::vector<std::string> g_lines;
void capture(const char* line) { g_lines.emplace_back(line); }

TEST(Presets, HeaderAndHint) {
    velk::set_console_sink(capture);
    velk::set_verbose(true);
    velk::Opts o;
    o.compute = "opencl";
    o.threads = 16;
    velk::log_run_header(o, true, {false, true});  // only the GPU was tight
    o.verbose = false;
    velk::log_run_header(o, true, {true, true});
    velk::set_console_sink(nullptr);
    const std::vector<std::string> want = {
        "[corvale]  v0.2.0  device=opencl  threads=16 (auto)\n",
        "[hint]     lowmem preset applied (memory-tight host detected)\n",
    };
    EXPECT_EQ(g_lines, want);
}

// The automatic count is the CPUs the process may run on (taskset, a batch
// scheduler's CPU set); OMP_NUM_THREADS sizes the volume loops only.
TEST(Presets, AutomaticThreadsCountTheAllowedCpus) {
    const int allowed = allowed_cpus();
    if (allowed < 2) GTEST_SKIP() << "needs two CPUs";
    const int cpus = std::min(3, allowed - 1);
    for (const char* omp : {static_cast<const char*>(nullptr), "5"}) {
        SCOPED_TRACE(omp ? omp : "OMP_NUM_THREADS unset");
        const std::string header = pinned_child_output(cpus, [&](int fd) {
            if (omp) setenv("OMP_NUM_THREADS", omp, 1); else unsetenv("OMP_NUM_THREADS");
            g_lines.clear();
            velk::set_console_sink(capture);
            velk::set_verbose(true);
            velk::Opts o;
            o.compute = "cpu";
            velk::size_run(o, velk::host_available_mib());
            const std::string first = g_lines.empty() ? "" : g_lines[0];
            return write(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size()) ? 0 : 4;
        });
        EXPECT_NE(header.find("threads=" + std::to_string(cpus) + " (auto)"), std::string::npos) << header;
    }
}

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "corvale-test-XXXXXX").string();
        if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = t;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name, const std::string& text, bool exec = false) const {
        const std::string p = path_ + "/" + name;
        std::ofstream(p) << text;
        if (exec) chmod(p.c_str(), 0755);
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The probe with the proc and cgroup roots in a temporary folder: MemAvailable,
// or the room below the memory cgroup's limit at any level where that is smaller.
struct ProbeCase {
    const char* meminfo;                                   // <proc>/meminfo; null: missing
    const char* self_cgroup;                               // <proc>/self/cgroup; null: missing
    std::vector<std::pair<std::string, std::string>> files;  // under the cgroup root
    long mib;
};

constexpr const char* kMeminfo = "MemTotal:       65000000 kB\nMemAvailable:   14679040 kB\n";  // 14335 MiB

const ProbeCase kProbeCases[] = {
    // meminfo alone: the first MemAvailable line, KiB to MiB truncated
    {"MemTotal:       65000000 kB\nMemFree:         1000000 kB\nMemAvailable:   14679040 kB\n"
     "MemAvailable:   99999999 kB\n", nullptr, {}, 14335},
    {"MemAvailable:       1023 kB\n", nullptr, {}, 0},
    {"MemTotal: 1 kB\n", nullptr, {}, 0},
    {"MemAvailable: n/a\n", nullptr, {}, 0},
    {nullptr, nullptr, {}, 0},
    // cgroup v2: 450 MiB limit, 20 MiB used
    {kMeminfo, "0::/batch/job\n", {{"batch/job/memory.max", "471859200\n"}, {"batch/job/memory.current", "20971520\n"}}, 430},
    // no limit at the leaf, a tighter one above it; the root has no files
    {kMeminfo, "0::/batch/job\n",
     {{"batch/job/memory.max", "max\n"}, {"batch/job/memory.current", "1048576\n"},
      {"batch/memory.max", "1073741824\n"}, {"batch/memory.current", "734003200\n"}}, 324},
    // the smallest room over the levels decides, not the smallest limit
    {kMeminfo, "0::/a/b/\n",
     {{"a/b/memory.max", "524288000\n"}, {"a/b/memory.current", "0\n"},
      {"a/memory.max", "629145600\n"}, {"a/memory.current", "419430400\n"}}, 200},
    // a limit above MemAvailable changes nothing
    {kMeminfo, "0::/roomy\n", {{"roomy/memory.max", "64424509440\n"}, {"roomy/memory.current", "0\n"}}, 14335},
    // a full cgroup still counts as measured and tight
    {kMeminfo, "0::/full\n", {{"full/memory.max", "104857600\n"}, {"full/memory.current", "110000000\n"}}, 1},
    // a limit without usage cannot be weighed; unreadable or odd values are skipped
    {kMeminfo, "0::/x\n", {{"x/memory.max", "104857600\n"}}, 14335},
    {kMeminfo, "0::/x\n", {{"x/memory.max", "-5\n"}, {"x/memory.current", "0\n"}}, 14335},
    // the path is not below this root (a container's own view): its root's files count
    {kMeminfo, "0::/elsewhere/job\n", {{"memory.max", "314572800\n"}, {"memory.current", "0\n"}}, 300},
    // cgroup v1: the memory line among others, under <root>/memory
    {kMeminfo, "12:pids:/job\n4:cpuset,memory:/job\n0::/\n",
     {{"memory/job/memory.limit_in_bytes", "471859200\n"}, {"memory/job/memory.usage_in_bytes", "0\n"},
      {"memory/memory.limit_in_bytes", "9223372036854771712\n"}, {"memory/memory.usage_in_bytes", "3320164352\n"}}, 450},
    // v1 without a limit (the page-counter maximum)
    {kMeminfo, "4:memory:/\n",
     {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}, {"memory/memory.usage_in_bytes", "3320164352\n"}}, 14335},
    // a v1 controller other than memory reads no memory files
    {kMeminfo, "3:cpu:/job\n", {{"job/memory.max", "1048576\n"}, {"job/memory.current", "0\n"}}, 14335},
    // no meminfo, a cgroup limit: the cgroup's room
    {nullptr, "0::/job\n", {{"job/memory.max", "471859200\n"}, {"job/memory.current", "0\n"}}, 450},
    // file cache that no process maps is room: a 3 GiB v2 cgroup using 2900 MiB of
    // which 2000 MiB inactive and 400 MiB active file cache, 100 MiB of it mapped:
    // 3072 - (2900 - 2300) = 2472
    {kMeminfo, "0::/job\n",
     {{"job/memory.max", "3221225472\n"}, {"job/memory.current", "3040870400\n"},
      {"job/memory.stat", "anon 524288000\nfile 2516582400\nfile_mapped 104857600\nactive_file 419430400\n"
                          "inactive_file 2097152000\n"}}, 2472},
    // v1 reads the hierarchical counters: 1024 - (900 - 250 - 150 + 20) = 504
    {kMeminfo, "4:memory:/job\n",
     {{"memory/job/memory.limit_in_bytes", "1073741824\n"}, {"memory/job/memory.usage_in_bytes", "943718400\n"},
      {"memory/job/memory.stat", "inactive_file 1\nactive_file 1\nmapped_file 1\ntotal_mapped_file 20971520\n"
                                 "total_inactive_file 262144000\ntotal_active_file 157286400\n"}}, 504},
    // counters beyond the usage (a stale read) leave the whole limit, no more
    {kMeminfo, "0::/job\n",
     {{"job/memory.max", "104857600\n"}, {"job/memory.current", "52428800\n"},
      {"job/memory.stat", "inactive_file 209715200\n"}}, 100},
};

TEST(MemoryProbe, MeminfoAndCgroups) {
    int row = 0;
    for (const ProbeCase& c : kProbeCases) {
        SCOPED_TRACE(row++);
        TempDir dir;
        const std::string proc = dir.path() + "/proc", cgroup = dir.path() + "/cgroup";
        std::filesystem::create_directories(proc + "/self");
        std::filesystem::create_directories(cgroup);
        if (c.meminfo) std::ofstream(proc + "/meminfo") << c.meminfo;
        if (c.self_cgroup) std::ofstream(proc + "/self/cgroup") << c.self_cgroup;
        for (const auto& f : c.files) {
            const std::filesystem::path p = cgroup + "/" + f.first;
            std::filesystem::create_directories(p.parent_path());
            std::ofstream(p) << f.second;
        }
        velk::MemoryRoots roots;
        roots.proc = proc;
        roots.cgroup = cgroup;
        EXPECT_EQ(velk::host_available_mib(roots), c.mib);
    }
    EXPECT_GT(velk::host_available_mib(), 0);  // this Linux host
}

// The address space left below RLIMIT_AS: the soft limit of the limits file
// less VmSize of the status file.
TEST(MemoryProbe, AddressSpaceLimit) {
    const char* kStatus = "Name:\toctave\nVmPeak:\t 2000000 kB\nVmSize:\t 1048576 kB\nVmRSS:\t  80000 kB\n";
    const auto limits = [](const char* soft, const char* hard) {
        return std::string("Limit                     Soft Limit           Hard Limit           Units     \n"
                           "Max stack size            8388608              unlimited            bytes     \n"
                           "Max address space         ") + soft + "           " + hard + "            bytes     \n";
    };
    const struct {
        std::string limits;
        const char* status;
        long mib;
    } cases[] = {
        {limits("4294967296", "unlimited"), kStatus, 3072},  // 4096 MiB less 1024 MiB
        {limits("unlimited ", "unlimited"), kStatus, 0},
        {limits("1073741824", "4294967296"), kStatus, 1},  // nothing left
        {limits("4294967296", "unlimited"), "Name:\toctave\n", 0},
        {"", kStatus, 0},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        TempDir dir;
        const std::string proc = dir.path() + "/proc";
        std::filesystem::create_directories(proc + "/self");
        if (!c.limits.empty()) std::ofstream(proc + "/self/limits") << c.limits;
        std::ofstream(proc + "/self/status") << c.status;
        velk::MemoryRoots roots;
        roots.proc = proc;
        EXPECT_EQ(velk::address_space_room_mib(roots), c.mib);
    }
}

// The GPU query runs whatever nvidia-smi is first on PATH.
TEST(MemoryProbe, GpuQueryThroughNvidiaSmi) {
    TempDir dir;
    const char* old = std::getenv("PATH");
    const std::string saved = old != nullptr ? old : "";
    setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);
    const auto fake = [&](const std::string& output) {
        dir.file("nvidia-smi",
                 "#!/bin/sh\n"
                 "[ \"$*\" = \"--query-gpu=memory.free --format=csv,noheader,nounits\" ] || exit 1\n"
                 "printf '" + output + "'\n",
                 true);
        return velk::gpu_free_mib();
    };
    EXPECT_EQ(fake("8191\\n4000\\n"), 8191);
    EXPECT_EQ(fake("0\\n"), 0);
    EXPECT_EQ(fake("-3\\n"), 0);
    EXPECT_EQ(fake("[N/A]\\n"), 0);
    EXPECT_EQ(fake(""), 0);
    setenv("PATH", dir.path().c_str(), 1);  // only the folder: the tool is gone once removed
    std::filesystem::remove(dir.path() + "/nvidia-smi");
    EXPECT_EQ(velk::gpu_free_mib(), 0);
    setenv("PATH", saved.c_str(), 1);
}

velk::RunShape run_shape(std::array<long, 3> crop, std::array<long, 3> grid, std::array<long, 3> patch,
                         long classes, std::array<long, 3> input) {
    velk::RunShape r;
    r.crop = crop;
    r.grid = grid;
    r.patch = patch;
    r.num_classes = r.n_out = classes;
    r.input = input;
    return r;
}

// Bytes in GB with digits decimals, as a refusal writes them.
std::string gb(double bytes, int digits = 1) {
    char t[16];
    std::snprintf(t, sizeof t, "%.*f", digits, bytes / 1e9);
    return t;
}

// The buffers of a run from the reorientation on, and the smaller patch to advise.
TEST(MemoryCheck, NeedAndAdvice) {
    const double in = 256.0 * 256 * 256, grid = 85.0 * 85 * 85;
    velk::RunShape r = run_shape({256, 256, 256}, {85, 85, 85}, {64, 64, 64}, 18, {256, 256, 256});
    // Labels on the input grid: the output, the scores on the box and the
    // scores on the model grid (larger than the box labels).
    EXPECT_DOUBLE_EQ(velk::run_bytes(r, 0.0), in + 18 * in * 4 + 18 * grid * 4);
    // Maps: 18 channels of output instead of one byte a voxel.
    r.tpm = true;
    EXPECT_DOUBLE_EQ(velk::run_bytes(r, 0.0), 18 * in * 4 + 18 * in * 4 + 18 * grid * 4);
    // Maps on the full canonical grid: its output and the scores, below the
    // image and its crop (4 bytes a voxel each) here.
    r.upsample = true;
    r.upsampled = {100, 100, 100};
    EXPECT_LT(18 * 1e6 * 4 + 18 * grid * 4, 8 * in);
    EXPECT_DOUBLE_EQ(velk::run_bytes(r, 0.0), 8 * in);
    // ... and the host's copy of that output, when it makes one.
    r.host_copies_output = true;
    EXPECT_DOUBLE_EQ(velk::run_bytes(r, 0.0), 2 * 18 * 1e6 * 4);
    // A long crop shrunk along z: the resampling leads with the crop, the
    // model grid, the x pass (1000 x 10 x 10) and the y pass (1000 x 10 x 10).
    const velk::RunShape z = run_shape({1000, 10, 10}, {10, 10, 10}, {8, 8, 8}, 1, {10, 10, 1000});
    EXPECT_DOUBLE_EQ(velk::run_bytes(z, 0.0), (1e5 + 1e3 + 1e5 + 1e5) * 4);

    const struct {
        std::array<long, 3> patch, smaller;
    } advice[] = {
        {{128, 128, 128}, {128, 128, 96}}, {{256, 256, 192}, {192, 192, 128}}, {{2048, 2048, 1024}, {192, 192, 128}},
        {{192, 192, 128}, {128, 128, 96}}, {{128, 128, 96}, {64, 64, 48}},     {{100, 90, 80}, {50, 45, 40}},
        {{1, 1, 1}, {1, 1, 1}},
    };
    for (const auto& a : advice) EXPECT_EQ(velk::smaller_patch(a.patch), a.smaller);

}

// A refusal names the need with its margins (4% of the buffers, 48 MiB and
// 16 MiB a thread of memory; 64 MiB and 72 MiB a thread of address space)
// and the option that makes the run fit, if one does.
TEST(MemoryCheck, RefusalAdvice) {
    const double MiB = 1048576.0;
    const auto memory = [&](double bytes) { return bytes * 1.04 + 48 * MiB + 16 * MiB; };  // one thread
    const auto address = [&](double bytes) { return bytes + 64 * MiB + 72 * MiB; };
    // Labels of a 300^3 image at spacing 3: the scores on the box lead, at
    // 18 x 300^3 floats with the output and the model-grid scores.
    const double in = 300.0 * 300 * 300, grid = 100.0 * 100 * 100;
    velk::RunShape r = run_shape({300, 300, 300}, {100, 100, 100}, {64, 64, 64}, 18, {300, 300, 300});
    r.upsampled = {100, 100, 100};
    const double labels = in + 18 * in * 4 + 18 * grid * 4;
    // Without the box: the image and its crop (2 x 4 bytes a voxel) lead.
    const double image = 8 * in;
    // The model grid, the accumulator, the weight sum, the Gaussian map, the
    // patch and its scores.
    const double sliding = grid * 4 + 18 * grid * 4 + grid * 4 + 2 * 64.0 * 64 * 64 * 4 + 18 * 64.0 * 64 * 64 * 4;
    EXPECT_DOUBLE_EQ(velk::run_bytes(r, 0.0), labels);
    EXPECT_DOUBLE_EQ(velk::memory_need(r, 0.0), memory(labels));
    // At one voxel of model grid and patch: the output, the box scores and its labels.
    const double floor = in + 18 * in * 4 + in;
    const auto scores_need = [&](double need) {
        return "the class scores at the input resolution need " + gb(need) +
               " GB at every opts.patch and opts.spacing: use opts.upsample";
    };
    const struct {
        double engine;
        velk::MemoryRoom room;
        std::string message;
    } cases[] = {
        // fits
        {0.0, {100000, 0}, ""},
        {0.0, {0, 0}, ""},  // nothing measured
        // opts.upsample keeps the scores on the model grid, where they fit
        {0.0, {1000, 0},
         "the run needs at least " + gb(memory(labels)) + " GB of memory but 1.0 GB are available; " + scores_need(memory(floor)) +
             ", which keeps them on the model grid"},
        // ... and with this engine it needs a smaller patch as well
        {400e6, {400, 0},
         "the run needs at least " + gb(memory(labels)) + " GB of memory but 0.4 GB are available; " + scores_need(memory(floor)) +
             " with a smaller opts.patch (e.g. [32 32 32]) or a coarser opts.spacing"},
        // nothing helps: the image alone
        {0.0, {200, 0},
         "the run needs at least " + gb(memory(labels)) +
             " GB of memory but 0.2 GB are available; the image at its own resolution needs " + gb(memory(image)) +
             " GB whatever the options"},
        // the address space is what is short
        {0.0, {100000, 1500},
         "the run needs at least " + gb(address(labels)) + " GB of address space but the address-space limit "
             "(ulimit -v) leaves 1.6 GB; " + scores_need(address(floor)) + ", which keeps them on the model grid"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        EXPECT_EQ(velk::memory_refusal(r, c.engine, c.room), c.message);
    }
    // On the model grid the sliding window leads; a smaller patch or a coarser
    // spacing is the advice, in the text of old.
    r.upsample = true;
    EXPECT_DOUBLE_EQ(velk::run_bytes(r, 300e6), sliding + 300e6);
    EXPECT_EQ(velk::memory_refusal(r, 300e6, {300, 0}),
              "the run needs at least " + gb(memory(sliding + 300e6)) + " GB of memory but 0.3 GB are available; "
              "use a smaller opts.patch (e.g. [32 32 32]) or a coarser opts.spacing");
    // Each thread adds to both needs; the loops' team to the memory alone.
    r.team = 8;
    EXPECT_DOUBLE_EQ(velk::memory_need(r, 300e6), memory(sliding + 300e6) + 7 * 16 * MiB);
    EXPECT_EQ(velk::memory_refusal(r, 300e6, {100000, 600}), "");
    // With 8 threads the address space is short where fewer fit: the largest
    // count that fits is the advice, alone or with the option it needs too.
    // The image and its crop (8 bytes a voxel) are what no patch goes below.
    r.threads = 8;
    const auto address_at = [&](double bytes, int threads) { return address(bytes) + (threads - 1) * 72 * MiB; };
    const auto refused = [&](double need, long room) {
        return "the run needs at least " + gb(need) + " GB of address space but the address-space limit "
               "(ulimit -v) leaves " + gb(room * MiB) + " GB; ";
    };
    const double run = sliding + 300e6;
    const struct {
        long room;
        std::string advice;
    } fewer[] = {
        {600, "use opts.thread 2 or fewer"},   // 382 MiB + 64 MiB + 72 MiB x 2 = 590 MiB
        {700, "use opts.thread 3 or fewer"},
        {420, "use a smaller opts.patch (e.g. [32 32 32]) or a coarser opts.spacing, and opts.thread 2 or fewer"},
        {350, "use a smaller opts.patch (e.g. [32 32 32]) or a coarser opts.spacing, and opts.thread 1 or fewer"},
        // not even the image with one thread
        {300, "the image at its own resolution needs " + gb(address_at(image, 1)) + " GB whatever the options"},
    };
    for (const auto& f : fewer) {
        SCOPED_TRACE(f.room);
        EXPECT_EQ(velk::memory_refusal(r, 300e6, {100000, f.room}), refused(address_at(run, 8), f.room) + f.advice);
    }
    // A run on OpenCL builds its programs in 384 MiB more; where only the CPU
    // leaves room for the image, the CPU is the advice.
    r.threads = 1;
    r.opencl = true;
    EXPECT_EQ(velk::memory_refusal(r, 300e6, {100000, 400}),
              refused(address(run) + 384 * MiB, 400) + "use opts.compute 'cpu'");
    EXPECT_EQ(velk::memory_refusal(r, 300e6, {100000, 1000}), "");
    EXPECT_NE(std::string(velk::out_of_memory_message()).find("out of memory"), std::string::npos);
}

// Need and room that read alike at one decimal take the digits that tell
// them apart: two, three, or three rounded up and down.
TEST(MemoryCheck, RefusalFiguresTellNeedFromRoom) {
    const double MiB = 1048576.0;
    velk::RunShape r = run_shape({64, 64, 64}, {32, 32, 32}, {32, 32, 32}, 18, {64, 64, 64});
    r.upsample = true;
    r.upsampled = {32, 32, 32};
    // The sliding window leads; its engine makes the need what the row wants.
    const double sliding = velk::run_bytes(r, 0.0);
    const double address_margin = 64 * MiB + 72 * MiB, memory_margin = 48 * MiB + 16 * MiB;
    const struct {
        bool memory;
        long room;            // MiB
        double need;          // bytes
        const char *need_text, *room_text;
    } cases[] = {
        // 1.3 GB over 1.29 GB at one decimal
        {true, 1240, 1.326e9, "1.33", "1.30"},
        {false, 1240, 1.326e9, "1.33", "1.30"},
        // 0.6296 GB over 0.6291 GB
        {false, 600, 0.6296e9, "0.630", "0.629"},
        // 1000 bytes above the room
        {false, 600, 600 * MiB + 1000, "0.630", "0.629"},
        {true, 600, 600 * MiB + 1000, "0.630", "0.629"},
        // apart at one decimal: one decimal, as before
        {false, 600, 0.7e9, "0.7", "0.6"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        const double engine = c.memory ? (c.need - memory_margin) / 1.04 - sliding : c.need - address_margin - sliding;
        const velk::MemoryRoom room = c.memory ? velk::MemoryRoom{c.room, 0} : velk::MemoryRoom{0, c.room};
        const std::string head = std::string("the run needs at least ") + c.need_text +
                                 (c.memory ? " GB of memory but " : " GB of address space but the address-space "
                                                                    "limit (ulimit -v) leaves ") +
                                 c.room_text + (c.memory ? " GB are available; " : " GB; ");
        EXPECT_EQ(velk::memory_refusal(r, engine, room).substr(0, head.size()), head);
    }
}

// A download is unpacked into the smaller of the two rooms the check sees,
// less 64 MiB for what the host takes beside it.
TEST(MemoryCheck, UnpackRoomIsTheSmallerRoomLessItsReserve) {
    const std::uintmax_t MiB = 1 << 20;
    const struct {
        long memory, address;  // MiB, 0: not known
        std::uintmax_t bytes;
    } cases[] = {
        {0, 0, UINTMAX_MAX},
        {1000, 0, 936 * MiB},
        {0, 300, 236 * MiB},
        {1000, 300, 236 * MiB},
        {200, 3000, 136 * MiB},
        {64, 0, 0},
        {10, 5000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.memory) + " " + std::to_string(c.address));
        EXPECT_EQ(velk::unpack_room_bytes({c.memory, c.address}), c.bytes);
    }
}

// A run on OpenCL that the address space left cannot start takes the CPU:
// its need is the run's with the model's weights and 384 MiB for the
// programs, and in a process whose runtime has not started yet 768 MiB and
// 80 MiB a worker thread more.
TEST(MemoryCheck, OpenCLStartNeedsItsAddressSpace) {
    const double MiB = 1048576.0;
    const velk::RunShape r = run_shape({64, 64, 64}, {32, 32, 32}, {32, 32, 32}, 18, {64, 64, 64});
    const double run = velk::run_bytes(r, 200e6) + 64 * MiB + 72 * MiB;
    const auto warning = [](const std::string& need, const std::string& room) {
        return "[mnn] the run on opencl needs " + need + " GB of address space but the address-space limit "
               "(ulimit -v) leaves " + room + " GB; running on cpu";
    };
    const double first8 = run + (384 + 768 + 8 * 80) * MiB, later = run + 384 * MiB;
    const long below = static_cast<long>(first8 / MiB) - 1;  // 2.2 GB and 2.23 GB both
    const struct {
        bool first;
        unsigned workers;
        long room;
        std::string message;
    } cases[] = {
        {true, 8, 1000, warning(gb(first8, 1), "1.0")},
        {true, 16, 2000, warning(gb(first8 + 8 * 80 * MiB, 1), "2.1")},
        {true, 8, 0, ""},  // no limit
        {true, 8, static_cast<long>(first8 / MiB) + 1, ""},
        // the tie at one and two decimals
        {true, 8, below, warning(gb(first8, 3), gb(below * MiB, 3))},
        {false, 8, 500, warning(gb(later, 1), "0.5")},
        {false, 8, 1000, ""},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        EXPECT_EQ(velk::opencl_start_warning(r, 200e6, c.first, c.workers, {100000, c.room}), c.message);
    }
    // PoCL's workers: POCL_MAX_PTHREAD_COUNT when set, else the processors online.
    const char* old = std::getenv("POCL_MAX_PTHREAD_COUNT");
    const std::string saved = old != nullptr ? old : "";
    setenv("POCL_MAX_PTHREAD_COUNT", "3", 1);
    EXPECT_EQ(velk::opencl_workers(), 3u);
    unsetenv("POCL_MAX_PTHREAD_COUNT");
    EXPECT_EQ(velk::opencl_workers(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    if (old != nullptr) setenv("POCL_MAX_PTHREAD_COUNT", saved.c_str(), 1);
}

}  // namespace
