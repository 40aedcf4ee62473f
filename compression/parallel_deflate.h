// Parallel chunked compression into zlib, gzip or raw streams. Every chunk is
// compressed independently and ends with an empty stored block (00 00 FF FF);
// the chunks are joined behind the header, closed with an empty final block
// (03 00) and followed by the trailer with the combined check value.
//
// With the system zlib a chunk is cut further into pieces that any worker may
// take, so that threads stay busy however unevenly the chunks compress. A
// piece other than a chunk's first starts from the 32 KiB before it in its
// chunk, and a piece other than a chunk's last ends on a byte boundary padded
// with empty Huffman blocks, so the pieces join by plain copies into the
// stream that one pass over the chunk would make, but for block boundaries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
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
constexpr size_t kPiece = size_t(256) << 10;  // unit of work inside a chunk
// What a kept store holds between calls at most.
constexpr size_t kKeepStore = size_t(16) << 20;

inline void zlib_head(uint8_t* p, int level) {
  static const uint8_t flevel[10] = {0, 0, 1, 1, 1, 1, 2, 3, 3, 3};
  const unsigned flg = flevel[level] * 64u;
  p[0] = 0x78;
  p[1] = uint8_t(flg + 31 - ((0x7800u + flg) % 31));
}

inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Capacity for need bytes, at least doubling, so appending stays linear.
inline void make_room(Buffer& b, size_t need) {
  if (b.cap >= need) return;
  b.reserve(need / 2 > b.cap ? need : 2 * b.cap);
}

// Appends empty non-final blocks after the bits the writer holds until they
// end on a byte boundary, then the whole bytes: an empty dynamic block of 95
// bits when the count is odd, then empty fixed blocks of 10 bits each.
inline void pad_to_byte(BitWriter& w) {
  if (w.count & 1) {
    w.put(4, 3);                // BFINAL 0, BTYPE 2
    w.put(0 | 1 << 5, 10);      // 257 literal/length and 2 distance codes
    w.put(15, 4);               // all 19 code-length code lengths follow
    w.put(1 << 6, 9);           // 16, 17, 18 -> 0, 0, 1
    for (int k = 0; k < 14; ++k) w.put(0, 3);  // 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14
    w.put(1, 3);                // 1 -> 1
    w.put(0, 3);                // 15
    // Lengths 1, 255 zeros (two runs of code 18), 1, 1, 1: literal 0 and
    // end of block take one bit each, and so do both distance codes.
    w.put(0, 1);
    w.put(1 | 127 << 1, 8);
    w.put(1 | 106 << 1, 8);
    w.put(0, 3);
    w.put(1, 1);                // end of block
  }
  while (w.count % 8) w.put(2, 10);
  w.align();
}

// One piece through the system zlib, appended to b. history bytes before in
// belong to the same chunk and prime the window. The piece that ends its
// chunk closes with a full flush (the sync marker); any other ends on its
// last block, padded to a byte.
enum class PieceEnd { ok, failed, unjoinable };

