// The parallel decoders under UndefinedBehaviorSanitizer, which the rest of
// the suite does not build with: streams long enough for pieces, decoded
// into sinks that start out empty.
#include <gtest/gtest.h>

#include "peers.h"

using namespace codec_test;

TEST(Sanitized, PiecesIntoEmptySinks) {
  Bytes data = random_bytes(size_t(9) << 19, 72);
  const Bytes mixed = mixed_bytes(size_t(4) << 20, 71);
  data.insert(data.end(), mixed.begin(), mixed.end());
  for (tz::Format f : {tz::Format::raw, tz::Format::gzip})
    for (bool markers : {false, true}) {
      const Bytes z = markers ? zlib_compress(data, f, 6, Z_DEFAULT_STRATEGY, 1 << 20, Z_FULL_FLUSH)
                              : libdeflate_compress(data, f, 6);
      ASSERT_GE(z.size(), size_t(4) << 20);
      const size_t body = f == tz::Format::gzip ? 10 : 0;
      ASSERT_EQ(tz::detail::find_splits(z.data() + body, z.size() - body, 2).empty(), !markers);
      for (tz::Engine e : {tz::Engine::builtin, tz::Engine::libz}) {
        const Decoded d = ours_decode(z, f, 2, e);
        EXPECT_TRUE(d.ok && d.bytes == data) << int(f) << " " << markers << " " << int(e);
      }
    }
}

TEST(Sanitized, CompressionFromAFillFunction) {
  // Past 256 KiB the system zlib's chunks are cut into pieces, past 4 MiB
  // the built-in engine's input into chunks: every piece but the first is
  // read from an offset into the fill function's stores. zlib decodes the
  // result.
  const Bytes data = mixed_bytes((size_t(9) << 19) + 12345, 73);
  std::function<void(size_t, size_t, uint8_t*)> fill = [&](size_t off, size_t n, uint8_t* dst) {
    std::memcpy(dst, data.data() + off, n);
  };
  for (tz::Engine e : {tz::Engine::builtin, tz::Engine::libz}) {
    tz::Buffer buf{};
    const tz::Options o{6, 0, 4, e};
    ASSERT_TRUE(tz::detail::compress_mt(nullptr, &fill, data.size(), buf, o, tz::Format::gzip)) << int(e);
    Bytes back;
    EXPECT_TRUE(zlib_decompress(Bytes(buf.data, buf.data + buf.size), tz::Format::gzip, back) && back == data)
        << int(e);
    std::free(buf.data);
  }
}
