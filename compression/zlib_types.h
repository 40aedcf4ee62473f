// Byte buffer, decoder output sink and the codec's parameter types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tuvaro {
namespace zlib {

namespace detail {

// realloc that throws std::bad_alloc on failure.
inline uint8_t* resize_block(uint8_t* data, size_t n) {
  if (n > (SIZE_MAX >> 1)) throw std::bad_alloc();
  void* p = std::realloc(data, n);
  if (!p) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

}  // namespace detail

// Growable malloc-backed byte buffer. A zero-initialised value is empty; the
// holder releases data with free().
struct Buffer {
  uint8_t* data;
  size_t size;
  size_t cap;

  void reserve(size_t n) {
    if (cap >= n) return;
    data = detail::resize_block(data, n);
    cap = n;
  }

  // Appends n uninitialised bytes and returns a pointer to the first.
  uint8_t* grow(size_t n) {
    if (n > SIZE_MAX - size) throw std::bad_alloc();
    size_t need = size + n;
    if (need > cap) {
      size_t cand = cap <= SIZE_MAX / 2 ? 2 * cap : SIZE_MAX;
      if (cand <= 4096) cand = 4096;
      size_t ncap = need < cand ? cand : need;
      data = detail::resize_block(data, ncap);
      cap = ncap;
    }
    uint8_t* at = data + size;
    size = need;
    return at;
  }
};

enum class Format : int { zlib = 0, gzip = 1, raw = 2 };

enum class Engine : int { automatic = 0, builtin = 1, libz = 2 };

struct Options {
  int level;
  size_t block_size;  // chunk size; 0 means 4 MiB
  int threads;        // below 1: hardware concurrency
  Engine engine;
};

namespace detail {

constexpr size_t kOutSlack = size_t(16) << 20;  // growth allowed past Out::limit

struct Out;

// Asked by Out::room instead of refusing growth more than kOutSlack past the
// limit: may make room for n more bytes by changing the Out (moving its
// limit, or dropping output and lowering len); false refuses.
struct Overflow {
  virtual bool make_room(Out& out, size_t n) = 0;

 protected:
  ~Overflow() = default;
};

// Decoder output sink. The decoders append at data + len; only an overflow
// handler takes len back, inside Out::room. crc and crc_len carry a running
// CRC-32 of the output: the register (not inverted) over the bytes from
// where its owner started it up to crc_len. The built-in decoder advances it
// where that costs nothing; the owner completes it up to len (crc_settle,
// checksum.h).
struct Out {
  uint8_t* data;
  size_t len;
  size_t cap;
  Buffer* buf;   // null for a fixed destination
  size_t limit;  // expected output size, SIZE_MAX for none
  uint32_t crc = 0xFFFFFFFFu;
  size_t crc_len = 0;
  // Where the stream being decoded began: the decoders refer back no
  // further (a gzip member starts with an empty window).
  size_t stream_start = 0;
  Overflow* overflow = nullptr;

  // The length up to which room grows the output without the overflow
  // handler.
  size_t most() const { return limit > SIZE_MAX - kOutSlack ? SIZE_MAX : limit + kOutSlack; }

  // Starts the running CRC-32 at the current end of the output.
  void crc_restart() {
    crc = 0xFFFFFFFFu;
    crc_len = len;
  }

  // True when n more bytes fit at data + len, growing buf when needed (or
  // the overflow handler making room).
  bool room(size_t n) {
    if (n > SIZE_MAX - len) return false;
    size_t need = len + n;
    if (need <= cap) return true;
    if (!buf) return false;
    if (need > most()) return overflow && overflow->make_room(*this, n);
    grow_to(need);
    return true;
  }

  // Grows buf so that need bytes fit, whatever the limit.
  void grow_to(size_t need) {
    if (buf->cap < len) buf->reserve(len);
    buf->size = len;
    size_t twice = cap <= SIZE_MAX / 2 ? 2 * cap : SIZE_MAX;
    if (twice <= 65536) twice = 65536;
    size_t target = need > twice ? need : twice;
    if (buf->cap < target) {
      buf->data = resize_block(buf->data, target);
      buf->cap = target;
    }
    data = buf->data;
    cap = buf->cap;
  }
};

struct FreeBuffer {
  Buffer& buffer;
  ~FreeBuffer() { std::free(buffer.data); }
};

// Base-10 value of an environment variable (leading digits, as strtol reads
// them), fallback when unset or empty.
inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  long x = std::strtol(v, nullptr, 10);
  if (x > 1 << 20) x = 1 << 20;
  if (x < -(1 << 20)) x = -(1 << 20);
  return int(x);
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
