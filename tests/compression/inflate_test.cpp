// Decoding streams written by zlib and libdeflate, with both engines and one
// or many threads; crafted faults; truncation and corruption.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "bit_writer.h"
#include "peers.h"

using namespace codec_test;
namespace td = tuvaro::zlib::detail;

namespace {

const tz::Engine kEngines[] = {tz::Engine::builtin, tz::Engine::libz};

td::SegmentResult decode_raw(const Bytes& in, Bytes& out, size_t end_bit = SIZE_MAX) {
  tz::Buffer buf{};
  td::Out o{nullptr, 0, 0, &buf, SIZE_MAX};
  td::SegmentResult r = td::segment(tz::Engine::builtin, in.data(), in.size(), 0, end_bit, o);
  out.assign(o.data, o.data + o.len);
  std::free(buf.data);
  return r;
}

void expect_same_everywhere(const Bytes& stream, tz::Format f, const Bytes& expect) {
  for (tz::Engine e : kEngines)
    for (int threads : {1, 8}) {
      Decoded d = ours_decode(stream, f, threads, e);
      ASSERT_TRUE(d.ok) << "engine " << int(e) << " threads " << threads;
      ASSERT_EQ(d.bytes, expect) << "engine " << int(e) << " threads " << threads;
      EXPECT_EQ(d.consumed, stream.size());
    }
}

}  // namespace

TEST(Inflate, SystemZlibIsLoaded) {
  EXPECT_EQ(td::choose_engine(tz::Engine::automatic), tz::Engine::libz) << td::libz().error;
}

TEST(Inflate, ZlibStreamsAllLevelsFormatsStrategies) {
  const Bytes data = mixed_bytes(300000, 3);
  for (tz::Format f : {tz::Format::zlib, tz::Format::gzip, tz::Format::raw})
    for (int level = 0; level <= 9; ++level)
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
        if (level == 0 && strategy != Z_DEFAULT_STRATEGY) continue;
        SCOPED_TRACE(testing::Message() << "format " << int(f) << " level " << level << " strategy " << strategy);
        Bytes z = zlib_compress(data, f, level, strategy);
        Decoded d = ours_decode(z, f, 1, tz::Engine::builtin);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.bytes, data);
        EXPECT_EQ(d.consumed, z.size());
      }
}

TEST(Inflate, LibdeflateStreams) {
  const Bytes data = mixed_bytes(400000, 4);
  for (tz::Format f : {tz::Format::zlib, tz::Format::gzip, tz::Format::raw})
    for (int level : {0, 1, 6, 12}) {
      Bytes z = libdeflate_compress(data, f, level);
      Decoded d = ours_decode(z, f, 1, tz::Engine::builtin);
      ASSERT_TRUE(d.ok) << level;
      ASSERT_EQ(d.bytes, data) << level;
    }
}

TEST(Inflate, LargeStreamsWithFlushPointsInParallel) {
  // Beyond 4 MiB so that the speculative path runs. Sync flushes leave
  // back-references across the markers; full flushes do not.
  const Bytes data = mixed_bytes(size_t(6) << 20, 5);
  for (int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH}) {
    SCOPED_TRACE(flush);
    expect_same_everywhere(zlib_compress(data, tz::Format::gzip, 6, Z_DEFAULT_STRATEGY, 300000, flush),
                           tz::Format::gzip, data);
  }
  // One stream, no markers at all: pieces start at blocks found by search.
  expect_same_everywhere(libdeflate_compress(data, tz::Format::zlib, 6), tz::Format::zlib, data);
}

TEST(Inflate, StoredBlocksHoldingFalseMarkers) {
  Bytes data(size_t(5) << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (i % 1000) < 4 ? uint8_t((i % 1000) < 2 ? 0 : 0xFF) : uint8_t(i);
  expect_same_everywhere(zlib_compress(data, tz::Format::gzip, 0), tz::Format::gzip, data);
  expect_same_everywhere(zlib_compress(data, tz::Format::raw, 1, Z_DEFAULT_STRATEGY, 100000, Z_FULL_FLUSH),
                         tz::Format::raw, data);
}

TEST(Inflate, FinalStoredBlockHoldingAMarker) {
  // Stored blocks of 'A' and a final stored block holding 00 00 FF FF: the
  // range that ends with the final block must report it as final.
  Bytes data(size_t(65535) * 70, 'A');
  const uint8_t tail[] = {'x', 0, 0, 0xFF, 0xFF, 'y', 'z'};
  Bytes stream = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
  for (size_t at = 0; at < data.size(); at += 65535) {
    stream.push_back(0);
    stream.insert(stream.end(), {0xFF, 0xFF, 0, 0});
    stream.insert(stream.end(), data.begin() + long(at), data.begin() + long(at) + 65535);
  }
  data.insert(data.end(), tail, tail + sizeof tail);
  stream.push_back(1);
  stream.insert(stream.end(), {uint8_t(sizeof tail), 0, uint8_t(~sizeof tail), 0xFF});
  stream.insert(stream.end(), tail, tail + sizeof tail);
  uint32_t crc = uint32_t(crc32(0, data.data(), uInt(data.size()))), n = uint32_t(data.size());
  for (int i = 0; i < 4; ++i) stream.push_back(uint8_t(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) stream.push_back(uint8_t(n >> (8 * i)));
  ASSERT_GE(stream.size(), size_t(4) << 20);
  expect_same_everywhere(stream, tz::Format::gzip, data);
}

TEST(Inflate, ConcatenatedMembersAndTrailingBytes) {
  const Bytes a = text_bytes(70000, 6), b = volume_bytes(50000, 7);
  Bytes two = zlib_compress(a, tz::Format::gzip, 9);
  Bytes zb = libdeflate_compress(b, tz::Format::gzip, 1);
  const size_t first_len = two.size();
  two.insert(two.end(), zb.begin(), zb.end());
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  expect_same_everywhere(two, tz::Format::gzip, ab);

  // Bytes not starting 1F 8B end the loop.
  for (Bytes junk : {Bytes{0, 0, 0}, Bytes(17, 0x1F), Bytes(40, 0x55), Bytes{0x1F}, Bytes{0x8B, 0x1F, 8}}) {
    Bytes s = zlib_compress(a, tz::Format::gzip, 6);
    size_t member = s.size();
    s.insert(s.end(), junk.begin(), junk.end());
    Decoded d = ours_decode(s, tz::Format::gzip, 1, tz::Engine::builtin);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, a);
    EXPECT_EQ(d.consumed, member);
  }
  // Bytes starting 1F 8B that are not a whole member fail, whatever their
  // length, as gzip fails them ("unexpected end of file"): a second member
  // cut after 2, 3 or 10 bytes, and 1F 8B followed by up to 16 bytes whose
  // third is not 08.
  for (size_t keep : {2, 3, 10}) {
    Bytes cut(two.begin(), two.begin() + long(first_len + keep));
    EXPECT_FALSE(ours_decode(cut, tz::Format::gzip, 1, tz::Engine::builtin).ok) << keep;
  }
  for (size_t more : {0, 1, 5, 15, 16}) {
    Bytes s = zlib_compress(a, tz::Format::gzip, 6);
    s.insert(s.end(), {0x1F, 0x8B});
    s.insert(s.end(), more, uint8_t(0));
    EXPECT_FALSE(ours_decode(s, tz::Format::gzip, 1, tz::Engine::builtin).ok) << more;
  }
}

TEST(Inflate, GzipHeaderFields) {
  const Bytes a = text_bytes(5000, 8);
  Bytes raw = zlib_compress(a, tz::Format::raw, 6);
  uint32_t crc = uint32_t(crc32(0, a.data(), uInt(a.size())));
  auto member = [&](uint8_t flg, const Bytes& fields) {
    Bytes s = {0x1F, 0x8B, 8, flg, 1, 2, 3, 4, 0, 3};
    s.insert(s.end(), fields.begin(), fields.end());
    s.insert(s.end(), raw.begin(), raw.end());
    for (int i = 0; i < 4; ++i) s.push_back(uint8_t(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i) s.push_back(uint8_t(a.size() >> (8 * i)));
    return s;
  };
  Bytes fields = {3, 0, 'a', 'b', 'c', 'n', 'a', 'm', 'e', 0, 'c', 'o', 0};
  Bytes head = {0x1F, 0x8B, 8, 0x1F, 1, 2, 3, 4, 0, 3};
  head.insert(head.end(), fields.begin(), fields.end());
  const uint32_t hcrc = uint32_t(crc32(0, head.data(), uInt(head.size())));
  Bytes good_crc = fields, bad_crc = fields;
  good_crc.insert(good_crc.end(), {uint8_t(hcrc), uint8_t(hcrc >> 8)});
  bad_crc.insert(bad_crc.end(), {uint8_t(hcrc), uint8_t((hcrc >> 8) ^ 1)});
  // Reserved flag bits and a wrong header CRC are refused, as zlib does.
  struct Case {
    uint8_t flg;
    Bytes fields;
    bool ok;
  };
  for (const Case& c : {Case{0x1F, good_crc, true}, Case{0x1F, bad_crc, false}, Case{0x20, {}, false},
                        Case{0x40, {}, false}, Case{0x80, {}, false}, Case{0x01, {}, true}}) {
    const Bytes s = member(c.flg, c.fields);
    Bytes ref;
    ASSERT_EQ(zlib_decompress(s, tz::Format::gzip, ref), c.ok) << int(c.flg);
    for (tz::Engine e : kEngines) {
      Decoded d = ours_decode(s, tz::Format::gzip, 1, e);
      ASSERT_EQ(d.ok, c.ok) << int(c.flg) << " engine " << int(e);
      if (c.ok) {
        EXPECT_EQ(d.bytes, a);
        EXPECT_EQ(d.name, c.flg & 0x08 ? "name" : "");
      }
    }
  }

  // A field that would reach past the data fails before it is read: a
  // 20-byte member with FLG FEXTRA|FNAME and XLEN 0xFFFF.
  Bytes bad = {0x1F, 0x8B, 8, 0x0C, 0, 0, 0, 0, 0, 3, 0xFF, 0xFF, 'n', 'a', 'm', 'e', 'x', 'y', 'z', 'w'};
  uint8_t* heap = static_cast<uint8_t*>(std::malloc(bad.size()));
  std::memcpy(heap, bad.data(), bad.size());
  tz::Buffer buf{};
  td::Out o{nullptr, 0, 0, &buf, SIZE_MAX};
  EXPECT_FALSE(td::inflate_framed(heap, bad.size(), o, tz::Format::gzip, 1, tz::Engine::builtin, false, nullptr,
                                  nullptr));
  std::free(heap);
  std::free(buf.data);
  // An unterminated name and a header CRC past the end fail too.
  for (const Bytes& h : {Bytes{0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 3}, Bytes{0x1F, 0x8B, 8, 0x02, 0, 0, 0, 0, 0, 3}}) {
    Bytes s = h;
    s.resize(s.size() + (h[3] == 0x08 ? 30 : 0), 'q');
    if (h[3] == 0x02) {
      const uint32_t c = uint32_t(crc32(0, h.data(), uInt(h.size())));
      s.insert(s.end(), {uint8_t(c), uint8_t(c >> 8)});
      s.resize(18, 0);
    }
    EXPECT_EQ(td::gzip_header(s.data(), s.size(), nullptr), h[3] == 0x02 ? size_t(12) : size_t(0));
    EXPECT_EQ(td::gzip_header(s.data(), 11, nullptr), size_t(0));
  }
}

TEST(Inflate, ContainerChecks) {
  const Bytes a = text_bytes(20000, 9);
  Bytes z = zlib_compress(a, tz::Format::zlib, 6);
  EXPECT_TRUE(ours_decode(z, tz::Format::zlib, 1, tz::Engine::builtin).ok);
  Bytes wrong = z;
  wrong.back() ^= 1;
  EXPECT_FALSE(ours_decode(wrong, tz::Format::zlib, 1, tz::Engine::builtin).ok);
  Bytes no_trailer(z.begin(), z.end() - 4);
  EXPECT_FALSE(ours_decode(no_trailer, tz::Format::zlib, 1, tz::Engine::builtin, false).ok);
  Decoded d = ours_decode(no_trailer, tz::Format::zlib, 1, tz::Engine::builtin, true);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, a);
  for (auto hdr : {std::pair<uint8_t, uint8_t>{0x78, 0xBB}, {0x88, 0x98}, {0x78, 0x9D}, {0x79, 0x9C}}) {
    Bytes h = z;
    h[0] = hdr.first;
    h[1] = hdr.second;
    Decoded r = ours_decode(h, tz::Format::zlib, 1, tz::Engine::builtin);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.bytes.empty());
  }
  // A preset dictionary is refused.
  z_stream s{};
  deflateInit(&s, 6);
  deflateSetDictionary(&s, reinterpret_cast<const Bytef*>("voxel affine"), 12);
  Bytes dz(1000);
  s.next_in = const_cast<Bytef*>(a.data());
  s.avail_in = 100;
  s.next_out = dz.data();
  s.avail_out = uInt(dz.size());
  deflate(&s, Z_FINISH);
  dz.resize(s.total_out);
  deflateEnd(&s);
  for (tz::Engine e : kEngines) EXPECT_FALSE(ours_decode(dz, tz::Format::zlib, 1, e).ok);

  Bytes g = zlib_compress(a, tz::Format::gzip, 6);
  for (size_t at : {g.size() - 1, g.size() - 5}) {
    Bytes w = g;
    w[at] ^= 0x10;  // ISIZE, then CRC
    EXPECT_FALSE(ours_decode(w, tz::Format::gzip, 1, tz::Engine::builtin).ok);
  }
  EXPECT_FALSE(ours_decode(Bytes(g.begin(), g.begin() + 17), tz::Format::gzip, 1, tz::Engine::builtin).ok);
}

