// Speculative parallel decoding of one raw DEFLATE stream. The input is cut
// after empty stored blocks (00 00 FF FF), the pieces are decoded in parallel
// without history, and a piece is used only when the decode before it stopped
// exactly at its start; everything else is decoded serially with history.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "block_search_inflate.h"
#include "checksum.h"
#include "parallel_for.h"
#include "system_zlib.h"
#include "zlib_types.h"

namespace tuvaro {
namespace zlib {
namespace detail {

constexpr size_t kParallelInflateMin = size_t(4) << 20;

// Input a stream decodes serially before the speculation starts: a stream
// that is broken from the start is refused at once.
constexpr size_t kSerialHead = size_t(64) << 10;

// Output reserved or faulted in ahead per input byte at most; more is grown
// as decoded.
constexpr size_t kPlausibleExpansion = 8;

// Bytes of out's reserved room worth faulting in ahead of decoding: no more
// than compressed input bytes plausibly expand to, nor than the limit leaves.
inline size_t room_ahead(const Out& out, size_t compressed) {
  size_t n = out.cap - out.len;
  if (compressed <= SIZE_MAX / kPlausibleExpansion && n > kPlausibleExpansion * compressed)
    n = kPlausibleExpansion * compressed;
  if (out.limit != SIZE_MAX) n = out.limit > out.len ? (n < out.limit - out.len ? n : out.limit - out.len) : 0;
  return n;
}

// Faults in n bytes at p on a thread of its own, 1 MiB at a time, while the
// caller writes there (asking the kernel to populate the pages leaves their
// contents alone); joined when it goes out of scope. Should the buffer move
// meanwhile, the kernel refuses the old range or populates what is mapped
// there now, unchanged, and the thread stops at the first refusal.
class PageFaulter {
 public:
  PageFaulter(uint8_t* p, size_t n) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const uintptr_t page = 4096;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (end <= begin || end - begin < kMinimum) return;
    try {
      thread_ = std::thread([begin, end] {
        for (uintptr_t at = begin; at < end; at += kStep) {
          const size_t len = end - at < kStep ? end - at : kStep;
          if (madvise(reinterpret_cast<void*>(at), len, MADV_POPULATE_WRITE) != 0) break;
        }
      });
    } catch (...) {
      // Without a thread the decoder faults its pages in itself.
    }
#else
    (void)p;
    (void)n;
#endif
  }
  ~PageFaulter() {
    if (thread_.joinable()) thread_.join();
  }
  PageFaulter(const PageFaulter&) = delete;
  PageFaulter& operator=(const PageFaulter&) = delete;

