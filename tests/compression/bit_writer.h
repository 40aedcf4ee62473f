// LSB-first bit writer for crafted DEFLATE streams.
#pragma once

#include <cstdint>
#include <vector>

namespace codec_test {

struct Bits {
  std::vector<uint8_t> b;
  int n = 0;
  void put(uint32_t v, int count) {
    for (int i = 0; i < count; ++i) {
      if (n % 8 == 0) b.push_back(0);
      if ((v >> i) & 1) b.back() |= uint8_t(1u << (n % 8));
      ++n;
    }
  }
  // Huffman codes go most significant bit first.
  void code(uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) put((c >> i) & 1, 1);
  }
  void align() { n = int(b.size()) * 8; }
};

}  // namespace codec_test
