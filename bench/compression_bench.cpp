// Codec throughput beside zlib, libdeflate, pigz, gzip and igzip on an
// MRI-like int16 volume and a float32 probability map (256^3 each at scale
// 1). Every engine gets one untimed warm-up call, then the engines take turns
// for several rounds; rows show medians: MB/s of input (compression) or of
// output (decompression), the compressed size ratio, CPU seconds and minor
// page faults of one call. Ratios compare equal thread counts only; the
// summary sets the pairs side by side (our decoding with all threads
// beside igzip's and zlib's single thread).
// In-process peers reuse output buffers allocated outside the timing, as do
// our "kept buffer" decoding rows; our other decoding rows are the front end
// with a fresh output each call. CLI rows are whole processes (start, file
// read and write in the page cache).
//   compression_bench [scale] [rounds] [levels] [tables]
//   defaults 1 5 6 cds: levels as a comma list (e.g. 1,6,9); tables c for
//   compression, d for decompression, s for checksums.
#include <fcntl.h>
#include <libdeflate.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <functional>
#include <random>
#include <sstream>
#include <string>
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

// Runs a command with stdin and stdout redirected to files. posix_spawn
// rather than fork: a fork write-protects this process's pages, and every
// buffer written after it would fault again once.
Sample run_cli(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
  std::fflush(stdout);
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&io, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &io, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&io);
  int status = 0;
  rusage u{};
  if (spawned == 0) wait4(pid, &status, 0, &u);
  auto t1 = std::chrono::steady_clock::now();
  size_t size = std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0;
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) size = 0;
  return {std::chrono::duration<double>(t1 - t0).count(), cpu_seconds(u), u.ru_minflt, size};
}

bool have_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// n^3 volume (z slowest) of little-endian T values from value(x, y, z,
// inside the head-shaped ellipsoid, rng).
template <class T, class F>
Bytes make_volume(int n, unsigned seed, F&& value) {
  std::mt19937 rng(seed);
  Bytes out(size_t(n) * n * n * sizeof(T));
  uint8_t* p = out.data();
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x, p += sizeof(T)) {
        float dx = (x - n / 2.f) / (0.42f * n), dy = (y - n / 2.f) / (0.5f * n), dz = (z - n / 2.f) / (0.45f * n);
        const T v = value(x, y, z, dx * dx + dy * dy + dz * dz < 1, rng);
        std::memcpy(p, &v, sizeof(T));
      }
  return out;
}

// int16 MRI-like volume: smooth tissue contrast with noise inside the head.
Bytes make_mri(int n) {
  std::normal_distribution<float> noise(0.f, 8.f);
  return make_volume<int16_t>(n, 1, [&](int x, int y, int z, bool inside, std::mt19937& rng) {
    float v = inside ? 500.f + 300.f * std::sin(x * 0.05f) * std::cos(y * 0.04f + z * 0.03f) + noise(rng) : 0.f;
    return int16_t(v < 0 ? 0 : v);
  });
}

// float32 class probability: a sigmoid of a smooth field with noise inside
// the head, exactly 0 outside.
Bytes make_tpm(int n) {
  std::normal_distribution<float> noise(0.f, 0.3f);
  return make_volume<float>(n, 2, [&](int x, int y, int z, bool inside, std::mt19937& rng) {
    if (!inside) return 0.f;
    float field = 3.f * std::sin(x * 0.07f) * std::cos(y * 0.05f + z * 0.04f) + noise(rng);
    return 1.f / (1.f + std::exp(-4.f * field));
  });
}

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// One contender of a table: a call returning its output size (0 on failure).
struct Engine {
  std::string name;
  int threads;
  bool cli;
  std::function<Sample()> run;
};

struct Row {
  std::string name;
  int threads;
  bool cli;
  double mbps;
  double ratio;  // compressed / uncompressed
  double cpu;
  double faults;
  double first_faults;  // the warm-up call
};

// Warm-up call of every engine, then rounds in turn; medians per engine.
std::vector<Row> run_table(const std::vector<Engine>& engines, double mb, size_t plain, bool compressing,
                           int rounds) {
  std::vector<Row> rows;
  std::vector<std::vector<Sample>> got(engines.size());
  for (const Engine& e : engines) {
    Sample s = e.run();
    rows.push_back({e.name, e.threads, e.cli, 0, 0, 0, 0, double(s.faults)});
  }
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < engines.size(); ++i) got[i].push_back(engines[i].run());
  for (size_t i = 0; i < engines.size(); ++i) {
    std::vector<double> sec, cpu, flt;
    bool failed = false;
    size_t size = 0;
    for (const Sample& s : got[i]) {
      sec.push_back(s.seconds);
      cpu.push_back(s.cpu);
      flt.push_back(double(s.faults));
      failed |= s.out_size == 0;
      size = s.out_size;
    }
    Row& row = rows[i];
    row.mbps = failed ? 0 : mb / median(sec);
    row.ratio = compressing ? double(size) / double(plain) : 0;
    row.cpu = median(cpu);
    row.faults = median(flt);
  }
  return rows;
}

