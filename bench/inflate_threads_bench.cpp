// Our decoding with 1, 2, 4 and 8 threads, with the built-in engine and with
// the system zlib, beside the one-thread decode of the same stream: text as
// gzip, igzip, libdeflate, zlib and our own compressor write it, streams that
// the speculative decoder cannot or can barely split, and a 1 MiB member
// followed by a long one, of which only the first is decoded. Every decode
// runs in a child process of its own (this program, called with --decode),
// which reports the seconds of the call and its peak resident memory (VmHWM,
// which starts anew at exec, where the system's count for the child keeps
// the parent's). A round runs every thread count and engine of a stream in
// turn; each row gives the medians of the rounds and the ratios of time (x)
// and peak memory (mem) to the one-thread decode.
//   inflate_threads_bench [rounds] [scale] [skip]
//   defaults 3 1: scale shrinks every input but the 1400 members (1000 MiB
//   of text at 1); streams whose name contains a word of skip (a comma list)
//   are left out. Streams are written to a directory under TMPDIR.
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
#include <iterator>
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

// Text: sentences of words drawn from a vocabulary of 20,000 with Zipf's
// frequencies.
Bytes text_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> words(20000);
  std::vector<double> weight(words.size());
  for (size_t k = 0; k < words.size(); ++k) {
    const size_t len = 2 + rng() % 9;
    for (size_t i = 0; i < len; ++i) words[k] += char('a' + rng() % 26);
    weight[k] = 1.0 / double(k + 1);
  }
  std::discrete_distribution<size_t> pick(weight.begin(), weight.end());
  Bytes b;
  b.reserve(n + 64);
  while (b.size() < n) {
    for (int k = 0; k < 12; ++k) {
      const std::string& w = words[pick(rng)];
      b.insert(b.end(), w.begin(), w.end());
      b.push_back(' ');
    }
    b.back() = '.';
    b.push_back('\n');
  }
  b.resize(n);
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