TEST(Inflate, SizeFieldReservesOnlyWhatTheInputCanHold) {
  // A corrupt body (block type 3 at once) behind a trailer that declares a
  // huge output: the front end must not reserve what the size field says.
  struct Case {
    size_t length;
    uint32_t isize;
  };
  for (const Case& c : {Case{1000, 1000000}, Case{size_t(5) << 20, 0xFFFFFFFFu}}) {
    Bytes s(c.length, 0xFF);
    const uint8_t header[] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    std::memcpy(s.data(), header, sizeof header);
    for (int i = 0; i < 4; ++i) s[c.length - 4 + size_t(i)] = uint8_t(c.isize >> (8 * i));
    for (int threads : {1, 8}) {
      tz::Buffer buf{};
      td::Out o{nullptr, 0, 0, &buf, SIZE_MAX};
      EXPECT_FALSE(td::inflate_framed(s.data(), s.size(), o, tz::Format::gzip, threads, tz::Engine::builtin, false,
                                      nullptr, nullptr));
      EXPECT_LE(buf.cap, 8 * c.length + 65536) << c.length << " bytes, threads " << threads;
      std::free(buf.data);
    }
  }
}

TEST(Inflate, PrefixReservesOnlyWhatTheInputCanHold) {
  // A stored block holds the first 400 bytes; block type 3 follows. The
  // caller asks to keep 4 GiB and the size field claims as much.
  for (size_t length : {size_t(1000), size_t(5) << 20}) {
    Bytes s(length, 0xFF);
    const uint8_t head[] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 0x00, 0x90, 0x01, 0x6F, 0xFE};
    std::memcpy(s.data(), head, sizeof head);
    std::memset(s.data() + sizeof head, 'h', 400);
    for (int i = 0; i < 4; ++i) s[length - 4 + size_t(i)] = 0xFF;
    tz::Buffer buf{};
    EXPECT_THROW(brevio::detail::inflate_prefix(s.data(), s.size(), buf, 352,
                                                [](const uint8_t*, size_t) {
                                                  return td::Prefix{0xFFFFFFFFu, UINT64_MAX};
                                                }),
                 std::runtime_error);
    EXPECT_LE(buf.cap, 8 * length + 65536 + 512) << length;
    std::free(buf.data);
  }
}

TEST(Inflate, FixedDestinationOfExactSize) {
  // Wide copies may not spill past a destination that cannot grow: the
  // output fits exactly, one byte less fails.
  const Bytes data = mixed_bytes(200000, 15);
  for (int level : {1, 6, 9}) {
    const Bytes z = zlib_compress(data, tz::Format::raw, level);
    for (size_t room : {data.size(), data.size() - 1}) {
      std::vector<uint8_t> dst(room + 64, 0xA5);
      td::Out o{dst.data(), 0, room, nullptr, SIZE_MAX};
      const td::SegmentResult r = td::segment(tz::Engine::builtin, z.data(), z.size(), 0, SIZE_MAX, o);
      EXPECT_EQ(r.status, room == data.size() ? 0 : 2) << level;
      EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + long(o.len), data.begin())) << level;
      EXPECT_EQ(std::count(dst.begin() + long(room), dst.end(), 0xA5), 64) << level;
    }
  }
}

TEST(Inflate, DecoderEdgeCases) {
  Bytes out;
  td::SegmentResult r = decode_raw({0x03, 0x00}, out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.end_bit, 10u);
  EXPECT_TRUE(out.empty());
  // Empty stored block then a final fixed block.
  r = decode_raw({0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}, out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.end_bit, 50u);
  // A stop bit at the start consumes nothing; inside a block lets it finish.
  r = decode_raw({0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}, out, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.end_bit, 0u);
  r = decode_raw({0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}, out, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.end_bit, 40u);

  // Fixed block: literal 'a', then length 258 distance 1; then distance
  // equal to the output length; then one more.
  {
    Bits b;
    b.put(1, 1);
    b.put(1, 2);
    b.code(0x30 + 'a', 8);
    b.code(0xC5, 8);
    b.code(0, 5);
    b.code(0, 7);  // end of block
    r = decode_raw(b.b, out);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(out, Bytes(259, 'a'));
  }
  for (int d : {4, 5}) {  // output holds 4 bytes: distance 4 is valid, 5 is not
    Bits b;
    b.put(1, 1);
    b.put(1, 2);
    for (char c : {'w', 'x', 'y', 'z'}) b.code(0x30 + uint8_t(c), 8);
    b.code(1, 7);  // length 3
    b.code(d - 1, 5);
    b.code(0, 7);
    r = decode_raw(b.b, out);
    EXPECT_EQ(r.status, d == 4 ? 0 : 2);
    if (d == 4) {
      EXPECT_EQ(out, (Bytes{'w', 'x', 'y', 'z', 'w', 'x', 'y'}));
    }
  }
}

