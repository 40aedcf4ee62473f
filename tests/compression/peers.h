// zlib and libdeflate used as reference peers by the codec tests.
#pragma once

#include <libdeflate.h>
#include <zlib.h>

#include <stdexcept>
#include <string>

#include "test_data.h"
#include "tuvaro_zlib.h"

namespace codec_test {

namespace tz = tuvaro::zlib;

// Returns the zlib window-bits convention: 15 is a 32 KiB window with a zlib header and trailer,
// 31 (15 + 16) selects the gzip wrapper, and -15 selects raw deflate with no wrapper.
inline int window_bits(tz::Format f) { return f == tz::Format::zlib ? 15 : f == tz::Format::gzip ? 31 : -15; }

// zlib deflate; flush_every > 0 flushes with `flush` after every so many input bytes.
inline Bytes zlib_compress(const Bytes& in, tz::Format f, int level, int strategy = Z_DEFAULT_STRATEGY,
                           size_t flush_every = 0, int flush = Z_SYNC_FLUSH) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, window_bits(f), 8, strategy) != Z_OK) throw std::runtime_error("init");
  // The output is sized once, with slack beyond deflateBound for the bytes each flush adds. It is
  // never grown, so a stream that overruns it throws.
  Bytes out(deflateBound(&s, uLong(in.size())) + in.size() / 100 + 1024);
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  size_t at = 0;
  int ret;
  do {
    // Each pass feeds flush_every bytes, or all the rest when flush_every is zero, clipped to what
    // remains. For example, 2.5 MiB with flush_every of 1 MiB gives passes of 1, 1 and 0.5 MiB.
    size_t step = flush_every ? flush_every : in.size() - at;
    if (step > in.size() - at) step = in.size() - at;
    s.next_in = const_cast<Bytef*>(in.data() + at);
    s.avail_in = uInt(step);
    at += step;
    // Only the pass that consumes the last byte asks for Z_FINISH. Empty input therefore finishes
    // on the first pass.
    int mode = at == in.size() ? Z_FINISH : flush;
    ret = deflate(&s, mode);
    // Running out of output room is treated as an undersized buffer; the output is not drained and
    // refilled.
    if (s.avail_out == 0) throw std::runtime_error("deflate output");
  } while (ret != Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// zlib inflate of a whole stream; false unless it ends cleanly.
inline bool zlib_decompress(const Bytes& in, tz::Format f, Bytes& out, int wbits = 0) {
  z_stream s{};
  // A nonzero wbits replaces the window bits derived from the format.
  if (inflateInit2(&s, wbits ? wbits : window_bits(f)) != Z_OK) return false;
  out.clear();
  unsigned char buf[65536];
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = uInt(in.size());
  int ret;
  do {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    // The loop drains output in 64 KiB chunks while inflate returns Z_OK. Any other code ends it,
    // and only Z_STREAM_END counts as success, so truncated or corrupt input returns false.
    ret = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
  } while (ret == Z_OK);
  inflateEnd(&s);
  return ret == Z_STREAM_END;
}

// This is a one-shot libdeflate compress at the given level. The output is sized by the chosen
// format's bound and then trimmed to the length returned.
inline Bytes libdeflate_compress(const Bytes& in, tz::Format f, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out;
  size_t n = 0;
  if (f == tz::Format::gzip) {
    out.resize(libdeflate_gzip_compress_bound(c, in.size()));
    n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
  } else if (f == tz::Format::zlib) {
    out.resize(libdeflate_zlib_compress_bound(c, in.size()));
    n = libdeflate_zlib_compress(c, in.data(), in.size(), out.data(), out.size());
  } else {
    out.resize(libdeflate_deflate_compress_bound(c, in.size()));
    n = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
  }
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

// The output is preallocated to expect bytes and trimmed to the count written. A stream that
// decodes to more than expect does not succeed.
inline bool libdeflate_decompress(const Bytes& in, tz::Format f, size_t expect, Bytes& out) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  out.assign(expect, 0);
  size_t got = 0;
  libdeflate_result r;
  if (f == tz::Format::gzip)
    r = libdeflate_gzip_decompress(d, in.data(), in.size(), out.data(), out.size(), &got);
  else if (f == tz::Format::zlib)
    r = libdeflate_zlib_decompress(d, in.data(), in.size(), out.data(), out.size(), &got);
  else
    r = libdeflate_deflate_decompress(d, in.data(), in.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(d);
  out.resize(got);
  return r == LIBDEFLATE_SUCCESS;
}

// This holds the result of ours_decode. consumed and name hold whatever inflate_framed writes
// through their pointers.
struct Decoded {
  bool ok;
  Bytes bytes;
  size_t consumed;
  std::string name;
};

// Our container reader into a fresh growable sink.
inline Decoded ours_decode(const Bytes& in, tz::Format f, int threads, tz::Engine engine,
                           bool allow_missing_trailer = false) {
  tz::Buffer buf{};
  // The sink starts with no storage and is given buf to grow into, with SIZE_MAX as its last
  // field.
  tz::detail::Out out{nullptr, 0, 0, &buf, SIZE_MAX};
  Decoded d{};
  d.ok = tz::detail::inflate_framed(in.data(), in.size(), out, f, threads, engine, allow_missing_trailer,
                                    &d.consumed, &d.name);
  // The bytes are copied out before buf.data is released with std::free.
  d.bytes.assign(out.data, out.data + out.len);
  std::free(buf.data);
  return d;
}

// Offsets just past a 00 00 FF FF marker in a raw stream: the first in each
// of up to 8 * threads equal windows of at least 1 MiB, the first window
// left out.
inline std::vector<size_t> find_splits(const uint8_t* data, size_t size, size_t threads) {
  std::vector<size_t> splits;
  // There are eight windows per thread, capped so each window is at least 1 MiB. For example, 4
  // MiB with 2 threads gives min(16, 4) = 4 windows; index 0 is skipped, so at most 3 splits
  // result.
  size_t parts = 8 * threads;
  if (size / 1048576 < parts) parts = size / 1048576;
  for (size_t x = 1; x < parts; ++x) {
    // The product is taken in 128 bits so that size * x cannot overflow before the division.
    const size_t lo = size_t((unsigned __int128)size * x / parts);
    const size_t hi = size_t((unsigned __int128)size * (x + 1) / parts);
    const size_t cand = tz::detail::find_marker(data, lo, hi);
    // A candidate at or past size is dropped, as is one not beyond the last split, so the returned
    // offsets are strictly increasing.
    if (cand < size && (splits.empty() || cand > splits.back())) splits.push_back(cand);
  }
  return splits;
}

}  // namespace codec_test
