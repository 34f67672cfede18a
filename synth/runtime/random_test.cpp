/*
 * Pins the three generators to exact known outputs, since a changed constant or shift would still
 * compile yet alter every value derived from a seed.
 */
#include "synth/runtime/random.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace zendri_synth;

namespace {
uint64_t fnv(std::string_view text) {
  return fnv1a64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
}  // namespace

// Published test vectors of each generator.
TEST(Random, MatchesPublishedVectors) {
  uint64_t state = 0;
  // The three calls advance one shared state, so their order matters.
  EXPECT_EQ(splitmix64_next(state), 0xe220a8397b1dcdafull);
  EXPECT_EQ(splitmix64_next(state), 0x6e789e6aa1b965f4ull);
  EXPECT_EQ(splitmix64_next(state), 0x06c45d188009454full);

  uint32_t x = 2463534242u;
  EXPECT_EQ(xorshift32(x), 723471715u);

  EXPECT_EQ(fnv(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv("foobar"), 0x85944171f73967e8ull);
}