namespace {

// A dynamic block header with the given literal/length and distance lengths,
// each sent as a plain code-length symbol (code-length code of 4 bits each
// for the symbols below cl_symbols: complete with 16).
Bits dynamic_header(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist, bool final_block = true,
                    int cl_symbols = 16) {
  Bits b;
  b.dynamic_block(final_block, uint32_t(lit.size()), uint32_t(dist.size()), 19);
  for (int i = 0; i < 19; ++i) b.put(td::kClOrder[i] < cl_symbols ? 4 : 0, 3);
  for (uint8_t v : lit) b.code(v, 4);
  for (uint8_t v : dist) b.code(v, 4);
  return b;
}

}  // namespace

TEST(Inflate, FailureTable) {
  std::vector<uint8_t> lit(257, 0), dist(1, 0);
  lit['a'] = 1;
  lit[256] = 1;
  std::vector<std::pair<const char*, Bytes>> cases;
  Bytes ends_at_once;  // an incomplete code's block that ends at once
  // Incomplete codes are refused, but for a code of one 1-bit code and an
  // empty distance code, as zlib does; both engines agree.
  std::vector<uint8_t> l3 = lit;  // 'a' 0, end of block 10, length 3 11
  l3.resize(258);
  l3[257] = 2;
  l3[256] = 2;
  {
    struct Accepted {
      const char* name;
      Bytes stream;
      Bytes content;
    };
    std::vector<Accepted> accepted;
    Bits b = dynamic_header(lit, dist);
    b.code(0, 1);
    b.code(1, 1);
    accepted.push_back({"no distance code", b.b, {'a'}});
    Bits c = dynamic_header(l3, {1});
    c.code(0, 1);
    c.code(3, 2);
    c.code(0, 1);  // distance 1
    c.code(2, 2);
    accepted.push_back({"one distance code of one bit", c.b, {'a', 'a', 'a', 'a'}});
    std::vector<uint8_t> end_only(257, 0);
    end_only[256] = 1;
    Bits d = dynamic_header(end_only, dist);
    d.code(0, 1);
    accepted.push_back({"only the end-of-block code, of one bit", d.b, {}});
    for (const Accepted& a : accepted)
      for (tz::Engine e : kEngines) {
        tz::Buffer buf{};
        td::Out o{nullptr, 0, 0, &buf, SIZE_MAX};
        EXPECT_EQ(td::segment(td::choose_engine(e), a.stream.data(), a.stream.size(), 0, SIZE_MAX, o).status, 0)
            << a.name << int(e);
        EXPECT_EQ(Bytes(o.data, o.data + o.len), a.content) << a.name << int(e);
        std::free(buf.data);
      }
  }
  {
    std::vector<uint8_t> l2(257, 0);
    l2['a'] = 2;
    l2[256] = 2;  // codes 00 and 01; 10 and 11 are free
    for (uint32_t first : {1u, 3u}) {  // the end of block, a free pattern
      Bits b = dynamic_header(l2, dist);
      b.code(first, 2);
      cases.push_back({"incomplete literal/length code", b.b});
      if (first == 1) ends_at_once = b.b;
    }
    std::vector<uint8_t> end_only(257, 0);
    end_only[256] = 2;
    Bits c = dynamic_header(end_only, dist);
    c.code(0, 2);
    cases.push_back({"literal/length code of one 2-bit code", c.b});
    Bits d = dynamic_header(l3, {2, 2});
    d.code(0, 1);
    d.code(3, 2);
    d.code(0, 2);  // distance 1
    d.code(2, 2);
    cases.push_back({"incomplete distance code", d.b});
    Bits f = dynamic_header(l3, {2});
    f.code(0, 1);
    f.code(3, 2);
    f.code(0, 2);
    f.code(2, 2);
    cases.push_back({"distance code of one 2-bit code", f.b});
    Bits g = dynamic_header(lit, dist, true, 15);  // 15 of 16 patterns used
    g.code(0, 1);
    g.code(1, 1);
    cases.push_back({"incomplete code-length code", g.b});
  }
  {
    std::vector<uint8_t> over = lit;
    over['b'] = 1;
    cases.push_back({"over-subscribed literal code", dynamic_header(over, dist).b});
    std::vector<uint8_t> no_end = lit;
    no_end[256] = 0;
    no_end['b'] = 1;
    cases.push_back({"missing end-of-block length", dynamic_header(no_end, dist).b});
    cases.push_back({"HLIT 30", dynamic_header(std::vector<uint8_t>(287, 0), dist).b});
    cases.push_back({"HDIST 30", dynamic_header(lit, std::vector<uint8_t>(31, 0)).b});
  }
  {
    Bits b;  // repeat with nothing to repeat
    b.dynamic_block(true, 257, 1, 4);
    b.put(1, 3);  // 16: length 1
    b.put(0, 3);
    b.put(0, 3);
    b.put(1, 3);  // 0: length 1
    b.code(1, 1);
    b.put(0, 2);
    cases.push_back({"repeat without a previous length", b.b});
  }
  {
    Bits b;  // zero run past the end of the lengths
    b.dynamic_block(true, 257, 1, 4);
    b.put(0, 3);
    b.put(0, 3);
    b.put(1, 3);  // 18: length 1
    b.put(1, 3);  // 0: length 1
    for (int i = 0; i < 3; ++i) {
      b.code(1, 1);
      b.put(127, 7);
    }
    cases.push_back({"run past the end", b.b});
  }
  {
    Bits c = dynamic_header(l3, dist);  // no distance codes at all
    c.code(0, 1);
    c.code(3, 2);  // length 3
    c.code(0, 1);
    cases.push_back({"length without distance codes", c.b});
  }
  for (uint32_t sym : {286u, 287u}) {
    Bits b;
    b.put(1, 1);
    b.put(1, 2);
    b.code(0xC0 + (sym - 280), 8);
    b.put(0, 16);
    cases.push_back({"fixed literal/length symbol 286/287", b.b});
  }
  for (uint32_t d : {30u, 31u}) {
    Bits b;
    b.put(1, 1);
    b.put(1, 2);
    b.code(0x30 + 'a', 8);
    b.code(1, 7);
    b.code(d, 5);
    b.put(0, 16);
    cases.push_back({"fixed distance symbol 30/31", b.b});
  }
  {
    Bits b;
    b.put(1, 1);
    b.put(1, 2);
    b.code(1, 7);
    b.code(0, 5);  // distance 1 with no output
    b.code(0, 7);
    cases.push_back({"distance beyond the output", b.b});
  }
  cases.push_back({"stored NLEN mismatch", Bytes{0x01, 0x05, 0x00, 0xFA, 0xFE, 1, 2, 3, 4, 5}});
  cases.push_back({"stored bytes past the input", Bytes{0x01, 0x05, 0x00, 0xFA, 0xFF, 1, 2, 3}});
  cases.push_back({"block type 3", Bytes{0x07, 0x00}});
  cases.push_back({"block ends past the input", Bytes{0x4B}});  // fixed, 'a'-ish bits, then zeros = end code
  cases.push_back({"no final block", Bytes{0x00, 0x00, 0x00, 0xFF, 0xFF}});
  for (auto& c : cases) {
    Bytes out;
    EXPECT_EQ(decode_raw(c.second, out).status, 2) << c.first;
    tz::Buffer buf{};
    td::Out o{nullptr, 0, 0, &buf, SIZE_MAX};
    EXPECT_EQ(td::libz_segment(c.second.data(), c.second.size(), 0, SIZE_MAX, o).status, 2) << c.first;
    std::free(buf.data);
  }
  // In a container, a trailer of zeros would match its empty content.
  Bytes gz = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}, zl = {0x78, 0x01};
  gz.insert(gz.end(), ends_at_once.begin(), ends_at_once.end());
  gz.insert(gz.end(), 8, 0);
  zl.insert(zl.end(), ends_at_once.begin(), ends_at_once.end());
  zl.insert(zl.end(), {0, 0, 0, 1});
  for (auto& c : {std::make_pair(&gz, tz::Format::gzip), std::make_pair(&zl, tz::Format::zlib)}) {
    Bytes ref;
    ASSERT_FALSE(zlib_decompress(*c.first, c.second, ref));
    for (tz::Engine e : kEngines) EXPECT_FALSE(ours_decode(*c.first, c.second, 1, e).ok) << int(e);
  }
}

TEST(Inflate, CutStreamFailsWithBoundedOutput) {
  // The all-zero code is a literal: zero bits past the end would decode to it
  // for ever.
  std::vector<uint8_t> lit(257, 0), dist(1, 0);
  lit['a'] = 1;
  lit[256] = 1;
  Bits b = dynamic_header(lit, dist);
  for (int i = 0; i < 64; ++i) b.code(0, 1);
  Bytes out;
  td::SegmentResult r = decode_raw(b.b, out);
  EXPECT_EQ(r.status, 2);
  EXPECT_LT(out.size(), 200u);
  // Likewise a copy with a valid distance: the zero code is length 3 at distance 1.
  std::vector<uint8_t> l2(258, 0), d2(1, 1);
  l2['a'] = 2;
  l2[256] = 2;
  l2[257] = 1;
  d2.push_back(1);
  Bits c = dynamic_header(l2, d2);
  c.code(2, 2);  // 'a'
  out.clear();
  r = decode_raw(c.b, out);
  EXPECT_EQ(r.status, 2);
  EXPECT_LT(out.size(), 2000u);
}

