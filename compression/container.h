// zlib (RFC 1950), gzip (RFC 1952) and raw (RFC 1951) container reading, and
// the gzip decode front end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "checksum.h"
#include "parallel_inflate.h"
#include "system_zlib.h"
#include "zlib_types.h"

namespace tuvaro {
namespace zlib {
namespace detail {

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline size_t bytes_of_bits(size_t bits) { return bits / 8 + (bits % 8 != 0); }

// Reserves out's Buffer for the output size a stream declares (end: the
// Out's len where the output would end), but no further than its length
// bytes of input plausibly expand to: a size field is only a claim, and the
// decoder grows the output as it goes.
inline void reserve_declared(Out& out, size_t end, size_t length) {
  if (!out.buf || end <= out.len) return;
  const size_t plausible = length <= SIZE_MAX / kPlausibleExpansion ? kPlausibleExpansion * length : SIZE_MAX;
  size_t want = end - out.len;
  if (want > plausible) want = plausible;
  out.buf->size = out.len;
  try {
    out.buf->reserve(out.len + want + 65536);
  } catch (const std::bad_alloc&) {
    // Only a hint.
  }
  out.data = out.buf->data;
  out.cap = out.buf->cap;
}

// Length of the gzip member header at p (r bytes available), 0 when the
// header is malformed (reserved flags set, a wrong header CRC) or a field
// would reach past the data.
inline size_t gzip_header(const uint8_t* p, size_t r, std::string* name) {
  if (r < 10 || p[0] != 0x1F || p[1] != 0x8B || p[2] != 8 || (p[3] & 0xE0)) return 0;
  const uint8_t flg = p[3];
  size_t h = 10;
  if (flg & 0x04) {
    if (r < 12) return 0;
    size_t xlen = size_t(p[10]) | (size_t(p[11]) << 8);
    h = 12 + xlen;
    if (h > r) return 0;
  }
  for (uint8_t bit : {uint8_t(0x08), uint8_t(0x10)}) {
    if (!(flg & bit)) continue;
    const void* z = std::memchr(p + h, 0, r - h);
    if (!z) return 0;
    size_t end = size_t(static_cast<const uint8_t*>(z) - p);
    if (bit == 0x08 && name) name->assign(reinterpret_cast<const char*>(p + h), end - h);
    h = end + 1;
  }
  if (flg & 0x02) {
    if (r - h < 2) return 0;
    if ((crc32_range(p, h) & 0xFFFF) != (size_t(p[h]) | (size_t(p[h + 1]) << 8))) return 0;
    h += 2;
  }
  return h;
}

// True when a further gzip member begins at offset m: bytes starting 1F 8B,
// which must then be a whole member however short they are.
inline bool member_follows(const uint8_t* data, size_t length, size_t m) {
  return length - m >= 2 && data[m] == 0x1F && data[m + 1] == 0x8B;
}

// Decodes one zlib stream, one raw stream or a sequence of gzip members,
// appending to out; true when the container and its checks are intact.
inline bool inflate_framed(const uint8_t* data, size_t length, Out& out, Format format, int threads, Engine engine,
                           bool allow_missing_trailer, size_t* consumed, std::string* member_name) {
  engine = choose_engine(engine);
  size_t bits = 0;
  if (format == Format::raw) {
    bool ok = inflate_body(data, length, out, threads, engine, bits);
    if (consumed) *consumed = bytes_of_bits(bits);
    return ok;
  }
  if (format == Format::zlib) {
    if (length < 2) return false;
    const uint8_t cmf = data[0], flg = data[1];
    if ((cmf & 15) != 8 || cmf >= 0x80 || (cmf * 256u + flg) % 31 != 0 || (flg & 0x20)) return false;
    const size_t start = out.len;
    if (!inflate_body(data + 2, length - 2, out, threads, engine, bits)) return false;
    const size_t b = bytes_of_bits(bits);
    const size_t e = b + 6;
    if (consumed) *consumed = length < e ? length : e;
    if (length < e) return allow_missing_trailer;
    return load_be32(data + 2 + b) == checksum(false, out.data + start, out.len - start, threads);
  }

  // The last trailer's size field hints at the output size of a one-member
  // file.
  if (length >= 18) reserve_declared(out, out.len + load_le32(data + length - 4), length);
  size_t m = 0;
  bool first = true;
  for (;;) {
    const uint8_t* p = data + m;
    const size_t r = length - m;
    if (r <= 17) return false;
    const size_t h = gzip_header(p, r, first ? member_name : nullptr);
    first = false;
    if (h == 0 || r <= h) return false;
    const size_t start = out.len;
    out.stream_start = start;
    out.crc_restart();
    if (!inflate_body(p + h, r - h, out, threads, engine, bits)) return false;
    const size_t t = h + bytes_of_bits(bits);
    if (t > r || r - t < 8) return false;
    const size_t produced = out.len - start;
    if (load_le32(p + t) != crc_settle(out, threads)) return false;
    if (load_le32(p + t + 4) != uint32_t(produced)) return false;
    m += t + 8;
    if (!member_follows(data, length, m)) {
      if (consumed) *consumed = m;
      return true;
    }
  }
}

// Overflow handler that drops the output past keep, all but its last
// kWindow bytes, which move down to keep as history; the running CRC-32
// covers the dropped bytes first. It refuses, setting over, once the
// content, before + (len - from) + dropped, has passed most.
struct DropPast : Overflow {
  size_t keep = 0;
  uint64_t dropped = 0;  // bytes dropped in all
  uint64_t before = 0;   // content before the Out's byte `from`
  size_t from = 0;
  uint64_t most = UINT64_MAX;
  bool over = false;

