// Speculative parallel decoding of one raw DEFLATE stream. The input ahead
// of the decode with history (the front) is cut into parts of about
// kPieceOutput of output each; other threads decode them from block starts
// found in them (block_search_inflate.h) without the data before them. A
// piece is used only when the front has stopped exactly at its start: it
// then learns its window and goes on in bytes, and is copied into the
// output in parallel once it ends. Everything else the front decodes with
// history. At most two pieces per thread, and two more, are held at once,
// and the parts ahead of the front span no more input than the front has
// consumed from the stream's start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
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

// Input a stream decodes serially before any speculation: most gzip members
// end within it, and the speculation past it spans no more than it.
constexpr size_t kSerialHead = size_t(1) << 20;

// Input searched for a sync marker where a range begins with stored blocks
// or fixed codes, which leave no block start to find: without one, the
// range decodes serially.
constexpr size_t kMarkerScan = size_t(8) << 20;

// Output reserved or faulted in ahead per input byte at most; more is grown
// as decoded.
constexpr size_t kPlausibleExpansion = 8;

// Bytes of an output's reserved room (len of cap used) worth faulting in
// ahead of decoding: no more than compressed input bytes plausibly expand
// to, nor than the limit leaves.
inline size_t room_ahead(size_t len, size_t cap, size_t limit, size_t compressed) {
  size_t n = cap > len ? cap - len : 0;
  if (compressed <= SIZE_MAX / kPlausibleExpansion && n > kPlausibleExpansion * compressed)
    n = kPlausibleExpansion * compressed;
  if (limit != SIZE_MAX) n = limit > len ? (n < limit - len ? n : limit - len) : 0;
  return n;
}

// Asks the kernel to fault in the whole pages of [p, p + n) for writing,
// which leaves their contents alone, while others may write there; false
// when it refuses (the range is no longer mapped: the buffer moved) or
// cannot. Should the buffer move, what is mapped there now is populated,
// unchanged.
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
constexpr bool kPopulates = true;
#else
constexpr bool kPopulates = false;
#endif

inline bool populate_pages(uint8_t* p, size_t n) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const uintptr_t page = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  return end <= begin || madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
#else
  (void)p;
  (void)n;
  return false;
#endif
}

// Faults in n bytes at p on a thread of its own, 1 MiB at a time, while the
// caller writes there; joined when it goes out of scope. The thread stops
// at the first refusal.
class PageFaulter {
 public:
  PageFaulter(uint8_t* p, size_t n) {
    if (!kPopulates || n < kMinimum) return;
    try {
      thread_ = std::thread([p, n] {
        for (size_t at = 0; at < n; at += kStep)
          if (!populate_pages(p + at, n - at < kStep ? n - at : kStep)) break;
      });
    } catch (...) {
      // Without a thread the decoder faults its pages in itself.
    }
  }
  ~PageFaulter() {
    if (thread_.joinable()) thread_.join();
  }
  PageFaulter(const PageFaulter&) = delete;
  PageFaulter& operator=(const PageFaulter&) = delete;

  static constexpr size_t kStep = size_t(1) << 20;

 private:
  static constexpr size_t kMinimum = size_t(8) << 20;
  std::thread thread_;
};

// Offset just past the first 00 00 FF FF marker in [lo, hi) (at least 2 in),
// SIZE_MAX when there is none.
inline size_t find_marker(const uint8_t* data, size_t lo, size_t hi) {
  if (lo < 2) lo = 2;
  size_t p = lo;
  while (p + 1 < hi) {
    const void* f = std::memchr(data + p, 0xFF, hi - 1 - p);
    if (!f) break;
    p = size_t(static_cast<const uint8_t*>(f) - data);
    if (data[p + 1] == 0xFF && data[p - 1] == 0 && data[p - 2] == 0) return p + 2;
    ++p;
  }
  return SIZE_MAX;
}

// Output a part of the input is sized to decode to, from the stream's ratio
// so far (a part spans 1/64 to once that much input); a piece holds at most
// twice that.
constexpr size_t kPieceOutput = size_t(4) << 20;

