// Our decoding with 1, 2, 4 and 8 threads on streams that the speculative
// decoder cannot or can barely split, beside streams it splits well. Each row
// gives the median seconds of a call at every thread count and the ratio of
// each to the one-thread decode of the same stream, with the engine the front
// end chooses. A warm-up call precedes the rounds when there is more than one.
//   inflate_threads_bench [rounds] [scale] [skip]
//   defaults 3 1: scale shrinks every input but the 1400 members; streams
//   whose name contains a word of skip (a comma list) are left out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tuvaro_zlib.h"

namespace tz = tuvaro::zlib;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// int16 MRI-like slices: smooth contrast with noise, zero around the head.
Bytes volume_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.f, 8.f);
  Bytes b(n & ~size_t(1));
  for (size_t i = 0; i < b.size() / 2; ++i) {
    const size_t x = i % 256, y = (i / 256) % 256;
    const float dx = (float(x) - 128.f) / 100.f, dy = (float(y) - 128.f) / 120.f;
    float v = dx * dx + dy * dy < 1 ? 500.f + 300.f * std::sin(float(x) * 0.05f) * std::cos(float(i / 65536) * 0.03f) +
                                          noise(rng)
                                    : 0.f;
    const int16_t s = int16_t(v < 0 ? 0 : v);
    std::memcpy(&b[2 * i], &s, 2);
  }
  b.resize(n, 0);
  return b;
}

// One zlib stream of in, flushed with flush after every flush_every bytes
// (0: never).
Bytes zlib_stream(const Bytes& in, int wbits, int level, int strategy = Z_DEFAULT_STRATEGY, size_t flush_every = 0,
                  int flush = Z_NO_FLUSH) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, wbits, 8, strategy);
  Bytes out(deflateBound(&s, uLong(in.size())) + in.size() / 50 + 4096);
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  size_t at = 0;
  int ret;
  do {
    const size_t step = flush_every && in.size() - at > flush_every ? flush_every : in.size() - at;
    s.next_in = const_cast<Bytef*>(in.data() + at);
    s.avail_in = uInt(step);
    at += step;
    ret = deflate(&s, at == in.size() ? Z_FINISH : flush);
  } while (ret == Z_OK);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Members of member bytes each, one after another.
Bytes members(const Bytes& in, size_t member, int level) {
  Bytes out;
  for (size_t at = 0; at < in.size(); at += member) {
    const Bytes part(in.begin() + long(at), in.begin() + long(std::min(in.size(), at + member)));
    const Bytes z = zlib_stream(part, 31, level);
    out.insert(out.end(), z.begin(), z.end());
  }
  return out;
}

