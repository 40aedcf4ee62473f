// Codec throughput beside zlib, libdeflate, pigz, gzip and igzip on an
// MRI-like int16 volume, a float32 weight file and text. Prints MB/s, the
// compressed size ratio, speed relative to each peer, and minor page faults.
//   compression_bench [MiB-scale]     (default 1: about 144 MiB of input)
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tuvaro_zlib.h"

namespace tz = tuvaro::zlib;
using Bytes = std::vector<uint8_t>;

namespace {

struct Sample {
  double seconds;
  double cpu;  // user + system seconds
  long faults;
  size_t out_size;
};

double cpu_seconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

Sample measure(const std::function<size_t()>& fn) {
  rusage u0{}, u1{};
  getrusage(RUSAGE_SELF, &u0);
  auto t0 = std::chrono::steady_clock::now();
  size_t n = fn();
  auto t1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &u1);
  return {std::chrono::duration<double>(t1 - t0).count(), cpu_seconds(u1) - cpu_seconds(u0),
          u1.ru_minflt - u0.ru_minflt, n};
}

// Runs a command with stdin and stdout redirected to files.
Sample run_cli(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
  std::fflush(stdout);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(in.c_str(), "rb", stdin) || !freopen(out.c_str(), "wb", stdout)) _exit(127);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  auto t1 = std::chrono::steady_clock::now();
  size_t size = std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) size = 0;
  return {std::chrono::duration<double>(t1 - t0).count(), cpu_seconds(u), u.ru_minflt, size};
}

bool have_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

Bytes make_corpus(double scale) {
  std::mt19937 rng(1);
  Bytes out;
  // 256^3 int16 head-like volume: smooth tissue inside an ellipsoid, noise.
  const int n = int(256 * std::cbrt(scale));
  std::normal_distribution<float> noise(0.f, 8.f);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        float dx = (x - n / 2.f) / (0.42f * n), dy = (y - n / 2.f) / (0.5f * n), dz = (z - n / 2.f) / (0.45f * n);
        float r = dx * dx + dy * dy + dz * dz;
        float v = r < 1 ? 500.f + 300.f * std::sin(x * 0.05f) * std::cos(y * 0.04f + z * 0.03f) + noise(rng) : 0.f;
        int16_t s = int16_t(v < 0 ? 0 : v);
        out.push_back(uint8_t(s));
        out.push_back(uint8_t(s >> 8));
      }
  // float32 weights: normally distributed.
  std::normal_distribution<float> w(0.f, 0.05f);
  const size_t nw = size_t(16e6 * scale);
  for (size_t i = 0; i < nw; ++i) {
    float f = w(rng);
    uint8_t b[4];
    std::memcpy(b, &f, 4);
    out.insert(out.end(), b, b + 4);
  }
  // Text: a log-like listing.
  const char* words[] = {"voxel", "affine", "label", "tissue", "brain", "patch", "model", "fold", "grey", "white"};
  const size_t text_end = out.size() + size_t(48e6 * scale);
  char line[160];
  for (size_t i = 0; out.size() < text_end; ++i) {
    int k = std::snprintf(line, sizeof line, "%zu %s %s %.4f %u\n", i, words[rng() % 10], words[rng() % 10],
                          double(rng() % 100000) / 1000.0, unsigned(rng() % 4096));
    out.insert(out.end(), line, line + k);
  }
  return out;
}

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

struct Row {
  std::string name;
  int threads;
  double mbps;
  double ratio;
  double cpu;
  long faults;
};

void print_header(const char* what) {
  std::printf("\n%s\n%-34s %7s %9s %8s %8s %10s\n", what, "codec", "threads", "MB/s", "ratio", "cpu s", "minflt");
}

void print_row(const Row& r) {
  std::printf("%-34s %7d %9.1f %8.4f %8.2f %10ld\n", r.name.c_str(), r.threads, r.mbps, r.ratio, r.cpu, r.faults);
}

// The stream stays in a Buffer, as the library's callers keep it.
size_t ours_compress(const Bytes& in, tz::Buffer& out, int level, int threads, tz::Engine e) {
  std::free(out.data);
  out = tz::Buffer{};
  tz::Options o{level, 0, threads, e};
  if (!tz::detail::compress_mt(in.data(), nullptr, in.size(), out, o, tz::Format::gzip)) return 0;
  return out.size;
}