TEST(Inflate, TruncationAtEveryByteFails) {
  const Bytes a = mixed_bytes(3000, 10);
  for (tz::Format f : {tz::Format::gzip, tz::Format::zlib, tz::Format::raw})
    for (int level : {1, 9}) {
      Bytes z = zlib_compress(a, f, level);
      for (size_t n = 0; n < z.size(); ++n) {
        Bytes cut(z.begin(), z.begin() + long(n));
        for (tz::Engine e : kEngines) {
          Decoded d = ours_decode(cut, f, 1, e);
          EXPECT_FALSE(d.ok) << "format " << int(f) << " cut at " << n;
          EXPECT_LE(d.bytes.size(), a.size() + 300);
        }
      }
    }
  EXPECT_THROW(brevio::detail::inflate(nullptr, 0), std::runtime_error);
  Bytes g = zlib_compress(a, tz::Format::gzip, 6);
  try {
    brevio::detail::inflate(g.data(), g.size() - 3);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "gzip decode failed (corrupt stream)");
  }
  EXPECT_EQ(brevio::detail::inflate(g.data(), g.size()), a);
}

namespace {

// A fixed block holding 'x', then a final dynamic block whose header ends,
// with few bits buffered, 16 bytes before the end of a gzip member; then
// "ab", a copy of 3 at distance 2 and `more` 'c's. Literals 0-253 take 8-bit
// codes, 254-257 9-bit codes, distances 1 and 2 one bit each.
Bytes page_end_body(int nlit, int ndist, int more) {
  Bits b;
  b.put(0, 1);
  b.put(1, 2);
  b.code(0x30 + 'x', 8);
  b.code(0, 7);
  b.dynamic_block(true, uint32_t(nlit), uint32_t(ndist), 19);
  // Code-length code: 0, 1 and 18 of 2 bits (00, 01, 10), 8 and 9 of 3 bits.
  auto cl = [](int s) { return s == 0 || s == 1 || s == 18 ? 2 : s == 8 || s == 9 ? 3 : 0; };
  for (int i = 0; i < 19; ++i) b.put(uint32_t(cl(td::kClOrder[i])), 3);
  auto len = [&](int v) { v == 8 ? b.code(6, 3) : v == 9 ? b.code(7, 3) : b.code(uint32_t(v), 2); };
  for (int s = 0; s < nlit; ++s) len(s < 254 ? 8 : s < 258 ? 9 : 0);
  len(1);
  len(1);
  if (ndist - 2 >= 11) {
    b.code(2, 2);
    b.put(uint32_t(ndist - 2 - 11), 7);
  } else {
    for (int i = 2; i < ndist; ++i) len(0);
  }
  b.code('a', 8);
  b.code('b', 8);
  b.code(511, 9);  // length 3
  b.code(1, 1);    // distance 2
  for (int i = 0; i < more; ++i) b.code('c', 8);
  b.code(510, 9);  // end of block
  return b.b;
}

}  // namespace

TEST(Inflate, InputEndingAtAnInaccessiblePage) {
  // Never a byte past the input: a member and a cut raw stream that end
  // where a protected page begins.
  PageEnd guard;
  const Bytes content = {'x', 'a', 'b', 'a', 'b', 'a', 'c', 'c', 'c', 'c'};
  const uint32_t crc = uint32_t(crc32(0, content.data(), uInt(content.size())));
  for (int nlit = 258; nlit <= 286; ++nlit)
    for (int ndist : {2, 13}) {
      SCOPED_TRACE(testing::Message() << "nlit " << nlit << " ndist " << ndist);
      const Bytes body = page_end_body(nlit, ndist, 4);
      Bytes member = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
      member.insert(member.end(), body.begin(), body.end());
      for (uint32_t v : {crc, uint32_t(content.size())})
        for (int k = 0; k < 4; ++k) member.push_back(uint8_t(v >> (8 * k)));
      Bytes cut = page_end_body(nlit, ndist, 13);  // without its last byte
      cut.resize(body.size() + 8);
      struct Case {
        const Bytes& in;
        tz::Format format;
        bool ok;
      };
      for (const Case& c : {Case{member, tz::Format::gzip, true}, Case{cut, tz::Format::raw, false}}) {
        Bytes ref;
        ASSERT_EQ(zlib_decompress(c.in, c.format, ref), c.ok);
        const uint8_t* at = guard.place(c.in);
        for (tz::Engine e : kEngines) {
          tz::Buffer buf{};
          td::Out o{nullptr, 0, 0, &buf, SIZE_MAX};
          EXPECT_EQ(td::inflate_framed(at, c.in.size(), o, c.format, 1, e, false, nullptr, nullptr), c.ok)
              << int(e);
          if (c.ok) {
            EXPECT_EQ(Bytes(o.data, o.data + o.len), content) << int(e);
          }
          std::free(buf.data);
        }
      }
    }
}

TEST(Inflate, RandomCorruptionAgreesWithZlib) {
  const Bytes a = mixed_bytes(20000, 11);
  std::mt19937 rng(12);
  const Bytes z = zlib_compress(a, tz::Format::raw, 6);
  for (int k = 0; k < 400; ++k) {
    Bytes c = z;
    int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) c[rng() % c.size()] ^= uint8_t(1 + rng() % 255);
    Bytes ref;
    bool zok = zlib_decompress(c, tz::Format::raw, ref);
    for (tz::Engine e : kEngines) {
      Decoded d = ours_decode(c, tz::Format::raw, 1, e);
      if (zok) {
        EXPECT_TRUE(d.ok) << k;
        EXPECT_EQ(d.bytes, ref) << k;
      }
    }
  }
}

TEST(Inflate, SystemZlibFromInsideAByte) {
  const Bytes a = mixed_bytes(200000, 13);
  const Bytes z = zlib_compress(a, tz::Format::raw, 6, Z_DEFAULT_STRATEGY, 20000, Z_BLOCK);
  // Stop after the first block boundary past bit 1, then finish with each engine.
  Bytes head;
  td::SegmentResult r = decode_raw(z, head, 1);
  ASSERT_EQ(r.status, 1);
  ASSERT_NE(r.end_bit % 8, 0u) << "fixture should stop inside a byte";
  for (tz::Engine e : kEngines) {
    tz::Buffer buf{};
    buf.reserve(head.size());
    std::memcpy(buf.data, head.data(), head.size());
    td::Out o{buf.data, head.size(), buf.cap, &buf, SIZE_MAX};
    td::SegmentResult t = td::segment(e, z.data(), z.size(), r.end_bit, SIZE_MAX, o);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(Bytes(o.data, o.data + o.len), a);
    std::free(buf.data);
  }
}

TEST(Inflate, ParallelResumeReferringToEarlierOutput) {
  // The first part is decoded alone; the rest, on 8 threads from there,
  // refers back into it across a sync-flush marker.
  // Random runs of 1000 bytes, each repeated once: half the bytes are
  // matches, and markers fall between runs and their repeats.
  Bytes a = random_bytes(size_t(9) << 20, 16);
  for (size_t at = 0; at + 2000 <= a.size(); at += 2000) std::memcpy(&a[at + 1000], &a[at], 1000);
  const Bytes z = zlib_compress(a, tz::Format::raw, 6, Z_DEFAULT_STRATEGY, 300000, Z_SYNC_FLUSH);
  ASSERT_GE(z.size(), td::kParallelInflateMin);
  Bytes head;
  const td::SegmentResult r = decode_raw(z, head, 8 * 100000);
  ASSERT_EQ(r.status, 1);
  for (tz::Engine e : kEngines) {
    tz::Buffer buf{};
    buf.reserve(head.size());
    std::memcpy(buf.data, head.data(), head.size());
    td::Out o{buf.data, head.size(), buf.cap, &buf, SIZE_MAX};
    size_t bits = 0;
    EXPECT_TRUE(td::inflate_body(z.data(), z.size(), o, 8, td::choose_engine(e), bits, r.end_bit)) << int(e);
    EXPECT_EQ(Bytes(o.data, o.data + o.len), a) << int(e);
    std::free(buf.data);
  }
}

TEST(Inflate, PiecesThatFailAloneAreDecodedWithHistory) {
  // Sync-flush markers as pigz writes them, each inside a repeat: a 500-byte
  // prefix, then random runs of 1000 bytes each repeated once, flushed every
  // 300,000 bytes, so that every marker falls 500 bytes into a repeat whose
  // source lies before it. No piece decodes alone; the decode must still
  // give the content with 8 threads.
  Bytes a = random_bytes(size_t(9) << 20, 17);
  for (size_t at = 500; at + 2000 <= a.size(); at += 2000) std::memcpy(&a[at + 1000], &a[at], 1000);
  const Bytes z = zlib_compress(a, tz::Format::gzip, 6, Z_DEFAULT_STRATEGY, 300000, Z_SYNC_FLUSH);
  ASSERT_GE(z.size(), td::kParallelInflateMin);
  const std::vector<size_t> splits = find_splits(z.data() + 10, z.size() - 10, 8);
  ASSERT_GE(splits.size(), size_t(3));
  for (size_t s : splits) {
    tz::Buffer buf{};
    td::Out o{nullptr, 0, 0, &buf, SIZE_MAX};
    EXPECT_EQ(td::segment(tz::Engine::builtin, z.data() + 10, z.size() - 10, 8 * s, SIZE_MAX, o).status, 2) << s;
    std::free(buf.data);
  }
  for (tz::Engine e : kEngines) {
    const Decoded d = ours_decode(z, tz::Format::gzip, 8, e);
    EXPECT_TRUE(d.ok && d.bytes == a) << int(e);
  }
}

