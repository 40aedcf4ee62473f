// Optional system zlib 1.x, opened at run time with dlopen (never linked),
// the engine choice, and decoding of one bit range with either engine.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "inflate_decoder.h"
#include "zlib_types.h"

namespace tuvaro {
namespace zlib {
namespace detail {

// zlib's stream record as laid out by its 1.x ABI on LP64 platforms.
struct ZStream {
  const uint8_t* next_in;
  unsigned avail_in;
  unsigned long total_in;
  uint8_t* next_out;
  unsigned avail_out;
  unsigned long total_out;
  const char* msg;
  void* state;
  void* zalloc;
  void* zfree;
  void* opaque;
  int data_type;
  unsigned long adler;
  unsigned long reserved;
};

constexpr int kZOk = 0, kZStreamEnd = 1, kZBufError = -5;
constexpr int kZNoFlush = 0, kZSyncFlush = 2, kZFullFlush = 3, kZBlock = 5;
constexpr unsigned kZMaxAvail = 1u << 30;  // the stream's counters are 32-bit

struct LibzApi {
  const char* (*zlibVersion)();
  int (*deflateInit2_)(ZStream*, int, int, int, int, int, const char*, int);
  int (*deflate)(ZStream*, int);
  int (*deflateEnd)(ZStream*);
  int (*deflateReset)(ZStream*);
  unsigned long (*deflateBound)(ZStream*, unsigned long);
  int (*inflateInit2_)(ZStream*, int, const char*, int);
  int (*inflate)(ZStream*, int);
  int (*inflateEnd)(ZStream*);
  int (*inflateSetDictionary)(ZStream*, const uint8_t*, unsigned);
  int (*inflatePrime)(ZStream*, int, int);
  // Optional: with both, the compressor splits chunks into pieces that
  // several threads compress (each primed with the chunk's preceding 32 KiB).
  int (*deflateSetDictionary)(ZStream*, const uint8_t*, unsigned);
  int (*deflatePending)(ZStream*, unsigned*, int*);
  void* handle;
  bool ok;
  std::string version;
  std::string error;
};

inline LibzApi& libz() {
  static LibzApi api{};
  return api;
}

// Fills the table from a dlopen handle; false with api.error set when the
// library is incomplete or not 1.x.
inline bool libz_bind(LibzApi& api, void* handle) {
  struct Entry {
    const char* name;
    void** slot;
  };
  const Entry entries[] = {
      {"zlibVersion", reinterpret_cast<void**>(&api.zlibVersion)},
      {"deflateInit2_", reinterpret_cast<void**>(&api.deflateInit2_)},
      {"deflate", reinterpret_cast<void**>(&api.deflate)},
      {"deflateEnd", reinterpret_cast<void**>(&api.deflateEnd)},
      {"deflateReset", reinterpret_cast<void**>(&api.deflateReset)},
      {"deflateBound", reinterpret_cast<void**>(&api.deflateBound)},
      {"inflateInit2_", reinterpret_cast<void**>(&api.inflateInit2_)},
      {"inflate", reinterpret_cast<void**>(&api.inflate)},
      {"inflateEnd", reinterpret_cast<void**>(&api.inflateEnd)},
      {"inflateSetDictionary", reinterpret_cast<void**>(&api.inflateSetDictionary)},
      {"inflatePrime", reinterpret_cast<void**>(&api.inflatePrime)},
  };
  api.handle = handle;
  std::string missing;
  for (const Entry& e : entries) {
    *e.slot = dlsym(handle, e.name);
    if (!*e.slot) {
      if (!missing.empty()) missing += ", ";
      missing += e.name;
    }
  }
  if (!missing.empty()) {
    api.error = "the system zlib lacks " + missing;
    return false;
  }
  api.deflateSetDictionary =
      reinterpret_cast<int (*)(ZStream*, const uint8_t*, unsigned)>(dlsym(handle, "deflateSetDictionary"));
  api.deflatePending = reinterpret_cast<int (*)(ZStream*, unsigned*, int*)>(dlsym(handle, "deflatePending"));
  const char* v = api.zlibVersion();
  std::string version = v ? v : "?";
  if (version.empty() || version[0] != '1') {
    api.error = "system zlib version " + version + " is not 1.x";
    return false;
  }
  api.version = version;
  api.ok = true;
  return true;
}

// Opens the system zlib once per process; the library stays open.
inline void libz_load() {
  static std::once_flag once;
  std::call_once(once, [] {
    LibzApi& api = libz();
    static const char* const candidates[] = {"libz.so.1", "libz.so"};
    void* handle = nullptr;
    for (const char* c : candidates) {
      if (handle) break;
      handle = dlopen(c, RTLD_LAZY);
    }
    if (!handle) {
      api.error = "no system zlib";
      return;
    }
    libz_bind(api, handle);
  });
}

// True when TUVA_NO_LIBZ forbids the system zlib: set, non-empty, not "0".
inline bool libz_disabled() {
  const char* v = std::getenv("TUVA_NO_LIBZ");
  return v && *v && std::strcmp(v, "0") != 0;
}

// Turns an engine request into the engine used: builtin or libz.
inline Engine choose_engine(Engine request) {
  if (request == Engine::builtin || libz_disabled()) return Engine::builtin;
  libz_load();
  return libz().ok ? Engine::libz : Engine::builtin;
}

// Raw deflate stream of the system zlib owned by one compression worker.
struct LibzDeflater {
  ZStream strm;
  bool ok;

