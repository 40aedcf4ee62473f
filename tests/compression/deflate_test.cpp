// Streams we write, read back by us, zlib and libdeflate; container layout;
// encoder block choices; the chunked compressor's options and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "peers.h"

using namespace codec_test;
namespace td = tuvaro::zlib::detail;

namespace {

Bytes ours_compress(const Bytes& in, tz::Format f, int level, int threads = 1, tz::Engine e = tz::Engine::builtin,
                    size_t chunk = 0) {
  tz::Buffer buf{};
  const tz::Options o{level, chunk, threads, e};
  EXPECT_TRUE(td::compress_mt(in.data(), nullptr, in.size(), buf, o, f));
  Bytes out(buf.data, buf.data + buf.size);
  std::free(buf.data);
  return out;
}

void expect_peers_read(const Bytes& z, tz::Format f, const Bytes& expect) {
  Bytes got;
  ASSERT_TRUE(zlib_decompress(z, f, got));
  ASSERT_EQ(got, expect);
  ASSERT_TRUE(libdeflate_decompress(z, f, expect.size(), got));
  ASSERT_EQ(got, expect);
  Decoded d = ours_decode(z, f, 4, tz::Engine::builtin);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.bytes, expect);
  ASSERT_EQ(d.consumed, z.size());
}

}  // namespace

TEST(Deflate, RoundTripsEveryLevelFormatAndEngine) {
  const Bytes data = mixed_bytes(160000, 21);
  Bytes run(1000, 'q');  // long runs exercise the lazy parse after matches
  for (tz::Format f : {tz::Format::zlib, tz::Format::gzip, tz::Format::raw})
    for (int level : {-3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12})
      for (tz::Engine e : {tz::Engine::builtin, tz::Engine::libz}) {
        SCOPED_TRACE(testing::Message() << "format " << int(f) << " level " << level << " engine " << int(e));
        expect_peers_read(ours_compress(data, f, level, 4, e, 50000), f, data);
        expect_peers_read(ours_compress(run, f, level, 1, e), f, run);
      }
}

TEST(Deflate, ChunkSizesAndThreadsGiveTheSameStream) {
  const Bytes data = mixed_bytes(size_t(4194305), 22);  // two 4 MiB chunks, the second of one byte
  const Bytes one = ours_compress(data, tz::Format::gzip, 6, 1);
  EXPECT_EQ(ours_compress(data, tz::Format::gzip, 6, 8), one);
  expect_peers_read(one, tz::Format::gzip, data);
  for (size_t chunk : {size_t(65536), size_t(1000003), size_t(3) << 30})
    expect_peers_read(ours_compress(data, tz::Format::zlib, 1, 3, tz::Engine::builtin, chunk), tz::Format::zlib, data);
  for (int threads : {1, 8}) {
    Decoded d = ours_decode(one, tz::Format::gzip, threads, tz::Engine::libz);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, data);
  }
}