// unjoinable: zlib gave no usable count of the bits it holds after the
// block, so the piece cannot be ended on a byte (its chunk must be
// compressed in one pass).
inline PieceEnd libz_piece(LibzDeflater& z, const uint8_t* in, size_t length, size_t history, bool last, Buffer& b) {
  const LibzApi& api = libz();
  if (!z.ok || api.deflateReset(&z.strm) != kZOk) return PieceEnd::failed;
  if (history && api.deflateSetDictionary(&z.strm, in - history, unsigned(history)) != kZOk) return PieceEnd::failed;
  make_room(b, b.size + size_t(api.deflateBound(&z.strm, (unsigned long)length)) + 64);
  auto offer = [&]() {
    if (b.cap - b.size <= 4095) b.reserve(2 * b.cap + 65536);
    size_t room = b.cap - b.size;
    z.strm.next_out = b.data + b.size;
    z.strm.avail_out = unsigned(room < kZMaxAvail ? room : kZMaxAvail);
    return z.strm.avail_out;
  };
  // Runs flush until a call leaves output space over.
  auto finish = [&](int flush) {
    for (;;) {
      const unsigned avail = offer();
      const int ret = api.deflate(&z.strm, flush);
      b.size += avail - z.strm.avail_out;
      if (ret != kZOk && ret != kZBufError) return false;
      if (z.strm.avail_out > 0) return true;
    }
  };
  size_t at = 0;
  do {
    const size_t part = length - at < kZMaxAvail ? length - at : kZMaxAvail;
    z.strm.next_in = in + at;
    z.strm.avail_in = unsigned(part);
    at += part;
    while (z.strm.avail_in > 0) {
      const unsigned avail = offer();
      const int ret = api.deflate(&z.strm, kZNoFlush);
      b.size += avail - z.strm.avail_out;
      if (ret != kZOk && ret != kZBufError) return PieceEnd::failed;
    }
  } while (at < length);
  if (last) return finish(kZFullFlush) ? PieceEnd::ok : PieceEnd::failed;
  // The last block ends with up to a few bits zlib still holds; a sync flush
  // writes them, then a stored block's zero header bits and 00 00 FF FF.
  if (!finish(kZBlock)) return PieceEnd::failed;
  unsigned pending = 0;
  int held = 0;
  if (api.deflatePending(&z.strm, &pending, &held) != kZOk || pending != 0 || held < 0 || held > 63)
    return PieceEnd::unjoinable;
  const size_t whole = b.size;
  if (!finish(kZSyncFlush)) return PieceEnd::failed;
  const size_t tail = (size_t(held) + 7) / 8;
  const uint8_t* end = b.data + b.size;
  if (b.size < whole + (size_t(held) + 3 + 7) / 8 + 4 || end[-4] != 0 || end[-3] != 0 || end[-2] != 0xFF ||
      end[-1] != 0xFF)
    return PieceEnd::unjoinable;
  uint64_t bits = 0;
  for (size_t k = 0; k < tail; ++k) bits |= uint64_t(b.data[whole + k]) << (8 * k);
  b.size = whole;
  BitWriter w{&b, 0, 0};
  if (held > 32) {
    w.put(uint32_t(bits), 32);
    bits >>= 32;
    held -= 32;
  }
  w.put(uint32_t(bits) & uint32_t((uint64_t(1) << held) - 1), held);
  pad_to_byte(w);
  return PieceEnd::ok;
}