// The speculative decode of one range: from start_bit (a block boundary, out
// holding the history before it) until the final block, a fault or out's
// limit, as segment would decode it. The pieces are kept in input order;
// the first of them always starts where the front stands once the ones
// before it are used. Where no piece starts there, the front decodes on
// into out directly; while used pieces are still being copied into out, a
// known piece does that instead: it starts at the front with its window,
// and decodes in bytes from the start. Any of the threads decodes pieces,
// copies used ones into out, and settles the front. Out itself is written
// by one thread alone, once every used piece is in it (out may move as it
// grows): where out must grow, and where a known piece cannot serve (a
// fault, a block that runs far past the limit), the front decodes into out
// directly, by out's own rules.
// search: pieces start at dynamic blocks found by search, and at sync
// markers where there is none; otherwise at sync markers only.
class SpeculativeInflate {
 public:
  SpeculativeInflate(const uint8_t* data, size_t size, Out& out, size_t threads, Engine engine, size_t start_bit,
                     bool search, size_t piece_output = kPieceOutput)
      : data_(data), size_(size), out_(out), t_(threads), engine_(engine), search_(search), piece_(piece_output),
        cur_{1, start_bit}, vlen_(out.len), cursor_(start_bit / 8), window_(kWindow, 0), out_base_(out.data),
        out_room_(out.cap), limit_(out.limit), stream_start_(out.stream_start) {
    // Two slots per thread for pieces ahead, two more for known pieces.
    for (size_t k = 0; k < 2 * threads + kFrontSlots; ++k) {
      slots_.push_back(std::unique_ptr<Slot>(new Slot));
      Slot* s = slots_.back().get();
      s->link.started = [this, s](size_t bit) {
        std::lock_guard<std::mutex> guard(m_);
        s->start = bit;
        cv_.notify_all();
      };
      free_.push_back(s);
    }
  }
  SpeculativeInflate(const SpeculativeInflate&) = delete;
  SpeculativeInflate& operator=(const SpeculativeInflate&) = delete;

  SegmentResult run() {
    crc_settle(out_, int(t_));
    refresh_window();
    work();
    for (std::thread& th : pool_) th.join();
    if (error_) std::rethrow_exception(error_);
    fold();
    return cur_;
  }

 private:
  static constexpr size_t kFrontSlots = 2;
  // Pieces per thread that fail in a row before the speculation gives up,
  // until the front has consumed four times the input it had then.
  static constexpr size_t kGiveUp = 1;

  struct Slot {
    FoundPiece piece;
    PieceLink link;
    std::vector<uint8_t> window = std::vector<uint8_t>(kWindow, 0);
    size_t begin = 0, end = 0;  // the part, in input bytes
    size_t stop_bit = SIZE_MAX;
    size_t limit = SIZE_MAX;
    size_t start = SIZE_MAX;  // told by the piece once its first block decoded
    bool known = false;       // starts at the front, with its window
    bool taken = false;       // a thread decodes it
    bool done = false;
    bool dropped = false;  // of no more use: freed when done
    size_t held = 0;       // the piece's memory when it last ended
  };
  // Work that only the front does, on out itself: decode up to stop, or
  // grow out to stop bytes.
  struct Front {
    enum Kind { none, decode, grow } kind;
    size_t stop;
  };
  struct Copy {
    Slot* slot;
    uint8_t* dst;
    size_t index;  // in placed_
  };
  struct Placed {
    uint32_t crc;
    size_t len;
  };

  // Every thread's loop: settles the front when it is free, then decodes a
  // known piece, copies a used one, decodes a piece ahead or faults in out's
  // room ahead; otherwise it waits.
  void work() {
    std::unique_lock<std::mutex> lock(m_);
    try {
      for (;;) {
        if (error_) return;
        if (!front_busy_ && !ended_) {
          const Front f = settle();
          if (f.kind != Front::none) {
            take_front(lock, f);
            continue;
          }
        }
        if (!spawned_ && claimable()) spawn();
        // A known piece first, unless this thread alone is to copy.
        Slot* known = known_waiting();
        if (known && (copies_.empty() || !pool_.empty())) {
          decode_piece(lock, *known);
          continue;
        }
        if (!copies_.empty()) {
          copy_one(lock);
          continue;
        }
        if (known) {
          decode_piece(lock, *known);
          continue;
        }
        if (ended_) return;
        if (Slot* s = claim()) {
          decode_piece(lock, *s);
          continue;
        }
        if (fault_ahead(lock)) continue;
        cv_.wait(lock);
      }
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      if (!error_) error_ = std::current_exception();
      end();
    }
  }