// Foreign-looking content for streams without sync markers: text, and
// random runs each repeated once (matches reaching back up to 32 KiB), so
// pieces found by search start with back-references into unknown history.
Bytes repeating_bytes(size_t n, uint32_t seed) {
  Bytes a = random_bytes(n, seed);
  const Bytes t = text_bytes(n / 8, seed + 1);
  std::memcpy(a.data(), t.data(), t.size());
  for (size_t at = n / 8, run = 1000; at + 2 * run <= n; at += 2 * run, run = run % 30000 + 997)
    std::memcpy(&a[at + run], &a[at], run);
  return a;
}

// A gzip member of content whose body zlib writes with dict as its preset
// history, sync-flushed every flush_every bytes (0: never).
Bytes member_after(const Bytes& dict, const Bytes& content, size_t flush_every) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  const size_t d = dict.size() < 32768 ? dict.size() : 32768;
  deflateSetDictionary(&s, dict.data() + dict.size() - d, uInt(d));
  Bytes g = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  const size_t head = g.size();
  g.resize(head + deflateBound(&s, uLong(content.size())) + content.size() / 100 + 1024);
  s.next_out = g.data() + head;
  s.avail_out = uInt(g.size() - head);
  for (size_t at = 0; at < content.size() || s.avail_in;) {
    const size_t step = flush_every && content.size() - at > flush_every ? flush_every : content.size() - at;
    s.next_in = const_cast<Bytef*>(content.data() + at);
    s.avail_in = uInt(step);
    at += step;
    deflate(&s, at == content.size() ? Z_FINISH : Z_SYNC_FLUSH);
  }
  g.resize(head + s.total_out);
  deflateEnd(&s);
  for (uint32_t v : {uint32_t(crc32(0, content.data(), uInt(content.size()))), uint32_t(content.size())})
    for (int k = 0; k < 4; ++k) g.push_back(uint8_t(v >> (8 * k)));
  return g;
}

TEST(Inflate, MemberStartsWithAnEmptyWindow) {
  // The second member refers back into the first one's content: refused,
  // as zlib refuses the member on its own. Small members, and a second one
  // large enough for the parallel paths (with and without sync-flush
  // markers to cut at).
  struct Case {
    size_t first, copied, more, flush;
  };
  for (const Case& c : {Case{2000, 1000, 0, 0}, Case{65536, 32768, size_t(5) << 20, 0},
                        Case{65536, 32768, size_t(5) << 20, 300000}}) {
    SCOPED_TRACE(testing::Message() << c.more << " more bytes, flush " << c.flush);
    const Bytes a = text_bytes(c.first, 60);
    Bytes b(a.end() - long(c.copied), a.end());
    const Bytes r = random_bytes(c.more, 61);
    b.insert(b.end(), r.begin(), r.end());
    Bytes two = zlib_compress(a, tz::Format::gzip, 6);
    const Bytes second = member_after(a, b, c.flush);
    if (c.more) {
      ASSERT_GE(second.size(), td::kParallelInflateMin);
    }
    Bytes ref;
    ASSERT_FALSE(zlib_decompress(second, tz::Format::gzip, ref));
    two.insert(two.end(), second.begin(), second.end());
    for (tz::Engine e : kEngines)
      for (int threads : {1, 8})
        EXPECT_FALSE(ours_decode(two, tz::Format::gzip, threads, e).ok) << "engine " << int(e) << " threads " << threads;
  }
}

TEST(Inflate, StreamsWithoutMarkersInParallel) {
  const Bytes data = repeating_bytes(size_t(9) << 20, 50);
  struct Case {
    const char* name;
    Bytes stream;
    tz::Format format;
  };
  const Case cases[] = {
      {"zlib -6 gzip", zlib_compress(data, tz::Format::gzip, 6), tz::Format::gzip},
      {"zlib -9 raw", zlib_compress(data, tz::Format::raw, 9), tz::Format::raw},
      {"zlib -1 zlib", zlib_compress(data, tz::Format::zlib, 1), tz::Format::zlib},
      {"zlib Huffman only", zlib_compress(data, tz::Format::gzip, 6, Z_HUFFMAN_ONLY), tz::Format::gzip},
      {"zlib fixed codes", zlib_compress(data, tz::Format::gzip, 6, Z_FIXED), tz::Format::gzip},
      {"libdeflate -12", libdeflate_compress(data, tz::Format::gzip, 12), tz::Format::gzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.stream.size(), td::kParallelInflateMin);
    expect_same_everywhere(c.stream, c.format, data);
  }
}

// Members of member bytes each, one after another.
Bytes gzip_members(const Bytes& content, size_t member) {
  Bytes out;
  for (size_t at = 0; at < content.size(); at += member) {
    const Bytes z = zlib_compress(Bytes(content.begin() + long(at), content.begin() + long(std::min(content.size(), at + member))),
                                  tz::Format::gzip, 6);
    out.insert(out.end(), z.begin(), z.end());
  }
  return out;
}

TEST(Inflate, ManyMembersGiveTheSpeculationLinearWork) {
  // The speculative decoder is given at most the file's input: a member no
  // more than the input it has consumed, whatever follows it. 16 MiB of a
  // volume in members of
  // 256 KiB (about 150 KB each in the file), and a small member followed by
  // one of more than 8 MiB, with markers and without.
  const Bytes big = repeating_bytes(size_t(18) << 20, 53);
  struct Case {
    const char* name;
    Bytes content, file;
    bool speculates;
  };
  const Bytes vol = volume_bytes(size_t(16) << 20, 54);
  const Bytes small = text_bytes(3000, 55);
  Case cases[] = {{"256 KiB members", vol, gzip_members(vol, size_t(256) << 10), false},
                  {"then sync-flushed", small, zlib_compress(small, tz::Format::gzip, 6), true},
                  {"then one stream", small, zlib_compress(small, tz::Format::gzip, 6), true}};
  for (int k : {1, 2}) {
    const Bytes second = k == 1 ? zlib_compress(big, tz::Format::gzip, 6, Z_DEFAULT_STRATEGY, 300000, Z_SYNC_FLUSH)
                                : libdeflate_compress(big, tz::Format::gzip, 6);
    ASSERT_GE(second.size(), size_t(8) << 20);
    cases[k].file.insert(cases[k].file.end(), second.begin(), second.end());
    cases[k].content.insert(cases[k].content.end(), big.begin(), big.end());
  }
  for (const Case& c : cases)
    for (tz::Engine e : kEngines) {
      const uint64_t before = td::speculative_bytes().load();
      const Decoded d = ours_decode(c.file, tz::Format::gzip, 8, e);
      const uint64_t given = td::speculative_bytes().load() - before;
      EXPECT_TRUE(d.ok && d.bytes == c.content) << c.name << " engine " << int(e);
      EXPECT_LE(given, c.file.size()) << c.name << " engine " << int(e);
      EXPECT_EQ(given > 0, c.speculates) << c.name << " engine " << int(e);
    }
}

TEST(Inflate, FirstMemberSpeculatesWithinItsLength) {
  // A member followed by a long one, sync-flushed or not. One of about
  // 1 MiB decodes serially, and the speculation gets none of the input; a
  // longer one speculates no further ahead of the front than the front is
  // from the start, so over at most twice its own input, where the threads'
  // free slots would reach several times that into a long second member.
  struct Case {
    size_t first, second;
    bool flushed;
    double most;  // of the first member's size
  };
  const Case cases[] = {{size_t(9) << 18, size_t(12) << 20, true, 0},
                        {size_t(9) << 18, size_t(12) << 20, false, 0},
                        {size_t(9) << 20, size_t(64) << 20, false, 2}};
  for (const Case& c : cases) {
    const Bytes a = repeating_bytes(c.first, 58), b = repeating_bytes(c.second, 59);
    const Bytes first = zlib_compress(a, tz::Format::gzip, 6);
    ASSERT_GE(first.size(), size_t(1) << 20);
    const Bytes second = c.flushed ? zlib_compress(b, tz::Format::gzip, 6, Z_DEFAULT_STRATEGY, 300000, Z_SYNC_FLUSH)
                                   : libdeflate_compress(b, tz::Format::gzip, c.most ? 1 : 6);
    Bytes file = first;
    file.insert(file.end(), second.begin(), second.end());
    const double most = c.most ? c.most * double(first.size()) : double(first.size());
    for (tz::Engine e : kEngines) {
      tz::Buffer buf{};
      td::Out o{nullptr, 0, 0, &buf, SIZE_MAX};
      size_t bits = 0;
      const uint64_t before = td::speculative_bytes().load();
      EXPECT_TRUE(td::inflate_body(file.data() + 10, file.size() - 10, o, 8, td::choose_engine(e), bits)) << int(e);
      EXPECT_LE(double(td::speculative_bytes().load() - before), most) << int(e) << " " << c.first;
      EXPECT_TRUE(Bytes(o.data, o.data + o.len) == a) << int(e);
      std::free(buf.data);
    }
  }
}

