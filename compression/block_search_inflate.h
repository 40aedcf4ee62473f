// Speculative decoding of one piece of a raw DEFLATE stream from a place
// that may be a block start, without the data before it: the byte after a
// sync marker (00 00 FF FF), or a dynamic block header found by search. A
// back-reference into the unknown history is kept as a marker naming its
// window position, in 16-bit output, until the piece learns its window (the
// decode before it has reached its start) or its most recent 32 KiB hold no
// marker; from there the piece decodes into bytes with the chosen engine.
// Markers still held are replaced from the window when the piece is used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "checksum.h"
#include "inflate_decoder.h"
#include "system_zlib.h"
#include "zlib_types.h"

namespace tuvaro {
namespace zlib {
namespace detail {

// Input bytes of the parts given to the speculative decoder in this process:
// what its pieces may go over beside the decode with history, for tests and
// benchmarks to see.
inline std::atomic<uint64_t>& speculative_bytes() {
  static std::atomic<uint64_t> bytes{0};
  return bytes;
}

// Output the pieces of this process decoded in the marked (16-bit) form.
inline std::atomic<uint64_t>& marked_values() {
  static std::atomic<uint64_t> values{0};
  return values;
}

// The most memory the pieces of one speculative decode held at once (their
// buffers' sizes), over this process; tests reset it.
inline std::atomic<uint64_t>& speculative_held_peak() {
  static std::atomic<uint64_t> bytes{0};
  return bytes;
}

inline void note_speculative_held(uint64_t bytes) {
  std::atomic<uint64_t>& peak = speculative_held_peak();
  uint64_t seen = peak.load(std::memory_order_relaxed);
  while (seen < bytes && !peak.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

// A search for a block start examines at most this many bit positions (1 MiB
// of input): real encoders start a dynamic block well within that, and a
// stream without one there is left to the serial decode.
constexpr size_t kSearchSpanBits = size_t(8) << 20;

// 16-bit output of a piece before its history is known: values below 256
// are bytes, values from 0x8000 name the window byte at (value - 0x8000),
// the window being the 32 KiB before the piece's start.
struct MarkedOutput {
  uint16_t* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  size_t limit = SIZE_MAX;  // refused growth beyond this many values
  size_t reach = 0;         // bytes before the start that markers refer to
  size_t high = 0;          // the most values held, over the pieces it served

  MarkedOutput() = default;
  MarkedOutput(const MarkedOutput&) = delete;
  MarkedOutput& operator=(const MarkedOutput&) = delete;
  ~MarkedOutput() { std::free(data); }

  bool room(size_t n) {
    if (n > limit || len > limit - n) return false;
    const size_t need = len + n;
    if (need <= cap) return true;
    size_t target = cap < 65536 ? 65536 : 2 * cap;
    if (target < need) target = need;
    if (target > limit) target = limit;
    data = reinterpret_cast<uint16_t*>(resize_block(reinterpret_cast<uint8_t*>(data), target * sizeof(uint16_t)));
    cap = target;
    return true;
  }
};

// Copies a match of length values from distance values back within the
// output; each value equals the one distance before it. With distance 8 or
// more it moves 8 values at a time and may write up to 7 past the end.
inline void copy_values(uint16_t* dst, size_t distance, size_t length) {
  const uint16_t* src = dst - distance;
  if (distance >= 8) {
    uint16_t* const end = dst + length;
    do {
      std::memcpy(dst, src, 16);
      dst += 8;
      src += 8;
    } while (dst < end);
  } else {
    for (size_t k = 0; k < length; ++k) dst[k] = src[k];
  }
}

// A match that reaches back before the piece's start, at most kWindow
// values: positions before the start become markers; a marker copies as is.
inline void copy_marked(uint16_t* base, size_t len, size_t distance, size_t length, size_t& reach) {
  const size_t before_start = distance - len;
  if (before_start > reach) reach = before_start;
  uint16_t* const dst = base + len;
  for (size_t k = 0; k < length; ++k) {
    const size_t s = len + k;  // source index + distance
    dst[k] = s >= distance ? base[s - distance] : uint16_t(0x8000 + kWindow - (distance - s));
  }
}

// Room for one step of the fast path: two literals and the longest match
// with its copy's overshoot.
constexpr size_t kFastValues = 2 + 258 + 8;

// Symbols of one block into 16-bit output; true at its end-of-block code.
// Away from the ends of the input and of the output room a fast path runs
// without per-symbol bounds checks, as the byte decoder's does; the careful
// path handles the ends.
inline bool marked_codes(Inflater& in, const HuffTable& lit, const HuffTable& dist, MarkedOutput& o) {
  const uint32_t* const lt = lit.entries.data();
  const uint32_t* const dt = dist.entries.data();
  constexpr uint64_t lmask = (uint64_t(1) << kLitRootBits) - 1, dmask = (uint64_t(1) << kDistRootBits) - 1;
  auto lookup = [&](const uint32_t* table, uint64_t mask) {
    uint32_t e = table[in.bits & mask];
    if (entry_kind(e) == kEntryLink) {
      in.drop(int(entry_bits(e)));
      e = table[(e >> 16) + (in.bits & ((uint64_t(1) << ((e >> 8) & 15)) - 1))];
    }
    return e;
  };
  // Returns 0 when it left its bounds, 1 at the end of the block, 2 on a
  // fault. Each step starts from a refilled buffer (56-63 bits: three
  // literals, or a length and a distance with their extra bits) and so
  // loads no more than the 15 bytes from where it began.
  auto fast_path = [&]() -> int {
    uint64_t b = in.bits;
    int nb = in.nbits;
    const uint8_t* ip = in.data + in.pos;
    const uint8_t* const ip_end = in.data + in.size - 16;
    uint16_t* const base = o.data;
    uint16_t* op = base + o.len;
    uint16_t* const op_end = base + o.cap - kFastValues;
    auto refill = [&]() {
      b |= load_le64(ip) << nb;
      ip += (63 - nb) >> 3;
      nb |= 56;
    };
    auto consume = [&](uint32_t e) {
      b >>= entry_bits(e);
      nb -= int(entry_bits(e));
    };
    auto linked = [&](const uint32_t* table, uint32_t e) {
      consume(e);
      return table[(e >> 16) + (b & ((uint64_t(1) << ((e >> 8) & 15)) - 1))];
    };
    int status = 0;
    while (ip <= ip_end && op <= op_end) {
      refill();
      uint32_t e = lt[b & lmask];
      int literals = 0;
      while (entry_literal(e) && literals < 3) {
        consume(e);
        *op++ = uint16_t(e >> 16);
        e = lt[b & lmask];
        ++literals;
      }
      if (literals) continue;
      if (entry_kind(e) == kEntryLink) e = linked(lt, e);
      uint64_t before = b;
      consume(e);
      if (entry_kind(e) != kEntryBase) {
        if (entry_literal(e)) {
          *op++ = uint16_t(e >> 16);
          continue;
        }
        status = entry_kind(e) == kEntryEnd ? 1 : 2;
        break;
      }
      const size_t length = entry_value(e, before);
      e = dt[b & dmask];
      if (entry_kind(e) == kEntryLink) e = linked(dt, e);
      before = b;
      consume(e);
      const size_t distance = entry_value(e, before);
      const size_t len = size_t(op - base);
      if (entry_kind(e) != kEntryBase || distance > len + kWindow) {
        status = 2;
        break;
      }
      if (distance <= len) {
        copy_values(op, distance, length);
      } else {
        copy_marked(base, len, distance, length, o.reach);
      }
      op += length;
    }
    in.bits = b;
    in.nbits = nb;
    in.pos = size_t(ip - in.data);
    o.len = size_t(op - base);
    return status;
  };
  for (;;) {
    if (in.pos + 16 <= in.size && o.cap - o.len >= kFastValues) {
      const int status = fast_path();
      if (status) return status == 1;
    }
    if (in.nbits <= 47) {
      in.refill();
      if (in.bit_pos() > in.size * 8) return false;
    }
    uint32_t e = lookup(lt, lmask);
    uint64_t before = in.bits;
    in.drop(int(entry_bits(e)));
    if (entry_literal(e)) {
      if (o.len == o.cap && !o.room(1)) return false;
      o.data[o.len++] = uint16_t(e >> 16);
      continue;
    }
    if (entry_kind(e) != kEntryBase) return entry_kind(e) == kEntryEnd;
    const size_t length = entry_value(e, before);
    e = lookup(dt, dmask);
    before = in.bits;
    in.drop(int(entry_bits(e)));
    const size_t distance = entry_value(e, before);
    if (entry_kind(e) != kEntryBase || distance > o.len + kWindow || !o.room(length)) return false;
    if (distance <= o.len) {
      uint16_t* const dst = o.data + o.len;
      const uint16_t* const src = dst - distance;
      for (size_t k = 0; k < length; ++k) dst[k] = src[k];
    } else {
      copy_marked(o.data, o.len, distance, length, o.reach);
    }
    o.len += length;
  }
}

// True when a dynamic block header that a real encoder would write begins
// at bit: not final, a complete code-length code, a complete literal/length
// code, and a complete distance code or one of at most one symbol.
inline bool plausible_dynamic_header(const uint8_t* data, size_t size, size_t bit, HuffTable& lit,
                                     HuffTable& dist) {
  if (bit / 8 + 16 > size) return false;
  const uint64_t w = load_le64(data + bit / 8) >> (bit % 8);
  if ((w & 7) != 4 || ((w >> 3) & 31) > 29 || ((w >> 8) & 31) > 29) return false;
  // The code-length code is complete exactly when its Kraft sum is 1: each
  // length l adds 2^(7 - l) to 128. Four 3-bit lengths per table lookup.
  static constexpr struct Kraft {
    uint16_t sum[4096];
    constexpr Kraft() : sum() {
      for (int x = 0; x < 4096; ++x)
        for (int i = 0; i < 4; ++i)
          if (const int l = (x >> (3 * i)) & 7) sum[x] = uint16_t(sum[x] + (1 << (7 - l)));
    }
  } kraft{};
  const int ncl = int((w >> 13) & 15) + 4;
  const uint64_t cl = (load_le64(data + (bit + 17) / 8) >> ((bit + 17) % 8)) & ((uint64_t(1) << (3 * ncl)) - 1);
  if (kraft.sum[cl & 4095] + kraft.sum[(cl >> 12) & 4095] + kraft.sum[(cl >> 24) & 4095] +
          kraft.sum[(cl >> 36) & 4095] + kraft.sum[cl >> 48] !=
      128)
    return false;
  Inflater in{data, size, bit / 8, 0, 0, nullptr};
  in.refill();
  in.drop(int(bit % 8) + 3);
  if (!in.header(lit, dist)) return false;
  for (uint32_t e : lit.entries)
    if (entry_kind(e) == kEntryInvalid) return false;
  size_t valid = 0;
  bool linked = false;
  for (size_t k = 0; k < (size_t(1) << kDistRootBits); ++k) {
    valid += entry_kind(dist.entries[k]) != kEntryInvalid;
    linked |= entry_kind(dist.entries[k]) == kEntryLink;
  }
  return linked || valid == 0 || valid == 128 || valid == (size_t(1) << kDistRootBits);
}

// Bytes of a piece's marked output, markers taken from window (the kWindow
// bytes before the piece); the CRC-32 register advanced over them.
inline uint32_t resolve_marked(const uint16_t* v, size_t n, const uint8_t* window, uint8_t* dst, uint32_t crc) {
  constexpr size_t kStep = 4096;
  for (size_t at = 0; at < n; at += kStep) {
    const size_t end = n - at < kStep ? n : at + kStep;
    for (size_t k = at; k < end; ++k) {
      // Both looked up, one kept by a mask (all ones for a byte, whose top
      // bit is clear): no branch on the mix of bytes and markers, nor a
      // select that a compiler turns into a slow gather.
      const uint16_t x = v[k];
      const uint8_t keep = uint8_t((x >> 15) - 1);
      dst[k] = uint8_t((uint8_t(x) & keep) | (window[x & 0x7FFF] & ~keep));
    }
    crc = crc_update(crc, dst + at, end - at);
  }
  return crc;
}

// What a running piece and the decode that uses it share.
struct PieceLink {
  // Set when the piece is of no more use: it ends at its next block.
  std::atomic<bool> cancel{false};
  // Set once window holds the kWindow bytes before the piece's start, of
  // which the last `have` are valid (fewer where the stream began closer).
  std::atomic<bool> window_ready{false};
  const uint8_t* window = nullptr;
  size_t have = 0;
  // Told a trial's start once its first block has decoded.
  std::function<void(size_t)> started;

  void reset() {
    cancel.store(false, std::memory_order_relaxed);
    window_ready.store(false, std::memory_order_relaxed);
    have = 0;
  }
};

// One piece decoded from a block start found in [from_bit, to_bit).
struct FoundPiece {
  size_t start_bit = SIZE_MAX;  // SIZE_MAX: no start found
  SegmentResult result{2, 0};
  size_t blocks = 0;  // blocks decoded whole
  size_t searched_bits = 0;  // input bits the trials of the search decoded
  size_t scanned_bits = 0;   // bit positions the search examined
  MarkedOutput head;  // output while markers may occur
  Buffer tail{};      // then bytes: the kWindow bytes before them, then them
  uint32_t tail_crc = 0;
  size_t tail_len() const { return tail.size > kWindow ? tail.size - kWindow : 0; }
  size_t length() const { return head.len + tail_len(); }
  size_t tail_high = 0;  // the most bytes tail held, over the pieces it served
  // Memory the piece's buffers have used.
  size_t held() const { return head.high * sizeof(uint16_t) + tail_high; }

  FoundPiece() = default;
  FoundPiece(const FoundPiece&) = delete;
  FoundPiece& operator=(const FoundPiece&) = delete;
  ~FoundPiece() { std::free(tail.data); }
};

// Input a piece decodes in bytes between looks at its link.
constexpr size_t kPlainStepBits = size_t(8) << 19;

// Decodes the rest of a piece in bytes into t, from bit up to a block
// boundary at or past stop_bit, the final block, t's limit or a fault, in
// steps between which it looks whether it is still wanted.
inline SegmentResult decode_plain(const uint8_t* data, size_t size, size_t bit, size_t stop_bit, Engine engine,
                                  Out& t, const PieceLink* link) {
  SegmentResult r{1, bit};
  while (r.status == 1 && r.end_bit < stop_bit && t.len < t.limit) {
    if (link && link->cancel.load(std::memory_order_relaxed)) return {2, r.end_bit};
    const size_t step = stop_bit - r.end_bit > kPlainStepBits ? r.end_bit + kPlainStepBits : stop_bit;
    r = segment(engine, data, size, r.end_bit, step, t);
  }
  return r;
}

// Decodes from start_bit in 16-bit output until a block boundary at or past
// stop_bit, the final block, a fault, or a boundary where the window is known
// (link) or after which the last kWindow values hold no marker; then (status
// 1 short of stop_bit) the rest into bytes with engine. limit bounds the
// piece's output. With a link, the piece stops at the first block boundary
// after its cancel is set (status 2).
inline void decode_found_piece(const uint8_t* data, size_t size, size_t start_bit, size_t stop_bit, Engine engine,
                               size_t limit, FoundPiece& piece, PieceLink* link = nullptr) {
  piece.start_bit = start_bit;
  piece.blocks = 0;
  piece.head.len = 0;
  piece.head.reach = 0;
  piece.tail.size = 0;
  piece.tail_crc = 0;
  // Markers fade within a few blocks of real data: a head that keeps them
  // far beyond what its input plausibly expands to is left to the serial
  // decode.
  const size_t span_in = (stop_bit == SIZE_MAX ? size * 8 : stop_bit) / 8 - start_bit / 8 + 1;
  const size_t head_cap = span_in < (SIZE_MAX >> 6) ? 16 * span_in + (size_t(1) << 20) : SIZE_MAX;
  piece.head.limit = limit < head_cap ? limit : head_cap;
  MarkedOutput& o = piece.head;
  struct Count {
    MarkedOutput& o;
    ~Count() {
      marked_values().fetch_add(o.len, std::memory_order_relaxed);
      if (o.len > o.high) o.high = o.len;
    }
  };
  Inflater in{data, size, start_bit / 8, 0, 0, nullptr};
  in.refill();
  in.drop(int(start_bit % 8));
  HuffTable lit{}, dist{};
  size_t clean_from = 0, scanned = 0;  // no marker in [clean_from, scanned)
  bool known = false;
  {
    const Count count{o};
    for (;;) {
      const size_t p = in.bit_pos();
      if (p >= stop_bit || o.len >= limit) {
        piece.result = {1, p};
        return;
      }
      if (link && link->cancel.load(std::memory_order_relaxed)) {
        piece.result = {2, p};
        return;
      }
      if (link && link->window_ready.load(std::memory_order_acquire)) {
        known = true;
        break;
      }
      for (size_t k = o.len; k > scanned; --k)
        if (o.data[k - 1] > 255) {
          clean_from = k;
          break;
        }
      scanned = o.len;
      if (o.len - clean_from >= kWindow) break;
      if (in.nbits < 3) in.refill();
      const bool final_block = in.bits & 1;
      const int type = int((in.bits >> 1) & 3);
      in.drop(3);
      if (type == 0) {
        in.drop(in.nbits & 7);
        if (in.nbits < 32) in.refill();
        const uint32_t len = uint32_t(in.bits & 0xFFFF), nlen = uint32_t((in.bits >> 16) & 0xFFFF);
        in.drop(32);
        in.pos -= size_t(in.nbits) / 8;
        in.bits = 0;
        in.nbits = 0;
        if (nlen != (len ^ 0xFFFF) || in.pos > size || len > size - in.pos || !o.room(len)) {
          piece.result = {2, in.pos * 8};
          return;
        }
        for (uint32_t k = 0; k < len; ++k) o.data[o.len + k] = data[in.pos + k];
        o.len += len;
        in.pos += len;
      } else if (type == 3 ||
                 !(type == 1 ? marked_codes(in, fixed_tables().lit, fixed_tables().dist, o)
                             : in.header(lit, dist) && marked_codes(in, lit, dist, o))) {
        piece.result = {2, in.bit_pos()};
        return;
      }
      const size_t q = in.bit_pos();
      if (q > size * 8) {
        piece.result = {2, q};
        return;
      }
      if (++piece.blocks == 1 && link && link->started) link->started(start_bit);
      if (final_block) {
        piece.result = {0, q};
        return;
      }
    }
  }
  // The rest in bytes after the kWindow bytes before it: the window with the
  // head resolved, or the head's last kWindow values, all of them bytes.
  const size_t at = in.bit_pos();
  const size_t span = stop_bit == SIZE_MAX ? size - at / 8 : (stop_bit - at) / 8 + 1;
  Buffer& b = piece.tail;
  const size_t rest = limit == SIZE_MAX ? SIZE_MAX : limit - o.len;
  Out t{nullptr, kWindow, 0, &b, SIZE_MAX};
  if (known) {
    // Markers that reach before the stream's start fail the piece, as they
    // fail the serial decode.
    if (o.reach > link->have) {
      piece.result = {2, at};
      return;
    }
    b.reserve(kWindow + o.len + 3 * span + 65536);
    std::memcpy(b.data, link->window, kWindow);
    t.stream_start = kWindow - link->have;
    t.data = b.data;
    t.cap = b.cap;
    t.crc = resolve_marked(o.data, o.len, link->window, b.data + kWindow, 0xFFFFFFFFu);
    t.len += o.len;
    t.crc_len = t.len;
    o.len = 0;
  } else {
    b.reserve(kWindow + 3 * span + 65536);
    for (size_t k = 0; k < kWindow; ++k) b.data[k] = uint8_t(o.data[o.len - kWindow + k]);
    t.data = b.data;
    t.cap = b.cap;
    t.crc_restart();
  }
  t.limit = rest == SIZE_MAX ? SIZE_MAX : t.len + rest;
  piece.result = decode_plain(data, size, at, stop_bit, engine, t, link);
  b.size = t.len;
  if (b.size > piece.tail_high) piece.tail_high = b.size;
  piece.tail_crc = crc_settle(t, 1);
}

// The first bit position in [from, to) where a plausible dynamic block
// header begins; to when there is none, or once the link's cancel is set.
// Forty positions at a time are screened for a header 100 (not final,
// dynamic codes) with HLIT and HDIST at most 29.
inline size_t next_dynamic_header(const uint8_t* data, size_t size, size_t from, size_t to, HuffTable& lit,
                                  HuffTable& dist, const PieceLink* link) {
  for (size_t b = from; b < to && b / 8 + 16 <= size; b += 40) {
    if (link && link->cancel.load(std::memory_order_relaxed)) return to;
    const size_t span = to - b < 40 ? to - b : 40;
    const uint64_t w = load_le64(data + b / 8) >> (b % 8);
    uint64_t m = ~w & ~(w >> 1) & (w >> 2) & ~((w >> 4) & (w >> 5) & (w >> 6) & (w >> 7)) &
                 ~((w >> 9) & (w >> 10) & (w >> 11) & (w >> 12)) & ((uint64_t(1) << span) - 1);
    for (; m; m &= m - 1) {
      const size_t c = b + size_t(__builtin_ctzll(m));
      if (plausible_dynamic_header(data, size, c, lit, dist)) return c;
    }
  }
  return to;
}

// Searches [from_bit, to_bit), at most kSearchSpanBits positions of it, for
// the first plausible dynamic block start from which a piece decodes without
// fault, and decodes that piece. A trial that fails after whole blocks
// started at a real block, in a stream broken further on: the search ends
// there. The trials together decode no more than twice the input from
// from_bit (size bytes being all the pieces may see): each sees only what is
// left of that, and the search ends when it is spent. It also ends soon
// after the link's cancel is set.
inline void search_piece(const uint8_t* data, size_t size, size_t from_bit, size_t to_bit, size_t stop_bit,
                         Engine engine, size_t limit, FoundPiece& piece, PieceLink* link = nullptr) {
  HuffTable lit{}, dist{};
  if (to_bit > 8 * size) to_bit = 8 * size;
  if (to_bit > from_bit && to_bit - from_bit > kSearchSpanBits) to_bit = from_bit + kSearchSpanBits;
  piece.searched_bits = 0;
  piece.scanned_bits = 0;
  const size_t budget = from_bit < 8 * size ? 2 * (8 * size - from_bit) : 0;
  for (size_t b = from_bit; b < to_bit && piece.searched_bits < budget; ++b) {
    b = next_dynamic_header(data, size, b, to_bit, lit, dist, link);
    piece.scanned_bits = b - from_bit + (b < to_bit);
    if (b >= to_bit) break;
    const size_t left = budget - piece.searched_bits;
    const size_t seen = left / 8 < size - b / 8 ? b / 8 + left / 8 + 1 : size;
    decode_found_piece(data, seen, b, stop_bit, engine, limit, piece, link);
    // A fault's position, or where the input seen ends when it is unknown.
    const size_t end = piece.result.end_bit > b && piece.result.end_bit < 8 * seen ? piece.result.end_bit : 8 * seen;
    piece.searched_bits += end - b;
    if (piece.result.status != 2) return;
    if (piece.blocks) break;
  }
  piece.start_bit = SIZE_MAX;
  piece.result = {2, 0};
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
