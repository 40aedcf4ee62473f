// Built-in raw DEFLATE decoder (RFC 1951). Decodes blocks from any bit
// position at which a block begins and stops at the final block, at a stop
// bit, at the sink's limit or at the first fault. Alongside the symbols it
// advances the sink's running CRC-32, in slots the symbol loop leaves idle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "crc32.h"
#include "deflate_tables.h"
#include "zlib_types.h"

// The symbol loop is also compiled for BMI2 (one-instruction variable shifts
// and masks) and chosen at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TUVARO_ZLIB_BMI2 1
#define TUVARO_ZLIB_INLINE __attribute__((always_inline)) inline
#define TUVARO_ZLIB_LAMBDA_INLINE __attribute__((always_inline))
#else
#define TUVARO_ZLIB_INLINE inline
#define TUVARO_ZLIB_LAMBDA_INLINE
#endif

namespace tuvaro {
namespace zlib {
namespace detail {

// status 0: final block decoded; 1: stopped before a block header (stop bit
// or limit reached); 2: error. end_bit: where decoding stopped.
struct SegmentResult {
  int status;
  size_t end_bit;
};

// Root table sizes: most codes decode with one lookup.
constexpr int kLitRootBits = 10, kDistRootBits = 8;

// Two-level table. Entry: bits 0-7 the bits consumed at its level (the code
// bits, plus the extra bits of a length or distance, so that one shift takes
// both; the root bits for a link), 8-11 the code bits at its level (the index
// bits for a link), 12-15 kind, 16-31 literal, base value or subtable start.
struct HuffTable {
  std::vector<uint32_t> entries;
  int root_bits;
};

enum : uint32_t { kEntryLiteral = 0, kEntryBase = 1, kEntryEnd = 2, kEntryLink = 3, kEntryInvalid = 4 };
constexpr uint32_t kInvalidEntry = kEntryInvalid << 12;

inline uint32_t entry_kind(uint32_t e) { return (e >> 12) & 15; }
inline bool entry_literal(uint32_t e) { return !(e & 0xF000); }
// Bits an entry consumes: at most 28, so a shift by the entry's low six bits
// (all a shift instruction reads) takes exactly them.
inline unsigned entry_bits(uint32_t e) { return e & 63; }

// Base value plus extra bits of a length or distance entry, from the bit
// buffer as it was before the entry's bits were consumed.
inline size_t entry_value(uint32_t e, uint64_t before) {
  return (e >> 16) + size_t((before & ((uint64_t(1) << entry_bits(e)) - 1)) >> ((e >> 8) & 15));
}

// Entry of a symbol without its code bits: value, kind and extra-bit count.
inline uint32_t huff_entry(int sym, bool distance) {
  if (distance) {
    if (sym < 30) return (uint32_t(kDistBase[sym]) << 16) | (kEntryBase << 12) | kDistExtra[sym];
    return kInvalidEntry;
  }
  if (sym < 256) return (uint32_t(sym) << 16) | (kEntryLiteral << 12);
  if (sym == 256) return kEntryEnd << 12;
  if (sym < 286) return (uint32_t(kLenBase[sym - 257]) << 16) | (kEntryBase << 12) | kLenExtra[sym - 257];
  return kInvalidEntry;
}

// The entry at a level where the code takes l bits.
inline uint32_t place_entry(uint32_t v, int l) { return v + (uint32_t(l) << 8) + uint32_t(l); }

// The low n bits of code in reverse order (n at most 15).
inline uint32_t reverse_code(uint32_t code, int n) {
  static constexpr struct Rev8 {
    uint8_t v[256];
    constexpr Rev8() : v() {
      for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int k = 0; k < 8; ++k) r |= ((i >> k) & 1) << (7 - k);
        v[i] = uint8_t(r);
      }
    }
  } rev8{};
  return ((uint32_t(rev8.v[code & 0xFF]) << 8) | rev8.v[(code >> 8) & 0xFF]) >> (16 - n);
}

// Builds the table of a canonical code; false when over-subscribed or
// incomplete. As zlib, an empty code (a distance code that no length may
// use) and a code of one 1-bit code are let through, their free patterns
// left invalid.
inline bool huff_table(const uint8_t* lengths, int n, int root_bits, bool distance, HuffTable& table) {
  int count[16] = {0};
  for (int i = 0; i < n; ++i) count[lengths[i]]++;
  int left = 2 - count[1];
  if (left < 0) return false;
  for (int l = 2; l <= 15; ++l) {
    left = 2 * left - count[l];
    if (left < 0) return false;
  }
  const int codes = n - count[0];
  if (left > 0 && codes != 0 && !(codes == 1 && count[1] == 1)) return false;
  // Symbols in canonical order: by code length, then by value.
  int start[17];
  start[1] = 0;
  for (int l = 1; l <= 15; ++l) start[l + 1] = start[l] + count[l];
  uint16_t sorted[288];
  {
    int at[16];
    std::memcpy(at, start, sizeof at);
    for (int s = 0; s < n; ++s)
      if (lengths[s]) sorted[at[lengths[s]]++] = uint16_t(s);
  }

  // Codes of up to root_bits bits: each is written once into a table of 2^l
  // entries, which is doubled before the next length, so every entry ends up
  // at all the indices whose low l bits are its reversed code.
  const uint32_t root_size = 1u << root_bits, root_mask = root_size - 1;
  table.root_bits = root_bits;
  table.entries.resize(root_size);
  uint32_t* e = table.entries.data();
  e[0] = e[1] = kInvalidEntry;
  uint32_t code = 0;
  int k = 0;
  for (int l = 1; l <= root_bits; ++l) {
    if (l > 1) std::memcpy(e + (size_t(1) << (l - 1)), e, sizeof(uint32_t) << (l - 1));
    for (const int end = start[l + 1]; k < end; ++k, ++code)
      e[reverse_code(code, l)] = place_entry(huff_entry(sorted[k], distance), l);
    code <<= 1;
  }
  if (k == start[16]) return true;

  // Longer codes: a subtable per root prefix, sized for its longest code and
  // appended in ascending order of the prefix.
  uint8_t sub_bits[1024] = {0};
  {
    uint32_t c = code;
    for (int l = root_bits + 1, j = k; l <= 15; ++l, c <<= 1)
      for (const int end = start[l + 1]; j < end; ++j, ++c) {
        const uint32_t prefix = reverse_code(c, l) & root_mask;
        if (l - root_bits > sub_bits[prefix]) sub_bits[prefix] = uint8_t(l - root_bits);
      }
  }
  for (uint32_t prefix = 0; prefix < root_size; ++prefix) {
    if (!sub_bits[prefix]) continue;
    const uint32_t at = uint32_t(table.entries.size());
    table.entries.resize(at + (1u << sub_bits[prefix]), kInvalidEntry);
    table.entries[prefix] = (at << 16) | (kEntryLink << 12) | (uint32_t(sub_bits[prefix]) << 8) | uint32_t(root_bits);
  }
  e = table.entries.data();
  for (int l = root_bits + 1; l <= 15; ++l, code <<= 1)
    for (const int end = start[l + 1]; k < end; ++k, ++code) {
      const uint32_t rev = reverse_code(code, l);
      const uint32_t link = e[rev & root_mask];
      const uint32_t at = link >> 16, size = 1u << ((link >> 8) & 15);
      const uint32_t v = place_entry(huff_entry(sorted[k], distance), l - root_bits);
      for (uint32_t i = rev >> root_bits; i < size; i += 1u << (l - root_bits)) e[at + i] = v;
    }
  return true;
}

struct FixedTables {
  HuffTable lit;
  HuffTable dist;
};

inline const FixedTables& fixed_tables() {
  static const FixedTables tables = [] {
    FixedTables f;
    uint8_t l[288];
    for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    huff_table(l, 288, kLitRootBits, false, f.lit);
    // Distance codes 30 and 31 complete the code; their entries are invalid.
    uint8_t d[32];
    std::memset(d, 5, sizeof d);
    huff_table(d, 32, kDistRootBits, true, f.dist);
    return f;
  }();
  return tables;
}

#ifdef TUVARO_ZLIB_BMI2
inline bool cpu_has_bmi2() {
  static const bool has = __builtin_cpu_supports("bmi2");
  return has;
}
#endif

// Bytes copy_match may write past the end of a match (at most 31).
constexpr size_t kCopySlack = 32;
// Output room for one step of the fast decoding path: two literals and the
// longest match with its copy slack.
constexpr size_t kFastRoom = 2 + 258 + kCopySlack;

// Copies a match of length bytes from distance bytes back; each byte equals
// the one distance before it. Writes up to kCopySlack bytes past the end.
inline void copy_match(uint8_t* dst, size_t distance, size_t length) {
  uint8_t* const end = dst + length;
  const uint8_t* src = dst - distance;
  if (distance >= 16) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + 16, src + 16, 16);
    if (length > 32) {
      dst += 32;
      src += 32;
      do {
        std::memcpy(dst, src, 16);
        dst += 16;
        src += 16;
      } while (dst < end);
    }
  } else if (distance >= 8) {
    do {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < end);
  } else if (distance == 1) {
    const uint64_t v = uint64_t(*src) * 0x0101010101010101ull;
    do {
      std::memcpy(dst, &v, 8);
      std::memcpy(dst + 8, &v, 8);
      dst += 16;
    } while (dst < end);
  } else {
    // Distances 2-7: the first bytes one by one up to a multiple of the
    // distance that is at least 8, then 8-byte blocks at that wider
    // distance, which repeats the same pattern.
    const size_t wide = distance * ((8 + distance - 1) / distance);
    const size_t head = length < wide ? length : wide;
    for (size_t i = 0; i < head; ++i) dst[i] = src[i];
    if (length > wide) {
      uint8_t* d = dst + wide;
      const uint8_t* s = dst;
      do {
        std::memcpy(d, s, 8);
        d += 8;
        s += 8;
      } while (d < end);
    }
  }
}

