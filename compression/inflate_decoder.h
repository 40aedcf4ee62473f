// Built-in raw DEFLATE decoder (RFC 1951). Decodes blocks from any bit
// position at which a block begins and stops at the final block, at a stop
// bit, at the sink's limit or at the first fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "deflate_tables.h"
#include "zlib_types.h"

namespace tuvaro {
namespace zlib {
namespace detail {

// status 0: final block decoded; 1: stopped before a block header (stop bit
// or limit reached); 2: error. end_bit: where decoding stopped.
struct SegmentResult {
  int status;
  size_t end_bit;
};

// Two-level table. Entry: bits 0-3 code bits consumed at its level, 4-7 kind,
// 8-15 extra bits (or subtable index bits), 16-31 literal, base or subtable start.
struct HuffTable {
  std::vector<uint32_t> entries;
  int root_bits;
};

enum : uint32_t { kEntryLiteral = 0, kEntryBase = 1, kEntryEnd = 2, kEntryLink = 3, kEntryInvalid = 4 };
constexpr uint32_t kInvalidEntry = kEntryInvalid << 4;

inline uint32_t huff_entry(int sym, bool distance) {
  if (distance) {
    if (sym < 30) return (uint32_t(kDistBase[sym]) << 16) | (uint32_t(kDistExtra[sym]) << 8) | (kEntryBase << 4);
    return kInvalidEntry;
  }
  if (sym < 256) return (uint32_t(sym) << 16) | (kEntryLiteral << 4);
  if (sym == 256) return kEntryEnd << 4;
  if (sym < 286)
    return (uint32_t(kLenBase[sym - 257]) << 16) | (uint32_t(kLenExtra[sym - 257]) << 8) | (kEntryBase << 4);
  return kInvalidEntry;
}

// Builds the table of a canonical code; false when over-subscribed.
// Incomplete codes are accepted, their free patterns left invalid.
inline bool huff_table(const uint8_t* lengths, int n, int root_bits, bool distance, HuffTable& table) {
  int count[16] = {0};
  for (int i = 0; i < n; ++i) count[lengths[i]]++;
  int left = 2 - count[1];
  if (left < 0) return false;
  for (int l = 2; l <= 15; ++l) {
    left = 2 * left - count[l];
    if (left < 0) return false;
  }
  uint32_t next[16] = {0};
  for (int l = 2; l <= 15; ++l) next[l] = 2 * (next[l - 1] + count[l - 1]);

  const uint32_t root_size = 1u << root_bits, root_mask = root_size - 1;
  uint32_t rev[288];
  uint8_t sub_bits[1024] = {0};
  for (int s = 0; s < n; ++s) {
    int l = lengths[s];
    if (!l) continue;
    rev[s] = reverse_bits(next[l]++, l);
    if (l > root_bits) {
      uint32_t prefix = rev[s] & root_mask;
      if (l - root_bits > sub_bits[prefix]) sub_bits[prefix] = uint8_t(l - root_bits);
    }
  }
  table.root_bits = root_bits;
  table.entries.assign(root_size, kInvalidEntry);
  for (uint32_t prefix = 0; prefix < root_size; ++prefix) {
    if (!sub_bits[prefix]) continue;
    uint32_t start = uint32_t(table.entries.size());
    table.entries.resize(start + (1u << sub_bits[prefix]), kInvalidEntry);
    table.entries[prefix] = (start << 16) | (uint32_t(sub_bits[prefix]) << 8) | (kEntryLink << 4) | uint32_t(root_bits);
  }
  uint32_t* e = table.entries.data();
  for (int s = 0; s < n; ++s) {
    int l = lengths[s];
    if (!l) continue;
    uint32_t v = huff_entry(s, distance);
    if (l <= root_bits) {
      for (uint32_t i = rev[s]; i < root_size; i += 1u << l) e[i] = v | uint32_t(l);
    } else {
      uint32_t link = e[rev[s] & root_mask];
      uint32_t start = link >> 16, size = 1u << ((link >> 8) & 0xFF);
      for (uint32_t i = rev[s] >> root_bits; i < size; i += 1u << (l - root_bits))
        e[start + i] = v | uint32_t(l - root_bits);
    }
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
    huff_table(l, 288, 10, false, f.lit);
    uint8_t d[30];
    std::memset(d, 5, sizeof d);
    huff_table(d, 30, 8, true, f.dist);
    return f;
  }();
  return tables;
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
    return huff_table(lens, nlit, 10, false, lit) && huff_table(lens + nlit, ndist, 8, true, dist);
  }

