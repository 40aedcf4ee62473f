// The parallel decoders under UndefinedBehaviorSanitizer, which the rest of
// the suite does not build with: streams long enough for pieces, decoded
// into sinks that start out empty.
#include <gtest/gtest.h>

#include "bit_writer.h"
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
      ASSERT_EQ(find_splits(z.data() + body, z.size() - body, 2).empty(), !markers);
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

// Five literals in a fixed block, then more than 4 MiB of empty dynamic
// blocks (each a plausible block start, decoding to nothing), then copies at
// distance 5 that refer back to the five bytes across them.
Bytes empty_blocks_stream(size_t copies) {
  Bits w;
  w.put(0, 1);
  w.put(1, 2);
  for (char c : {'a', 'b', 'c', 'd', 'e'}) w.code(0x30 + uint8_t(c), 8);
  w.code(0, 7);
  // Literal 0 and end of block, one bit each; no distance code. Code-length
  // codes: 18 -> 0, 0 -> 10, 1 -> 11.
  auto empty_block = [&]() {
    w.dynamic_block(false, 257, 1, 18);
    for (int i = 0; i < 18; ++i) w.put(tz::detail::kClOrder[i] == 18 ? 1 : tz::detail::kClOrder[i] <= 1 ? 2 : 0, 3);
    w.code(3, 2);
    w.code(0, 1);
    w.put(127, 7);
    w.code(0, 1);
    w.put(106, 7);
    w.code(3, 2);
    w.code(2, 2);
    w.code(1, 1);
  };
  // One block brings the writer to a byte boundary; four more repeat as
  // whole bytes.
  empty_block();
  const size_t at = w.b.size();
  for (int k = 0; k < 4; ++k) empty_block();
  const Bytes four(w.b.begin() + long(at), w.b.end());
  while (w.b.size() < (size_t(9) << 19)) w.b.insert(w.b.end(), four.begin(), four.end());
  w.align();
  w.put(1, 1);
  w.put(1, 2);
  for (size_t k = 0; k < copies; ++k) {
    w.code(0xC5, 8);  // length 258
    w.code(4, 5);     // distance 5
    w.put(0, 1);
  }
  w.code(0, 7);
  return w.b;
}

TEST(Sanitized, PiecesWithoutOutput) {
  const Bytes z = empty_blocks_stream(20000);
  Bytes expect;
  ASSERT_TRUE(zlib_decompress(z, tz::Format::raw, expect));
  ASSERT_EQ(expect.size(), size_t(5 + 20000 * 258));
  for (int threads : {2, 4, 8})
    for (tz::Engine e : {tz::Engine::builtin, tz::Engine::libz}) {
      const Decoded d = ours_decode(z, tz::Format::raw, threads, e);
      EXPECT_TRUE(d.ok && d.bytes == expect) << threads << " " << int(e);
    }
}