 private:
  static constexpr size_t kStep = size_t(1) << 20, kMinimum = size_t(8) << 20;
  std::thread thread_;
};

struct Copy {
  const uint8_t* source;
  size_t length;
  size_t offset;
};

// Offsets just past a 00 00 FF FF marker, at most one per window.
inline std::vector<size_t> find_splits(const uint8_t* data, size_t size, size_t threads) {
  std::vector<size_t> splits;
  size_t parts = 8 * threads;
  if (size / 1048576 < parts) parts = size / 1048576;
  for (size_t x = 1; x < parts; ++x) {
    size_t lo = size_t((unsigned __int128)size * x / parts);
    size_t hi = size_t((unsigned __int128)size * (x + 1) / parts);
    if (lo < 2) lo = 2;
    size_t p = lo;
    while (p + 1 < hi) {
      const void* f = std::memchr(data + p, 0xFF, hi - 1 - p);
      if (!f) break;
      p = size_t(static_cast<const uint8_t*>(f) - data);
      if (data[p + 1] == 0xFF && data[p - 1] == 0 && data[p - 2] == 0) {
        size_t cand = p + 2;
        if (cand < size && (splits.empty() || cand > splits.back())) splits.push_back(cand);
        break;
      }
      ++p;
    }
  }
  return splits;
}

// Decodes from start_bit (a block boundary, out holding the history before
// it) until the final block, a block boundary at or past stop_bit, out's
// limit or a fault, as segment does; speculatively on t threads when the
// range holds kParallelInflateMin bytes or more. Together the pieces hold
// about what the limit leaves.
inline SegmentResult inflate_range(const uint8_t* data, size_t size, Out& out, size_t t, Engine engine,
                                   size_t start_bit, size_t stop_bit) {
  const size_t first = start_bit / 8;
  const size_t end = stop_bit / 8 < size ? stop_bit / 8 : size;
  if (t <= 1 || first > end || end - first < kParallelInflateMin) {
    // One stream on one thread: another faults in its output ahead of it.
    PageFaulter ahead(out.data + out.len, t > 1 && first < end ? room_ahead(out, end - first) : 0);
    return segment(engine, data, size, start_bit, stop_bit, out);
  }
  std::vector<size_t> splits = find_splits(data + first, end - first, t);
  for (size_t& s : splits) s += first;
  // Without markers to cut at, the pieces search for block starts.
  if (splits.empty()) return inflate_found_blocks(data, size, out, t, engine, start_bit, stop_bit);
  speculative_bytes().fetch_add(end - first, std::memory_order_relaxed);
  const size_t left = out.limit == SIZE_MAX ? SIZE_MAX : out.limit > out.len ? out.limit - out.len : 0;

  const size_t count = splits.size();
  const size_t piece_limit = left == SIZE_MAX ? SIZE_MAX : left / count + 1;
  std::vector<SegmentResult> results(count + 1, SegmentResult{2, 0});
  std::vector<Buffer> pieces(count + 1, Buffer{});
  std::vector<uint32_t> piece_crc(count + 1, 0);
  FreeBuffers release{pieces};

  // Every piece decodes into a buffer of its own, piece 0 after a copy of
  // the history it may refer to, and completes the CRC-32 of its output
  // while the bytes are still in its cache. The caller's Out is left alone
  // meanwhile, so workers without a piece left fault in its reserved pages
  // before the pieces are copied there. Once piece 0 has reached the end of
  // the stream, or a fault, pieces not yet started are skipped.
  const size_t history = out.len - out.stream_start < kWindow ? out.len - out.stream_start : kWindow;
  uint8_t* const spare = out.data + out.len;
  const size_t spare_len = room_ahead(out, end - first);
  constexpr size_t kTouchSlice = size_t(1) << 20;
  const size_t slices = (spare_len + kTouchSlice - 1) / kTouchSlice;
  std::atomic<bool> ended{false};
  parallel_for(count + 1 + slices, int(t), [&](size_t i) {
    if (i > count) {
      const size_t at = (i - count - 1) * kTouchSlice;
      const size_t stop = spare_len - at < kTouchSlice ? spare_len : at + kTouchSlice;
      for (size_t k = at; k < stop; k += 4096) spare[k] = 0;
      return;
    }
    if (i && ended.load(std::memory_order_relaxed)) return;
    const size_t start = i ? splits[i - 1] : first;
    const size_t piece_end = i < count ? splits[i] : end;
    const size_t hist = i ? 0 : history;
    Buffer& b = pieces[i];
    b.reserve(hist + 3 * (piece_end - start) + 65536);
    if (hist) std::memcpy(b.data, out.data + out.len - hist, hist);
    // Piece 0 has its history: it stops where the serial decode would.
    const size_t own = i ? piece_limit : left;
    Out o{b.data, hist, b.cap, &b, own == SIZE_MAX ? SIZE_MAX : hist + own};
    o.crc_restart();
    // A piece after the first decodes no further than the end of the next,
    // which it has to meet; piece 0, with its history, as far as it goes.
    const size_t seen = i && i + 1 < count ? splits[i + 1] : size;
    const SegmentResult r =
        segment(engine, data, seen, i ? 8 * start : start_bit, i < count ? 8 * piece_end : stop_bit, o);
    b.size = o.len;
    piece_crc[i] = crc_settle(o, 1);
    results[i] = r;
    if (i == 0 && r.status != 1) ended.store(true, std::memory_order_relaxed);
  });

  std::vector<Copy> copies;
  auto apply = [&]() {
    uint8_t* base = out.data;
    if (copies.size() <= 1 || t <= 1) {
      for (const Copy& c : copies)
        if (c.length) std::memcpy(base + c.offset, c.source, c.length);
    } else {
      parallel_for(copies.size(), int(t), [&](size_t k) {
        const Copy& c = copies[k];
        if (c.length) std::memcpy(base + c.offset, c.source, c.length);
      });
    }
    copies.clear();
  };

  // Appends piece i's output (past its history) to the copies; false when
  // it failed or would grow the Out further than it grows without its
  // overflow handler (which must not run while copies are pending): the
  // serial decode goes on from there. The running CRC-32 takes the piece's
  // own.
  auto take = [&](size_t i) {
    const Buffer& b = pieces[i];
    const size_t skip = i ? 0 : history;
    const size_t n = b.size > skip ? b.size - skip : 0;
    if (results[i].status == 2 || out.len > out.most() || n > out.most() - out.len || !out.room(n)) return false;
    copies.push_back(Copy{b.data + skip, n, out.len});
    const uint32_t crc = crc_combine(crc_settle(out, int(t)), piece_crc[i], n);
    out.len += n;
    out.crc = ~crc;
    out.crc_len = out.len;
    return true;
  };

  // Piece 0 unused (failed, or past the limit): the serial decode redoes it.
  SegmentResult cur = take(0) ? results[0] : SegmentResult{1, start_bit};
  size_t next = 1;
  while (cur.status == 1) {
    bool catch_up = false;
    while (!catch_up) {
      if (next > count) {
        catch_up = true;
        break;
      }
      const size_t s = 8 * splits[next - 1];
      if (s < cur.end_bit) {
        ++next;
      } else if (s == cur.end_bit) {
        if (!take(next)) {
          ++next;
          catch_up = true;
        } else {
          cur = results[next];
          ++next;
          if (cur.status != 1) break;
        }
      } else {
        catch_up = true;
      }
    }
    if (!catch_up) break;
    apply();
    // A stop at the sink's limit is not a candidate boundary: end there.
    if (out.len >= out.limit || cur.end_bit >= stop_bit) break;
    cur = segment(engine, data, size, cur.end_bit, next <= count ? 8 * splits[next - 1] : stop_bit, out);
  }
  apply();
  return cur;
}

// Decodes a raw DEFLATE stream into out, from start_bit (a block boundary,
// out holding the history before it); true when its final block was decoded.
// bits_used receives the bit position where decoding stopped, just past the
// final block on success; status, when given, the SegmentResult status (1: a
// stop at out's limit). A later gzip member (later) often ends soon, and
// where is unknown: it decodes serially over its first kParallelInflateMin
// bytes, then in ranges as long as the input it has consumed, so that the
// speculation past its end costs at most its own length and a file of many
// members decodes in time linear in its size.
inline bool inflate_body(const uint8_t* data, size_t size, Out& out, int threads, Engine engine, size_t& bits_used,
                         size_t start_bit = 0, int* status = nullptr, bool later = false) {
  const size_t t = resolve_threads(threads);
  const size_t head = later ? kParallelInflateMin : kSerialHead;
  SegmentResult r{1, start_bit};
  if (t > 1 && start_bit / 8 < head) r = segment(engine, data, size, start_bit, 8 * head, out);
  while (r.status == 1 && out.len < out.limit) {
    const size_t at = r.end_bit / 8, span = at > head ? at : head;
    const size_t stop = later && t > 1 && at < size && span < size - at ? 8 * (at + span) : SIZE_MAX;
    r = inflate_range(data, size, out, t, engine, r.end_bit, stop);
    if (stop == SIZE_MAX) break;
  }
  if (out.buf) out.buf->size = out.len;
  bits_used = r.end_bit;
  if (status) *status = r.status;
  return r.status == 0;
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
