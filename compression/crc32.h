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

// Advances the register over len bytes; no inversion on entry or exit.
inline uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t len) {
  const CrcTables& c = crc_tables();
  while (len >= 8) {
    crc ^= load_le32(data);
    uint32_t d = load_le32(data + 4);
    crc = c.t[7][crc & 0xFF] ^ c.t[6][(crc >> 8) & 0xFF] ^ c.t[5][(crc >> 16) & 0xFF] ^
          c.t[4][crc >> 24] ^ c.t[3][d & 0xFF] ^ c.t[2][(d >> 8) & 0xFF] ^
          c.t[1][(d >> 16) & 0xFF] ^ c.t[0][d >> 24];
    data += 8;
    len -= 8;
  }
  while (len--) crc = (crc >> 8) ^ c.t[0][(crc ^ *data++) & 0xFF];
  return crc;
}

inline uint32_t crc32_range(const uint8_t* data, size_t len) {
  return ~crc_update(0xFFFFFFFFu, data, len);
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

// CRC of A followed by B, from crc1 of A and crc2 of B (len2 bytes).
inline uint32_t crc_combine(uint32_t crc1, uint32_t crc2, uint64_t len2) {
  if (len2 == 0) return crc1;
  uint32_t f = 0x80000000u, s = 0x40000000u;  // 1 and x
  for (uint64_t n = len2 << 3; n; n >>= 1) {
    if (n & 1) f = crc_multiply(f, s);
    s = crc_multiply(s, s);
  }
  return crc_multiply(f, crc1) ^ crc2;
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