  explicit LibzDeflater(int level) : strm{}, ok(false) {
    const LibzApi& z = libz();
    ok = z.deflateInit2_(&strm, level, 8, -15, 8, 0, z.version.c_str(), int(sizeof(ZStream))) == kZOk;
  }
  ~LibzDeflater() {
    if (ok) libz().deflateEnd(&strm);
  }
  LibzDeflater(const LibzDeflater&) = delete;
  LibzDeflater& operator=(const LibzDeflater&) = delete;
};

// Decodes from start_bit with the system zlib, answering like the built-in
// decoder.
inline SegmentResult libz_segment(const uint8_t* data, size_t size, size_t start_bit, size_t end_bit, Out& out) {
  const LibzApi& z = libz();
  ZStream s{};
  if (z.inflateInit2_(&s, -15, z.version.c_str(), int(sizeof(ZStream))) != kZOk) return {2, 0};
  struct End {
    const LibzApi& z;
    ZStream& s;
    ~End() { z.inflateEnd(&s); }
  } end{z, s};

  size_t at = start_bit / 8;
  if (at > size) return {2, 0};
  if (const size_t have = out.len - out.stream_start) {
    size_t n = have < kWindow ? have : kWindow;
    if (z.inflateSetDictionary(&s, out.data + out.len - n, unsigned(n)) != kZOk) return {2, 0};
  }
  if (int k = int(start_bit % 8)) {
    if (at >= size) return {2, 0};
    if (z.inflatePrime(&s, 8 - k, data[at] >> k) != kZOk) return {2, 0};
    ++at;
  }
  for (;;) {
    if (s.avail_in == 0 && at < size) {
      size_t chunk = size - at < kZMaxAvail ? size - at : kZMaxAvail;
      s.next_in = data + at;
      s.avail_in = unsigned(chunk);
      at += chunk;
    }
    const unsigned in_before = s.avail_in;
    size_t produced = 0;
    int ret;
    if (out.len >= out.cap && !out.room(65536)) {
      uint8_t scratch;
      s.next_out = &scratch;
      s.avail_out = 1;
      ret = z.inflate(&s, kZBlock);
      if (s.avail_out == 0) return {2, 0};
    } else {
      size_t room = out.cap - out.len;
      unsigned avail = unsigned(room < kZMaxAvail ? room : kZMaxAvail);
      s.next_out = out.data + out.len;
      s.avail_out = avail;
      ret = z.inflate(&s, kZBlock);
      produced = avail - s.avail_out;
      out.len += produced;
    }
    const size_t p = (at - s.avail_in) * 8 - size_t(s.data_type & 63);
    if (ret == kZStreamEnd) return {0, p};
    if (ret != kZOk && ret != kZBufError) return {2, 0};
    const bool boundary = (s.data_type & 128) != 0;
    // Z_BLOCK also stops right after the final block: that is the end.
    if (boundary && (s.data_type & 64)) return {0, p};
    // Like the built-in decoder, stop only where a block begins.
    if (boundary && (p >= end_bit || out.len >= out.limit)) return {1, p};
    if (in_before == s.avail_in && produced == 0 && at >= size && ret == kZBufError) return {2, 0};
  }
}

// Decodes one bit range with a resolved engine.
inline SegmentResult segment(Engine engine, const uint8_t* data, size_t size, size_t start_bit, size_t end_bit,
                             Out& out) {
  if (engine == Engine::libz) return libz_segment(data, size, start_bit, end_bit, out);
  return builtin_segment(data, size, start_bit, end_bit, out);
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
