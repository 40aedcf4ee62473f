// Large scratch blocks kept from one call to the next: fresh memory costs a
// page fault per 4 KiB on first touch, so a block given back is handed out
// again, and repeated reads and writes of images of one size touch no fresh
// pages. At most kKeep blocks of at most kMaxKept bytes each, kMaxTotal bytes
// in all, are kept.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "zlib_types.h"

namespace velk {
namespace detail {

class ScratchPool {
public:
    static constexpr std::size_t kKeep = 16;
    static constexpr std::size_t kMaxKept = std::size_t(256) << 20;
    static constexpr std::size_t kMaxTotal = std::size_t(512) << 20;

    // A block of at least n bytes, size 0: the smallest kept block that
    // holds n, else the largest kept one grown to n, else a new one.
    tuvaro::zlib::Buffer take(std::size_t n) {
        tuvaro::zlib::Buffer b{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::size_t none = kept_.size();
            std::size_t pick = none;
            for (std::size_t i = 0; i < kept_.size(); ++i) {
                if (pick == none) {
                    pick = i;
                    continue;
                }
                const std::size_t cap = kept_[i].cap, best = kept_[pick].cap;
                const bool fits = cap >= n, best_fits = best >= n;
                if (fits ? !best_fits || cap < best : !best_fits && cap > best) pick = i;
            }
            if (pick != none) {
                b = kept_[pick];
                total_ -= b.cap;
                kept_.erase(kept_.begin() + static_cast<long>(pick));
            }
        }
        b.size = 0;
        try {
            b.reserve(n);
        } catch (...) {
            std::free(b.data);
            throw;
        }
        return b;
    }

    // Keeps b for a later take; the oldest kept blocks are freed when the
    // pool holds too many or too many bytes.
    void give(tuvaro::zlib::Buffer b) {
        if (!b.data) return;
        if (b.cap > kMaxKept) {
            std::free(b.data);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.push_back(b);
        total_ += b.cap;
        while (kept_.size() > kKeep || total_ > kMaxTotal) {
            total_ -= kept_.front().cap;
            std::free(kept_.front().data);
            kept_.erase(kept_.begin());
        }
    }

    ~ScratchPool() {
        for (tuvaro::zlib::Buffer& b : kept_) std::free(b.data);
    }

private:
    std::mutex mutex_;
    std::vector<tuvaro::zlib::Buffer> kept_;  // oldest first
    std::size_t total_ = 0;
};

inline ScratchPool& scratch_pool() {
    static ScratchPool pool;
    return pool;
}

// A pool block for the length of a scope.
struct Scratch {
    tuvaro::zlib::Buffer buf;
    explicit Scratch(std::size_t n) : buf(scratch_pool().take(n)) {}
    ~Scratch() { scratch_pool().give(buf); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

}  // namespace detail
}  // namespace velk
