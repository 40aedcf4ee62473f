// Speculative parallel decoding of a raw DEFLATE stream that has no empty
// stored blocks to cut at (a single-member gzip file from gzip or zlib). Each
// piece searches its part of the input for the start of a dynamic block and
// decodes from there without the data before it: a back-reference into that
// unknown history is kept as a marker naming its window position, in 16-bit
// output, until the piece's most recent 32 KiB hold no marker; from there the
// piece decodes into bytes with the chosen engine. A piece is used only when
// the decode before it stopped exactly at its start; its markers are then
// replaced from the 32 KiB that precede it. Everything else is decoded
// serially with history.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "checksum.h"
#include "inflate_decoder.h"
#include "parallel_for.h"
#include "system_zlib.h"
#include "zlib_types.h"

namespace tuvaro {
namespace zlib {
namespace detail {

// Input bytes of the ranges given to the speculative decoder in this
// process: what its pieces may go over beside the serial decode, for tests
// and benchmarks to see.
inline std::atomic<uint64_t>& speculative_bytes() {
  static std::atomic<uint64_t> bytes{0};
  return bytes;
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

// True when a window holds no marker over its last kWindow values.
inline bool marker_free(const uint16_t* v, size_t from, size_t to) {
  for (size_t k = from; k < to; ++k)
    if (v[k] > 255) return false;
  return true;
}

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

// One piece decoded from a block start found in [from_bit, to_bit).
struct FoundPiece {
  size_t start_bit = SIZE_MAX;  // SIZE_MAX: no start found
  SegmentResult result{2, 0};
  size_t blocks = 0;  // blocks decoded whole
  size_t searched_bits = 0;  // input bits the trials of the search decoded
  size_t scanned_bits = 0;   // bit positions the search examined
  MarkedOutput head;  // output while markers may occur
  Buffer tail{};      // then bytes: the last kWindow of head, then the rest
  uint32_t tail_crc = 0;
  size_t tail_len() const { return tail.size > kWindow ? tail.size - kWindow : 0; }
  size_t length() const { return head.len + tail_len(); }

  FoundPiece() = default;
  FoundPiece(const FoundPiece&) = delete;
  FoundPiece& operator=(const FoundPiece&) = delete;
  ~FoundPiece() { std::free(tail.data); }
};

// Decodes from start_bit in 16-bit output until a block boundary at or past
// stop_bit, the final block, a fault, or a boundary after which the last
// kWindow values hold no marker; then (status 1 short of stop_bit) the rest
// into bytes with engine. limit bounds the piece's output.
inline void decode_found_piece(const uint8_t* data, size_t size, size_t start_bit, size_t stop_bit, Engine engine,
                               size_t limit, FoundPiece& piece) {
  piece.start_bit = start_bit;
  piece.blocks = 0;
  piece.head.len = 0;
  piece.head.reach = 0;
  // Markers fade within a few blocks of real data: a head that keeps them
  // far beyond what its input plausibly expands to is left to the serial
  // decode.
  const size_t span_in = (stop_bit == SIZE_MAX ? size * 8 : stop_bit) / 8 - start_bit / 8 + 1;
  const size_t head_cap = span_in < (SIZE_MAX >> 6) ? 16 * span_in + (size_t(1) << 20) : SIZE_MAX;
  piece.head.limit = limit < head_cap ? limit : head_cap;
  piece.tail.size = 0;
  Inflater in{data, size, start_bit / 8, 0, 0, nullptr};
  in.refill();
  in.drop(int(start_bit % 8));
  HuffTable lit{}, dist{};
  size_t clean_from = 0, scanned = 0;  // no marker in [clean_from, scanned)
  for (;;) {
    const size_t p = in.bit_pos();
    MarkedOutput& o = piece.head;
    if (p >= stop_bit || o.len >= limit) {
      piece.result = {1, p};
      return;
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
    ++piece.blocks;
    if (final_block) {
      piece.result = {0, q};
      return;
    }
  }
  // The last kWindow values are bytes: they are the history of the rest.
  const MarkedOutput& o = piece.head;
  const size_t span = stop_bit == SIZE_MAX ? size - in.bit_pos() / 8 : (stop_bit - in.bit_pos()) / 8 + 1;
  piece.tail.reserve(kWindow + 3 * span + 65536);
  for (size_t k = 0; k < kWindow; ++k) piece.tail.data[k] = uint8_t(o.data[o.len - kWindow + k]);
  const size_t rest = limit == SIZE_MAX ? SIZE_MAX : limit - o.len;
  Out t{piece.tail.data, kWindow, piece.tail.cap, &piece.tail, rest == SIZE_MAX ? SIZE_MAX : kWindow + rest};
  t.crc_restart();
  piece.result = segment(engine, data, size, in.bit_pos(), stop_bit, t);
  piece.tail.size = t.len;
  piece.tail_crc = crc_settle(t, 1);
}

// The first bit position in [from, to) where a plausible dynamic block
// header begins; to when there is none, or once cancel is set.
// Forty positions at a time are screened for a header 100 (not final,
// dynamic codes) with HLIT and HDIST at most 29.
inline size_t next_dynamic_header(const uint8_t* data, size_t size, size_t from, size_t to, HuffTable& lit,
                                  HuffTable& dist, const std::atomic<bool>* cancel) {
  for (size_t b = from; b < to && b / 8 + 16 <= size; b += 40) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return to;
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
// after cancel is set.
inline void search_piece(const uint8_t* data, size_t size, size_t from_bit, size_t to_bit, size_t stop_bit,
                         Engine engine, size_t limit, FoundPiece& piece,
                         const std::atomic<bool>* cancel = nullptr) {
  HuffTable lit{}, dist{};
  if (to_bit > 8 * size) to_bit = 8 * size;
  if (to_bit > from_bit && to_bit - from_bit > kSearchSpanBits) to_bit = from_bit + kSearchSpanBits;
  piece.searched_bits = 0;
  piece.scanned_bits = 0;
  const size_t budget = from_bit < 8 * size ? 2 * (8 * size - from_bit) : 0;
  for (size_t b = from_bit; b < to_bit && piece.searched_bits < budget; ++b) {
    b = next_dynamic_header(data, size, b, to_bit, lit, dist, cancel);
    piece.scanned_bits = b - from_bit + (b < to_bit);
    if (b >= to_bit) break;
    const size_t left = budget - piece.searched_bits;
    const size_t seen = left / 8 < size - b / 8 ? b / 8 + left / 8 + 1 : size;
    decode_found_piece(data, seen, b, stop_bit, engine, limit, piece);
    // A fault's position, or where the input seen ends when it is unknown.
    const size_t end = piece.result.end_bit > b && piece.result.end_bit < 8 * seen ? piece.result.end_bit : 8 * seen;
    piece.searched_bits += end - b;
    if (piece.result.status != 2) return;
    if (piece.blocks) break;
  }
  piece.start_bit = SIZE_MAX;
  piece.result = {2, 0};
}

// Bytes of a piece's marked output, markers taken from window (the kWindow
// bytes before the piece); the CRC-32 register advanced over them.
inline uint32_t resolve_marked(const uint16_t* v, size_t n, const uint8_t* window, uint8_t* dst, uint32_t crc) {
  constexpr size_t kStep = 4096;
  for (size_t at = 0; at < n; at += kStep) {
    const size_t end = n - at < kStep ? n : at + kStep;
    for (size_t k = at; k < end; ++k) {
      // Both looked up, one kept: no branch on the mix of bytes and markers.
      const uint16_t x = v[k];
      const uint8_t marked = window[x & 0x7FFF];
      dst[k] = x < 256 ? uint8_t(x) : marked;
    }
    crc = crc_update(crc, dst + at, end - at);
  }
  return crc;
}

// Decodes a raw DEFLATE stream from start_bit (a block boundary, out holding
// the history before it) up to the first block boundary at or past stop_bit,
// in parts searched for block starts, on t threads. The result as segment
// would give it for that range.
inline SegmentResult inflate_found_blocks(const uint8_t* data, size_t size, Out& out, size_t t, Engine engine,
                                          size_t start_bit, size_t stop_bit = SIZE_MAX) {
  const size_t first = start_bit / 8;
  const size_t end = stop_bit / 8 < size ? stop_bit / 8 : size;
  const size_t parts_wanted = 2 * t, parts_fit = end > first ? (end - first) / 1048576 : 0;
  const size_t parts = parts_wanted < parts_fit ? parts_wanted : parts_fit;
  {
    // Stored blocks and fixed codes leave nothing to find: a stream that
    // uses them has them where the range starts, and decodes serially.
    HuffTable lit{}, dist{};
    if (parts < 2 || !plausible_dynamic_header(data, size, start_bit, lit, dist))
      return segment(engine, data, size, start_bit, stop_bit, out);
  }
  speculative_bytes().fetch_add(end - first, std::memory_order_relaxed);
  auto part_bit = [&](size_t i) {
    return i >= parts ? stop_bit : 8 * (first + size_t((unsigned __int128)(end - first) * i / parts));
  };
  // With a limit each piece but the first holds at most twice its share of
  // what the limit leaves; one that would hold more is finished serially.
  const size_t left = out.limit == SIZE_MAX ? SIZE_MAX : out.limit > out.len ? out.limit - out.len : 0;
  const size_t piece_limit = left == SIZE_MAX ? SIZE_MAX : 2 * (left / parts) + 65536;

  // Piece 0 decodes with history into a buffer of its own after a copy of
  // it; the others search their part.
  const size_t history = out.len - out.stream_start < kWindow ? out.len - out.stream_start : kWindow;
  Buffer zero{};
  FreeBuffer release{zero};
  SegmentResult zero_result{2, 0};
  uint32_t zero_crc = 0;
  std::vector<FoundPiece> pieces(parts);
  // Once piece 0 has reached the end of the stream, or a fault, the others
  // are of no use.
  std::atomic<bool> ended{false};
  parallel_for(parts, int(t), [&](size_t i) {
    if (i == 0) {
      zero.reserve(history + 3 * (part_bit(1) / 8 - first) + 65536);
      if (history) std::memcpy(zero.data, out.data + out.len - history, history);
      // It has its history: it stops where the serial decode would.
      Out o{zero.data, history, zero.cap, &zero, left == SIZE_MAX ? SIZE_MAX : history + left};
      o.crc_restart();
      zero_result = segment(engine, data, size, start_bit, part_bit(1), o);
      zero.size = o.len;
      zero_crc = crc_settle(o, 1);
      if (zero_result.status != 1) ended.store(true, std::memory_order_relaxed);
      return;
    }
    if (ended.load(std::memory_order_relaxed)) return;
    // A piece decodes no further than the next part, where the piece it has
    // to meet starts.
    const size_t seen = i + 2 < parts ? part_bit(i + 2) / 8 : size;
    search_piece(data, seen, part_bit(i), part_bit(i + 1), part_bit(i + 1), engine, piece_limit, pieces[i], &ended);
  });

  // Accepted output waits in place lists until it is written into out in
  // parallel. window: the kWindow bytes before the next piece (its last
  // have bytes valid), kept per accepted piece that has markers.
  struct Place {
    const FoundPiece* piece;  // null: piece 0's bytes
    size_t offset;
    size_t window;  // index into windows
    uint32_t crc;
  };
  std::vector<Place> places;
  std::vector<std::vector<uint8_t>> windows;
  std::vector<uint8_t> window(kWindow, 0);
  size_t have = 0;     // valid bytes at the end of window
  size_t vlen = out.len;  // out's length once the places are written
  auto refresh_from_out = [&]() {
    have = out.len < kWindow ? out.len : kWindow;
    if (have) std::memcpy(window.data() + kWindow - have, out.data + out.len - have, have);
  };
  auto push_window = [&](const uint8_t* bytes, size_t n) {
    // A piece without output (empty blocks only) leaves the window as it is.
    if (n == 0) return;
    if (n >= kWindow) {
      std::memcpy(window.data(), bytes + n - kWindow, kWindow);
      have = kWindow;
      return;
    }
    std::memmove(window.data(), window.data() + n, kWindow - n);
    std::memcpy(window.data() + kWindow - n, bytes, n);
    have = have + n < kWindow ? have + n : kWindow;
  };
  auto flush = [&]() {
    parallel_for(places.size(), int(t), [&](size_t k) {
      Place& pl = places[k];
      uint8_t* dst = out.data + pl.offset;
      if (!pl.piece) {
        std::memcpy(dst, zero.data + history, zero.size - history);
        pl.crc = zero_crc;
        return;
      }
      const FoundPiece& p = *pl.piece;
      const uint32_t c = ~resolve_marked(p.head.data, p.head.len, windows[pl.window].data(), dst, 0xFFFFFFFFu);
      if (p.tail_len()) std::memcpy(dst + p.head.len, p.tail.data + kWindow, p.tail_len());
      pl.crc = crc_combine(c, p.tail_crc, p.tail_len());
    });
    uint32_t crc = crc_settle(out, int(t));
    size_t at = out.len;
    for (const Place& pl : places) {
      const size_t n = pl.piece ? pl.piece->length() : zero.size - history;
      crc = crc_combine(crc, pl.crc, n);
      at += n;
    }
    out.len = at;
    out.crc = ~crc;
    out.crc_len = at;
    places.clear();
    windows.clear();
  };
  // Reserves n more bytes of out past the places; false when it cannot.
  auto reserve_place = [&](size_t n) { return out.room(vlen - out.len + n); };

  auto finish = [&](SegmentResult r) {
    flush();
    return r;
  };

  refresh_from_out();
  // Piece 0 is redone serially when it failed or would pass the limit by
  // more than the Out grows without its overflow handler.
  const size_t zero_len = zero.size - history;
  SegmentResult cur{1, start_bit};
  if (zero_result.status != 2 &&
      out.len <= out.most() && zero_len <= out.most() - out.len && reserve_place(zero_len)) {
    places.push_back(Place{nullptr, vlen, 0, 0});
    vlen += zero_len;
    push_window(zero.data, zero.size);
    cur = zero_result;
  }
  size_t next = 1;
  auto skip_passed = [&]() {
    while (next < parts && (pieces[next].start_bit == SIZE_MAX || pieces[next].start_bit < cur.end_bit)) ++next;
  };
  while (cur.status == 1) {
    if (vlen >= out.limit) return finish(cur);
    skip_passed();
    if (next < parts && pieces[next].start_bit == cur.end_bit) {
      const FoundPiece& p = pieces[next];
      ++next;
      // A piece that would reach the limit is left to the serial decode,
      // which stops at the first block boundary there.
      if (p.result.status != 2 && p.head.reach <= vlen - out.stream_start &&
          (out.limit == SIZE_MAX || p.length() < out.limit - vlen) && reserve_place(p.length())) {
        windows.push_back(window);
        places.push_back(Place{&p, vlen, windows.size() - 1, 0});
        vlen += p.length();
        if (p.tail.size >= kWindow) {
          push_window(p.tail.data, p.tail.size);
        } else {
          const size_t n = p.head.len < kWindow ? p.head.len : kWindow;
          std::vector<uint8_t> bytes(n);
          resolve_marked(p.head.data + p.head.len - n, n, windows.back().data(), bytes.data(), 0);
          push_window(bytes.data(), n);
        }
        cur = p.result;
        continue;
      }
      skip_passed();
    }
    // Catch-up: serially with history up to the next piece's start.
    flush();
    if (cur.end_bit >= stop_bit) break;
    cur = segment(engine, data, size, cur.end_bit, next < parts ? pieces[next].start_bit : stop_bit, out);
    vlen = out.len;
    refresh_from_out();
  }
  return finish(cur);
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