// Runs argv with stdin and stdout redirected (null: inherited) and env
// entries added; the exit status, -1 when it could not start.
int run(const std::vector<std::string>& args, const char* in, const char* out,
        const std::vector<std::string>& env) {
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  if (in) posix_spawn_file_actions_addopen(&io, 0, in, O_RDONLY, 0);
  if (out) posix_spawn_file_actions_addopen(&io, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  const bool started = posix_spawnp(&pid, argv[0], &io, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&io);
  if (!started || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A tool's stream of in (args read stdin and write stdout); empty when the
// tool is missing or fails.
Bytes tool_stream(const Bytes& in, const std::vector<std::string>& args, const std::string& dir) {
  const std::string src = dir + "/tool_in", dst = dir + "/tool_out";
  write_file(src, in);
  Bytes out;
  if (run(args, src.c_str(), dst.c_str(), {}) == 0) out = read_file(dst);
  std::filesystem::remove(src);
  std::filesystem::remove(dst);
  return out;
}

// Peak resident memory of this process in KiB.
long peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The child: decodes the file (its first gzip member alone when first) and
// prints the seconds of the call and its peak memory in KiB; exit status 0
// when it succeeded.
int decode_child(const char* path, tz::Format f, int threads, bool first) {
  const Bytes z = read_file(path);
  tz::Buffer buf{};
  tz::detail::Out o{nullptr, 0, 0, &buf, SIZE_MAX};
  const auto t0 = std::chrono::steady_clock::now();
  bool ok;
  if (first) {
    // A plain member header of 10 bytes, as the bench writes it.
    size_t bits = 0;
    ok = z.size() > 10 && tz::detail::inflate_body(z.data() + 10, z.size() - 10, o, threads,
                                                    tz::detail::choose_engine(tz::Engine::automatic), bits);
  } else {
    ok = tz::detail::inflate_framed(z.data(), z.size(), o, f, threads, tz::Engine::automatic, false, nullptr,
                                    nullptr);
  }
  const auto t1 = std::chrono::steady_clock::now();
  std::free(buf.data);
  std::printf("%.6f %ld\n", std::chrono::duration<double>(t1 - t0).count(), peak_kib());
  return ok ? 0 : 1;
}

struct Input {
  std::string name;
  std::string path;
  size_t bytes;
  tz::Format format;
  bool first = false;  // decode the first member alone
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--decode") == 0)
    return decode_child(argv[2], tz::Format(std::atoi(argv[3])), std::atoi(argv[4]), std::atoi(argv[5]) != 0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
  const std::string skip = argc > 3 ? argv[3] : "";
  const auto mib = [&](double m) { return size_t(m * scale * 1048576) & ~size_t(4095); };
  const std::string dir = std::filesystem::temp_directory_path() / ("inflate_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto skipped = [&](const std::string& name) {
    bool out = false;
    for (size_t at = 0; at < skip.size();) {
      const size_t comma = std::min(skip.find(',', at), skip.size());
      out |= comma > at && name.find(skip.substr(at, comma - at)) != std::string::npos;
      at = comma + 1;
    }
    return out;
  };

  std::vector<Input> inputs;
  auto add = [&](const std::string& name, const Bytes& stream, tz::Format f, bool first = false) {
    if (stream.empty() || skipped(name)) return;
    const std::string path = dir + "/" + std::to_string(inputs.size());
    write_file(path, stream);
    inputs.push_back({name, path, stream.size(), f, first});
  };
  {
    // Text of one stream each, as the tools write it.
    const Bytes text = text_bytes(mib(1000), 6);
    add("gzip -6 text", tool_stream(text, {"gzip", "-6", "-c"}, dir), tz::Format::gzip);
    add("igzip -1 text", tool_stream(text, {"igzip", "-1", "-c"}, dir), tz::Format::gzip);
    add("libdeflate -6 text", tool_stream(text, {"libdeflate-gzip", "-6", "-c"}, dir), tz::Format::gzip);
    add("zlib -6 text (zlib format)", skipped("zlib -6 text") ? Bytes{} : zlib_stream(text, 15, 6), tz::Format::zlib);
    if (!skipped("our level-6 text")) {
      const std::vector<uint8_t> ours = brevio::detail::deflate(text.data(), text.size(), tz::Format::gzip, 6);
      add("our level-6 text", Bytes(ours.begin(), ours.end()), tz::Format::gzip);
    }
    // The first of a 1 MiB member and a 256 MiB one.
    if (!skipped("1 MiB member")) {
      Bytes two = zlib_stream(Bytes(text.begin(), text.begin() + long(mib(1) * 3)), 31, 6);
      const size_t long_member = std::min(text.size(), mib(256));
      const Bytes second = zlib_stream(Bytes(text.begin(), text.begin() + long(long_member)), 31, 6);
      two.insert(two.end(), second.begin(), second.end());
      add("1 MiB member before 256 MiB", two, tz::Format::gzip, true);
    }
  }
  // Many small members.
  add("1400 one-block members (random)", members(random_bytes(1400 * 3800, 1), 3800, 6), tz::Format::gzip);
  add("64 KiB members of a volume", members(volume_bytes(mib(64), 2), 65536, 6), tz::Format::gzip);
  add("16 KiB members of a volume", members(volume_bytes(mib(8), 3), 16384, 6), tz::Format::gzip);
  // No usable block headers.
  {
    const Bytes noise = random_bytes(mib(64), 4), vol = volume_bytes(mib(64), 5);
    add("zlib -1 of random bytes (stored)", zlib_stream(noise, 31, 1), tz::Format::gzip);
    add("zlib -0 of a volume", zlib_stream(vol, 31, 0), tz::Format::gzip);
    add("zlib Z_FIXED of a volume", zlib_stream(vol, 31, 6, Z_FIXED), tz::Format::gzip);
    add("zlib Z_BLOCK every 256 bytes", zlib_stream(vol, 31, 6, Z_DEFAULT_STRATEGY, 256, Z_BLOCK), tz::Format::gzip);
    add("igzip -0 of a volume", tool_stream(vol, {"igzip", "-0", "-c"}, dir), tz::Format::gzip);
    add("random bytes read as raw (refused)", noise, tz::Format::raw);
    // Streams that split well.
    const std::vector<uint8_t> ours = brevio::detail::deflate(vol.data(), vol.size(), tz::Format::gzip, 6);
    add("our level-6 stream of a volume", Bytes(ours.begin(), ours.end()), tz::Format::gzip);
    add("pigz -6 stream of a volume", tool_stream(vol, {"pigz", "-6", "-c"}, dir), tz::Format::gzip);
    add("zlib -6 stream of a volume", zlib_stream(vol, 31, 6), tz::Format::gzip);
  }

  const int counts[] = {1, 2, 4, 8};
  const char* engines[] = {"builtin", "zlib"};
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  std::printf("median of %d rounds, each decode in a child process; x: seconds, mem: peak resident memory, both\n"
              "as the ratio to the one-thread decode of the same stream with the same engine\n",
              rounds);
  std::printf("%-32s %7s %-7s %3s %8s %7s %6s %6s %6s %6s %6s %6s\n", "stream", "MB in", "engine", "ok", "1 thr s",
              "1 thr MB", "x2", "mem2", "x4", "mem4", "x8", "mem8");
  for (const Input& in : inputs) {
    double secs[2][4], peak[2][4];
    bool ok[2] = {true, true};
    std::vector<double> s[2][4], m[2][4];
    for (int r = 0; r < rounds; ++r)
      for (int k = 0; k < 4; ++k)
        for (int e = 0; e < 2; ++e) {
          const std::string out = dir + "/child_out";
          const int status = run({self, "--decode", in.path, std::to_string(int(in.format)), std::to_string(counts[k]),
                                  in.first ? "1" : "0"},
                                 nullptr, out.c_str(), {e == 0 ? "TUVA_NO_LIBZ=1" : "TUVA_NO_LIBZ=0"});
          ok[e] &= status == 0;
          const Bytes said = read_file(out);
          double secs = 0, kib = 0;
          std::sscanf(std::string(said.begin(), said.end()).c_str(), "%lf %lf", &secs, &kib);
          s[e][k].push_back(secs);
          m[e][k].push_back(kib / 1024.0);
        }
    for (int e = 0; e < 2; ++e) {
      for (int k = 0; k < 4; ++k) {
        secs[e][k] = median(s[e][k]);
        peak[e][k] = median(m[e][k]);
      }
      std::printf("%-32s %7.1f %-7s %3s %8.4f %7.0f", in.name.c_str(), double(in.bytes) / 1e6, engines[e],
                  ok[e] ? "yes" : "no", secs[e][0], peak[e][0] * 1.048576);
      for (int k = 1; k < 4; ++k) std::printf(" %6.2f %6.2f", secs[e][k] / secs[e][0], peak[e][k] / peak[e][0]);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