struct Inflater {
  const uint8_t* data;
  size_t size;
  size_t pos;     // next input byte to load; may run past size
  uint64_t bits;  // next input bits, least significant first
  int nbits;
  Out* out;

  size_t bit_pos() const { return pos * 8 - size_t(nbits); }

  // Tops up the bit buffer; past the end of the input it fills with zeros.
  void refill() {
    if (nbits > 56) return;
    if (pos + 8 <= size) {
      bits |= load_le64(data + pos) << nbits;
      pos += size_t(63 - nbits) >> 3;
      nbits |= 56;
    } else {
      while (nbits <= 56) {
        bits |= uint64_t(pos < size ? data[pos] : 0) << nbits;
        ++pos;
        nbits += 8;
      }
    }
  }

  void drop(int n) {
    bits >>= n;
    nbits -= n;
  }

  // Reads a dynamic block header and builds both tables.
  bool header(HuffTable& lit, HuffTable& dist) {
    if (nbits < 14) refill();
    int nlit = int(bits & 31) + 257;
    int ndist = int((bits >> 5) & 31) + 1;
    int ncl = int((bits >> 10) & 15) + 4;
    drop(14);
    if (nlit > 286 || ndist > 30) return false;

    uint8_t cl[19] = {0};
    for (int i = 0; i < ncl; ++i) {
      if (nbits <= 2) refill();
      cl[kClOrder[i]] = uint8_t(bits & 7);
      drop(3);
    }
    int count[8] = {0};
    for (int i = 0; i < 19; ++i) count[cl[i]]++;
    int left = 2 - count[1];
    if (left < 0) return false;
    for (int l = 2; l <= 7; ++l) {
      left = 2 * left - count[l];
      if (left < 0) return false;
    }
    if (left != 0) return false;  // incomplete, or no code at all
    uint32_t next[8] = {0};
    for (int l = 2; l <= 7; ++l) next[l] = 2 * (next[l - 1] + count[l - 1]);
    uint16_t flat[128] = {0};  // symbol << 3 | length
    for (int s = 0; s < 19; ++s) {
      int l = cl[s];
      if (!l) continue;
      for (uint32_t i = reverse_bits(next[l]++, l); i < 128; i += 1u << l) flat[i] = uint16_t((s << 3) | l);
    }

    uint8_t lens[286 + 30];
    const int total = nlit + ndist;
    int k = 0;
    while (k < total) {
      if (nbits <= 13) refill();
      uint16_t e = flat[bits & 127];
      int l = e & 7;
      if (!l) return false;
      drop(l);
      int sym = e >> 3;
      if (sym < 16) {
        lens[k++] = uint8_t(sym);
        continue;
      }
      int rep;
      uint8_t v = 0;
      if (sym == 16) {
        if (k == 0) return false;
        v = lens[k - 1];
        rep = 3 + int(bits & 3);
        drop(2);
      } else if (sym == 17) {
        rep = 3 + int(bits & 7);
        drop(3);
      } else {
        rep = 11 + int(bits & 127);
        drop(7);
      }
      if (k + rep > total) return false;
      std::memset(lens + k, v, size_t(rep));
      k += rep;
    }
    if (lens[256] == 0) return false;
    return huff_table(lens, nlit, kLitRootBits, false, lit) && huff_table(lens + nlit, ndist, kDistRootBits, true, dist);
  }

