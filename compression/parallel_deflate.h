// Parallel chunked compression into zlib, gzip or raw streams. Every chunk is
// compressed independently and ends with an empty stored block (00 00 FF FF);
// the chunks are joined behind the header, closed with an empty final block
// (03 00) and followed by the trailer with the combined check value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "checksum.h"
#include "deflate_encoder.h"
#include "parallel_for.h"
#include "system_zlib.h"
#include "zlib_types.h"

namespace tuvaro {
namespace zlib {
namespace detail {

constexpr size_t kDefaultChunk = size_t(4) << 20;
constexpr size_t kMaxChunk = size_t(1) << 30;

inline void zlib_head(Buffer& out, int level) {
  static const uint8_t flevel[10] = {0, 0, 1, 1, 1, 1, 2, 3, 3, 3};
  const unsigned flg = flevel[level] * 64u;
  uint8_t* p = out.grow(2);
  p[0] = 0x78;
  p[1] = uint8_t(flg + 31 - ((0x7800u + flg) % 31));
}

inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// One chunk through the system zlib; false on any zlib error.
inline bool libz_chunk(LibzDeflater& z, const uint8_t* in, size_t length, Buffer& b) {
  const LibzApi& api = libz();
  if (!z.ok || api.deflateReset(&z.strm) != kZOk) return false;
  b.reserve(b.size + size_t(api.deflateBound(&z.strm, (unsigned long)length)) + 64);
  auto offer = [&]() {
    if (b.cap - b.size <= 4095) b.reserve(2 * b.cap + 65536);
    size_t room = b.cap - b.size;
    z.strm.next_out = b.data + b.size;
    z.strm.avail_out = unsigned(room < kZMaxAvail ? room : kZMaxAvail);
    return z.strm.avail_out;
  };
  size_t at = 0;
  do {
    const size_t piece = length - at < kZMaxAvail ? length - at : kZMaxAvail;
    z.strm.next_in = in + at;
    z.strm.avail_in = unsigned(piece);
    at += piece;
    while (z.strm.avail_in > 0) {
      const unsigned avail = offer();
      const int ret = api.deflate(&z.strm, kZNoFlush);
      b.size += avail - z.strm.avail_out;
      if (ret != kZOk && ret != kZBufError) return false;
    }
  } while (at < length);
  for (;;) {
    const unsigned avail = offer();
    const int ret = api.deflate(&z.strm, kZFullFlush);
    b.size += avail - z.strm.avail_out;
    if (ret != kZOk && ret != kZBufError) return false;
    if (z.strm.avail_out > 0) return true;
  }
}

// One chunk through the built-in encoder, ending in the sync marker.
inline void builtin_chunk(Deflater& d, const uint8_t* in, size_t length, Buffer& b) {
  b.reserve(length + length / 8 + 64);
  BitWriter w{&b, 0, 0};
  d.compress(in, length, w);
  w.put(0, 3);
  w.align();
  uint8_t* p = b.grow(4);
  p[0] = 0;
  p[1] = 0;
  p[2] = 0xFF;
  p[3] = 0xFF;
}

// Compresses n bytes (from data, or chunk by chunk from fill when data is
// null) and appends the stream to out. False, with out untouched, when any
// chunk failed.
inline bool compress_mt(const uint8_t* data, const std::function<void(size_t, size_t, uint8_t*)>* fill, size_t n,
                        Buffer& out, const Options& options, Format format) {
  const int level = options.level < 0 ? 0 : options.level > 9 ? 9 : options.level;
  size_t chunk = options.block_size == 0 ? kDefaultChunk : options.block_size;
  if (chunk > kMaxChunk) chunk = kMaxChunk;
  const size_t chunks = n > 0 ? (n - 1) / chunk + 1 : 1;
  const Engine engine = level == 0 ? Engine::builtin : choose_engine(options.engine);
  const bool gzip = format == Format::gzip;

  std::vector<Buffer> outputs(chunks, Buffer{});
  FreeBuffers release{outputs};
  std::vector<uint32_t> checks(chunks, 0);
  std::atomic<size_t> counter{0};
  std::atomic<bool> ok{true};

  auto worker = [&]() {
    uint8_t* scratch = nullptr;
    size_t scratch_cap = 0;
    std::unique_ptr<Deflater> deflater;
    std::unique_ptr<LibzDeflater> zdeflater;
    try {
      if (engine == Engine::libz)
        zdeflater.reset(new LibzDeflater(level));
      else
        deflater.reset(new Deflater(level));
      for (;;) {
        const size_t i = counter.fetch_add(1);
        if (i >= chunks) break;
        const size_t offset = i * chunk;
        const size_t length = n - offset < chunk ? n - offset : chunk;
        const uint8_t* in = data ? data + offset : nullptr;
        if (!data) {
          if (length > scratch_cap) {
            void* p = std::realloc(scratch, length);
            if (!p) throw std::bad_alloc();
            scratch = static_cast<uint8_t*>(p);
            scratch_cap = length;
          }
          if (length > 0) {
            if (!fill || !*fill) throw std::invalid_argument("no fill function");
            (*fill)(offset, length, scratch);
          }
          in = scratch;
        }
        checks[i] = checksum_serial(gzip, in, length);
        if (zdeflater) {
          if (!libz_chunk(*zdeflater, in, length, outputs[i])) ok.exchange(false);
        } else {
          builtin_chunk(*deflater, in, length, outputs[i]);
        }
      }
    } catch (...) {
      ok.exchange(false);
    }
    std::free(scratch);
  };

  const size_t threads = resolve_threads(options.threads);
  run_workers(threads < chunks ? threads : chunks, worker);
  if (!ok.load()) return false;

  size_t total = out.size + 32;
  for (const Buffer& b : outputs) total += b.size;
  const size_t mark = out.size;
  try {
    out.reserve(total);
    if (format == Format::zlib) {
      zlib_head(out, level);
    } else if (gzip) {
      static const uint8_t head[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
      std::memcpy(out.grow(10), head, 10);
    }
    // Chunk outputs in order; the copies touch fresh pages, so they run on
    // the workers too.
    std::vector<size_t> at(chunks);
    size_t body = 0;
    for (size_t k = 0; k < chunks; ++k) {
      at[k] = body;
      body += outputs[k].size;
    }
    uint8_t* dst = out.grow(body);
    parallel_for(chunks, int(threads), [&](size_t k) {
      if (outputs[k].size) std::memcpy(dst + at[k], outputs[k].data, outputs[k].size);
    });
    uint8_t* close = out.grow(2);
    close[0] = 0x03;
    close[1] = 0x00;
    uint32_t v = checks[0];
    for (size_t k = 1; k < chunks; ++k) {
      const size_t len_k = n - k * chunk < chunk ? n - k * chunk : chunk;
      v = checksum_combine(gzip, v, checks[k], len_k);
    }
    if (format == Format::zlib) {
      uint8_t* p = out.grow(4);
      p[0] = uint8_t(v >> 24);
      p[1] = uint8_t(v >> 16);
      p[2] = uint8_t(v >> 8);
      p[3] = uint8_t(v);
    } else if (gzip) {
      uint8_t* p = out.grow(8);
      put_le32(p, v);
      put_le32(p + 4, uint32_t(n));
    }
  } catch (...) {
    out.size = mark;
    throw;
  }
  return true;
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro

namespace brevio {
namespace detail {

// The complete container of size bytes, taken from data or, when data is
// null, produced chunk by chunk by fill, into out (whose earlier content is
// dropped); BREVIO_LEVEL replaces level. Throws on failure.
inline void deflate_into(tuvaro::zlib::Buffer& out, const uint8_t* data,
                         const std::function<void(size_t, size_t, uint8_t*)>* fill, size_t size,
                         tuvaro::zlib::Format format, int level) {
  namespace z = tuvaro::zlib;
  level = z::detail::env_int("BREVIO_LEVEL", level);
  const int threads = z::detail::env_int("BREVIO_THREADS", 0);
  const z::Options options{level, z::detail::kDefaultChunk, threads, z::Engine::automatic};
  out.size = 0;
  if (!z::detail::compress_mt(data, fill, size, out, options, format))
    throw std::runtime_error("brevio: compression failed");
}

// The complete container of the given format; BREVIO_LEVEL replaces level.
inline std::vector<uint8_t> deflate(const uint8_t* data, size_t size, tuvaro::zlib::Format format, int level) {
  namespace z = tuvaro::zlib;
  z::Buffer buf{};
  z::detail::FreeBuffer release{buf};
  deflate_into(buf, data, nullptr, size, format, level);
  return std::vector<uint8_t>(buf.data, buf.data + buf.size);
}

}  // namespace detail
}  // namespace brevio
