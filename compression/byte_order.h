// Unaligned little-endian loads.
#pragma once

#include <cstdint>
#include <cstring>

namespace tuvaro {
namespace zlib {
namespace detail {

// T must be a 4- or 8-byte integer: on a big-endian target the swap below picks the 64-bit or
// 32-bit builtin by size alone.
template <class T>
inline T load_le(const uint8_t* p) {
  T v;
  // memcpy puts no alignment requirement on p, which needs sizeof(T) readable bytes.
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = sizeof v == 8 ? T(__builtin_bswap64(uint64_t(v))) : T(__builtin_bswap32(uint32_t(v)));
#endif
  return v;
}

inline uint32_t load_le32(const uint8_t* p) { return load_le<uint32_t>(p); }
inline uint64_t load_le64(const uint8_t* p) { return load_le<uint64_t>(p); }

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
