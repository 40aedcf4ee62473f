// Growth rules of the byte buffer and the decoder output sink.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zlib_types.h"

namespace tz = tuvaro::zlib;

TEST(Buffer, GrowthSteps) {
  tz::Buffer b{};
  b.grow(1);
  EXPECT_EQ(b.cap, 4096u);
  b.grow(4095);
  b.grow(10);
  EXPECT_EQ(b.cap, 8192u);
  tz::Buffer c{};
  c.reserve(4096);
  c.size = 4096;
  c.grow(5000);
  EXPECT_EQ(c.cap, 9096u);
  EXPECT_EQ(c.size, 9096u);
  c.reserve(100);
  EXPECT_EQ(c.cap, 9096u);
  std::free(b.data);
  std::free(c.data);
}

TEST(Out, RoomGrowsTheBufferAndHonoursTheLimit) {
  tz::Buffer b{};
  tz::detail::Out o{nullptr, 0, 0, &b, SIZE_MAX};
  EXPECT_TRUE(o.room(1));
  EXPECT_EQ(o.cap, 65536u);
  EXPECT_EQ(b.cap, 65536u);
  std::free(b.data);

  // Without a buffer nothing grows.
  uint8_t fixed[4];
  tz::detail::Out f{fixed, 0, 4, nullptr, SIZE_MAX};
  EXPECT_TRUE(f.room(4));
  EXPECT_FALSE(f.room(5));

  // A limit L grants growth up to L + 16 MiB.
  const size_t slack = size_t(16) << 20;
  for (size_t limit : {size_t(1000), size_t(0)}) {
    tz::Buffer g{};
    tz::detail::Out l{nullptr, 0, 0, &g, limit};
    EXPECT_FALSE(l.room(limit + slack + 1));
    EXPECT_TRUE(l.room(limit + slack));
    std::free(g.data);
  }
  // With no limit, growth past 16 MiB is granted (no wrap-around).
  tz::Buffer u{};
  tz::detail::Out n{nullptr, 0, 0, &u, SIZE_MAX};
  EXPECT_TRUE(n.room(slack + 4096));
  n.len = slack + 4096;
  EXPECT_TRUE(n.room(slack));
  EXPECT_GE(u.cap, 2 * slack + 4096);
  EXPECT_EQ(u.size, slack + 4096);
  std::free(u.data);
}
