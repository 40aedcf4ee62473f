// Command-line wrapper used by the peer tests:
//   codec_tool c FORMAT LEVEL THREADS CHUNK < input > stream
//   codec_tool d FORMAT THREADS < stream > output
// FORMAT is zlib, gzip or raw; the engine is chosen automatically
// (TUVA_NO_LIBZ selects the built-in one).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tuvaro_zlib.h"

namespace tz = tuvaro::zlib;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::vector<uint8_t> in;
  uint8_t block[1 << 16];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, stdin)) > 0) in.insert(in.end(), block, block + n);
  const std::string f = argv[2];
  const tz::Format format = f == "zlib" ? tz::Format::zlib : f == "gzip" ? tz::Format::gzip : tz::Format::raw;
  tz::Buffer buf{};
  bool ok;
  if (argv[1][0] == 'c' && argc >= 6) {
    const tz::Options o{std::atoi(argv[3]), size_t(std::atoll(argv[5])), std::atoi(argv[4]), tz::Engine::automatic};
    ok = tz::detail::compress_mt(in.data(), nullptr, in.size(), buf, o, format);
  } else {
    tz::detail::Out out{nullptr, 0, 0, &buf, SIZE_MAX};
    ok = tz::detail::inflate_framed(in.data(), in.size(), out, format, std::atoi(argv[3]), tz::Engine::automatic,
                                    false, nullptr, nullptr);
    buf.size = out.len;
  }
  if (ok && buf.size) std::fwrite(buf.data, 1, buf.size, stdout);
  std::free(buf.data);
  return ok ? 0 : 1;
}