TEST(Inflate, SpeculationHoldsAFewPiecesPerThread) {
  // Text of a small vocabulary, whose pieces keep their markers to the end
  // (nearly every byte is a copy), cut into small pieces: what the pieces
  // hold at once is a few of them per thread, not the output.
  const Bytes data = text_bytes(size_t(48) << 20, 64);
  const Bytes z = zlib_compress(data, tz::Format::raw, 1);
  constexpr size_t kPiece = size_t(256) << 10;
  for (tz::Engine e : kEngines)
    for (size_t threads : {2, 4}) {
      tz::Buffer buf{};
      td::Out o{nullptr, 0, 0, &buf, SIZE_MAX};
      td::speculative_held_peak().store(0);
      const td::SegmentResult r =
          td::SpeculativeInflate(z.data(), z.size(), o, threads, td::choose_engine(e), 0, true, kPiece).run();
      const uint64_t held = td::speculative_held_peak().load();
      EXPECT_EQ(r.status, 0) << int(e) << " " << threads;
      EXPECT_TRUE(Bytes(o.data, o.data + o.len) == data) << int(e) << " " << threads;
      std::free(buf.data);
      // Two pieces per thread and two more, each at most twice a piece's
      // output, marked at two bytes a value or in bytes.
      EXPECT_GT(held, 0u) << int(e) << " " << threads;
      EXPECT_LE(held, (2 * threads + 2) * 6 * kPiece) << int(e) << " " << threads;
    }
}

TEST(Inflate, PieceDecodesBytesOnceItLearnsItsWindow) {
  // In text of a small vocabulary a piece's markers last to its end. Told
  // its window once its first block has decoded, a piece resolves what it
  // holds and decodes the rest into bytes: only that block in the marked
  // form; told it from the start, none; never told, all of it.
  const Bytes data = text_bytes(size_t(6) << 20, 63);
  const Bytes z = zlib_compress(data, tz::Format::raw, 6);
  for (tz::Engine e : kEngines) {
    const tz::Engine engine = td::choose_engine(e);
    td::FoundPiece probe;
    const size_t from = 8 * (z.size() / 2);
    td::search_piece(z.data(), z.size(), from, from + (8 << 20), from + 1, engine, SIZE_MAX, probe);
    ASSERT_NE(probe.start_bit, SIZE_MAX);
    const size_t start = probe.start_bit;
    Bytes before;
    ASSERT_EQ(decode_raw(z, before, start).end_bit, start);
    size_t first_block = 0;
    {
      tz::Buffer buf{};
      buf.reserve(before.size());
      std::memcpy(buf.data, before.data(), before.size());
      td::Out o{buf.data, before.size(), buf.cap, &buf, SIZE_MAX};
      ASSERT_EQ(td::segment(engine, z.data(), z.size(), start, start + 1, o).status, 1);
      first_block = o.len - before.size();
      std::free(buf.data);
    }
    ASSERT_GT(first_block, 0u);
    const uint8_t* window = before.data() + before.size() - td::kWindow;
    for (const char* when : {"never", "after its first block", "from the start"}) {
      SCOPED_TRACE(std::string(when) + " engine " + std::to_string(int(e)));
      td::PieceLink link;
      link.window = window;
      link.have = td::kWindow;
      if (when[0] == 'f') link.window_ready.store(true);
      if (when[0] == 'a') link.started = [&](size_t) { link.window_ready.store(true); };
      td::FoundPiece piece;
      const uint64_t marked = td::marked_values().load();
      td::decode_found_piece(z.data(), z.size(), start, SIZE_MAX, engine, SIZE_MAX, piece,
                             when[0] == 'n' ? nullptr : &link);
      const uint64_t in_marked_form = td::marked_values().load() - marked;
      ASSERT_EQ(piece.result.status, 0);
      ASSERT_EQ(before.size() + piece.length(), data.size());
      Bytes rest(piece.length());
      td::resolve_marked(piece.head.data, piece.head.len, window, rest.data(), 0);
      if (piece.tail_len()) std::memcpy(rest.data() + piece.head.len, piece.tail.data + td::kWindow, piece.tail_len());
      EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + long(before.size())));
      EXPECT_EQ(in_marked_form, when[0] == 'n' ? piece.length() : when[0] == 'a' ? first_block : 0);
      EXPECT_EQ(piece.head.len, when[0] == 'n' ? piece.length() : 0);
    }
  }
}

TEST(Inflate, PieceFromAFoundBlockStart) {
  // A piece searched for in the middle of a stream starts where the serial
  // decode stops on a block boundary, refers back before its start, and
  // with the 32 KiB before it resolves to the rest of the content.
  const Bytes data = repeating_bytes(size_t(6) << 20, 51);
  const Bytes z = zlib_compress(data, tz::Format::raw, 6);
  for (tz::Engine e : kEngines) {
    td::FoundPiece piece;
    const size_t from = 8 * (z.size() / 2);
    td::search_piece(z.data(), z.size(), from, from + (8 << 20), SIZE_MAX, td::choose_engine(e), SIZE_MAX, piece);
    ASSERT_EQ(piece.result.status, 0) << int(e);
    EXPECT_GE(piece.start_bit, from);
    EXPECT_GT(piece.head.reach, size_t(0));
    EXPECT_GT(piece.tail_len(), size_t(0));
    Bytes before;
    const td::SegmentResult r = decode_raw(z, before, piece.start_bit);
    ASSERT_EQ(r.status, 1);
    ASSERT_EQ(r.end_bit, piece.start_bit);
    ASSERT_EQ(before.size() + piece.length(), data.size());
    Bytes rest(piece.length());
    td::resolve_marked(piece.head.data, piece.head.len, before.data() + before.size() - td::kWindow, rest.data(), 0);
    std::memcpy(rest.data() + piece.head.len, piece.tail.data + td::kWindow, piece.tail_len());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + long(before.size()))) << int(e);
  }
}

// A dynamic block header repeated: its literal code is complete, and its
// end-of-block code (15 one bits) never occurs in its own bits, so from any
// copy the decode reads the copies after it as literals to the end of the
// input. n: about the bytes wanted.
Bytes repeated_header(size_t n) {
  std::vector<uint8_t> lit(257, 8), dist(1, 0);
  for (int s = 0; s < 6; ++s) lit[size_t(s)] = 7;
  for (int s = 249; s < 256; ++s) lit[size_t(s)] = uint8_t(s - 240);
  lit[256] = 15;
  const Bits one = dynamic_header(lit, dist, false);
  Bits w;
  while (w.b.size() < n)
    for (int k = 0; k < one.n; ++k) w.put((one.b[size_t(k) / 8] >> (k % 8)) & 1, 1);
  return w.b;
}

// Searching a part of such a stream tries a start at every copy; each trial
// decodes no further than the search may look, so the trials of a search
// together decode a small multiple of the input it sees.
TEST(Inflate, SearchWorkIsBoundedByItsInput) {
  const Bytes s = repeated_header(size_t(256) << 10);
  {
    Bytes out;
    ASSERT_EQ(decode_raw(s, out).status, 2);
    ASSERT_GT(out.size(), s.size() / 2);
  }
  for (tz::Engine e : kEngines) {
    td::FoundPiece piece;
    td::search_piece(s.data(), s.size(), 0, 8 * (s.size() / 4), 8 * (s.size() / 4), td::choose_engine(e), SIZE_MAX,
                     piece);
    EXPECT_EQ(piece.result.status, 2);
    EXPECT_LE(piece.searched_bits, 4 * 8 * s.size()) << int(e);
  }
  // A gzip member of 4.5 MiB of it is refused in parallel as serially.
  Bytes g = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  const Bytes body = repeated_header(size_t(9) << 19);
  g.insert(g.end(), body.begin(), body.end());
  g.resize(g.size() + 8, 0);
  for (int threads : {1, 2, 8}) EXPECT_FALSE(ours_decode(g, tz::Format::gzip, threads, tz::Engine::builtin).ok);
}

TEST(Inflate, SearchGivesUpWithinOneMebibyte) {
  // Streams with no dynamic block to find: fixed codes, and stored blocks.
  // A search over all of one examines 1 MiB of it (8,388,608 bit
  // positions) and finds nothing; the decode with 8 threads gives no range
  // to the speculation, its first block being of that kind.
  const Bytes vol = volume_bytes(size_t(6) << 20, 56), noise = random_bytes(size_t(6) << 20, 57);
  const std::pair<Bytes, Bytes> cases[] = {{vol, zlib_compress(vol, tz::Format::raw, 6, Z_FIXED)},
                                           {noise, zlib_compress(noise, tz::Format::raw, 1)}};
  for (const auto& c : cases) {
    const Bytes& z = c.second;
    ASSERT_GE(z.size(), td::kParallelInflateMin);
    for (tz::Engine e : kEngines) {
      td::FoundPiece piece;
      td::search_piece(z.data(), z.size(), 0, 8 * z.size(), SIZE_MAX, td::choose_engine(e), SIZE_MAX, piece);
      EXPECT_EQ(piece.start_bit, SIZE_MAX) << int(e);
      EXPECT_LE(piece.scanned_bits, size_t(8) << 20) << int(e);
      const uint64_t before = td::speculative_bytes().load();
      const Decoded d = ours_decode(z, tz::Format::raw, 8, e);
      EXPECT_TRUE(d.ok && d.bytes == c.first) << int(e);
      EXPECT_EQ(td::speculative_bytes().load(), before) << int(e);
    }
  }
}

