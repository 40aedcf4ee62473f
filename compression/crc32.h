// CRC-32 of ISO 3309 / RFC 1952 (reflected polynomial 0xEDB88320), sliced by
// eight, and the combination of two CRCs over adjacent ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_order.h"

namespace tuvaro {
namespace zlib {
namespace detail {

constexpr uint32_t kCrcPoly = 0xEDB88320u;

struct CrcTables {
  uint32_t t[8][256];
};

inline const CrcTables& crc_tables() {
  static const CrcTables tables = [] {
    CrcTables c{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i;
      for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ kCrcPoly : r >> 1;
      c.t[0][i] = r;
    }
    for (int k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i)
        c.t[k][i] = (c.t[k - 1][i] >> 8) ^ c.t[0][c.t[k - 1][i] & 0xFF];
    return c;
  }();
  return tables;
}

// One slicing-by-8 step: the register advanced over the 8 bytes at p.
inline uint32_t crc_step8(const CrcTables& c, uint32_t crc, const uint8_t* p) {
  crc ^= load_le32(p);
  const uint32_t d = load_le32(p + 4);
  return c.t[7][crc & 0xFF] ^ c.t[6][(crc >> 8) & 0xFF] ^ c.t[5][(crc >> 16) & 0xFF] ^ c.t[4][crc >> 24] ^
         c.t[3][d & 0xFF] ^ c.t[2][(d >> 8) & 0xFF] ^ c.t[1][(d >> 16) & 0xFF] ^ c.t[0][d >> 24];
}

// Advances the register over len bytes, eight at a time; no inversion on
// entry or exit.
inline uint32_t crc_update_serial(uint32_t crc, const uint8_t* data, size_t len) {
  const CrcTables& c = crc_tables();
  for (; len >= 8; data += 8, len -= 8) crc = crc_step8(c, crc, data);
  while (len--) crc = (crc >> 8) ^ c.t[0][(crc ^ *data++) & 0xFF];
  return crc;
}

// Product of two polynomials modulo the CRC polynomial, reflected order.
inline uint32_t crc_multiply(uint32_t a, uint32_t b) {
  uint32_t p = 0;
  for (uint32_t m = 0x80000000u; m; m >>= 1) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    b = (b & 1) ? (b >> 1) ^ kCrcPoly : b >> 1;
  }
  return p;
}

// x^(8 * n) modulo the polynomial: advancing a register over n zero bytes
// multiplies it by this.
inline uint32_t crc_zeros_factor(uint64_t n) {
  uint32_t f = 0x80000000u, s = 0x40000000u;  // 1 and x
  for (n <<= 3; n; n >>= 1) {
    if (n & 1) f = crc_multiply(f, s);
    s = crc_multiply(s, s);
  }
  return f;
}

// Advances the register over len bytes; no inversion on entry or exit. Long
// ranges run as three interleaved slicing-by-8 streams over adjacent thirds
// of each 12 KiB block, which the table loads can serve at once; the
// registers are joined by multiplying with x^(8 * 4096) modulo the polynomial.
inline uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t len) {
  constexpr size_t kLane = 4096;
  if (len >= 3 * kLane) {
    const CrcTables& c = crc_tables();
    static const uint32_t shift = crc_zeros_factor(kLane);
    do {
      uint32_t a = crc, b = 0, d = 0;
      for (size_t i = 0; i < kLane; i += 8) {
        a = crc_step8(c, a, data + i);
        b = crc_step8(c, b, data + kLane + i);
        d = crc_step8(c, d, data + 2 * kLane + i);
      }
      crc = crc_multiply(shift, crc_multiply(shift, a) ^ b) ^ d;
      data += 3 * kLane;
      len -= 3 * kLane;
    } while (len >= 3 * kLane);
  }
  return crc_update_serial(crc, data, len);
}

inline uint32_t crc32_range(const uint8_t* data, size_t len) {
  return ~crc_update(0xFFFFFFFFu, data, len);
}

// CRC of A followed by B, from crc1 of A and crc2 of B (len2 bytes).
inline uint32_t crc_combine(uint32_t crc1, uint32_t crc2, uint64_t len2) {
  if (len2 == 0) return crc1;
  return crc_multiply(crc_zeros_factor(len2), crc1) ^ crc2;
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