  bool make_room(Out& o, size_t n) override {
    if (before + (o.len - from) + dropped > most) {
      over = true;
      return false;
    }
    if (o.len <= keep || o.len - keep <= kWindow) return false;
    crc_settle(o, 1);
    const size_t shift = o.len - keep - kWindow;
    dropped += shift;
    std::memmove(o.data + keep, o.data + o.len - kWindow, kWindow);
    o.len = keep + kWindow;
    o.crc_len = o.len;
    // A stream that began in the moved bytes begins where they went; one
    // that began in the dropped ones owns the whole window.
    if (o.stream_start > keep) o.stream_start = o.stream_start - keep > shift ? o.stream_start - shift : keep;
    return o.room(n);
  }
};

// Decodes a raw DEFLATE stream from start_bit without keeping its output: a
// window holds the last 32 KiB as history (seeded with the n bytes before
// start_bit at history), and crc (the CRC-32 of what was decoded before) and
// count advance over everything decoded. bits_used as for inflate_body.
// Returns 0 at the final block, 1 once count has passed most (decoding
// stops soon after), 2 at a fault.
inline int inflate_discard(const uint8_t* data, size_t size, Engine engine, size_t start_bit, const uint8_t* history,
                           size_t n, uint32_t& crc, uint64_t& count, size_t& bits_used, uint64_t most) {
  constexpr size_t kStep = size_t(1) << 20;
  Buffer w{};
  FreeBuffer release{w};
  w.reserve(kWindow + kStep + 65536);
  size_t hist = n < kWindow ? n : kWindow;
  if (hist) std::memcpy(w.data, history + n - hist, hist);
  // Blocks longer than the window buffer keep only their history.
  DropPast drop;
  drop.most = most;
  Out o{w.data, hist, w.cap, &w, hist + kStep};
  o.overflow = &drop;
  size_t bit = start_bit;
  for (;;) {
    o.crc_restart();
    drop.dropped = 0;
    drop.before = count;
    drop.from = hist;
    const SegmentResult r = segment(engine, data, size, bit, SIZE_MAX, o);
    const uint64_t got = o.len - hist + drop.dropped;
    crc = crc_combine(crc, crc_settle(o, 1), got);
    count += got;
    bit = r.end_bit;
    if (drop.over || count > most) return 1;
    if (r.status != 1) {
      bits_used = bit;
      return r.status == 0 ? 0 : 2;
    }
    hist = o.len < kWindow ? o.len : kWindow;
    std::memmove(o.data, o.data + o.len - hist, hist);
    o.len = hist;
    o.limit = hist + kStep;
  }
}

// What a prefix decode keeps: the first keep bytes of the content, and the
// most content it decodes in all.
struct Prefix {
  size_t keep;
  uint64_t most;
};

// Decodes a sequence of gzip members as inflate_framed does, but keeps only a
// prefix of the content in out: once probe bytes are decoded, keep(out.data,
// out.len) is asked once what to keep. Decoding stops keeping at the first
// block boundary past that, or inside a block that runs more than kOutSlack
// past it; the rest is decoded without being kept, and every member's CRC-32
// and size are checked all the same. Returns 0 when the stream is intact, 1
// when its content passes the most asked for (decoding stops there), 2 when
// it is corrupt. Sets out's limit, and its overflow handler for the length of
// the call.
inline int inflate_gzip_prefix(const uint8_t* data, size_t length, Out& out, int threads, Engine engine,
                               size_t probe, const std::function<Prefix(const uint8_t*, size_t)>& keep) {
  engine = choose_engine(engine);
  bool asked = false;
  uint64_t most = UINT64_MAX;
  out.limit = probe;
  const std::function<void()> ask = [&]() {
    if (asked || out.len < out.limit) return;
    asked = true;
    const Prefix k = keep(out.data, out.len);
    out.limit = k.keep;
    most = k.most;
    // The last member's size field hints at the whole content's size.
    const size_t isize = length >= 18 ? load_le32(data + length - 4) : 0;
    reserve_declared(out, out.limit < isize ? out.limit : isize, length);
  };
  // A block that runs far past the limit: keep is asked for, and the
  // block's output past what it keeps is dropped.
  struct Sink : DropPast {
    const std::function<void()>& ask;
    const uint64_t& asked_most;
    Sink(const std::function<void()>& a, const uint64_t& m) : ask(a), asked_most(m) {}
    bool make_room(Out& o, size_t n) override {
      ask();
      if (o.len + n <= o.most()) {
        o.grow_to(o.len + n);
        return true;
      }
      keep = o.limit;
      most = asked_most;
      return DropPast::make_room(o, n);
    }
  };
  Sink sink(ask, most);
  out.overflow = &sink;
  struct Detach {
    Out& o;
    ~Detach() { o.overflow = nullptr; }
  } detach{out};
  uint64_t content = 0;  // of the members before
  size_t m = 0;
  for (;;) {
    const uint8_t* p = data + m;
    const size_t r = length - m;
    if (r <= 17) return 2;
    const size_t h = gzip_header(p, r, nullptr);
    if (h == 0 || r <= h) return 2;
    const size_t start = out.len;
    out.stream_start = start;
    size_t bits = 0;
    int status = 1;  // 1 while the member's rest is still to decode
    out.crc_restart();
    sink.before = content;
    sink.from = start;
    sink.dropped = 0;
    ask();
    while (out.len < out.limit) {
      // Up to the probe one thread decodes: pieces would stop at once.
      inflate_body(p + h, r - h, out, asked ? threads : 1, engine, bits, bits, &status);
      if (status != 1) break;
      ask();
    }
    if (sink.over) return 1;
    if (status == 2) return 2;
    uint32_t crc = crc_settle(out, threads);
    uint64_t produced = out.len - start + sink.dropped;
    if (produced > most - content) return 1;
    if (status == 1) {
      const int d = inflate_discard(p + h, r - h, engine, bits, out.data + start, out.len - start, crc, produced,
                                    bits, most - content);
      if (d != 0) return d;
    }
    // Past the kept bytes the output holds only the dropped block's end.
    if (sink.dropped) out.len = sink.keep;
    const size_t t = h + bytes_of_bits(bits);
    if (t > r || r - t < 8) return 2;
    if (load_le32(p + t) != crc) return 2;
    if (load_le32(p + t + 4) != uint32_t(produced)) return 2;
    content += produced;
    m += t + 8;
    if (!member_follows(data, length, m)) return 0;
  }
}
}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro

namespace brevio {
namespace detail {

// Decodes a gzip stream (one or more members) into buf, in place of its
// content. False when the content is larger than limit bytes (decoding
// stops soon after the limit); a corrupt stream throws.
inline bool inflate_into(const uint8_t* data, size_t size, tuvaro::zlib::Buffer& buf, size_t limit = SIZE_MAX) {
  namespace z = tuvaro::zlib;
  const int threads = z::detail::env_int("BREVIO_THREADS", 0);
  // The sink stops one byte past the limit, so content of exactly limit
  // bytes still reaches its final block.
  z::detail::Out out{buf.data, 0, buf.cap, &buf, limit == SIZE_MAX ? SIZE_MAX : limit + 1};
  buf.size = 0;
  const bool ok = z::detail::inflate_framed(data, size, out, z::Format::gzip, threads, z::Engine::automatic, false,
                                            nullptr, nullptr);
  buf.size = out.len;
  if (out.len > limit) return false;
  if (!ok) throw std::runtime_error("gzip decode failed (corrupt stream)");
  return true;
}

// Decoded content of a gzip stream (one or more members). A content larger
// than limit bytes throws once decoding has passed the limit.
inline std::vector<uint8_t> inflate(const uint8_t* data, size_t size, size_t limit = SIZE_MAX) {
  tuvaro::zlib::Buffer buf{};
  tuvaro::zlib::detail::FreeBuffer release{buf};
  if (!inflate_into(data, size, buf, limit))
    throw std::runtime_error("gzip content exceeds " + std::to_string(limit) + " bytes");
  return std::vector<uint8_t>(buf.data, buf.data + buf.size);
}

// The first bytes of the decoded content of a gzip stream, into buf (its
// earlier content dropped): as many as keep asks for once it sees the first
// probe bytes, the rest of the stream decoded and checked but not kept.
// False when the content passes the most that keep allows.
inline bool inflate_prefix(const uint8_t* data, size_t size, tuvaro::zlib::Buffer& buf, size_t probe,
                           const std::function<tuvaro::zlib::detail::Prefix(const uint8_t*, size_t)>& keep) {
  namespace z = tuvaro::zlib;
  const int threads = z::detail::env_int("BREVIO_THREADS", 0);
  z::detail::Out out{buf.data, 0, buf.cap, &buf, probe};
  buf.size = 0;
  const int status = z::detail::inflate_gzip_prefix(data, size, out, threads, z::Engine::automatic, probe, keep);
  buf.size = out.len;
  if (status == 2) throw std::runtime_error("gzip decode failed (corrupt stream)");
  return status == 0;
}

}  // namespace detail
}  // namespace brevio