  // Settles the pieces at the front as far as it can: drops those the front
  // has passed or that failed, gives a piece that starts where the front
  // stands its window, and uses it once it has ended; where no piece starts
  // at the front, puts a known piece there. Returns the work the front must
  // do on out itself, or none.
  Front settle() {
    for (;;) {
      if (cur_.status != 1 || vlen_ >= out_.limit) {
        end();
        return {Front::none, 0};
      }
      const size_t at = cur_.end_bit;
      if (ahead_.empty()) {
        // Once the speculation has given up, the front goes on alone up to
        // where it resumes.
        const size_t begin = cursor_ > at / 8 ? cursor_ : at / 8;
        size_t end = part_end(begin);
        if (failures_ >= kGiveUp * t_ && retry_at_ > end) end = retry_at_ < size_ ? retry_at_ : size_;
        const size_t stop = end >= size_ ? SIZE_MAX : 8 * end;
        if (end > cursor_) cursor_ = end;
        if (!add_known(stop)) return {Front::decode, stop};
        continue;
      }
      Slot& s = *ahead_.front();
      if (s.stop_bit <= at) {
        drop_front();
        continue;
      }
      const size_t start = s.done ? s.piece.start_bit : s.start;
      if (!s.done && start == SIZE_MAX) return {Front::none, 0};
      const size_t stop = s.stop_bit;
      if (start == SIZE_MAX || start < at || (s.done && s.piece.result.status == 2)) {
        // A known piece fails where out's own decode may not.
        const bool known = s.known;
        drop_front();
        if (!known && ++failures_ == kGiveUp * t_) retry_at_ = at / 8 * 4;
        if (known || !add_known(stop)) return {Front::decode, stop};
        continue;
      }
      if (start > at) {
        if (!add_known(start)) return {Front::decode, start};
        continue;
      }
      if (!s.link.window_ready.load(std::memory_order_relaxed)) publish(s);
      if (!s.done) return {Front::none, 0};
      // A piece ahead that would reach the limit is left to a known piece,
      // which stops at the first block boundary there; one that would grow
      // a fixed destination past its end, to the front.
      const size_t n = s.piece.length();
      const size_t left = out_.limit > vlen_ ? out_.limit - vlen_ : 0;
      if (s.piece.head.reach > have_ || (!s.known && out_.limit != SIZE_MAX && n >= left)) {
        drop_front();
        if (!add_known(stop)) return {Front::decode, stop};
        continue;
      }
      if (vlen_ > out_.most() || n > out_.most() - vlen_ || (!out_.buf && n > out_.cap - vlen_)) {
        drop_front();
        return {Front::decode, stop};
      }
      if (n > out_.cap - vlen_) return {Front::grow, vlen_ + n};
      accept(s, n);
    }
  }

  // Puts a known piece at the front, up to stop, where used pieces are
  // still to be copied into out; false where the front is to decode into
  // out directly: nothing to wait for there, or no slot free.
  bool add_known(size_t stop) {
    if ((copies_.empty() && copying_ == 0) || free_.empty()) return false;
    Slot* s = free_.back();
    free_.pop_back();
    const size_t at = cur_.end_bit;
    prepare(*s, at / 8, stop == SIZE_MAX ? size_ : (stop + 7) / 8, stop);
    s->known = true;
    s->start = at;
    // It stops where out's own decode would for the limit.
    if (out_.limit != SIZE_MAX) {
      const size_t left = out_.limit > vlen_ ? out_.limit - vlen_ : 0;
      if (left < s->limit) s->limit = left;
    }
    publish(*s);
    ahead_.push_front(s);
    return true;
  }

  void prepare(Slot& s, size_t begin, size_t end, size_t stop) {
    s.begin = begin;
    s.end = end;
    s.stop_bit = stop;
    s.limit = 2 * piece_;
    s.start = SIZE_MAX;
    s.known = s.taken = s.done = s.dropped = false;
    s.link.reset();
  }

  // The known piece at the front when no thread decodes it yet.
  Slot* known_waiting() {
    if (ahead_.empty()) return nullptr;
    Slot* s = ahead_.front();
    return s->known && !s->taken ? s : nullptr;
  }