void print_rows(const std::string& what, const std::vector<Row>& rows, bool compressing) {
  std::printf("\n%s\n%-30s %7s %9s %8s %7s %9s %9s\n", what.c_str(), "codec", "threads", "MB/s",
              compressing ? "ratio" : "", "cpu s", "minflt", "1st call");
  for (const Row& r : rows) {
    char ratio[16] = "";
    if (compressing) std::snprintf(ratio, sizeof ratio, "%.4f", r.ratio);
    std::printf("%-30s %7d %9.1f %8s %7.2f %9.0f %9.0f\n", (r.name + (r.cli ? " (CLI)" : "")).c_str(), r.threads,
                r.mbps, ratio, r.cpu, r.faults, r.first_faults);
  }
}

// Speed (and size) of each of ours beside every peer with the same threads.
void print_ratios(const std::vector<Row>& rows, bool compressing) {
  std::printf("  ours relative to peers with the same thread count:\n");
  for (const Row& o : rows) {
    if (o.name.rfind("ours", 0) != 0 || o.mbps == 0) continue;
    for (const Row& p : rows) {
      if (p.name.rfind("ours", 0) == 0 || p.threads != o.threads || p.mbps == 0) continue;
      std::printf("  %-16s x%-3d vs %-22s speed %5.2fx", o.name.c_str(), o.threads,
                  (p.name + (p.cli ? " (CLI)" : "")).c_str(), o.mbps / p.mbps);
      if (compressing) std::printf("  size %6.4f", o.ratio / p.ratio);
      std::printf("\n");
    }
  }
}

const Row* find_row(const std::vector<Row>& rows, const std::string& name, int threads) {
  for (const Row& r : rows)
    if (r.name == name && r.threads == threads && r.mbps > 0) return &r;
  return nullptr;
}

// Our front end with the variables it reads; builtin sets TUVA_NO_LIBZ.
size_t ours_deflate(const Bytes& in, int level, int threads, bool builtin) {
  setenv("BREVIO_THREADS", std::to_string(threads).c_str(), 1);
  if (builtin) setenv("TUVA_NO_LIBZ", "1", 1);
  std::vector<uint8_t> z = brevio::detail::deflate(in.data(), in.size(), tz::Format::gzip, level);
  unsetenv("TUVA_NO_LIBZ");
  unsetenv("BREVIO_THREADS");
  return z.size();
}

// Our container reader into a fresh Buffer, as the front end decodes, or
// into one kept between calls, as the in-process peers decode into theirs.
size_t ours_decompress(const Bytes& in, int threads, bool builtin, tz::Buffer* kept = nullptr) {
  if (builtin) setenv("TUVA_NO_LIBZ", "1", 1);
  tz::Buffer fresh{};
  tz::Buffer& buf = kept ? *kept : fresh;
  tz::detail::Out o{buf.data, 0, buf.cap, &buf, SIZE_MAX};
  bool ok = tz::detail::inflate_framed(in.data(), in.size(), o, tz::Format::gzip, threads, tz::Engine::automatic,
                                       false, nullptr, nullptr);
  unsetenv("TUVA_NO_LIBZ");
  std::free(fresh.data);
  return ok ? o.len : 0;
}

// A summary line: ours beside a peer, when both rows exist.
void compare_line(std::vector<std::string>& summary, const std::string& what, const Row* ours, const Row* peer) {
  if (!ours || !peer) return;
  char line[256];
  std::snprintf(line, sizeof line, "%-66s ours x%d %7.1f MB/s  %s x%d %7.1f MB/s  %5.2fx", what.c_str(), ours->threads,
                ours->mbps, (peer->name + (peer->cli ? " (CLI)" : "")).c_str(), peer->threads, peer->mbps,
                ours->mbps / peer->mbps);
  summary.push_back(line);
}

// gzip stream of zlib into out, whose size stays its capacity.
size_t zlib_gzip(const Bytes& in, Bytes& out, int level) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = uInt(in.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  int r = deflate(&s, Z_FINISH);
  size_t n = s.total_out;
  deflateEnd(&s);
  return r == Z_STREAM_END ? n : 0;
}

