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
  // A dynamic block's header up to its code-length code: nlit literal/length,
  // ndist distance and ncl code-length code lengths are to follow.
  void dynamic_block(bool final_block, uint32_t nlit, uint32_t ndist, uint32_t ncl) {
    put(final_block, 1);
    put(2, 2);
    put(nlit - 257, 5);
    put(ndist - 1, 5);
    put(ncl - 4, 4);
  }
};

}  // namespace codec_test