  // Decodes one block's symbols; true at its end-of-block code. Away from
  // the ends of the input and of the output room a fast path runs without
  // per-symbol bounds checks; the careful path handles the ends.
  bool codes(const HuffTable& lit, const HuffTable& dist) {
#ifdef TUVARO_ZLIB_BMI2
    if (cpu_has_bmi2()) return codes_bmi2(lit, dist);
#endif
    return codes_body(lit, dist);
  }

#ifdef TUVARO_ZLIB_BMI2
  // The same loop compiled for BMI2: variable shifts and bit masks in one
  // instruction each.
  __attribute__((target("bmi2"))) bool codes_bmi2(const HuffTable& lit, const HuffTable& dist) {
    return codes_body(lit, dist);
  }
#endif

  TUVARO_ZLIB_INLINE bool codes_body(const HuffTable& lit, const HuffTable& dist) {
    const uint32_t* const lt = lit.entries.data();
    const uint32_t* const dt = dist.entries.data();
    constexpr uint64_t lmask = (uint64_t(1) << kLitRootBits) - 1, dmask = (uint64_t(1) << kDistRootBits) - 1;
    const uint8_t* const in = data;
    const size_t n = size;
    uint64_t b = bits;
    int nb = nbits;
    size_t p = pos;
    Out& o = *out;
    uint8_t* od = o.data;
    size_t olen = o.len, ocap = o.cap;
    bool ok = false;
    // Entry of a code, following a link into its subtable.
    auto lookup = [&](const uint32_t* table, uint64_t mask) TUVARO_ZLIB_LAMBDA_INLINE {
      uint32_t e = table[b & mask];
      if (entry_kind(e) == kEntryLink) {
        b >>= entry_bits(e);
        nb -= int(entry_bits(e));
        e = table[(e >> 16) + (b & ((uint64_t(1) << ((e >> 8) & 15)) - 1))];
      }
      return e;
    };

    // Fast path on pointers, while 16 input bytes and kFastRoom bytes of
    // output room remain. Each step starts from a refilled buffer (56-63
    // bits: three literals or one length/distance pair with all extra bits)
    // and an entry looked up while at least 15 bits were held, which
    // refilling leaves valid. A step refills at most twice, which loads no
    // more than the 15 bytes from where it began, so it begins only while 16
    // bytes remain there. Returns 0 when it left those bounds, 1 at the end
    // of the block, 2 on a fault.
    auto fast_path = [&]() TUVARO_ZLIB_LAMBDA_INLINE -> int {
      const uint8_t* ip = in + p;
      const uint8_t* const ip_end = in + n - 16;
      uint8_t* op = od + olen;
      uint8_t* const op_end = od + ocap - kFastRoom;
      const uint8_t* const history = od + o.stream_start;
      // One slicing-by-8 step of the running CRC-32 per step of the loop,
      // over output that is final; it lags behind long matches and
      // catches up on runs of literals.
      const CrcTables& ct = crc_tables();
      uint32_t crc = o.crc;
      const uint8_t* cp = od + o.crc_len;
      auto refill_fast = [&]() TUVARO_ZLIB_LAMBDA_INLINE {
        b |= load_le64(ip) << nb;
        ip += (63 - nb) >> 3;
        nb |= 56;
      };
      auto consume = [&](uint32_t e) TUVARO_ZLIB_LAMBDA_INLINE {
        b >>= entry_bits(e);
        nb -= int(entry_bits(e));
      };
      int status = 0;
      refill_fast();
      uint32_t e = lt[b & lmask];
      while (ip <= ip_end && op <= op_end) {
        if (cp + 8 <= op) {
          crc = crc_step8(ct, crc, cp);
          cp += 8;
        }
        if (entry_literal(e)) {
          consume(e);
          *op++ = uint8_t(e >> 16);
          e = lt[b & lmask];
          if (entry_literal(e)) {
            consume(e);
            *op++ = uint8_t(e >> 16);
            e = lt[b & lmask];
            if (entry_literal(e)) {
              consume(e);
              *op++ = uint8_t(e >> 16);
              refill_fast();
              e = lt[b & lmask];
              continue;
            }
          }
          refill_fast();
        }
        if (entry_kind(e) == kEntryLink) {
          consume(e);
          e = lt[(e >> 16) + (b & ((uint64_t(1) << ((e >> 8) & 15)) - 1))];
        }
        uint64_t before = b;
        consume(e);
        if (entry_kind(e) != kEntryBase) {
          if (entry_literal(e)) {
            *op++ = uint8_t(e >> 16);
            refill_fast();
            e = lt[b & lmask];
            continue;
          }
          status = entry_kind(e) == kEntryEnd ? 1 : 2;
          break;
        }
        const size_t length = entry_value(e, before);
        e = dt[b & dmask];
        if (entry_kind(e) == kEntryLink) {
          consume(e);
          e = dt[(e >> 16) + (b & ((uint64_t(1) << ((e >> 8) & 15)) - 1))];
        }
        before = b;
        consume(e);
        const size_t distance = entry_value(e, before);
        if (entry_kind(e) != kEntryBase || distance > size_t(op - history)) {
          status = 2;
          break;
        }
        // The next entry is looked up before the copy so the two overlap.
        refill_fast();
        e = lt[b & lmask];
        copy_match(op, distance, length);
        op += length;
      }
      o.crc = crc;
      o.crc_len = size_t(cp - od);
      p = size_t(ip - in);
      olen = size_t(op - od);
      return status;
    };

    for (;;) {
      if (p + 16 <= n && ocap - olen >= kFastRoom) {
        const int status = fast_path();
        if (status) {
          ok = status == 1;
          break;
        }
      }
      // Careful path: one symbol, refilling byte by byte near the end of the
      // input and growing the output as needed.
      if (nb <= 47) {
        if (p + 8 <= n) {
          b |= load_le64(in + p) << nb;
          p += size_t(63 - nb) >> 3;
          nb |= 56;
        } else {
          while (nb <= 56) {
            b |= uint64_t(p < n ? in[p] : 0) << nb;
            ++p;
            nb += 8;
          }
          // Bits past the end of the input were consumed: the stream is cut.
          if (p * 8 - size_t(nb) > n * 8) break;
        }
      }
      uint32_t e = lookup(lt, lmask);
      uint64_t before = b;
      b >>= entry_bits(e);
      nb -= int(entry_bits(e));
      if (entry_literal(e)) {
        if (olen == ocap) {
          o.len = olen;
          if (!o.room(1)) break;
          od = o.data;
          ocap = o.cap;
          olen = o.len;
        }
        od[olen++] = uint8_t(e >> 16);
        continue;
      }
      if (entry_kind(e) != kEntryBase) {
        ok = entry_kind(e) == kEntryEnd;
        break;
      }
      const size_t length = entry_value(e, before);
      e = lookup(dt, dmask);
      before = b;
      b >>= entry_bits(e);
      nb -= int(entry_bits(e));
      const size_t distance = entry_value(e, before);
      if (entry_kind(e) != kEntryBase || distance > olen - o.stream_start) break;

      o.len = olen;
      if (!o.room(length + kCopySlack)) {
        // No room for the wide copy: exactly length bytes, one by one.
        if (!o.room(length)) break;
        od = o.data;
        ocap = o.cap;
        olen = o.len;
        for (size_t i = 0; i < length; ++i) od[olen + i] = od[olen + i - distance];
        olen += length;
        continue;
      }
      od = o.data;
      ocap = o.cap;
      olen = o.len;
      copy_match(od + olen, distance, length);
      olen += length;
    }
    bits = b;
    nbits = nb;
    pos = p;
    o.len = olen;
    return ok;
  }