size_t zlib_gunzip(const Bytes& in, Bytes& out) {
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

std::vector<int> parse_levels(const char* s) {
  std::vector<int> v;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) v.push_back(std::atoi(item.c_str()));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::vector<int> levels = parse_levels(argc > 3 ? argv[3] : "6");
  const std::string tables = argc > 4 ? argv[4] : "cds";
  auto table = [&](char t) { return tables.find(t) != std::string::npos; };
  const int all = int(tz::detail::hardware_threads());
  const int n = int(256 * std::cbrt(scale));
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%d^3 volumes, %d hardware threads, medians of %d rounds after a warm-up, load %.1f\n", n, all, rounds,
              load[0]);
  const std::string dir = std::filesystem::temp_directory_path() / ("codec_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string raw_path = dir + "/plain", gz_path = dir + "/plain.gz", out_path = dir + "/out";
  const bool have_igzip = have_tool("igzip");
  struct Corpus {
    std::string name;
    Bytes bytes;
  };
  const Corpus corpora[] = {{"MRI-like int16 volume", make_mri(n)}, {"float32 probability map", make_tpm(n)}};
  std::vector<std::string> summary;
  char line[256];

  for (const Corpus& c : corpora) {
    if (!table('c')) break;
    const Bytes& in = c.bytes;
    const double mb = double(in.size()) / 1e6;
    write_file(raw_path, in);
    libdeflate_compressor* ld = nullptr;
    Bytes peer_out;
    for (int level : levels) {
      libdeflate_free_compressor(ld);
      ld = libdeflate_alloc_compressor(level);
      peer_out.assign(std::max(libdeflate_gzip_compress_bound(ld, in.size()), size_t(compressBound(uLong(in.size()))) + 64), 1);
      auto cli = [&](std::vector<std::string> args) {
        return [=] { return run_cli(args, raw_path, out_path); };
      };
      const std::string l = "-" + std::to_string(level);
      std::vector<Engine> engines;
      for (int threads : {1, all}) {
        engines.push_back({"ours automatic", threads, false,
                           [&, level, threads] { return measure([&] { return ours_deflate(in, level, threads, false); }); }});
        engines.push_back({"ours built-in", threads, false,
                           [&, level, threads] { return measure([&] { return ours_deflate(in, level, threads, true); }); }});
        engines.push_back({"pigz", threads, true, cli({"pigz", l, "-p", std::to_string(threads), "-c"})});
      }
      engines.push_back({"zlib", 1, false, [&, level] { return measure([&] { return zlib_gzip(in, peer_out, level); }); }});
      engines.push_back({"libdeflate", 1, false, [&] {
                           return measure([&] {
                             return libdeflate_gzip_compress(ld, in.data(), in.size(), peer_out.data(), peer_out.size());
                           });
                         }});
      engines.push_back({"gzip", 1, true, cli({"gzip", l, "-c"})});
      if (have_igzip) {
        const std::string il = "-" + std::to_string(level > 3 ? 3 : level);
        engines.push_back({"igzip " + il, 1, true, cli({"igzip", il, "-c"})});
      }
      std::vector<Row> rows = run_table(engines, mb, in.size(), true, rounds);
      print_rows("compression, level " + std::to_string(level) + ", " + c.name + " (" +
                     std::to_string(in.size() / 1000000) + " MB)",
                 rows, true);
      print_ratios(rows, true);
      const Row* ours = find_row(rows, "ours automatic", all);
      const Row* pigz = find_row(rows, "pigz", all);
      const Row* zlib = find_row(rows, "zlib", 1);
      if (ours && pigz && zlib) {
        std::snprintf(line, sizeof line,
                      "gzip level %d, %d threads, %-24s ours %6.1f MB/s  pigz %6.1f MB/s (CLI)  %5.2fx  size vs zlib "
                      "%+.2f %%",
                      level, all, c.name.c_str(), ours->mbps, pigz->mbps, ours->mbps / pigz->mbps,
                      100.0 * (ours->ratio / zlib->ratio - 1));
        summary.push_back(line);
      }
      // Two calls in a row: the second should fault only for its output.
      const Sample first_call = measure([&] { return ours_deflate(in, level, all, false); });
      const Sample second_call = measure([&] { return ours_deflate(in, level, all, false); });
      std::snprintf(line, sizeof line, "  minor faults of ours x%d: a call %ld, the next on the same data %ld, output pages %zu",
                    all, first_call.faults, second_call.faults, second_call.out_size / 4096 + 1);
      summary.push_back(line);
    }
    libdeflate_free_compressor(ld);
  }

  // Decompression of our level-6 stream and of zlib's, on the MRI-like volume.
  const Bytes& plain = corpora[0].bytes;
  const double mb = double(plain.size()) / 1e6;
  Bytes z6(compressBound(uLong(plain.size())) + 64);
  z6.resize(zlib_gzip(plain, z6, 6));
  std::vector<uint8_t> o6 = brevio::detail::deflate(plain.data(), plain.size(), tz::Format::gzip, 6);
  const Bytes ours6(o6.begin(), o6.end());
  Bytes peer_plain(plain.size(), 1);
  libdeflate_decompressor* ldd = libdeflate_alloc_decompressor();
  tz::Buffer kept{};
  const std::pair<const char*, const Bytes*> streams[] = {{"our level-6 stream", &ours6}, {"zlib level-6 stream", &z6}};
  for (const auto& src : streams) {
    if (!table('d')) break;
    const Bytes& z = *src.second;
    write_file(gz_path, z);
    auto cli = [&](std::vector<std::string> args) { return [=] { return run_cli(args, gz_path, out_path); }; };
    std::vector<Engine> engines;
    for (int threads : {1, all}) {
      for (bool builtin : {true, false}) {
        const std::string name = builtin ? "ours built-in" : "ours automatic";
        engines.push_back({name, threads, false, [&, threads, builtin] {
                             return measure([&] { return ours_decompress(z, threads, builtin); });
                           }});
        engines.push_back({name + ", kept buffer", threads, false, [&, threads, builtin] {
                             return measure([&] { return ours_decompress(z, threads, builtin, &kept); });
                           }});
      }
      engines.push_back({"pigz -d", threads, true, cli({"pigz", "-d", "-p", std::to_string(threads), "-c"})});
    }
    engines.push_back({"zlib", 1, false, [&] { return measure([&] { return zlib_gunzip(z, peer_plain); }); }});
    engines.push_back({"libdeflate", 1, false, [&] {
                         return measure([&] {
                           size_t got = 0;
                           libdeflate_gzip_decompress(ldd, z.data(), z.size(), peer_plain.data(), peer_plain.size(),
                                                      &got);
                           return got;
                         });
                       }});
    engines.push_back({"gzip -d", 1, true, cli({"gzip", "-d", "-c"})});
    if (have_igzip) engines.push_back({"igzip -d", 1, true, cli({"igzip", "-d", "-c"})});
    std::vector<Row> rows = run_table(engines, mb, plain.size(), false, rounds);
    print_rows(std::string("decompression of ") + src.first + " (MB/s of output)", rows, false);
    print_ratios(rows, false);
    const std::string stream = std::string("decompress ") + src.first + ", ";
    if (src.second == &ours6) {
      for (const char* name : {"ours built-in", "ours automatic"})
        compare_line(summary, stream + "all threads, " + (name + 5), find_row(rows, name, all),
                     find_row(rows, "igzip -d", 1));
    } else {
      for (const char* name : {"ours built-in", "ours automatic"})
        compare_line(summary, stream + "all threads, " + (name + 5), find_row(rows, name, all),
                     find_row(rows, "zlib", 1));
      compare_line(summary, stream + "one thread, built-in, kept buffer",
                   find_row(rows, "ours built-in, kept buffer", 1), find_row(rows, "libdeflate", 1));
      compare_line(summary, stream + "one thread, built-in", find_row(rows, "ours built-in", 1),
                   find_row(rows, "libdeflate", 1));
    }
    // Two front-end calls in a row: the second should fault only for its
    // output.
    const Sample first_call = measure([&] { return ours_decompress(z, all, false); });
    const Sample second_call = measure([&] { return ours_decompress(z, all, false); });
    std::snprintf(line, sizeof line,
                  "  minor faults of ours automatic x%d: a call %ld, the next on the same data %ld, output pages %zu",
                  all, first_call.faults, second_call.faults, second_call.out_size / 4096 + 1);
    summary.push_back(line);
  }
  libdeflate_free_decompressor(ldd);
  std::free(kept.data);

  if (table('s')) std::printf("\nchecksums (GB/s)\n");
  for (bool crc : {true, false}) {
    if (!table('s')) break;
    for (int threads : {1, all}) {
      Sample s = measure([&] { return size_t(tz::detail::checksum(crc, plain.data(), plain.size(), threads)) | 1; });
      std::printf("%-30s %7d %9.2f\n", crc ? "ours CRC-32" : "ours Adler-32", threads, mb / 1000 / s.seconds);
    }
    Sample s = measure([&] {
      return size_t(crc ? crc32(0, plain.data(), uInt(plain.size())) : adler32(1, plain.data(), uInt(plain.size()))) | 1;
    });
    std::printf("%-30s %7d %9.2f\n", crc ? "zlib crc32" : "zlib adler32", 1, mb / 1000 / s.seconds);
  }

  getloadavg(load, 3);
  std::printf("\nsummary (load %.1f at the end)\n", load[0]);
  for (const std::string& s : summary) std::printf("%s\n", s.c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
