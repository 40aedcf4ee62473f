// The parallel loops of the volume pipeline: OpenMP's static partition, the
// team size of OpenMP's default, and loops that carry on with the threads that
// start under a process limit.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capped_child.h"
#include "pinned_child.h"
#include "output_assembly.h"
#include "parallel_blocks.h"
#include "preprocess.h"

namespace {

// Every parallel loop of the pipeline, on extents above every serial
// threshold (4096 outer-by-inner items): the three cubic passes, the
// trilinear resampling, the label loops and the probability transform. All
// outputs, end to end.
std::vector<float> volume_loops() {
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0, 2);
    velk::Volume in;
    in.nz = in.ny = in.nx = 70;
    in.data.resize(70 * 70 * 70);
    for (float& x : in.data) x = nd(rng);
    const velk::Volume cubic = velk::resample_cubic(in, 80, 80, 80);
    const velk::Volume lin = velk::resample_trilinear(cubic, 70, 70, 70);
    velk::ScoreVolume scores{std::vector<float>(3 * 40 * 40 * 40), 3, 40, 40, 40};
    for (float& x : scores.data) x = nd(rng);
    velk::AssemblyOptions o;
    o.num_classes = o.n_out = 3;
    velk::CropResult box;
    box.z0 = box.y0 = box.x0 = 1;
    box.z1 = box.y1 = box.x1 = 71;
    const std::array<long, 3> dims{72, 72, 72};
    const std::array<int, 3> perm{0, 1, 2}, flip{1, 1, 1};
    std::vector<std::uint8_t> labels(72 * 72 * 72), up_labels(40 * 40 * 40);
    std::vector<float> maps(3 * 72 * 72 * 72), up_maps(3 * 40 * 40 * 40);
    velk::ScoreVolume s = scores;
    velk::assemble_labels(std::move(s), box, dims, perm, flip, o, labels.data());
    s = scores;
    velk::assemble_maps(std::move(s), box, dims, perm, flip, o, maps.data());
    velk::UpsampleGrid g;
    g.extents = g.hi = {40, 40, 40};
    velk::assemble_labels_upsampled(scores, g, o, up_labels.data());
    velk::assemble_maps_upsampled(scores, g, o, up_maps.data());
    std::vector<float> all(cubic.data);
    all.insert(all.end(), lin.data.begin(), lin.data.end());
    all.insert(all.end(), labels.begin(), labels.end());
    all.insert(all.end(), maps.begin(), maps.end());
    all.insert(all.end(), up_labels.begin(), up_labels.end());
    all.insert(all.end(), up_maps.begin(), up_maps.end());
    return all;
}

}  // namespace

// OpenMP's static schedule: one contiguous block per thread, the first
// count % team blocks one longer; more threads than iterations leave blocks empty.
TEST(ParallelBlocks, StaticPartition) {
    struct Case {
        long count;
        int team;
        std::vector<long> bounds;
    };
    for (const Case& c : {Case{10, 3, {0, 4, 7, 10}}, Case{9, 3, {0, 3, 6, 9}}, Case{2, 4, {0, 1, 2, 2, 2}},
                          Case{0, 2, {0, 0, 0}}, Case{5, 1, {0, 5}}, Case{5, 0, {0, 5}}})
        EXPECT_EQ(velk::static_blocks(c.count, c.team), c.bounds) << c.count << " over " << c.team;
}

// The team is OpenMP's default (what OMP_NUM_THREADS sets): each block on a
// thread of its own, the first on the calling thread; serial loops use the
// calling thread alone.
TEST(ParallelBlocks, TeamOfOpenMpDefault) {
    const int all = omp_get_max_threads();
    for (const int team : {1, 3}) {
        omp_set_num_threads(team);
        std::mutex mutex;
        std::vector<std::pair<long, long>> blocks;
        std::set<std::thread::id> threads;
        const std::thread::id caller = std::this_thread::get_id();
        bool first_here = false;
        velk::parallel_for_static(10, true, [&](long b, long e) {
            std::lock_guard<std::mutex> lock(mutex);
            blocks.emplace_back(b, e);
            threads.insert(std::this_thread::get_id());
            if (b == 0) first_here = std::this_thread::get_id() == caller;
        });
        EXPECT_EQ(blocks.size(), static_cast<size_t>(team));
        EXPECT_EQ(threads.size(), static_cast<size_t>(team));
        EXPECT_TRUE(first_here);
        std::set<std::thread::id> serial;
        velk::parallel_for_static(10, false, [&](long b, long e) {
            EXPECT_EQ(b, 0);
            EXPECT_EQ(e, 10);
            serial.insert(std::this_thread::get_id());
        });
        EXPECT_EQ(serial, std::set<std::thread::id>{caller});
    }
    omp_set_num_threads(all);
}

// The team counts the CPUs the process may run on, as OpenMP's default does
// once it starts under that mask; OMP_NUM_THREADS still sets it. The pinned
// child runs this test again in a fresh process, which reports its team.
TEST(ParallelBlocks, TeamCountsTheAllowedCpus) {
    if (const char* fd = std::getenv("CORVALE_TEST_TEAM_FD")) {
        dprintf(std::atoi(fd), "%d", velk::default_team());
        return;
    }
    const int allowed = allowed_cpus();
    if (allowed < 2) GTEST_SKIP() << "needs two CPUs";
    const int cpus = std::min(3, allowed - 1);
    const struct {
        const char* omp;
        int team;
    } cases[] = {{nullptr, cpus}, {"5", 5}, {"1", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.omp ? c.omp : "OMP_NUM_THREADS unset");
        const std::string team = pinned_child_output(cpus, [&](int fd) {
            if (c.omp) setenv("OMP_NUM_THREADS", c.omp, 1); else unsetenv("OMP_NUM_THREADS");
            setenv("CORVALE_TEST_TEAM_FD", std::to_string(fd).c_str(), 1);
            if (!std::freopen("/dev/null", "w", stdout)) return 5;
            execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=ParallelBlocks.TeamCountsTheAllowedCpus",
                  static_cast<char*>(nullptr));
            return 6;
        });
        EXPECT_EQ(team, std::to_string(c.team));
    }
}

// Under a cap on the user's processes the loops run on the threads that start
// and give the results of an unconstrained run, bit for bit. The capped child
// writes its results to shared memory; the unconstrained run follows.
TEST(ParallelBlocks, VolumeLoopsCarryOnWithTheThreadsThatStart) {
    const size_t n = 80 * 80 * 80 + 70 * 70 * 70 + 4 * 72 * 72 * 72 + 4 * 40 * 40 * 40;
    void* mem = mmap(nullptr, n * sizeof(float), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    float* shared = static_cast<float*>(mem);
    for (const rlim_t limit : {1, 4, 10}) {
        SCOPED_TRACE("RLIMIT_NPROC " + std::to_string(limit));
        std::memset(shared, 0xff, n * sizeof(float));
        const int status = run_capped_child(limit, [&] {
            const std::vector<float> got = volume_loops();
            if (got.size() != n) return 4;
            std::memcpy(shared, got.data(), n * sizeof(float));
            return 0;
        });
        ASSERT_EQ(status, 0) << "3 no cap, 4 size, 7 exception, 128 + signal; 1: the OpenMP runtime exited";
        const std::vector<float> want = volume_loops();
        ASSERT_EQ(want.size(), n);
        EXPECT_EQ(0, std::memcmp(shared, want.data(), n * sizeof(float)));
    }
    munmap(mem, n * sizeof(float));
}
