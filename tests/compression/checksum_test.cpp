// CRC-32 and Adler-32 against zlib's, serial and parallel, and combination.
#include <gtest/gtest.h>
#include <zlib.h>

#include "checksum.h"
#include "test_data.h"

namespace tz = tuvaro::zlib::detail;

// The first argument picks CRC-32 (true) or Adler-32 (false), and the last is the thread count.
// Empty input must give each algorithm's starting value, 0 or 1, even with four threads.
TEST(Checksum, StandardCheckValues) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(tz::checksum(true, digits, 9, 1), 0xCBF43926u);
  EXPECT_EQ(tz::checksum(false, digits, 9, 1), 0x091E01DEu);
  EXPECT_EQ(tz::checksum(true, digits, 0, 4), 0u);
  EXPECT_EQ(tz::checksum(false, nullptr, 0, 4), 1u);
}

TEST(Checksum, EqualsZlibForLengthsAndThreads) {
  const size_t mib4 = size_t(4) << 20;
  const codec_test::Bytes data = codec_test::random_bytes(3 * mib4 + 4096, 1);
  // Lengths sit just below, at and just above boundaries such as 5552 and 4 MiB, so each edge case
  // of the splitting is compared with zlib.
  const size_t lengths[] = {1,     7,     8,     9,         63,   5551,     5552,        5553,
                            12287, 12288, 12289, 65536 + 5, mib4 - 1, mib4, mib4 + 1, 3 * mib4 + 17};
  for (size_t len : lengths) {
    for (size_t off : {size_t(0), size_t(3)}) {  // unaligned start
      const uint8_t* p = data.data() + off;
      uint32_t zc = uint32_t(crc32(0, p, uInt(len))), za = uint32_t(adler32(1, p, uInt(len)));
      // Every thread count, 0 and 64 included, must reproduce the single-thread value.
      for (int threads : {1, 0, 3, 64}) {
        SCOPED_TRACE(testing::Message() << "len " << len << " off " << off << " threads " << threads);
        EXPECT_EQ(tz::checksum(true, p, len, threads), zc);
        EXPECT_EQ(tz::checksum(false, p, len, threads), za);
      }
    }
  }
}

TEST(Checksum, AdlerRunLimitOfAllOnes) {
  // All-0xFF bytes make every addition as large as it can be. Lengths at and past 5552 check that
  // the sums are reduced before they overflow.
  codec_test::Bytes ff(5553 * 3, 0xFF);
  for (size_t len : {size_t(5552), size_t(5553), ff.size()})
    EXPECT_EQ(tz::adler32_range(ff.data(), len), uint32_t(adler32(1, ff.data(), uInt(len))));
}

TEST(Checksum, CombinationOfArbitrarySplits) {
  const codec_test::Bytes data = codec_test::text_bytes(200000, 2);
  std::mt19937 rng(5);
  const uint32_t whole_crc = uint32_t(crc32(0, data.data(), uInt(data.size())));
  const uint32_t whole_adler = uint32_t(adler32(1, data.data(), uInt(data.size())));
  for (int k = 0; k < 40; ++k) {
    // The first two rounds cut at 0 and at the end, so one side is empty; the other rounds cut at
    // random.
    size_t cut = k == 0 ? 0 : k == 1 ? data.size() : rng() % data.size();
    const uint8_t* p = data.data();
    uint32_t c1 = tz::crc32_range(p, cut), c2 = tz::crc32_range(p + cut, data.size() - cut);
    uint32_t a1 = tz::adler32_range(p, cut), a2 = tz::adler32_range(p + cut, data.size() - cut);
    // The combiners take the length of the right part; for example, a cut at 1,000 of 200,000
    // bytes passes 199,000.
    EXPECT_EQ(tz::crc_combine(c1, c2, data.size() - cut), whole_crc) << cut;
    EXPECT_EQ(tz::adler_combine(a1, a2, data.size() - cut), whole_adler) << cut;
  }
  // A zero CRC on the left, as zlib combines it.
  for (size_t len : {size_t(1), size_t(100), size_t(4) << 20}) {
    uint32_t c2 = tz::crc32_range(data.data(), 100);
    // The length need not match the 100 bytes behind c2. Only agreement with zlib for the same
    // arguments is checked, up to 4 MiB.
    EXPECT_EQ(tz::crc_combine(0, c2, len), uint32_t(crc32_combine(0, c2, z_off_t(len)))) << len;
  }
}