TEST(Deflate, SystemZlibPiecesJoinIntoChunks) {
  // Chunks above the piece size are compressed piece by piece on any thread;
  // random bytes make zlib write stored blocks inside pieces. The stream is
  // the same for every thread count and from a fill function, every peer
  // reads it, its only sync markers close the chunks, each chunk stands
  // alone, and it is within 1 % of zlib's size.
  Bytes data = mixed_bytes(size_t(1) << 20, 27);
  const Bytes noise = random_bytes(300000, 28);
  data.insert(data.begin() + 200000, noise.begin(), noise.end());
  const struct {
    tz::Format format;
    int level;
    size_t chunk;
    size_t chunks;
  } cases[] = {{tz::Format::gzip, 6, 0, 1}, {tz::Format::zlib, 1, 600000, 3}, {tz::Format::raw, 9, 300000, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " chunk " << c.chunk);
    const Bytes one = ours_compress(data, c.format, c.level, 1, tz::Engine::libz, c.chunk);
    EXPECT_EQ(ours_compress(data, c.format, c.level, 8, tz::Engine::libz, c.chunk), one);
    std::function<void(size_t, size_t, uint8_t*)> fill = [&](size_t off, size_t n, uint8_t* dst) {
      std::memcpy(dst, data.data() + off, n);
    };
    tz::Buffer filled{};
    const tz::Options o{c.level, c.chunk, 8, tz::Engine::libz};
    ASSERT_TRUE(td::compress_mt(nullptr, &fill, data.size(), filled, o, c.format));
    EXPECT_EQ(Bytes(filled.data, filled.data + filled.size), one);
    std::free(filled.data);
    expect_peers_read(one, c.format, data);
    // Cut at every sync marker, each part is one chunk that zlib reads
    // alone: no piece reaches back into the chunk before its own.
    const uint8_t marker[4] = {0, 0, 0xFF, 0xFF};
    const size_t chunk = c.chunk ? c.chunk : size_t(4) << 20;
    size_t from = c.format == tz::Format::gzip ? 10 : c.format == tz::Format::zlib ? 2 : 0, done = 0, markers = 0;
    for (auto at = one.begin(); (at = std::search(at, one.end(), marker, marker + 4)) != one.end(); ++markers) {
      at += 4;
      Bytes alone(one.begin() + from, at), got;
      alone.insert(alone.end(), {3, 0});
      const size_t length = std::min(chunk, data.size() - std::min(done, data.size()));
      EXPECT_TRUE(zlib_decompress(alone, tz::Format::raw, got)) << "chunk " << markers;
      EXPECT_TRUE(got == Bytes(data.begin() + done, data.begin() + done + length)) << "chunk " << markers;
      done += length;
      from = size_t(at - one.begin());
    }
    EXPECT_EQ(markers, c.chunks);
    const Bytes zlib_size = zlib_compress(data, c.format, c.level);
    EXPECT_LT(double(one.size()), 1.01 * double(zlib_size.size()));
  }
}

