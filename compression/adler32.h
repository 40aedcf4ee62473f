// Adler-32 of RFC 1950 and the combination of two values over adjacent ranges.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tuvaro {
namespace zlib {
namespace detail {

constexpr uint32_t kAdlerMod = 65521;
constexpr size_t kAdlerRun = 5552;  // longest run before the 32-bit sums may overflow

inline uint32_t adler32_range(const uint8_t* data, size_t len) {
  uint32_t a = 1, b = 0;
  while (len) {
    size_t run = len < kAdlerRun ? len : kAdlerRun;
    len -= run;
    while (run >= 8) {
      a += data[0]; b += a;
      a += data[1]; b += a;
      a += data[2]; b += a;
      a += data[3]; b += a;
      a += data[4]; b += a;
      a += data[5]; b += a;
      a += data[6]; b += a;
      a += data[7]; b += a;
      data += 8;
      run -= 8;
    }
    while (run--) {
      a += *data++;
      b += a;
    }
    a %= kAdlerMod;
    b %= kAdlerMod;
  }
  return (b << 16) | a;
}

// Adler-32 of A followed by B, from adler1 of A and adler2 of B (len2 bytes).
inline uint32_t adler_combine(uint32_t adler1, uint32_t adler2, uint64_t len2) {
  uint64_t a1 = adler1 & 0xFFFF, b1 = adler1 >> 16;
  uint64_t a2 = adler2 & 0xFFFF, b2 = adler2 >> 16;
  uint64_t a = (a1 + a2 + kAdlerMod - 1) % kAdlerMod;
  uint64_t b = (((a1 + kAdlerMod - 1) % kAdlerMod) * (len2 % kAdlerMod) + b1 + b2) % kAdlerMod;
  return static_cast<uint32_t>((b << 16) | a);
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