  // Decodes one block's symbols; true at its end-of-block code.
  bool codes(const HuffTable& lit, const HuffTable& dist) {
    const uint32_t* lt = lit.entries.data();
    const uint32_t* dt = dist.entries.data();
    const int lroot = lit.root_bits, droot = dist.root_bits;
    const uint64_t lmask = (uint64_t(1) << lroot) - 1, dmask = (uint64_t(1) << droot) - 1;
    const uint8_t* const in = data;
    const size_t n = size;
    uint64_t b = bits;
    int nb = nbits;
    size_t p = pos;
    Out& o = *out;
    uint8_t* od = o.data;
    size_t olen = o.len, ocap = o.cap;
    bool ok = false;

    for (;;) {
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
      uint32_t e = lt[b & lmask];
      if ((e & 0xF0) == (kEntryLiteral << 4) && olen < ocap) {
        // A run of root-level literals while the buffer holds whole codes.
        do {
          b >>= (e & 15);
          nb -= int(e & 15);
          od[olen++] = uint8_t(e >> 16);
          if (nb < 15) break;
          e = lt[b & lmask];
        } while ((e & 0xF0) == (kEntryLiteral << 4) && olen < ocap);
        continue;
      }
      if (((e >> 4) & 15) > kEntryEnd) {
        if (((e >> 4) & 15) != kEntryLink) break;
        b >>= lroot;
        nb -= lroot;
        e = lt[(e >> 16) + (b & ((uint64_t(1) << ((e >> 8) & 0xFF)) - 1))];
      }
      b >>= (e & 15);
      nb -= int(e & 15);
      uint32_t kind = (e >> 4) & 15;
      if (kind == kEntryLiteral) {
        if (olen == ocap) {
          o.len = olen;
          if (!o.room(1)) break;
          od = o.data;
          ocap = o.cap;
        }
        od[olen++] = uint8_t(e >> 16);
        continue;
      }
      if (kind != kEntryBase) {
        ok = kind == kEntryEnd;
        break;
      }
      uint32_t xb = (e >> 8) & 0xFF;
      size_t length = (e >> 16) + size_t(b & ((uint64_t(1) << xb) - 1));
      b >>= xb;
      nb -= int(xb);

      e = dt[b & dmask];
      if (((e >> 4) & 15) == kEntryLink) {
        b >>= droot;
        nb -= droot;
        e = dt[(e >> 16) + (b & ((uint64_t(1) << ((e >> 8) & 0xFF)) - 1))];
      }
      b >>= (e & 15);
      nb -= int(e & 15);
      if (((e >> 4) & 15) != kEntryBase) break;
      xb = (e >> 8) & 0xFF;
      size_t dist_v = (e >> 16) + size_t(b & ((uint64_t(1) << xb) - 1));
      b >>= xb;
      nb -= int(xb);
      if (dist_v > olen) break;

      if (olen + length + 8 > ocap) {
        o.len = olen;
        if (!o.room(length + 8)) {
          if (!o.room(length)) break;
          od = o.data;
          ocap = o.cap;
          for (size_t i = 0; i < length; ++i) od[olen + i] = od[olen + i - dist_v];
          olen += length;
          continue;
        }
        od = o.data;
        ocap = o.cap;
      }
      uint8_t* dst = od + olen;
      const uint8_t* src = dst - dist_v;
      if (dist_v >= 8) {
        uint8_t* const end = dst + length;
        do {
          std::memcpy(dst, src, 8);
          dst += 8;
          src += 8;
        } while (dst < end);
      } else if (dist_v == 1) {
        std::memset(dst, *src, length);
      } else {
        // Distances 2-7: the first bytes one by one up to a multiple of
        // the distance that is at least 8, then 8-byte blocks at that wider
        // distance, which repeats the same pattern.
        const size_t wide = dist_v * ((8 + dist_v - 1) / dist_v);
        const size_t head = length < wide ? length : wide;
        for (size_t i = 0; i < head; ++i) dst[i] = src[i];
        if (length > wide) {
          uint8_t* const end = dst + length;
          uint8_t* d = dst + wide;
          const uint8_t* s = dst;
          do {
            std::memcpy(d, s, 8);
            d += 8;
            s += 8;
          } while (d < end);
        }
      }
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
