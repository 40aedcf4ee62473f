// Built-in DEFLATE encoder (RFC 1951). Compresses one independent piece into
// non-final blocks: hash chains over a 32 KiB window, greedy parsing at levels
// 1-3 and lazy parsing at 4-9, and each block written stored, fixed or dynamic,
// whichever is smallest by exact count. Level 0 writes stored blocks only.
#pragma once

#include <algorithm>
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

// LSB-first bit packer over a Buffer.
struct BitWriter {
  Buffer* buf;
  uint64_t bits;
  int count;

  // Appends the low n bits of v above the count bits already held. v must have no bits set above
  // n, since put ORs it in unmasked, and n must stay at most 32 so count + n fits in the 64-bit
  // buffer.
  void put(uint32_t v, int n) {
    bits |= uint64_t(v) << count;
    count += n;
    // Whole 32-bit words are flushed little-endian, so count stays below 32 between calls.
    if (count >= 32) {
      uint8_t* p = buf->grow(4);
      uint32_t w = uint32_t(bits);
      p[0] = uint8_t(w);
      p[1] = uint8_t(w >> 8);
      p[2] = uint8_t(w >> 16);
      p[3] = uint8_t(w >> 24);
      bits >>= 32;
      count -= 32;
    }
  }

  // Writes the held bits as whole bytes; the last byte is padded with zero bits, because no bits
  // are set above count.
  void align() {
    while (count > 0) {
      *buf->grow(1) = uint8_t(bits);
      bits >>= 8;
      count -= 8;
    }
    // The loop can leave count negative, for example count 3 becomes -5, so both fields are reset.
    bits = 0;
    count = 0;
  }
};

struct LevelParams {
  uint16_t good, lazy, nice, chain, lazy_flag;
};

// Indexed by the clamped level. Rows 1-3 have lazy_flag 0 and use greedy parsing, and row 0 is
// never used for matching.
constexpr LevelParams kLevels[10] = {
    {0, 0, 0, 0, 0},       {4, 4, 8, 4, 0},         {4, 5, 16, 8, 0},       {4, 6, 32, 32, 0},
    {4, 4, 16, 16, 1},     {8, 16, 32, 32, 1},      {8, 16, 128, 128, 1},   {8, 32, 128, 256, 1},
    {32, 128, 258, 1024, 1}, {32, 258, 258, 4096, 1},
};

// Canonical codes for the given lengths, bit-reversed for LSB-first output.
inline void huff_codes(const uint8_t* lengths, int n, uint16_t* codes) {
  // Unused symbols are counted at length 0 and then dropped, so they shift no codes. Lengths must
  // be at most 15.
  int count[16] = {0};
  for (int i = 0; i < n; ++i) count[lengths[i]]++;
  count[0] = 0;
  uint32_t next[16] = {0};
  // Canonical first code per length. For example, lengths {2,1,3,3} give next[2]=(0+1)*2=2 and
  // next[3]=(2+1)*2=6, so the codes are 10, 0, 110 and 111, stored reversed.
  for (int l = 2; l <= 15; ++l) next[l] = (next[l - 1] + uint32_t(count[l - 1])) * 2;
  for (int i = 0; i < n; ++i) {
    int l = lengths[i];
    codes[i] = l ? uint16_t(reverse_bits(next[l]++, l)) : 0;
  }
}