// One chunk through the built-in encoder, appended to b and ending in the
// sync marker.
inline void builtin_chunk(Deflater& d, const uint8_t* in, size_t length, Buffer& b) {
  make_room(b, b.size + length + length / 8 + 64);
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

// Objects kept between calls so that later calls find their memory already
// in place; taken and given back with atomic exchanges.
template <class T>
struct KeptPool {
  std::atomic<T*> slots[64];
  ~KeptPool() {
    for (auto& s : slots) delete s.exchange(nullptr);
  }
  std::unique_ptr<T> take() {
    for (auto& s : slots)
      if (T* t = s.exchange(nullptr)) return std::unique_ptr<T>(t);
    return std::unique_ptr<T>(new T);
  }
  // Stores of more than kKeepStore bytes are cut first.
  void give(std::unique_ptr<T> t) {
    if (!t) return;
    t->trim();
    for (auto& s : slots) {
      T* expect = nullptr;
      if (s.compare_exchange_strong(expect, t.get())) {
        t.release();
        return;
      }
    }
  }
};

// A Buffer kept between calls and freed when it goes; trim cuts a store of
// more than kKeepStore bytes to that.
struct KeptStore : Buffer {
  KeptStore() : Buffer{} {}
  KeptStore(const KeptStore&) = delete;
  KeptStore& operator=(const KeptStore&) = delete;
  ~KeptStore() { std::free(data); }
  void trim() {
    if (cap <= kKeepStore) return;
    if (void* p = std::realloc(data, kKeepStore)) {
      data = static_cast<uint8_t*>(p);
      cap = kKeepStore;
      size = 0;
    }
  }
};

// A compression worker's engine and the store of the pieces it compressed.
struct DeflateWorker {
  std::unique_ptr<Deflater> deflater;
  std::unique_ptr<LibzDeflater> zdeflater;
  int zlevel = -1;
  KeptStore out;

  void trim() { out.trim(); }

  // Ready for a call with a resolved engine and a level; the state of the
  // other engine is kept for later calls.
  void prepare(Engine e, int lvl) {
    out.size = 0;
    if (e == Engine::libz) {
      if (!zdeflater || !zdeflater->ok || zlevel != lvl) {
        zdeflater.reset();
        zdeflater.reset(new LibzDeflater(lvl));
        zlevel = lvl;
      }
    } else if (!deflater || deflater->level != lvl) {
      deflater.reset();
      deflater.reset(new Deflater(lvl));
    }
  }
};

inline KeptPool<DeflateWorker>& deflate_pool() {
  libz();  // built first, so it outlives the pooled zlib streams at exit
  static KeptPool<DeflateWorker> pool{};
  return pool;
}

// Stores of chunks' input from the fill function, each read by every worker
// that takes one of its chunk's pieces.
inline KeptPool<KeptStore>& stage_pool() {
  static KeptPool<KeptStore> pool{};
  return pool;
}

// One call's input cut into chunks and pieces, compressed by the workers;
// the stream is then written in one go where the caller wants it.
class ChunkedDeflate {
 public:
  ChunkedDeflate() = default;
  ChunkedDeflate(const ChunkedDeflate&) = delete;
  ChunkedDeflate& operator=(const ChunkedDeflate&) = delete;
  ~ChunkedDeflate() {
    for (auto& w : workers_) deflate_pool().give(std::move(w));
  }

  // Compresses every piece; false when any failed.
  bool run(const uint8_t* data, const std::function<void(size_t, size_t, uint8_t*)>* fill, size_t n,
           const Options& options, Format format, bool split_allowed = true) {
    pieces_.clear();
    n_ = n;
    format_ = format;
    level_ = options.level < 0 ? 0 : options.level > 9 ? 9 : options.level;
    size_t chunk = options.block_size == 0 ? kDefaultChunk : options.block_size;
    if (chunk > kMaxChunk) chunk = kMaxChunk;
    const size_t chunks = n > 0 ? (n - 1) / chunk + 1 : 1;
    const Engine engine = level_ == 0 ? Engine::builtin : choose_engine(options.engine);
    const LibzApi& api = libz();
    const bool split = split_allowed && engine == Engine::libz && api.deflateSetDictionary && api.deflatePending;
    const size_t piece = split && chunk > kPiece ? kPiece : chunk;
    const bool gzip = format == Format::gzip;

    std::unique_ptr<Chunk[]> parts(new Chunk[chunks]);
    for (size_t c = 0; c < chunks; ++c) {
      const size_t offset = c * chunk, length = n - offset < chunk ? n - offset : chunk;
      parts[c].offset = offset;
      parts[c].length = length;
      parts[c].first = pieces_.size();
      size_t at = 0;
      do {
        const size_t part = length - at < piece ? length - at : piece;
        pieces_.push_back(Piece{c, offset + at, part, at < kWindow ? at : kWindow, at + part == length});
        at += part;
      } while (at < length);
      parts[c].left.store(pieces_.size() - parts[c].first);
    }

    // Work items in claim order: the pieces, and with a fill function the
    // filling of each chunk one chunk ahead of its pieces (item P + c).
    const size_t P = pieces_.size();
    std::vector<size_t> items;
    items.reserve(data ? P : P + chunks);
    for (size_t c = 0; c < chunks; ++c) {
      if (!data && c == 0) items.push_back(P);
      if (!data && c + 1 < chunks) items.push_back(P + c + 1);
      for (size_t p = parts[c].first; p < P && pieces_[p].chunk == c; ++p) items.push_back(p);
    }
    const size_t threads = resolve_threads(options.threads);
    workers_.resize(threads < items.size() ? threads : items.size());
    std::atomic<size_t> counter{0}, seats{0};
    std::atomic<bool> ok{true}, unjoinable{false};

    auto fill_chunk = [&](Chunk& c) {
      try {
        c.stage = stage_pool().take();
        if (c.stage->cap < c.length) c.stage->reserve(c.length);
        if (c.length > 0) {
          if (!fill || !*fill) throw std::invalid_argument("no fill function");
          (*fill)(c.offset, c.length, c.stage->data);
        }
        c.state.store(kReady, std::memory_order_release);
      } catch (...) {
        c.state.store(kFailed, std::memory_order_release);
        throw;
      }
    };
    auto compress_piece = [&](DeflateWorker& w, Piece& pc) {
      Chunk& c = parts[pc.chunk];
      const uint8_t* in;
      if (data) {
        in = data + pc.offset;
      } else {
        int st;
        while ((st = c.state.load(std::memory_order_acquire)) == kFilling) std::this_thread::yield();
        if (st == kFailed) return;
        in = c.stage->data + (pc.offset - c.offset);
      }
      pc.check = checksum_serial(gzip, in, pc.length);
      pc.worker = &w;
      pc.at = w.out.size;
      if (engine == Engine::libz) {
        const PieceEnd e = libz_piece(*w.zdeflater, in, pc.length, pc.history, pc.last, w.out);
        if (e == PieceEnd::unjoinable) unjoinable.store(true);
        if (e != PieceEnd::ok) ok.exchange(false);
      } else {
        builtin_chunk(*w.deflater, in, pc.length, w.out);
      }
      pc.bytes = w.out.size - pc.at;
      if (!data && c.left.fetch_sub(1) == 1) stage_pool().give(std::move(c.stage));
    };
    auto worker = [&]() {
      const size_t seat = seats.fetch_add(1);
      std::unique_ptr<DeflateWorker> w;
      try {
        w = deflate_pool().take();
        w->prepare(engine, level_);
        for (;;) {
          const size_t i = counter.fetch_add(1);
          if (i >= items.size()) break;
          if (items[i] >= P)
            fill_chunk(parts[items[i] - P]);
          else
            compress_piece(*w, pieces_[items[i]]);
        }
      } catch (...) {
        ok.exchange(false);
      }
      workers_[seat] = std::move(w);
    };
    run_workers(workers_.size(), worker);
    for (size_t c = 0; c < chunks; ++c) stage_pool().give(std::move(parts[c].stage));
    threads_ = threads;
    body_ = 0;
    for (const Piece& pc : pieces_) body_ += pc.bytes;
    if (!ok.load() && unjoinable.load() && split) return run(data, fill, n, options, format, false);
    return ok.load();
  }

  // Bytes of the whole container.
  size_t size() const { return head_size() + body_ + 2 + tail_size(); }

  // Writes the container to dst (size() bytes), the pieces copied in parallel.
  void write(uint8_t* dst) const {
    const size_t head = head_size();
    if (format_ == Format::zlib) {
      zlib_head(dst, level_);
    } else if (format_ == Format::gzip) {
      static const uint8_t gz[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
      std::memcpy(dst, gz, 10);
    }
    std::vector<size_t> at(pieces_.size());
    size_t body = head;
    for (size_t p = 0; p < pieces_.size(); ++p) {
      at[p] = body;
      body += pieces_[p].bytes;
    }
    parallel_for(pieces_.size(), int(threads_), [&](size_t p) {
      const Piece& pc = pieces_[p];
      if (pc.bytes) std::memcpy(dst + at[p], pc.worker->out.data + pc.at, pc.bytes);
    });
    uint8_t* p = dst + body;
    p[0] = 0x03;  // empty final fixed block
    p[1] = 0x00;
    p += 2;
    const bool gzip = format_ == Format::gzip;
    uint32_t v = pieces_[0].check;
    for (size_t k = 1; k < pieces_.size(); ++k) v = checksum_combine(gzip, v, pieces_[k].check, pieces_[k].length);
    if (format_ == Format::zlib) {
      p[0] = uint8_t(v >> 24);
      p[1] = uint8_t(v >> 16);
      p[2] = uint8_t(v >> 8);
      p[3] = uint8_t(v);
    } else if (gzip) {
      put_le32(p, v);
      put_le32(p + 4, uint32_t(n_));
    }
  }

 private:
  enum { kFilling = 0, kReady = 1, kFailed = 2 };
  struct Chunk {
    size_t offset = 0, length = 0, first = 0;  // input range, first piece
    std::atomic<int> state{kFilling};         // of its input from the fill function
    std::atomic<size_t> left{0};              // pieces not yet compressed
    std::unique_ptr<KeptStore> stage;  // its input from the fill function
  };
  struct Piece {
    size_t chunk;
    size_t offset, length;  // in the input
    size_t history;         // bytes of its chunk before it that prime the window
    bool last;              // ends its chunk
    uint32_t check = 0;     // CRC-32 (gzip) or Adler-32 of its input
    const DeflateWorker* worker = nullptr;  // whose out holds its output
    size_t at = 0, bytes = 0;
  };

  size_t head_size() const { return format_ == Format::zlib ? 2 : format_ == Format::gzip ? 10 : 0; }
  size_t tail_size() const { return format_ == Format::zlib ? 4 : format_ == Format::gzip ? 8 : 0; }

  std::vector<Piece> pieces_;
  std::vector<std::unique_ptr<DeflateWorker>> workers_;
  size_t n_ = 0, threads_ = 1, body_ = 0;
  int level_ = 0;
  Format format_ = Format::raw;
};

// Compresses n bytes (from data, or chunk by chunk from fill when data is
// null) and appends the stream to out. False, with out untouched, when any
// chunk failed.
inline bool compress_mt(const uint8_t* data, const std::function<void(size_t, size_t, uint8_t*)>* fill, size_t n,
                        Buffer& out, const Options& options, Format format) {
  ChunkedDeflate job;
  if (!job.run(data, fill, n, options, format)) return false;
  out.reserve(out.size + job.size());
  job.write(out.data + out.size);
  out.size += job.size();
  return true;
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro

namespace brevio {
namespace detail {

// Parameters of the front ends: BREVIO_LEVEL replaces level, BREVIO_THREADS
// sets the threads (the hardware concurrency when unset), 4 MiB chunks.
inline tuvaro::zlib::Options deflate_options(int level) {
  namespace z = tuvaro::zlib;
  level = z::detail::env_int("BREVIO_LEVEL", level);
  const int threads = z::detail::env_int("BREVIO_THREADS", 0);
  return z::Options{level, z::detail::kDefaultChunk, threads, z::Engine::automatic};
}

// The complete container of size bytes, taken from data or, when data is
// null, produced chunk by chunk by fill, into out (whose earlier content is
// dropped); BREVIO_LEVEL replaces level. Throws on failure.
inline void deflate_into(tuvaro::zlib::Buffer& out, const uint8_t* data,
                         const std::function<void(size_t, size_t, uint8_t*)>* fill, size_t size,
                         tuvaro::zlib::Format format, int level) {
  out.size = 0;
  if (!tuvaro::zlib::detail::compress_mt(data, fill, size, out, deflate_options(level), format))
    throw std::runtime_error("brevio: compression failed");
}

// The complete container of the given format, written straight into the
// returned vector; BREVIO_LEVEL replaces level.
inline std::vector<uint8_t> deflate(const uint8_t* data, size_t size, tuvaro::zlib::Format format, int level) {
  tuvaro::zlib::detail::ChunkedDeflate job;
  if (!job.run(data, nullptr, size, deflate_options(level), format))
    throw std::runtime_error("brevio: compression failed");
  std::vector<uint8_t> out(job.size());
  job.write(out.data());
  return out;
}

}  // namespace detail
}  // namespace brevio