TEST(Inflate, BrokenStreamsWithoutMarkersAgreeWithSerial) {
  // Bytes flipped or the stream cut at places across its parts: decoding in
  // parallel succeeds exactly when the serial decode does, with its bytes.
  const Bytes data = repeating_bytes(size_t(9) << 20, 52);
  const Bytes g = zlib_compress(data, tz::Format::gzip, 6);
  for (double at : {0.1, 0.3, 0.55, 0.8, 0.97})
    for (bool cut : {false, true}) {
      Bytes bad = g;
      const size_t k = size_t(at * double(g.size()));
      if (cut) bad.resize(k);
      else bad[k] ^= 0x5A;
      for (tz::Engine e : kEngines) {
        const Decoded one = ours_decode(bad, tz::Format::gzip, 1, e);
        const Decoded many = ours_decode(bad, tz::Format::gzip, 8, e);
        EXPECT_EQ(many.ok, one.ok) << at << " cut " << cut << " engine " << int(e);
        EXPECT_FALSE(many.ok && many.bytes != one.bytes) << at << " cut " << cut << " engine " << int(e);
      }
    }
}

TEST(Inflate, LimitOnAStreamWithoutMarkers) {
  // A limited sink stops at the same block boundary, with the same bytes,
  // as the serial decode does.
  const Bytes data = repeating_bytes(size_t(9) << 20, 53);
  const Bytes z = zlib_compress(data, tz::Format::raw, 6);
  for (tz::Engine e : kEngines)
    for (size_t limit : {size_t(1) << 20, size_t(5) << 20, data.size() - 1, data.size()}) {
      size_t bits[2] = {0, 0}, len[2] = {0, 0};
      int status[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        tz::Buffer buf{};
        td::Out o{nullptr, 0, 0, &buf, limit};
        td::inflate_body(z.data(), z.size(), o, k ? 8 : 1, td::choose_engine(e), bits[k], 0, &status[k]);
        len[k] = o.len;
        EXPECT_TRUE(std::equal(o.data, o.data + o.len, data.begin())) << limit << " engine " << int(e);
        std::free(buf.data);
      }
      EXPECT_EQ(status[1], status[0]) << limit << " engine " << int(e);
      EXPECT_EQ(len[1], len[0]) << limit << " engine " << int(e);
      EXPECT_EQ(bits[1], bits[0]) << limit << " engine " << int(e);
    }
}

TEST(Inflate, SinkLimitStopsAtABlockBoundary) {
  // The first block decodes to far more than one growth step of the sink.
  Bytes a(400000, 'a');
  const Bytes tail = mixed_bytes(100000, 17);
  a.insert(a.end(), tail.begin(), tail.end());
  const Bytes z = zlib_compress(a, tz::Format::raw, 6);
  for (tz::Engine e : kEngines)
    for (size_t limit : {size_t(1000), size_t(70000)}) {
      ASSERT_EQ(td::choose_engine(e), e);
      tz::Buffer buf{};
      td::Out o{nullptr, 0, 0, &buf, limit};
      td::SegmentResult r = td::segment(e, z.data(), z.size(), 0, SIZE_MAX, o);
      EXPECT_EQ(r.status, 1) << "engine " << int(e);
      EXPECT_GE(o.len, limit);
      o.limit = SIZE_MAX;
      r = td::segment(e, z.data(), z.size(), r.end_bit, SIZE_MAX, o);
      EXPECT_EQ(r.status, 0) << "engine " << int(e) << " limit " << limit;
      EXPECT_TRUE(Bytes(o.data, o.data + o.len) == a) << "engine " << int(e) << " limit " << limit;
      std::free(buf.data);
    }
}

TEST(Inflate, FrontEndUsesThreadsAndEngineVariables) {
  const Bytes a = mixed_bytes(size_t(5) << 20, 14);
  Bytes g = zlib_compress(a, tz::Format::gzip, 1, Z_DEFAULT_STRATEGY, 1 << 20, Z_FULL_FLUSH);
  for (const char* no_libz : {"", "0", "1", "no"})
    for (const char* threads : {"", "1", "3", "100000"}) {
      setenv("TUVA_NO_LIBZ", no_libz, 1);
      setenv("BREVIO_THREADS", threads, 1);
      EXPECT_EQ(brevio::detail::inflate(g.data(), g.size()), a) << no_libz << " " << threads;
    }
  setenv("TUVA_NO_LIBZ", "00", 1);
  EXPECT_EQ(td::choose_engine(tz::Engine::libz), tz::Engine::builtin);
  setenv("TUVA_NO_LIBZ", "0", 1);
  EXPECT_EQ(td::choose_engine(tz::Engine::libz), tz::Engine::libz);
  EXPECT_EQ(td::choose_engine(tz::Engine::builtin), tz::Engine::builtin);
  unsetenv("TUVA_NO_LIBZ");
  unsetenv("BREVIO_THREADS");
}

// A gzip member whose first block, a fixed one, holds head as literals and
// then zeros zero bytes in copies of 258, followed by stored blocks of noise
// (each after an empty stored block when markers). *content: its content.
Bytes long_block_member(const Bytes& head, size_t zeros, size_t noise, bool markers, Bytes* content) {
  Bits w;
  for (uint8_t b : {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}) w.put(b, 8);
  *content = head;
  content->resize(head.size() + zeros, 0);
  w.put(0, 1);
  w.put(1, 2);
  auto literal = [&](uint8_t v) { v < 144 ? w.code(0x30 + v, 8) : w.code(0x190 + v - 144u, 9); };
  for (uint8_t v : head) literal(v);
  literal(0);
  size_t left = zeros - 1;
  for (; left >= 258; left -= 258) {
    w.code(0xC5, 8);  // length 258
    w.code(0, 5);     // distance 1
  }
  for (; left; --left) literal(0);
  w.code(0, 7);
  const Bytes r = random_bytes(noise, 61);
  for (size_t at = 0; at < noise; at += 65535) {
    const size_t n = std::min<size_t>(65535, noise - at);
    for (size_t len : markers ? std::vector<size_t>{0, n} : std::vector<size_t>{n}) {
      w.put(0, 3);
      w.align();
      w.b.insert(w.b.end(), {uint8_t(len), uint8_t(len >> 8), uint8_t(~len), uint8_t(~len >> 8)});
      w.b.insert(w.b.end(), r.begin() + long(at), r.begin() + long(at + len));
      w.align();
    }
  }
  w.put(3, 3);  // empty final fixed block
  w.put(0, 7);
  content->insert(content->end(), r.begin(), r.end());
  const uint32_t crc = uint32_t(crc32(0, content->data(), uInt(content->size())));
  for (uint32_t v : {crc, uint32_t(content->size())})
    for (int k = 0; k < 4; ++k) w.b.push_back(uint8_t(v >> (8 * k)));
  return w.b;
}

// Content of exactly the limit decodes, also when an empty member follows;
// one byte more is refused with the limit named, a corrupt stream as before.
TEST(Inflate, FrontEndLimit) {
  const Bytes a = mixed_bytes(100000, 16);
  const Bytes one = zlib_compress(a, tz::Format::gzip, 6);
  Bytes two = one;
  const Bytes empty = zlib_compress(Bytes{}, tz::Format::gzip, 6);
  two.insert(two.end(), empty.begin(), empty.end());
  const std::string over = "gzip content exceeds " + std::to_string(a.size() - 1) + " bytes";
  const std::string corrupt = "gzip decode failed (corrupt stream)";
  struct Case {
    const Bytes* stream;
    size_t cut;  // bytes dropped from the end
    size_t limit;
    std::string error;
    const Bytes* content = nullptr;  // null: a
  };
  // Blocks of 64 MiB, with and without markers after them, long enough to
  // be decoded in pieces.
  Bytes b, c;
  const Bytes long_one = long_block_member(a, size_t(64) << 20, size_t(9) << 19, false, &b);
  const Bytes long_marked = long_block_member(a, size_t(64) << 20, size_t(9) << 19, true, &c);
  ASSERT_EQ(b, c);
  const std::string long_over = "gzip content exceeds " + std::to_string(b.size() - 1) + " bytes";
  const std::vector<Case> cases = {
      {&one, 0, a.size(), ""},     {&two, 0, a.size(), ""},         {&one, 0, a.size() + 1, ""},
      {&one, 0, a.size() - 1, over}, {&two, 0, a.size() - 1, over}, {&one, 3, a.size(), corrupt},
      {&long_one, 0, b.size(), "", &b}, {&long_marked, 0, b.size(), "", &b}, {&long_one, 0, b.size() - 1, long_over},
      {&long_marked, 0, a.size(), "gzip content exceeds " + std::to_string(a.size()) + " bytes"},
  };
  for (const char* no_libz : {"", "1"})
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(no_libz) + " " + std::to_string(k.limit) + " " + std::to_string(k.cut));
      setenv("TUVA_NO_LIBZ", no_libz, 1);
      try {
        const std::vector<uint8_t> got = brevio::detail::inflate(k.stream->data(), k.stream->size() - k.cut, k.limit);
        EXPECT_TRUE(got == (k.content ? *k.content : a));
        EXPECT_EQ(k.error, "");
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), k.error);
      }
    }
  unsetenv("TUVA_NO_LIBZ");
}

