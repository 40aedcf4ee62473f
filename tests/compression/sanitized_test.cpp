// The parallel decoders under UndefinedBehaviorSanitizer, which the rest of
// the suite does not build with: streams long enough for pieces, decoded
// into sinks that start out empty.
#include <gtest/gtest.h>

#include "peers.h"

using namespace codec_test;

TEST(Sanitized, PiecesIntoEmptySinks) {
  Bytes data = random_bytes(size_t(9) << 19, 72);
  const Bytes mixed = mixed_bytes(size_t(4) << 20, 71);
  data.insert(data.end(), mixed.begin(), mixed.end());
  for (tz::Format f : {tz::Format::raw, tz::Format::gzip})
    for (bool markers : {false, true}) {
      const Bytes z = markers ? zlib_compress(data, f, 6, Z_DEFAULT_STRATEGY, 1 << 20, Z_FULL_FLUSH)
                              : libdeflate_compress(data, f, 6);
      ASSERT_GE(z.size(), size_t(4) << 20);
      const size_t body = f == tz::Format::gzip ? 10 : 0;
      ASSERT_EQ(tz::detail::find_splits(z.data() + body, z.size() - body, 2).empty(), !markers);
      for (tz::Engine e : {tz::Engine::builtin, tz::Engine::libz}) {
        const Decoded d = ours_decode(z, f, 2, e);
        EXPECT_TRUE(d.ok && d.bytes == data) << int(f) << " " << markers << " " << int(e);
      }
    }
}