// A tool's stream of in (args read stdin and write stdout); empty when the
// tool is missing or fails.
Bytes tool_stream(const Bytes& in, const std::vector<std::string>& args, const std::string& dir) {
  const std::string src = dir + "/in", dst = dir + "/out";
  {
    std::ofstream f(src, std::ios::binary);
    f.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
  }
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 0, src.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&io, 1, dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 1;
  if (posix_spawnp(&pid, argv[0], &io, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&io);
  Bytes out;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::ifstream f(dst, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return out;
}

// Seconds of one decode into a fresh sink; ok tells whether it succeeded.
double decode_seconds(const Bytes& z, tz::Format f, int threads, bool& ok) {
  tz::Buffer buf{};
  tz::detail::Out o{nullptr, 0, 0, &buf, SIZE_MAX};
  const auto t0 = std::chrono::steady_clock::now();
  ok = tz::detail::inflate_framed(z.data(), z.size(), o, f, threads, tz::Engine::automatic, false, nullptr, nullptr);
  const auto t1 = std::chrono::steady_clock::now();
  std::free(buf.data);
  return std::chrono::duration<double>(t1 - t0).count();
}

struct Input {
  std::string name;
  Bytes stream;
  tz::Format format;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
  const std::string skip = argc > 3 ? argv[3] : "";
  const auto mib = [&](double m) { return size_t(m * scale * 1048576) & ~size_t(4095); };
  const std::string dir = std::filesystem::temp_directory_path() / ("inflate_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  std::vector<Input> inputs;
  // Many small members.
  inputs.push_back({"1400 one-block members (random)", members(random_bytes(1400 * 3800, 1), 3800, 6),
                    tz::Format::gzip});
  inputs.push_back({"64 KiB members of a volume", members(volume_bytes(mib(64), 2), 65536, 6), tz::Format::gzip});
  inputs.push_back({"16 KiB members of a volume", members(volume_bytes(mib(8), 3), 16384, 6), tz::Format::gzip});
  // No usable block headers.
  const Bytes noise = random_bytes(mib(64), 4), vol = volume_bytes(mib(64), 5);
  inputs.push_back({"zlib -1 of random bytes (stored)", zlib_stream(noise, 31, 1), tz::Format::gzip});
  inputs.push_back({"zlib -0 of a volume", zlib_stream(vol, 31, 0), tz::Format::gzip});
  inputs.push_back({"zlib Z_FIXED of a volume", zlib_stream(vol, 31, 6, Z_FIXED), tz::Format::gzip});
  inputs.push_back({"zlib Z_BLOCK every 256 bytes", zlib_stream(vol, 31, 6, Z_DEFAULT_STRATEGY, 256, Z_BLOCK),
                    tz::Format::gzip});
  const Bytes igzip0 = tool_stream(vol, {"igzip", "-0", "-c"}, dir);
  if (!igzip0.empty()) inputs.push_back({"igzip -0 of a volume", igzip0, tz::Format::gzip});
  inputs.push_back({"random bytes read as raw (refused)", noise, tz::Format::raw});
  // Streams that split well.
  const std::vector<uint8_t> ours = brevio::detail::deflate(vol.data(), vol.size(), tz::Format::gzip, 6);
  inputs.push_back({"our level-6 stream of a volume", Bytes(ours.begin(), ours.end()), tz::Format::gzip});
  const Bytes pigz = tool_stream(vol, {"pigz", "-6", "-c"}, dir);
  if (!pigz.empty()) inputs.push_back({"pigz -6 stream of a volume", pigz, tz::Format::gzip});
  inputs.push_back({"zlib -6 stream of a volume", zlib_stream(vol, 31, 6), tz::Format::gzip});
  std::filesystem::remove_all(dir);

  const int counts[] = {1, 2, 4, 8};
  std::printf("median seconds of %d rounds; x: the ratio to the one-thread decode of the same stream\n", rounds);
  std::printf("%-38s %8s %4s %9s %9s %6s %9s %6s %9s %6s\n", "stream", "MB", "ok", "1 thread", "2", "x", "4", "x",
              "8", "x");
  for (const Input& in : inputs) {
    bool skipped = false;
    for (size_t at = 0; at < skip.size();) {
      const size_t comma = std::min(skip.find(',', at), skip.size());
      skipped |= comma > at && in.name.find(skip.substr(at, comma - at)) != std::string::npos;
      at = comma + 1;
    }
    if (skipped) continue;
    double med[4];
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      std::vector<double> s;
      bool got = false;
      if (rounds > 1) decode_seconds(in.stream, in.format, counts[k], got);  // warm-up
      for (int r = 0; r < rounds; ++r) s.push_back(decode_seconds(in.stream, in.format, counts[k], got));
      ok &= got;
      std::sort(s.begin(), s.end());
      med[k] = s[s.size() / 2];
    }
    std::printf("%-38s %8.1f %4s %9.4f", in.name.c_str(), double(in.stream.size()) / 1e6, ok ? "yes" : "no", med[0]);
    for (int k = 1; k < 4; ++k) std::printf(" %9.4f %6.2f", med[k], med[k] / med[0]);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