// A prefix of a stream whose first block runs far past it: the block is
// decoded on without being kept, serially and in pieces, and the member's
// CRC-32 is still checked.
TEST(Inflate, PrefixOfALongBlock) {
  const Bytes head = mixed_bytes(1000, 18);
  Bytes content;
  const Bytes shorter = long_block_member(head, size_t(17) << 20, 0, false, &content);
  const Bytes pieces = long_block_member(head, size_t(64) << 20, size_t(9) << 19, false, &content);
  const Bytes marked = long_block_member(head, size_t(64) << 20, size_t(9) << 19, true, &content);
  for (const char* no_libz : {"", "1"})
    for (const char* threads : {"1", "8"})
      for (const Bytes* s : {&shorter, &pieces, &marked})
        for (bool bad_crc : {false, true}) {
          SCOPED_TRACE(std::string(no_libz) + " threads " + threads + " size " + std::to_string(s->size()) +
                       (bad_crc ? " bad crc" : ""));
          setenv("TUVA_NO_LIBZ", no_libz, 1);
          setenv("BREVIO_THREADS", threads, 1);
          Bytes g = *s;
          if (bad_crc) g[g.size() - 8] ^= 1;
          tz::Buffer buf{};
          try {
            EXPECT_TRUE(brevio::detail::inflate_prefix(g.data(), g.size(), buf, 352, [](const uint8_t*, size_t) {
              return td::Prefix{900, UINT64_MAX};
            }));
            EXPECT_FALSE(bad_crc);
            ASSERT_GE(buf.size, size_t(900));
            EXPECT_TRUE(std::equal(buf.data, buf.data + 900, head.begin()));
          } catch (const std::runtime_error& e) {
            EXPECT_TRUE(bad_crc);
            EXPECT_STREQ(e.what(), "gzip decode failed (corrupt stream)");
          }
          std::free(buf.data);
        }
  unsetenv("TUVA_NO_LIBZ");
  unsetenv("BREVIO_THREADS");
}

// A raw DEFLATE segment of in ending in a full flush (00 00 FF FF).
Bytes full_flush_segment(const Bytes& in) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&s, uLong(in.size())) + 64);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = uInt(in.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  deflate(&s, Z_FULL_FLUSH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// One gzip member of `groups` groups, each of `randoms` flushed pieces of
// 256 KiB of random bytes and then `runs` flushed runs of 1 MiB of zeros (1 KiB
// each compressed). crc: whether the trailer is right.
Bytes flushed_member(size_t groups, size_t randoms, size_t runs, bool crc, size_t* content) {
  Bytes g = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  uLong sum = crc32(0, nullptr, 0);
  const Bytes zeros(size_t(1) << 20, 0);
  const Bytes z = full_flush_segment(zeros);
  uint32_t seed = 40;
  for (size_t k = 0; k < groups; ++k) {
    for (size_t i = 0; i < randoms; ++i) {
      const Bytes r = random_bytes(size_t(256) << 10, seed++);
      const Bytes f = full_flush_segment(r);
      g.insert(g.end(), f.begin(), f.end());
      sum = crc32(sum, r.data(), uInt(r.size()));
    }
    for (size_t i = 0; i < runs; ++i) {
      g.insert(g.end(), z.begin(), z.end());
      if (crc) sum = crc32(sum, zeros.data(), uInt(zeros.size()));
    }
  }
  *content = groups * ((size_t(256) << 10) * randoms + zeros.size() * runs);
  const uint32_t size = uint32_t(*content);
  g.insert(g.end(), {0x03, 0x00});  // empty final block
  for (uint32_t v : {uint32_t(sum), size})
    for (int k = 0; k < 4; ++k) g.push_back(uint8_t(v >> (8 * k)));
  return g;
}

// Resident memory in KiB: the peak since the last reset (VmHWM) or now (VmRSS).
long resident_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Peak resident memory in KiB while the front end decodes bomb with limit,
// once with each engine, each call refused with the limit named; -1 when
// the peak cannot be reset here.
long limited_decode_peak(const Bytes& bomb, size_t limit) {
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";
  reset.close();
  if (!reset) return -1;
  const long before = resident_kib("VmRSS:");
  for (const char* no_libz : {"", "1"}) {
    setenv("TUVA_NO_LIBZ", no_libz, 1);
    try {
      brevio::detail::inflate(bomb.data(), bomb.size(), limit);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "gzip content exceeds " + std::to_string(limit) + " bytes");
    }
  }
  unsetenv("TUVA_NO_LIBZ");
  return resident_kib("VmHWM:") - before;
}

// A limited decode holds about the limit, not what the speculative pieces
// beyond it would inflate to (each up to the limit, together many times it);
// a piece larger than its share is finished serially, with either engine.
TEST(Inflate, LimitBoundsSpeculativePieces) {
  setenv("BREVIO_THREADS", "8", 1);
  size_t content = 0;
  const Bytes fits = flushed_member(1, 16, 64, true, &content);  // 4 MiB random, then 64 MiB of zeros
  for (const char* no_libz : {"", "1"}) {
    setenv("TUVA_NO_LIBZ", no_libz, 1);
    // The trailer's CRC-32 checks the bytes.
    EXPECT_EQ(brevio::detail::inflate(fits.data(), fits.size(), content).size(), content) << no_libz;
  }

  const Bytes bomb = flushed_member(20, 3, 16, false, &content);  // 15 MiB, inflating to 335 MiB
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory includes the sanitizer's";
#endif
  const size_t limit = size_t(8) << 20;
  const long peak = limited_decode_peak(bomb, limit);
  if (peak < 0) GTEST_SKIP() << "peak memory cannot be reset here";
  EXPECT_LT(peak, long(8 * limit / 1024)) << "KiB";
  unsetenv("BREVIO_THREADS");
}

// A gzip member without sync markers: about `compressed` bytes of dynamic
// blocks of zeros, each a literal or a back-reference at distance 1 and then
// 16384 length-258 copies at 2 bits each, inflating about 1000 times.
Bytes zero_blocks_member(size_t compressed) {
  Bits w;
  for (uint8_t b : {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}) w.put(b, 8);
  for (bool first = true; w.b.size() < compressed; first = false) {
    w.dynamic_block(false, 286, 1, 18);  // code-length codes in the standard order
    for (int len : {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2}) w.put(uint32_t(len), 3);
    // Code-length codes 0 -> 00, 1 -> 01, 2 -> 10, 18 -> 11: literal 0 and
    // the end of block of length 2, length code 285 and distance 0 of 1.
    auto zeros = [&](int n) {
      w.code(3, 2);
      w.put(uint32_t(n - 11), 7);
    };
    w.code(2, 2);
    zeros(138);
    zeros(117);
    w.code(2, 2);
    zeros(28);
    w.code(1, 2);
    w.code(1, 2);
    if (first) w.code(2, 2);  // literal 0
    for (int k = 0; k < 16384; ++k) w.put(0, 2);
    w.code(3, 2);  // end of block
  }
  w.put(1, 1);
  w.put(1, 2);
  w.put(0, 7);  // empty final block
  w.align();
  for (int k = 0; k < 8; ++k) w.b.push_back(0);
  return w.b;
}

// The same for a stream without sync markers, whose pieces start at blocks
// found by search: each piece holds about its share of what the limit leaves.
TEST(Inflate, LimitBoundsPiecesFoundBySearch) {
  const Bytes bomb = zero_blocks_member(size_t(9) << 19);  // 4.5 MiB, inflating to 4.7 GB
  ASSERT_TRUE(find_splits(bomb.data() + 10, bomb.size() - 18, 8).empty());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory includes the sanitizer's";
#endif
  setenv("BREVIO_THREADS", "8", 1);
  const size_t limit = size_t(8) << 20;
  const long peak = limited_decode_peak(bomb, limit);
  if (peak < 0) GTEST_SKIP() << "peak memory cannot be reset here";
  EXPECT_LT(peak, long(8 * limit / 1024)) << "KiB";
  unsetenv("BREVIO_THREADS");
}

TEST(Inflate, LoaderReportsMissingEntryPoints) {
  void* h = dlopen("libdeflate.so.0", RTLD_LAZY);
  ASSERT_NE(h, nullptr);
  td::LibzApi api{};
  EXPECT_FALSE(td::libz_bind(api, h));
  EXPECT_FALSE(api.ok);
  EXPECT_EQ(api.error,
            "the system zlib lacks zlibVersion, deflateInit2_, deflate, deflateEnd, deflateReset, deflateBound, "
            "inflateInit2_, inflate, inflateEnd, inflateSetDictionary, inflatePrime");
}