  // Gives s the kWindow bytes before the front.
  void publish(Slot& s) {
    std::memcpy(s.window.data(), window_.data(), kWindow);
    s.link.window = s.window.data();
    s.link.have = have_;
    s.link.window_ready.store(true, std::memory_order_release);
  }

  // Uses the ended piece at the front: its n bytes are copied to where the
  // output has got to, and the front moves to its end.
  void accept(Slot& s, size_t n) {
    ahead_.pop_front();
    if (!s.known) failures_ = 0;
    const FoundPiece& p = s.piece;
    placed_.push_back(Placed{0, n});
    copies_.push_back(Copy{&s, out_.data + vlen_, placed_.size() - 1});
    if (p.tail.size >= kWindow) {
      std::memcpy(window_.data(), p.tail.data + p.tail.size - kWindow, kWindow);
    } else if (const size_t m = p.head.len < kWindow ? p.head.len : kWindow) {
      std::memmove(window_.data(), window_.data() + m, kWindow - m);
      resolve_marked(p.head.data + p.head.len - m, m, s.window.data(), window_.data() + kWindow - m, 0);
    }
    have_ = have_ + n < kWindow ? have_ + n : kWindow;
    vlen_ += n;
    cur_ = p.result;
    cv_.notify_all();
  }

  void drop_front() {
    Slot* s = ahead_.front();
    ahead_.pop_front();
    release(*s);
  }

  // A piece of no more use: freed now when no thread has it, else when its
  // thread is done with it.
  void release(Slot& s) {
    if (s.done || !s.taken) {
      free_.push_back(&s);
    } else {
      s.dropped = true;
      s.link.cancel.store(true, std::memory_order_relaxed);
    }
  }

  void end() {
    ended_ = true;
    for (Slot* s : ahead_) release(*s);
    ahead_.clear();
    cv_.notify_all();
  }

  // The front's own work on out, once every used piece is in it.
  void take_front(std::unique_lock<std::mutex>& lock, Front f) {
    front_busy_ = true;
    while (!copies_.empty() || copying_) {
      if (!copies_.empty()) {
        copy_one(lock);
      } else {
        cv_.wait(lock);
      }
    }
    fold();
    if (f.kind == Front::grow) {
      lock.unlock();
      const bool grown = out_.room(f.stop - out_.len);
      lock.lock();
      if (grown) {
        moved();
        front_busy_ = false;
        cv_.notify_all();
        return;
      }
      // Out cannot hold the piece at the front: out's own decode goes there.
      f = Front{Front::decode, ahead_.front()->stop_bit};
      drop_front();
    }
    if (!spawned_ && claimable()) spawn();
    const size_t at = cur_.end_bit;
    lock.unlock();
    const SegmentResult r = segment(engine_, data_, size_, at, f.stop, out_);
    lock.lock();
    cur_ = r;
    vlen_ = out_.len;
    refresh_window();
    moved();
    front_busy_ = false;
    cv_.notify_all();
  }

  // Takes note of out as the front's own work leaves it, for the threads
  // that read it meanwhile: pages already faulted in moved with it, those of
  // new room are not; an overflow handler may have changed its limit and
  // where its stream began.
  void moved() {
    if (out_.cap < faulted_) faulted_ = out_.cap;
    if (out_.data != out_base_ && out_room_ < faulted_) faulted_ = out_room_;
    out_base_ = out_.data;
    out_room_ = out_.cap;
    limit_ = out_.limit;
    stream_start_ = out_.stream_start;
  }

  // Completes out's CRC-32 over the pieces copied there; out's len then
  // covers them. Only while no copy runs.
  void fold() {
    uint32_t crc = crc_settle(out_, int(t_));
    for (const Placed& p : placed_) crc = crc_combine(crc, p.crc, p.len);
    placed_.clear();
    out_.crc = ~crc;
    out_.len = vlen_;
    out_.crc_len = vlen_;
  }

  // Faults in the next step of out's room ahead of the output, as far as
  // room_ahead allows for the input left; false when that is done. Out's
  // place is read from where the front left it: should out move meanwhile,
  // the kernel populates what is there now.
  bool fault_ahead(std::unique_lock<std::mutex>& lock) {
    const size_t until = vlen_ + room_ahead(vlen_, out_room_, limit_, size_ - cur_.end_bit / 8);
    const size_t from = faulted_ > vlen_ ? faulted_ : vlen_;
    if (!kPopulates || ended_ || from >= until) return false;
    const size_t n = until - from < PageFaulter::kStep ? until - from : PageFaulter::kStep;
    faulted_ = from + n;
    uint8_t* const p = out_base_ + from;
    lock.unlock();
    populate_pages(p, n);
    lock.lock();
    return true;
  }

