// CRC-32 or Adler-32 of a byte range, computed over 4 MiB chunks on several
// threads and combined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "adler32.h"
#include "crc32.h"
#include "parallel_for.h"
#include "zlib_types.h"

namespace tuvaro {
namespace zlib {
namespace detail {

constexpr size_t kChecksumChunk = size_t(4) << 20;

inline uint32_t checksum_serial(bool crc, const uint8_t* data, size_t len) {
  return crc ? crc32_range(data, len) : adler32_range(data, len);
}

inline uint32_t checksum_combine(bool crc, uint32_t left, uint32_t right, uint64_t right_len) {
  return crc ? crc_combine(left, right, right_len) : adler_combine(left, right, right_len);
}

// CRC-32 when crc is true, else Adler-32. threads 1 forces one thread; below
// 1 means the hardware concurrency.
inline uint32_t checksum(bool crc, const uint8_t* data, size_t len, int threads) {
  if (len <= kChecksumChunk || threads == 1) return checksum_serial(crc, data, len);
  size_t count = (len + kChecksumChunk - 1) / kChecksumChunk;
  std::vector<uint32_t> part(count, 0);
  auto chunk_len = [&](size_t i) {
    size_t off = i * kChecksumChunk;
    return len - off < kChecksumChunk ? len - off : kChecksumChunk;
  };
  parallel_for(count, threads, [&](size_t i) {
    part[i] = checksum_serial(crc, data + i * kChecksumChunk, chunk_len(i));
  });
  uint32_t v = part[0];
  for (size_t k = 1; k < count; ++k) v = checksum_combine(crc, v, part[k], chunk_len(k));
  return v;
}

// Completes the sink's running CRC-32 up to its len and returns the CRC of
// the bytes since it was started.
inline uint32_t crc_settle(Out& out, int threads) {
  const size_t rest = out.len - out.crc_len;
  const uint32_t done = ~out.crc;
  const uint32_t crc = rest ? crc_combine(done, checksum(true, out.data + out.crc_len, rest, threads), rest) : done;
  out.crc = ~crc;
  out.crc_len = out.len;
  return crc;
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