TEST(Deflate, SystemZlibWhosePieceEndsCannotBeReadCompressesWholeChunks) {
  // A zlib that does not report the bits it holds after a block (or reports
  // more than a 64-bit buffer can hold) cannot have its pieces joined on a
  // byte: its chunks are compressed in one pass each, as without the
  // optional entry points.
  td::LibzApi& api = td::libz();
  td::libz_load();
  ASSERT_TRUE(api.ok && api.deflatePending);
  const auto real = api.deflatePending;
  const Bytes data = mixed_bytes(size_t(1) << 20, 29);
  api.deflatePending = nullptr;
  const Bytes whole = ours_compress(data, tz::Format::gzip, 6, 8, tz::Engine::libz, 600000);
  using Pending = int (*)(td::ZStream*, unsigned*, int*);
  const struct {
    const char* name;
    Pending pending;
  } cases[] = {
      {"fails", [](td::ZStream*, unsigned*, int*) { return -2; }},
      {"64 bits", [](td::ZStream*, unsigned* p, int* b) { return *p = 0, *b = 64, 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.deflatePending = c.pending;
    EXPECT_EQ(ours_compress(data, tz::Format::gzip, 6, 8, tz::Engine::libz, 600000), whole);
  }
  api.deflatePending = real;
  expect_peers_read(whole, tz::Format::gzip, data);
}

TEST(Deflate, PaddingToAByteKeepsTheStreamValid) {
  // a empty fixed blocks (10 bits each) and b fixed blocks holding one
  // 9-bit literal (19 bits) leave every count of bits modulo 8; the padding
  // ends them on a byte and the stream still decodes to b literals.
  const td::DeflateTables& t = td::deflate_tables();
  const int counts[][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {0, 3}, {3, 0}, {1, 3}, {2, 1}};
  for (const auto& ab : counts) {
    SCOPED_TRACE(testing::Message() << ab[0] << " empty, " << ab[1] << " with a literal");
    tz::Buffer buf{};
    td::BitWriter w{&buf, 0, 0};
    for (int k = 0; k < ab[0]; ++k) w.put(2, 10);
    for (int k = 0; k < ab[1]; ++k) {
      w.put(2, 3);
      w.put(t.fixed_lit_code[200], t.fixed_lit_len[200]);
      w.put(t.fixed_lit_code[256], t.fixed_lit_len[256]);
    }
    td::pad_to_byte(w);
    EXPECT_EQ(w.count, 0);
    Bytes z(buf.data, buf.data + buf.size);
    std::free(buf.data);
    z.push_back(0x03);
    z.push_back(0x00);
    expect_peers_read(z, tz::Format::raw, Bytes(size_t(ab[1]), 200));
  }
}

TEST(Deflate, ContainerLayout) {
  const Bytes empty;
  EXPECT_EQ(ours_compress(empty, tz::Format::gzip, 0),
            (Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ours_compress(empty, tz::Format::zlib, 0), (Bytes{0x78, 0x01, 0, 0, 0, 0xFF, 0xFF, 3, 0, 0, 0, 0, 1}));
  const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // A stored block of the ten bytes, then the empty final block.
  const Bytes expect = {0, 0x0A, 0, 0xF5, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0xFF, 0xFF, 3, 0};
  EXPECT_EQ(ours_compress(ten, tz::Format::raw, 0), expect);
  const std::pair<int, uint8_t> flg[] = {{-3, 0x01}, {0, 0x01}, {1, 0x01}, {2, 0x5E}, {5, 0x5E},
                                         {6, 0x9C}, {7, 0xDA}, {9, 0xDA}, {12, 0xDA}};
  for (auto& lf : flg) {
    Bytes z = ours_compress(ten, tz::Format::zlib, lf.first);
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], lf.second) << lf.first;
  }
  // Level -3 writes stored blocks only.
  EXPECT_EQ(ours_compress(ten, tz::Format::raw, -3), expect);
}

TEST(Deflate, EncoderBlockChoices) {
  // The 256 byte values once each: one stored block at every level.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);
  for (int level = 1; level <= 9; ++level) {
    Bytes z = ours_compress(all, tz::Format::raw, level);
    ASSERT_EQ(z.size(), 268u) << level;
    EXPECT_EQ(Bytes(z.begin(), z.begin() + 5), (Bytes{0, 0, 1, 0xFF, 0xFE})) << level;
  }
  // Level 0: stored blocks of 65,535 bytes and the rest.
  Bytes big = random_bytes(200000, 23);
  Bytes z = ours_compress(big, tz::Format::raw, 0);
  std::vector<size_t> lens;
  for (size_t at = 0; at + 5 <= z.size() && lens.size() < 4;) {
    size_t n = size_t(z[at + 1]) | size_t(z[at + 2]) << 8;
    lens.push_back(n);
    at += 5 + n;
  }
  EXPECT_EQ(lens, (std::vector<size_t>{65535, 65535, 65535, 3395}));
  // Text ends up in a dynamic block, a short repetitive piece in a fixed one.
  Bytes text = text_bytes(50000, 24);
  EXPECT_EQ((ours_compress(text, tz::Format::raw, 6)[0] >> 1) & 3, 2);
  Bytes abc = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'};
  EXPECT_EQ((ours_compress(abc, tz::Format::raw, 6)[0] >> 1) & 3, 1);
}

TEST(Deflate, ParseOfARun) {
  // 1,000 equal bytes: a literal, then matches of 258, 258, 258 and 225; at
  // levels 1-3 the positions inside long matches are not hashed, so only the
  // first match has distance 1. The closed block's symbols stay in syms.
  const Bytes run(1000, 'r');
  for (int level = 1; level <= 9; ++level) {
    td::Deflater d(level);
    tz::Buffer buf{};
    td::BitWriter w{&buf, 0, 0};
    d.compress(run.data(), run.size(), w);
    const uint32_t far = level <= 3 ? 258 : 1;
    const std::vector<uint32_t> expect = {uint32_t('r') << 16, 258u << 16 | 1, 258u << 16 | far, 258u << 16 | far,
                                          225u << 16 | far};
    EXPECT_EQ(std::vector<uint32_t>(d.syms.begin(), d.syms.begin() + 5), expect) << level;
    std::free(buf.data);
  }
}

TEST(Deflate, CodeLengthsAreLimitedAndComplete) {
  uint32_t fib[30];
  fib[0] = fib[1] = 1;
  for (int i = 2; i < 30; ++i) fib[i] = fib[i - 1] + fib[i - 2];
  for (int limit : {7, 15}) {
    int n = limit == 7 ? 19 : 30;
    uint8_t len[30];
    td::huff_lengths(fib, n, limit, len);
    uint64_t kraft = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_GE(len[i], 1);
      EXPECT_LE(len[i], limit);
      kraft += uint64_t(1) << (limit - len[i]);
    }
    EXPECT_EQ(kraft, uint64_t(1) << limit);
  }
  uint32_t one[30] = {0};
  uint8_t len[30];
  td::huff_lengths(one, 30, 15, len);
  EXPECT_EQ(len[0] + len[1], 2);
  one[7] = 5;
  td::huff_lengths(one, 30, 15, len);
  EXPECT_EQ(len[7], 1);
  EXPECT_EQ(len[0], 1);
}