  void refresh_window() {
    const size_t n = out_.len - out_.stream_start;
    have_ = n < kWindow ? n : kWindow;
    if (have_) std::memcpy(window_.data() + kWindow - have_, out_.data + out_.len - have_, have_);
  }

  void copy_one(std::unique_lock<std::mutex>& lock) {
    const Copy c = copies_.front();
    copies_.pop_front();
    ++copying_;
    lock.unlock();
    const FoundPiece& p = c.slot->piece;
    uint32_t crc = ~resolve_marked(p.head.data, p.head.len, c.slot->window.data(), c.dst, 0xFFFFFFFFu);
    if (p.tail_len()) std::memcpy(c.dst + p.head.len, p.tail.data + kWindow, p.tail_len());
    crc = crc_combine(crc, p.tail_crc, p.tail_len());
    lock.lock();
    placed_[c.index].crc = crc;
    --copying_;
    free_.push_back(c.slot);
    cv_.notify_all();
  }

  // Input bytes of the part that begins at begin: about a piece's output at
  // the ratio so far, and early on no more than a thread's share of the
  // input the front has consumed, so that the threads find parts within
  // the reach ahead it allows; a short rest joins the last part.
  size_t part_end(size_t begin) const {
    const size_t at = cur_.end_bit / 8, got = vlen_ - stream_start_;
    double want = at && got ? double(piece_) * double(at) / double(got) : double(piece_);
    if (want > double(at) / double(t_ + 1)) want = double(at) / double(t_ + 1);
    const size_t least = piece_ / 64;
    const size_t len = want > double(piece_) ? piece_ : want < double(least) ? least : size_t(want);
    return begin >= size_ || size_ - begin < len + len / 2 ? size_ : begin + len;
  }

  // The next part ahead, when a slot is free beside those kept for known
  // pieces and it ends no further ahead of the front than the front is from
  // where the stream began.
  bool claimable() const {
    if (ended_ || free_.size() <= kFrontSlots) return false;
    const size_t at = cur_.end_bit / 8;
    if (failures_ >= kGiveUp * t_ && at < retry_at_) return false;
    const size_t begin = cursor_ > at ? cursor_ : at;
    return begin < size_ && part_end(begin) - at <= at;
  }

  Slot* claim() {
    if (!claimable()) return nullptr;
    if (failures_ >= kGiveUp * t_) failures_ = 0;
    const size_t at = cur_.end_bit / 8;
    Slot* s = free_.back();
    free_.pop_back();
    const size_t begin = cursor_ > at ? cursor_ : at;
    const size_t end = part_end(begin);
    prepare(*s, begin, end, end >= size_ ? SIZE_MAX : 8 * end);
    cursor_ = end;
    // With a limit the pieces together hold about twice what it leaves.
    if (limit_ != SIZE_MAX) {
      const size_t left = limit_ > vlen_ ? limit_ - vlen_ : 0;
      const size_t share = 2 * (left / slots_.size()) + 65536;
      if (share < s->limit) s->limit = share;
    }
    ahead_.push_back(s);
    speculative_bytes().fetch_add(end - begin, std::memory_order_relaxed);
    return s;
  }

  void decode_piece(std::unique_lock<std::mutex>& lock, Slot& s) {
    s.taken = true;
    lock.unlock();
    FoundPiece& p = s.piece;
    try {
      if (s.known) {
        decode_found_piece(data_, size_, s.start, s.stop_bit, engine_, s.limit, p, &s.link);
      } else {
        // A piece decodes no further than the end of the next part, where
        // the piece it has to meet starts.
        const size_t len = s.end - s.begin;
        const size_t seen = s.end >= size_ || size_ - s.end < len ? size_ : s.end + len;
        p.start_bit = SIZE_MAX;
        if (search_) search_piece(data_, seen, 8 * s.begin, 8 * s.end, s.stop_bit, engine_, s.limit, p, &s.link);
        if (p.start_bit == SIZE_MAX && !s.link.cancel.load(std::memory_order_relaxed)) {
          const size_t m = find_marker(data_, s.begin, s.end);
          if (m != SIZE_MAX) decode_found_piece(data_, seen, 8 * m, s.stop_bit, engine_, s.limit, p, &s.link);
        }
      }
    } catch (...) {
      p.start_bit = SIZE_MAX;
      p.result = {2, 0};
    }
    lock.lock();
    s.done = true;
    if (s.dropped) free_.push_back(&s);
    s.held = p.held();
    uint64_t held = 0;
    for (const auto& k : slots_) held += k->held;
    note_speculative_held(held);
    cv_.notify_all();
  }