size_t ours_decompress(const Bytes& in, int threads, tz::Engine e) {
  tz::Buffer buf{};
  tz::detail::Out o{nullptr, 0, 0, &buf, SIZE_MAX};
  bool ok = tz::detail::inflate_framed(in.data(), in.size(), o, tz::Format::gzip, threads, e, false, nullptr, nullptr);
  size_t n = ok ? o.len : 0;
  std::free(buf.data);
  return n;
}

size_t zlib_gzip(const Bytes& in, Bytes& out, int level) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  out.resize(deflateBound(&s, uLong(in.size())));
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = uInt(in.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out.size();
}

size_t zlib_gunzip(const Bytes& in, size_t expect) {
  Bytes out(expect);
  z_stream s{};
  inflateInit2(&s, 31);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = uInt(in.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  int r = inflate(&s, Z_FINISH);
  size_t n = s.total_out;
  inflateEnd(&s);
  return r == Z_STREAM_END ? n : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int all = int(tz::detail::hardware_threads());
  const Bytes corpus = make_corpus(scale);
  const double mb = double(corpus.size()) / 1e6;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("corpus %.1f MB (int16 volume, float32 weights, text), %d hardware threads, load %.1f\n", mb, all,
              load[0]);
  const std::string dir = std::filesystem::temp_directory_path() / ("codec_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string raw_path = dir + "/corpus", gz_path = dir + "/corpus.gz", out_path = dir + "/out";
  write_file(raw_path, corpus);
  const bool have_igzip = have_tool("igzip");

  std::vector<Row> rows;
  Bytes z;
  tz::Buffer zb{};
  auto add = [&](const std::string& name, int threads, const Sample& s) {
    Row r{name, threads, mb / s.seconds, double(s.out_size) / double(corpus.size()), s.cpu, s.faults};
    if (s.out_size == 0) r.mbps = 0;
    rows.push_back(r);
    print_row(r);
  };
  auto cli = [&](const std::vector<std::string>& args) { return run_cli(args, raw_path, out_path); };

  for (int level : {1, 6, 9}) {
    print_header(("compression, level " + std::to_string(level)).c_str());
    const size_t first = rows.size();
    for (int threads : {1, all}) {
      setenv("TUVA_NO_LIBZ", "1", 1);
      add("ours built-in", threads, measure([&] { return ours_compress(corpus, zb, level, threads, tz::Engine::automatic); }));
      unsetenv("TUVA_NO_LIBZ");
      add("ours automatic", threads, measure([&] { return ours_compress(corpus, zb, level, threads, tz::Engine::automatic); }));
      add("pigz", threads, cli({"pigz", "-" + std::to_string(level), "-p", std::to_string(threads), "-c"}));
    }
    add("zlib", 1, measure([&] { return zlib_gzip(corpus, z, level); }));
    add("libdeflate", 1, measure([&] {
          libdeflate_compressor* c = libdeflate_alloc_compressor(level);
          z.resize(libdeflate_gzip_compress_bound(c, corpus.size()));
          size_t n = libdeflate_gzip_compress(c, corpus.data(), corpus.size(), z.data(), z.size());
          libdeflate_free_compressor(c);
          return n;
        }));
    add("gzip CLI", 1, cli({"gzip", "-" + std::to_string(level), "-c"}));
    if (have_igzip) add("igzip CLI (-" + std::to_string(level > 3 ? 3 : level) + ")", 1,
                        cli({"igzip", "-" + std::to_string(level > 3 ? 3 : level), "-c"}));
    // Ratios of ours to each peer with the same thread count.
    std::printf("  speed and size of ours relative to peers (same threads):\n");
    for (size_t i = first; i < rows.size(); ++i) {
      if (rows[i].name.rfind("ours", 0) != 0) continue;
      for (size_t j = first; j < rows.size(); ++j) {
        if (rows[j].name.rfind("ours", 0) == 0 || rows[j].threads != rows[i].threads || rows[j].mbps == 0) continue;
        std::printf("  %-16s x%-3d vs %-18s speed %5.2fx  size %6.4f\n", rows[i].name.c_str(), rows[i].threads,
                    rows[j].name.c_str(), rows[i].mbps / rows[j].mbps, rows[i].ratio / rows[j].ratio);
      }
    }
  }

  // Decompression of our level-6 stream and of gzip -6's.
  ours_compress(corpus, zb, 6, all, tz::Engine::automatic);
  const Bytes ours6(zb.data, zb.data + zb.size);
  std::free(zb.data);
  zlib_gzip(corpus, z, 6);
  const Bytes zlib6 = z;
  for (const auto& src : {std::make_pair("our level-6 stream", &ours6), std::make_pair("zlib level-6 stream", &zlib6)}) {
    print_header((std::string("decompression of ") + src.first + " (MB/s of output)").c_str());
    write_file(gz_path, *src.second);
    // Untimed warm-up: the first large output allocation after the
    // compression runs is slower than the steady state the rows compare.
    ours_decompress(*src.second, 1, tz::Engine::builtin);
    const size_t first = rows.size();
    for (int threads : {1, all}) {
      setenv("TUVA_NO_LIBZ", "1", 1);
      add("ours built-in", threads, measure([&] { return ours_decompress(*src.second, threads, tz::Engine::automatic); }));
      unsetenv("TUVA_NO_LIBZ");
      add("ours automatic", threads, measure([&] { return ours_decompress(*src.second, threads, tz::Engine::automatic); }));
    }
    add("zlib", 1, measure([&] { return zlib_gunzip(*src.second, corpus.size()); }));
    add("libdeflate", 1, measure([&] {
          libdeflate_decompressor* d = libdeflate_alloc_decompressor();
          Bytes out(corpus.size());
          size_t got = 0;
          libdeflate_gzip_decompress(d, src.second->data(), src.second->size(), out.data(), out.size(), &got);
          libdeflate_free_decompressor(d);
          return got;
        }));
    add("pigz -d", 1, run_cli({"pigz", "-d", "-c"}, gz_path, out_path));
    add("gzip -d", 1, run_cli({"gzip", "-d", "-c"}, gz_path, out_path));
    if (have_igzip) add("igzip -d", 1, run_cli({"igzip", "-d", "-c"}, gz_path, out_path));
    for (size_t i = first; i < rows.size(); ++i) rows[i].ratio = 0;
    std::printf("  speed of ours relative to peers:\n");
    double single = 0;
    for (size_t i = first; i < rows.size(); ++i) {
      if (rows[i].name.rfind("ours", 0) != 0) continue;
      if (rows[i].name == "ours built-in" && rows[i].threads == 1) single = rows[i].mbps;
      if (rows[i].name == "ours built-in" && rows[i].threads == all && single > 0)
        std::printf("  ours built-in x%d vs x1: %.2fx (%.2f of the thread count)\n", all, rows[i].mbps / single,
                    rows[i].mbps / single / all);
      for (size_t j = first; j < rows.size(); ++j) {
        if (rows[j].name.rfind("ours", 0) == 0 || rows[j].mbps == 0) continue;
        std::printf("  %-16s x%-3d vs %-12s %5.2fx\n", rows[i].name.c_str(), rows[i].threads, rows[j].name.c_str(),
                    rows[i].mbps / rows[j].mbps);
      }
    }
  }

  print_header("checksums (GB/s)");
  for (bool crc : {true, false}) {
    for (int threads : {1, all}) {
      Sample s = measure([&] { return size_t(tz::detail::checksum(crc, corpus.data(), corpus.size(), threads)) | 1; });
      std::printf("%-34s %7d %9.2f\n", crc ? "ours CRC-32" : "ours Adler-32", threads, mb / 1000 / s.seconds);
    }
    Sample s = measure([&] {
      return size_t(crc ? crc32(0, corpus.data(), uInt(corpus.size())) : adler32(1, corpus.data(), uInt(corpus.size()))) | 1;
    });
    std::printf("%-34s %7d %9.2f\n", crc ? "zlib crc32" : "zlib adler32", 1, mb / 1000 / s.seconds);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