  // Decodes blocks until the final one, a block boundary at or past end_bit,
  // the sink's limit, or a fault.
  SegmentResult run(size_t end_bit) {
    HuffTable lit{}, dist{};
    for (;;) {
      size_t p = bit_pos();
      if (p >= end_bit || out->len >= out->limit) return {1, p};
      if (nbits < 3) refill();
      const bool final_block = bits & 1;
      const int type = int((bits >> 1) & 3);
      drop(3);
      if (type == 0) {
        drop(nbits & 7);
        if (nbits < 32) refill();
        uint32_t len = uint32_t(bits & 0xFFFF), nlen = uint32_t((bits >> 16) & 0xFFFF);
        drop(32);
        if (nlen != (len ^ 0xFFFF)) return {2, bit_pos()};
        pos -= size_t(nbits) / 8;
        bits = 0;
        nbits = 0;
        if (pos > size || len > size - pos) return {2, pos * 8};
        if (!out->room(len)) return {2, pos * 8};
        if (len) std::memcpy(out->data + out->len, data + pos, len);
        out->len += len;
        pos += len;
      } else if (type == 1) {
        const FixedTables& f = fixed_tables();
        if (!codes(f.lit, f.dist)) return {2, bit_pos()};
      } else if (type == 2) {
        if (!header(lit, dist) || !codes(lit, dist)) return {2, bit_pos()};
      } else {
        return {2, bit_pos()};
      }
      p = bit_pos();
      if (p > size * 8) return {2, p};
      if (final_block) return {0, p};
    }
  }
};

// Built-in decoding of one bit range into out.
inline SegmentResult builtin_segment(const uint8_t* data, size_t size, size_t start_bit, size_t end_bit, Out& out) {
  Inflater inf{data, size, start_bit / 8, 0, 0, &out};
  inf.refill();
  inf.drop(int(start_bit % 8));
  return inf.run(end_bit);
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