TEST(Deflate, FillFunctionAndFailures) {
  const Bytes data = mixed_bytes(300000, 25);
  std::function<void(size_t, size_t, uint8_t*)> fill = [&](size_t off, size_t n, uint8_t* dst) {
    std::memcpy(dst, data.data() + off, n);
  };
  // From the fill function the same stream as from memory, also when a
  // chunk is compressed in pieces.
  tz::Buffer piecewise{};
  const tz::Options ol{6, 0, 3, tz::Engine::libz};
  ASSERT_TRUE(td::compress_mt(nullptr, &fill, data.size(), piecewise, ol, tz::Format::gzip));
  EXPECT_EQ(Bytes(piecewise.data, piecewise.data + piecewise.size),
            ours_compress(data, tz::Format::gzip, 6, 1, tz::Engine::libz));
  std::free(piecewise.data);
  const tz::Options o{6, 70000, 3, tz::Engine::builtin};
  tz::Buffer buf{};
  ASSERT_TRUE(td::compress_mt(nullptr, &fill, data.size(), buf, o, tz::Format::gzip));
  Bytes z(buf.data, buf.data + buf.size);
  EXPECT_EQ(z, ours_compress(data, tz::Format::gzip, 6, 1, tz::Engine::builtin, 70000));

  // A throwing fill fails the call and leaves out as it was.
  std::function<void(size_t, size_t, uint8_t*)> bad = [&](size_t off, size_t n, uint8_t* dst) {
    if (off == 140000) throw std::runtime_error("read error");
    std::memcpy(dst, data.data() + off, n);
  };
  const size_t before = buf.size;
  for (tz::Engine e : {tz::Engine::builtin, tz::Engine::libz}) {
    const tz::Options oe{6, 70000, 3, e};
    EXPECT_FALSE(td::compress_mt(nullptr, &bad, data.size(), buf, oe, tz::Format::gzip));
    EXPECT_EQ(buf.size, before);
    EXPECT_EQ(Bytes(buf.data, buf.data + buf.size), z);
    EXPECT_FALSE(td::compress_mt(nullptr, nullptr, data.size(), buf, oe, tz::Format::zlib));
  }
  std::function<void(size_t, size_t, uint8_t*)> empty_fn;
  EXPECT_FALSE(td::compress_mt(nullptr, &empty_fn, 10, buf, o, tz::Format::raw));
  EXPECT_TRUE(td::compress_mt(nullptr, nullptr, 0, buf, o, tz::Format::raw));
  EXPECT_EQ(buf.size, before + 7);  // empty stored block, marker, closing block
  std::free(buf.data);
}

TEST(Deflate, FrontEndVariables) {
  const Bytes data = text_bytes(100000, 26);
  Bytes six = brevio::detail::deflate(data.data(), data.size(), tz::Format::zlib, 6);
  EXPECT_EQ(six[1], 0x9C);
  setenv("BREVIO_LEVEL", "x9", 1);  // no digits: level 0
  Bytes zero = brevio::detail::deflate(data.data(), data.size(), tz::Format::zlib, 6);
  EXPECT_EQ(zero[1], 0x01);
  setenv("BREVIO_LEVEL", "9", 1);
  setenv("BREVIO_THREADS", "1000000", 1);
  Bytes nine = brevio::detail::deflate(data.data(), data.size(), tz::Format::gzip, 1);
  expect_peers_read(nine, tz::Format::gzip, data);
  setenv("BREVIO_LEVEL", "", 1);
  setenv("TUVA_NO_LIBZ", "1", 1);
  setenv("BREVIO_THREADS", "2", 1);
  Bytes builtin = brevio::detail::deflate(data.data(), data.size(), tz::Format::raw, 6);
  EXPECT_EQ(builtin, ours_compress(data, tz::Format::raw, 6));
  EXPECT_EQ(brevio::detail::inflate(nine.data(), nine.size()), data);
  unsetenv("BREVIO_LEVEL");
  unsetenv("BREVIO_THREADS");
  unsetenv("TUVA_NO_LIBZ");
}
