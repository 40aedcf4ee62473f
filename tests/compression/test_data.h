// Deterministic test inputs for the codec tests.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace codec_test {

using Bytes = std::vector<uint8_t>;

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Words from a small vocabulary: compresses like text.
inline Bytes text_bytes(size_t n, uint32_t seed) {
  static const char* words[] = {"voxel ", "affine ", "label ", "tissue ", "brain ", "patch ", "model ",
                                "fold ", "grey ", "white ", "matter ", "0.75 ", "mm\n", "segment ", "the "};
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n + 16);
  while (b.size() < n) {
    const char* w = words[rng() % 15];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

// A smooth int16 volume with noise, like an MRI scan.
inline Bytes volume_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.f, 12.f);
  Bytes b(n & ~size_t(1));
  for (size_t i = 0; i < b.size() / 2; ++i) {
    float v = 600.f + 400.f * std::sin(float(i % 4096) * 0.003f) * std::cos(float(i / 4096) * 0.01f) + noise(rng);
    int16_t s = v < 0 ? 0 : int16_t(v);
    std::memcpy(&b[2 * i], &s, 2);
  }
  b.resize(n, 0);
  return b;
}

// Mixed content: text, runs, a volume and random bytes.
inline Bytes mixed_bytes(size_t n, uint32_t seed) {
  Bytes b;
  b.reserve(n);
  size_t q = n / 4;
  Bytes t = text_bytes(q, seed), v = volume_bytes(q, seed + 1), r = random_bytes(q / 4, seed + 2);
  b.insert(b.end(), t.begin(), t.end());
  b.insert(b.end(), q / 2, uint8_t(7));
  b.insert(b.end(), v.begin(), v.end());
  b.insert(b.end(), r.begin(), r.end());
  while (b.size() < n) b.push_back(uint8_t(b.size() * 31 >> 5));
  b.resize(n);
  return b;
}

// Holds a copy of some bytes that ends where an inaccessible page begins, so
// that reading one byte past them faults. The mapping is kept for the next
// copy while it is large enough.
class PageEnd {
 public:
  PageEnd() = default;
  PageEnd(const PageEnd&) = delete;
  PageEnd& operator=(const PageEnd&) = delete;
  ~PageEnd() {
    if (map_) munmap(map_, span_);
  }

  const uint8_t* place(const uint8_t* data, size_t n) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t need = (n + page - 1) / page * page + page;
    if (need > span_) {
      if (map_) munmap(map_, span_);
      void* m = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) throw std::runtime_error("mmap");
      map_ = static_cast<uint8_t*>(m);
      span_ = need;
      if (mprotect(map_ + span_ - page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
    }
    uint8_t* at = map_ + span_ - page - n;
    if (n) std::memcpy(at, data, n);
    return at;
  }
  const uint8_t* place(const Bytes& b) { return place(b.data(), b.size()); }

 private:
  uint8_t* map_ = nullptr;
  size_t span_ = 0;
};

}  // namespace codec_test