  // The other threads, started once there is a part ahead to give them.
  void spawn() {
    spawned_ = true;
    for (size_t k = 1; k < t_; ++k) {
      try {
        pool_.emplace_back([this] { work(); });
      } catch (...) {
        break;  // the threads running share the work
      }
    }
  }

  const uint8_t* const data_;
  const size_t size_;
  Out& out_;
  const size_t t_;
  const Engine engine_;
  const bool search_;
  const size_t piece_;

  std::mutex m_;
  std::condition_variable cv_;
  SegmentResult cur_;  // where the front stands; status 1 to go on
  size_t vlen_;        // out's length with the used pieces
  size_t cursor_;  // where the next part ahead begins
  std::vector<uint8_t> window_;  // the kWindow bytes before the front
  size_t have_ = 0;              // of which this many are valid
  bool front_busy_ = false, ended_ = false, spawned_ = false;
  uint8_t* out_base_;    // out's data, cap, limit and stream start where the
  size_t out_room_;      // front last left them
  size_t limit_;
  size_t stream_start_;
  size_t faulted_ = 0;   // out's room faulted in up to here
  size_t failures_ = 0;  // pieces ahead in a row that could not be used
  size_t retry_at_ = 0;  // input at which the speculation resumes after them
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  std::deque<Slot*> ahead_;  // the pieces not used yet, in input order
  std::deque<Copy> copies_;
  size_t copying_ = 0;
  std::vector<Placed> placed_;  // pieces copied or to copy since the last fold
  std::exception_ptr error_;
  std::vector<std::thread> pool_;
};

// Decodes a raw DEFLATE stream into out, from start_bit (a block boundary,
// out holding the history before it); true when its final block was decoded.
// bits_used receives the bit position where decoding stopped, just past the
// final block on success; status, when given, the SegmentResult status (1: a
// stop at out's limit). With threads, a long stream decodes its head
// serially, then speculatively: cut at sync markers only where it goes on
// with stored blocks or fixed codes.
inline bool inflate_body(const uint8_t* data, size_t size, Out& out, int threads, Engine engine, size_t& bits_used,
                         size_t start_bit = 0, int* status = nullptr) {
  const size_t t = resolve_threads(threads);
  SegmentResult r{1, start_bit};
  if (t > 1 && start_bit / 8 < size && size - start_bit / 8 >= kParallelInflateMin) {
    const size_t head = start_bit / 8 + kSerialHead;
    r = segment(engine, data, size, start_bit, 8 * head, out);
    if (r.status == 1 && out.len < out.limit) {
      HuffTable lit{}, dist{};
      const bool search = plausible_dynamic_header(data, size, r.end_bit, lit, dist);
      const size_t at = r.end_bit / 8, scan = size - at < kMarkerScan ? size : at + kMarkerScan;
      if (search || find_marker(data, at, scan) != SIZE_MAX)
        r = SpeculativeInflate(data, size, out, t, engine, r.end_bit, search).run();
    }
  }
  if (r.status == 1 && out.len < out.limit) {
    // One stream on one thread: another faults in its output ahead of it.
    const size_t first = r.end_bit / 8;
    const size_t ahead_len = t > 1 && first < size ? room_ahead(out.len, out.cap, out.limit, size - first) : 0;
    PageFaulter ahead(out.data + out.len, ahead_len);
    r = segment(engine, data, size, r.end_bit, SIZE_MAX, out);
  }
  if (out.buf) out.buf->size = out.len;
  bits_used = r.end_bit;
  if (status) *status = r.status;
  return r.status == 0;
}

}  // namespace detail
}  // namespace zlib
}  // namespace tuvaro
