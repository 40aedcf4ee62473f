// libFuzzer harness for the gzip member header parser: every field is
// checked against the data before it is read.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "test_data.h"
#include "tuvaro_zlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input ends where an inaccessible page begins.
  static codec_test::PageEnd guard;
  data = guard.place(data, size);
  std::string name;
  const size_t h = tuvaro::zlib::detail::gzip_header(data, size, &name);
  if (h != 0 && (h < 10 || h > size)) std::abort();
  if (h != 0 && name.size() > size) std::abort();
  tuvaro::zlib::Buffer buf{};
  tuvaro::zlib::detail::Out out{nullptr, 0, 0, &buf, SIZE_MAX};
  tuvaro::zlib::detail::inflate_framed(data, size, out, tuvaro::zlib::Format::gzip, 1,
                                       tuvaro::zlib::Engine::builtin, false, nullptr, nullptr);
  std::free(buf.data);
  return 0;
}