// Length-limited code lengths by in-place minimum-redundancy construction.
inline void huff_lengths(const uint32_t* freq, int n, int limit, uint8_t* lengths) {
  // Holds at most 288 symbols. Lengths come back 0 for symbols whose frequency is zero.
  std::memset(lengths, 0, size_t(n));
  int sym[288];
  int m = 0;
  for (int s = 0; s < n; ++s)
    if (freq[s]) sym[m++] = s;
  // A code needs at least two codes to be complete, so with no used symbols, symbols 0 and 1 get
  // one bit each.
  if (m == 0) {
    lengths[0] = lengths[1] = 1;
    return;
  }
  // A single used symbol is paired with symbol 0, or with symbol 1 when it is itself 0.
  if (m == 1) {
    lengths[sym[0]] = 1;
    lengths[sym[0] == 0 ? 1 : 0] = 1;
    return;
  }
  // Ascending frequency, with ties broken by symbol, so the result is deterministic.
  std::sort(sym, sym + m, [&](int a, int b) { return freq[a] != freq[b] ? freq[a] < freq[b] : a < b; });
  uint32_t a[288];
  for (int i = 0; i < m; ++i) a[i] = freq[sym[i]];

  // Moffat and Katajainen: weights become parent pointers, then depths.
  a[0] += a[1];
  // Phase one: root walks the internal nodes already made and leaf the sorted leaves. Each new
  // node joins the two smallest of the two queues and leaves parent indexes behind in place of
  // weights.
  int root = 0, leaf = 2;
  for (int next = 1; next < m - 1; ++next) {
    if (leaf >= m || a[root] < a[leaf]) {
      a[next] = a[root];
      a[root] = uint32_t(next);
      ++root;
    } else {
      a[next] = a[leaf++];
    }
    if (leaf >= m || (root < next && a[root] < a[leaf])) {
      a[next] += a[root];
      a[root] = uint32_t(next);
      ++root;
    } else {
      a[next] += a[leaf++];
    }
  }
  // a[m-2] is the root; parents always sit at higher indexes, so a descending pass turns parent
  // pointers into depths.
  a[m - 2] = 0;
  for (int next = m - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
  {
    // Phase three counts the internal nodes at each depth. The free slots at that depth minus
    // those internal nodes are leaves, written from a[m-1] downward, so leaf depths ascend as the
    // index falls.
    int avail = 1, used = 0;
    uint32_t depth = 0;
    int r = m - 2, next = m - 1;
    while (avail > 0) {
      while (r >= 0 && a[r] == depth) {
        ++used;
        --r;
      }
      while (avail > used) {
        a[next--] = depth;
        --avail;
      }
      avail = 2 * used;
      ++depth;
      used = 0;
    }
  }

  // Sized because a depth can reach m-1, which is up to 287.
  int bl_count[290] = {0};
  int longest = 0;
  for (int i = 0; i < m; ++i) {
    bl_count[a[i]]++;
    longest = std::max(longest, int(a[i]));
  }
  // Overlong lengths are clamped to limit, then k is the Kraft sum scaled by 2^limit. Each step
  // moves one leaf off depth limit and splits a shorter leaf into two one level deeper, which
  // lowers k by exactly 1. Example with limit 3 and depths {1,2,3,4,4}: clamping gives counts
  // 1,1,3 and k=9, and one step leaves 1,0,4 with k=8.
  if (longest > limit) {
    for (int l = limit + 1; l <= longest; ++l) {
      bl_count[limit] += bl_count[l];
      bl_count[l] = 0;
    }
    uint64_t k = 0;
    for (int l = 1; l <= limit; ++l) k += uint64_t(bl_count[l]) << (limit - l);
    while (k > (uint64_t(1) << limit)) {
      bl_count[limit]--;
      int d = limit - 1;
      while (d > 0 && bl_count[d] == 0) --d;
      bl_count[d]--;
      bl_count[d + 1] += 2;
      --k;
    }
    longest = limit;
  }
  // Longest lengths go to the first, least frequent symbols in sorted order.
  int i = 0;
  for (int l = longest; l >= 1; --l)
    for (int c = bl_count[l]; c > 0; --c) lengths[sym[i++]] = uint8_t(l);
}

struct DeflateTables {
  // Length codes 0-28 for lengths 3..258.
  uint8_t len_code[259];    // by match length
  uint8_t dist_lo[256];     // by distance - 1, distances 1..256
  // Each code above distance 256 spans a multiple of 128 distances aligned to 128, so one entry
  // per 128 suffices. For example, distances 257-384 all map to index 2, which is code 16.
  uint8_t dist_hi[256];     // by (distance - 1) >> 7, distances 257..32768
  uint8_t fixed_lit_len[288];
  uint16_t fixed_lit_code[288];
  uint8_t fixed_dist_len[30];
  uint16_t fixed_dist_code[30];
};

inline const DeflateTables& deflate_tables() {
  static const DeflateTables t = [] {
    DeflateTables d{};
    for (int c = 0; c < 29; ++c) {
      // The range of code 27 stops at 257, because 258 has its own code 28.
      int top = c == 28 ? 258 : (c == 27 ? 257 : kLenBase[c + 1] - 1);
      for (int l = kLenBase[c]; l <= top && l <= 258; ++l) d.len_code[l] = uint8_t(c);
    }
    d.len_code[258] = 28;
    for (int c = 0; c < 30; ++c) {
      // The range of a code is base through base + 2^extra - 1.
      uint32_t lo = kDistBase[c], hi = lo + (1u << kDistExtra[c]) - 1;
      for (uint32_t x = lo; x <= hi; ++x) {
        if (x <= 256)
          d.dist_lo[x - 1] = uint8_t(c);
        else
          d.dist_hi[(x - 1) >> 7] = uint8_t(c);
      }
    }
    // Fixed literal/length code lengths of RFC 1951: 8, 9, 7 and 8 bits over the four symbol
    // bands.
    for (int i = 0; i < 288; ++i) d.fixed_lit_len[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    huff_codes(d.fixed_lit_len, 288, d.fixed_lit_code);
    // All fixed distance codes are 5 bits long.
    std::memset(d.fixed_dist_len, 5, sizeof d.fixed_dist_len);
    huff_codes(d.fixed_dist_len, 30, d.fixed_dist_code);
    return d;
  }();
  return t;
}

inline int dist_code(const DeflateTables& t, uint32_t dist) {
  // dist must be 1..32768; distance 0 would index before dist_lo.
  return dist <= 256 ? t.dist_lo[dist - 1] : t.dist_hi[(dist - 1) >> 7];
}

class Deflater {
 public:
  int level;
  uint16_t good_length, max_lazy, nice_length, max_chain;
  bool lazy;
  // head maps a hash to the newest position + 1, with 0 meaning empty. prev holds the previous
  // position + 1 for a window slot. syms packs length << 16 | distance, or byte << 16 with
  // distance 0 for a literal.
  std::vector<uint32_t> head, prev, syms;
  size_t nsyms = 0;
  uint32_t lfreq[286];
  uint32_t dfreq[30];
  const uint8_t* data = nullptr;
  size_t len = 0;
  // The input range covered by the pending symbols, which the stored fallback copies.
  size_t block_start = 0, block_end = 0;

  // flush_check closes a block once this many symbols are pending, so syms never needs more
  // entries.
  static constexpr size_t kMaxSyms = 32766;

  explicit Deflater(int lvl) {
    // Out-of-range levels are clamped, so -3 becomes 0 and 12 becomes 9. Level 0 allocates no
    // tables.
    level = lvl < 0 ? 0 : lvl > 9 ? 9 : lvl;
    const LevelParams& p = kLevels[level];
    good_length = p.good;
    max_lazy = p.lazy;
    nice_length = p.nice;
    max_chain = p.chain;
    lazy = p.lazy_flag != 0;
    if (level > 0) {
      head.assign(kWindow, 0);
      prev.assign(kWindow, 0);
      syms.assign(kWindow, 0);
    }
  }

  // Encodes one independent piece as non-final blocks.
  void compress(const uint8_t* in, size_t n, BitWriter& w) {
    // Clearing head makes each piece independent. prev needs no clearing: a chain reads prev only
    // at positions inserted in this piece, and insert writes that slot first.
    if (level > 0) std::fill(head.begin(), head.end(), 0u);
    nsyms = 0;
    std::memset(lfreq, 0, sizeof lfreq);
    std::memset(dfreq, 0, sizeof dfreq);
    data = in;
    len = n;
    block_start = block_end = 0;
    if (level == 0) {
      // Empty input at level 0 writes nothing.
      if (n > 0) stored(in, n, w, false);
      return;
    }
    if (n > 0) {
      if (lazy)
        lazy_parse(w);
      else
        greedy_parse(w);
    }
    // Every block written here is non-final.
    if (nsyms > 0) block(w, false);
  }

  // Kept out of line: the chain walk then has the registers to itself.
  __attribute__((noinline)) size_t longest(size_t pos, uint32_t head_entry, size_t best, size_t& dist) const {
    const size_t avail = len - pos;
    if (avail <= 2) return 0;
    const size_t maxlen = avail < 258 ? avail : 258;
    // best is already as long as any match can be. This check also keeps index best inside the
    // input below.
    if (best >= maxlen) return 0;
    const size_t nice = nice_length < maxlen ? nice_length : maxlen;
    // The chain budget is quartered once the match in hand reaches good_length.
    unsigned chain = best >= good_length ? unsigned(max_chain) >> 2 : max_chain;
    const uint8_t* const here = data + pos;
    size_t found = 0;
    uint32_t entry = head_entry;
    for (;;) {
      if (entry == 0) break;
      const size_t cand = entry - 1;
      const size_t d = pos - cand;
      if (d > kWindow) break;
      const uint8_t* there = data + cand;
      // A candidate can beat best only if it agrees at offset best, so that byte is tested first
      // as a cheap reject.
      if (there[best] == here[best] && there[0] == here[0] && there[1] == here[1]) {
        size_t k = 0;
        while (k + 8 <= maxlen) {
          uint64_t x = load_le64(there + k) ^ load_le64(here + k);
          if (x) {
            // The lowest differing bit of the XOR, divided by 8, is the count of equal leading
            // bytes. If bytes 0-2 agree and byte 3 differs, ctz falls in 24..31, giving 3.
            k += size_t(__builtin_ctzll(x)) >> 3;
            goto counted;
          }
          k += 8;
        }
        while (k < maxlen && there[k] == here[k]) ++k;
      counted:
        if (k > best) {
          best = k;
          found = d;
          if (best >= nice) break;
        }
      }
      if (--chain == 0) break;
      entry = prev[cand & (kWindow - 1)];
      // A slot holding a position at or after cand was overwritten by a newer position, so the
      // chain ends there.
      if (entry == 0 || entry - 1 >= cand) break;
    }
    if (!found) return 0;
    dist = found;
    return best;
  }

  void match(size_t pos, size_t length, size_t dist) {
    const DeflateTables& t = deflate_tables();
    // The length fits above 16 distance bits, because distances are at most 32768.
    syms[nsyms++] = uint32_t(length << 16 | dist);
    lfreq[257 + t.len_code[length]]++;
    dfreq[dist_code(t, uint32_t(dist))]++;
    block_end = pos + length;
  }

  // Closes the pending block as stored, fixed or dynamic.
  void block(BitWriter& w, bool last) {
    const DeflateTables& t = deflate_tables();
    // End-of-block is used once per block, so it must get a code.
    lfreq[256] = 1;
    uint8_t llen[286], dlen[30];
    huff_lengths(lfreq, 286, 15, llen);
    huff_lengths(dfreq, 30, 15, dlen);
    // HLIT and HDIST drop trailing zero lengths, down to their minimums of 257 and 1.
    int hlit = 286;
    while (hlit > 257 && llen[hlit - 1] == 0) --hlit;
    int hdist = 30;
    while (hdist > 1 && dlen[hdist - 1] == 0) --hdist;

    // Run-length code the concatenated lengths.
    uint8_t seq[286 + 30];
    std::memcpy(seq, llen, size_t(hlit));
    std::memcpy(seq + hlit, dlen, size_t(hdist));
    const int total = hlit + hdist;
    uint8_t rle_sym[286 + 30], rle_extra[286 + 30];
    int nrle = 0;
    uint32_t clfreq[19] = {0};
    auto emit = [&](int s, int extra) {
      rle_sym[nrle] = uint8_t(s);
      rle_extra[nrle++] = uint8_t(extra);
      clfreq[s]++;
    };
    for (int i = 0; i < total;) {
      const uint8_t v = seq[i];
      int run = 1;
      while (i + run < total && seq[i + run] == v) ++run;
      i += run;
      // A nonzero value is written once, then repeated by code 16 in runs of 3-6. A run of 9 fives
      // becomes 5, 16 (6 repeats), 5, 5.
      if (v != 0) {
        emit(v, 0);
        int rem = run - 1;
        while (rem > 2) {
          int r = rem < 6 ? rem : 6;
          emit(16, r - 3);
          rem -= r;
        }
        while (rem-- > 0) emit(v, 0);
      } else {
        // Zero runs use code 18 for 11-138 and code 17 for 3-10. A run of 150 becomes 18 (138
        // zeros, extra 127) followed by 18 (12 zeros, extra 1).
        int rem = run;
        while (rem > 10) {
          int r = rem < 138 ? rem : 138;
          emit(18, r - 11);
          rem -= r;
        }
        if (rem > 2) {
          emit(17, rem - 3);
          rem = 0;
        }
        while (rem-- > 0) emit(0, 0);
      }
    }
    uint8_t cllen[19];
    // Code length code lengths are sent in 3-bit fields, hence the limit of 7.
    huff_lengths(clfreq, 19, 7, cllen);
    int hclen = 19;
    while (hclen > 4 && cllen[kClOrder[hclen - 1]] == 0) --hclen;

    // Header bits: 3 block-header bits, then HLIT, HDIST and HCLEN, then 3 bits per code length
    // code sent.
    uint64_t dyn = 3 + 5 + 5 + 4 + 3 * uint64_t(hclen);
    for (int s = 0; s < 19; ++s) dyn += uint64_t(clfreq[s]) * cllen[s];
    // Extra bits of codes 16, 17 and 18 are 2, 3 and 7.
    dyn += 2 * uint64_t(clfreq[16]) + 3 * uint64_t(clfreq[17]) + 7 * uint64_t(clfreq[18]);
    uint64_t fixed = 3, extra = 0;
    for (int s = 0; s < 286; ++s) {
      dyn += uint64_t(lfreq[s]) * llen[s];
      fixed += uint64_t(lfreq[s]) * t.fixed_lit_len[s];
    }
    for (int c = 0; c < 29; ++c) extra += uint64_t(lfreq[257 + c]) * kLenExtra[c];
    for (int c = 0; c < 30; ++c) {
      dyn += uint64_t(dfreq[c]) * (dlen[c] + kDistExtra[c]);
      fixed += uint64_t(dfreq[c]) * (5u + kDistExtra[c]);
    }
    dyn += extra;
    fixed += extra;
    const uint64_t b = block_end - block_start;
    // A single piece costs 3 header bits, up to 7 padding bits and 32 LEN/NLEN bits: 100 bytes
    // cost 842 bits. Larger blocks count 35 bits per 65535-byte piece.
    const uint64_t stored_cost = b <= 65535 ? 8 * b + 42 : 35 * ((b + 65534) / 65535) + 8 * b + 7;

    w.buf->reserve(w.buf->size + size_t(std::min(dyn, fixed) / 8) + 64);
    // Stored wins only when strictly cheaper; on a tie between fixed and dynamic, fixed is chosen.
    if (b > 0 && stored_cost < dyn && stored_cost < fixed) {
      stored(data + block_start, size_t(b), w, last);
    } else if (fixed <= dyn) {
      // Bits go out LSB first: BFINAL, then BTYPE 01.
      w.put(uint32_t(last) | (1u << 1), 3);
      symbols(w, t.fixed_lit_code, t.fixed_lit_len, t.fixed_dist_code, t.fixed_dist_len);
    } else {
      uint16_t lcode[286], dcode[30], clcode[19];
      huff_codes(llen, 286, lcode);
      huff_codes(dlen, 30, dcode);
      huff_codes(cllen, 19, clcode);
      w.put(uint32_t(last) | (2u << 1), 3);
      w.put(uint32_t(hlit - 257), 5);
      w.put(uint32_t(hdist - 1), 5);
      w.put(uint32_t(hclen - 4), 4);
      // The lengths follow kClOrder, matching the trimmed hclen.
      for (int i = 0; i < hclen; ++i) w.put(cllen[kClOrder[i]], 3);
      static const int xbits[3] = {2, 3, 7};
      for (int i = 0; i < nrle; ++i) {
        const int s = rle_sym[i];
        w.put(clcode[s], cllen[s]);
        if (s >= 16) w.put(rle_extra[i], xbits[s - 16]);
      }
      symbols(w, lcode, llen, dcode, dlen);
    }
    // The next block starts where this one ended, with empty counts.
    nsyms = 0;
    std::memset(lfreq, 0, sizeof lfreq);
    std::memset(dfreq, 0, sizeof dfreq);
    block_start = block_end;
  }

  static void stored(const uint8_t* in, size_t n, BitWriter& w, bool last) {
    size_t at = 0;
    // The do-while writes a single empty stored block when n is 0.
    do {
      const size_t piece = n - at < 65535 ? n - at : 65535;
      const bool end = at + piece == n;
      // BFINAL is set only on the last piece, and only when last is true.
      w.put(uint32_t(last && end), 1);
      w.put(0, 2);
      w.align();
      uint8_t* p = w.buf->grow(4 + piece);
      // LEN, then its complement NLEN, both little-endian.
      p[0] = uint8_t(piece);
      p[1] = uint8_t(piece >> 8);
      p[2] = uint8_t(~piece);
      p[3] = uint8_t(~piece >> 8);
      if (piece) std::memcpy(p + 4, in + at, piece);
      at += piece;
    } while (at < n);
  }

  void symbols(BitWriter& w, const uint16_t* lcode, const uint8_t* llen, const uint16_t* dcode,
               const uint8_t* dlen) const {
    const DeflateTables& t = deflate_tables();
    for (size_t i = 0; i < nsyms; ++i) {
      const uint32_t s = syms[i];
      const uint32_t dist = s & 0xFFFF, value = s >> 16;
      if (dist == 0) {
        w.put(lcode[value], llen[value]);
        continue;
      }
      const int lc = t.len_code[value];
      // Code and extra bits go out in one put: at most 15+5 bits for a length and 15+13 bits for a
      // distance.
      uint64_t acc = lcode[257 + lc];
      int n = llen[257 + lc];
      acc |= uint64_t(value - kLenBase[lc]) << n;
      n += kLenExtra[lc];
      w.put(uint32_t(acc), n);
      const int dc = dist_code(t, dist);
      acc = dcode[dc];
      n = dlen[dc];
      acc |= uint64_t(dist - kDistBase[dc]) << n;
      n += kDistExtra[dc];
      w.put(uint32_t(acc), n);
    }
    w.put(lcode[256], llen[256]);
  }

 private:
  uint32_t hash(size_t p) const {
    const uint32_t v = uint32_t(data[p]) | uint32_t(data[p + 1]) << 8 | uint32_t(data[p + 2]) << 16;
    // Keeps the top 15 bits of the product, giving 0..32767. Needs p + 3 <= len.
    return (v * 2654435761u) >> 17;
  }

  // Enters p into its chain and returns the previous head entry.
  uint32_t insert(size_t p) {
    const uint32_t h = hash(p);
    const uint32_t old = head[h];
    prev[p & (kWindow - 1)] = old;
    // p + 1 is stored so that 0 can mean an empty head.
    head[h] = uint32_t(p + 1);
    return old;
  }

  void literal(size_t p) {
    syms[nsyms++] = uint32_t(data[p]) << 16;
    lfreq[data[p]]++;
    block_end = p + 1;
  }

  void flush_check(BitWriter& w) {
    if (nsyms >= kMaxSyms) block(w, false);
  }

  void insert_range(size_t from, size_t to) {
    // The p + 3 <= len check keeps hash reads inside the input.
    for (size_t p = from; p < to && p + 3 <= len; ++p) insert(p);
  }

  void greedy_parse(BitWriter& w) {
    size_t i = 0;
    while (i < len) {
      // The last one or two bytes cannot start a 3-byte match.
      if (i + 3 > len) {
        literal(i++);
        flush_check(w);
        continue;
      }
      const uint32_t old = insert(i);
      size_t dist = 0, l = 0;
      if (old) l = longest(i, old, 2, dist);
      // A 3-byte match farther than 4096 back is emitted as a literal instead.
      if (l <= 2 || (l == 3 && dist > 4096)) {
        literal(i++);
        flush_check(w);
        continue;
      }
      match(i, l, dist);
      // Inner positions are entered only for matches of at most max_lazy bytes; longer matches
      // leave them out of the chains.
      if (l <= max_lazy) insert_range(i + 1, i + l);
      i += l;
      flush_check(w);
    }
  }

  void lazy_parse(BitWriter& w) {
    // When pending is set, prev_len and prev_dist describe the choice at k-1 not yet emitted; a
    // prev_len below 3 means a literal.
    bool pending = false;
    size_t prev_len = 0, prev_dist = 0;
    size_t k = 0;
    for (;;) {
      size_t next = k + 1;
      size_t cur_len = 0, cur_dist = 0;
      if (k + 3 <= len) {
        const uint32_t old = insert(k);
        // Searches only while the pending match is shorter than max_lazy, and only for something
        // longer than it.
        if (old && prev_len < max_lazy) {
          cur_len = longest(k, old, prev_len > 2 ? prev_len : 2, cur_dist);
          if (cur_len == 3 && cur_dist > 4096) cur_len = 0;
        }
      }
      if (pending) {
        // The pending match is kept unless k found a longer one. Position k is already entered, so
        // insertion resumes at k+1.
        if (prev_len >= 3 && cur_len <= prev_len) {
          match(k - 1, prev_len, prev_dist);
          next = k - 1 + prev_len;
          insert_range(k + 1, next);
          pending = false;
          prev_len = 0;
        } else {
          // A longer match at k demotes k-1 to a literal. For example, 4 at k-1 and 6 at k give a
          // literal followed by the pending 6.
          literal(k - 1);
          prev_len = cur_len;
          prev_dist = cur_dist;
        }
      } else {
        // Only where nothing was just emitted: a position inside a match
        // must not be re-armed.
        prev_len = cur_len;
        prev_dist = cur_dist;
        pending = true;
      }
      flush_check(w);
      if (next >= len) break;
      k = next;
    }
    // The loop can end with pending set only at k = len-1, where no match fits, so a literal is
    // left.
    if (pending) {
      literal(len - 1);
      flush_check(w);
    }
  }
};

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
