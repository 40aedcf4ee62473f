// Thread counts: clamping of large requests, and work finishing on the
// threads that could be started when starting more fails.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "peers.h"

using namespace codec_test;
namespace td = tuvaro::zlib::detail;

// resolve_threads maps zero and negative requests to the hardware count and caps large ones at
// four times it. parallel_for asked for 2^30 threads must still run each of its 100 items exactly
// once.
TEST(Threads, RequestsAreClamped) {
  const size_t hc = td::hardware_threads();
  EXPECT_EQ(td::resolve_threads(0), hc);
  EXPECT_EQ(td::resolve_threads(-5), hc);
  EXPECT_EQ(td::resolve_threads(1), 1u);
  EXPECT_EQ(td::resolve_threads(1000000), 4 * hc);
  std::atomic<int> calls{0};
  EXPECT_TRUE(td::parallel_for(100, 1 << 30, [&](size_t) { calls++; }));
  EXPECT_EQ(calls.load(), 100);
}

// The address-space limit is set in a forked child so it cannot affect the test process. Exit
// codes 3 to 8 identify which step failed.
TEST(Threads, WorkFinishesWhenThreadsCannotStart) {
  const Bytes data = mixed_bytes(1 << 20, 31);
  const Bytes expect_z = zlib_compress(data, tz::Format::gzip, 6);
  const Bytes big = random_bytes(size_t(9) << 20, 32);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Leave room for the work but not for more 8 MiB thread stacks.
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) _exit(3);
    std::fclose(f);
    rlimit lim{};
    // The limit is the current mapped size (the first statm field, in pages) plus 40 MiB. That
    // leaves room for the work but not for many 8 MiB thread stacks.
    lim.rlim_cur = lim.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(40) << 20);
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(4);
    tz::Buffer buf{};
    const tz::Options o{1, 16384, 64, tz::Engine::builtin};
    if (!td::compress_mt(data.data(), nullptr, data.size(), buf, o, tz::Format::gzip)) _exit(5);
    tz::Buffer dec{};
    tz::detail::Out d{nullptr, 0, 0, &dec, SIZE_MAX};
    if (!td::inflate_framed(expect_z.data(), expect_z.size(), d, tz::Format::gzip, 64, tz::Engine::builtin, false,
                            nullptr, nullptr))
      _exit(6);
    if (Bytes(d.data, d.data + d.len) != data) _exit(7);
    // checksum spread over 64 threads on 9 MiB must equal a single crc32_range pass.
    if (td::checksum(true, big.data(), big.size(), 64) != td::crc32_range(big.data(), big.size())) _exit(8);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child ended by a signal fails here, separately from a nonzero exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
