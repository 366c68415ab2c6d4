// The memory cache: scale_milli, least-recently-used order, the byte budget
// and its invariants.
#include "pages/mem_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

namespace karv::pages {
namespace {

TEST(ScaleMilli, RoundsHalfAwayAndSaturates) {
  struct {
    float scale;
    std::uint32_t milli;
  } const cases[] = {
      {1.5f, 1500},   {0.7f, 700},  {1.5004f, 1500}, {1.5005f, 1501}, {0.0004f, 0},     {0.0005f, 1},
      {-1.5f, 0},     {-0.0f, 0},   {std::nanf(""), 0}, {1e30f, 4294967295u}, {INFINITY, 4294967295u},
      {4294967.0f, 4294967040u},  // the largest float product below 2^32
  };
  for (auto c : cases) EXPECT_EQ(scale_milli(c.scale), c.milli) << c.scale;
}

// This recomputes the byte total from the entries, so total_bytes can be checked against it.
std::size_t sum(const MemCacheContents& c) {
  return std::accumulate(c.entries.begin(), c.entries.end(), std::size_t{0},
                         [](std::size_t s, const MemCacheEntry& e) { return s + e.png.size(); });
}

// A hit needs page, scale in thousandths and rotation all equal. Here 1500 is scale_milli(1.5).
MemCacheKey key(std::uint32_t page, std::int32_t rotation = 0) { return {page, 1500, rotation}; }

TEST(MemCache, HitsMoveToTheBackAndEvictionStartsAtTheFront) {
  MemCacheContents c;
  mem_cache_insert(c, 30, key(0), std::string(10, 'a'));
  mem_cache_insert(c, 30, key(1), std::string(10, 'b'));
  // A total equal to the budget is not over it, so nothing is evicted.
  mem_cache_insert(c, 30, key(2), std::string(10, 'c'));  // exactly the budget: all stay
  EXPECT_EQ(c.entries.size(), 3u);
  EXPECT_EQ(c.total_bytes, 30u);

  auto hit = mem_cache_lookup(c, key(0));  // page 0 becomes most recent
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, std::string(10, 'a'));
  EXPECT_EQ(c.total_bytes, 30u);
  EXPECT_FALSE(mem_cache_lookup(c, key(0, 90)));  // rotation is part of the key
  EXPECT_FALSE(mem_cache_lookup(c, MemCacheKey{0, 1501, 0}));

  // After the hit the order is 1, 2, 0. The new byte makes 31, so page 1 at the front goes,
  // leaving 10+10+1 = 21.
  mem_cache_insert(c, 30, key(3), std::string(1, 'd'));  // 31 > 30: page 1 goes
  EXPECT_FALSE(mem_cache_lookup(c, key(1)));
  EXPECT_TRUE(mem_cache_lookup(c, key(0)));
  EXPECT_EQ(c.total_bytes, 21u);

  // Key 2's 10 bytes become 5 and the entry count stays three.
  mem_cache_insert(c, 30, key(2), std::string(5, 'C'));  // replaces, never duplicates
  EXPECT_EQ(c.entries.size(), 3u);
  EXPECT_EQ(*mem_cache_lookup(c, key(2)), "CCCCC");

  // An entry larger than the whole budget evicts everything and is not kept itself.
  mem_cache_insert(c, 30, key(9), std::string(31, 'x'));  // larger than the budget
  EXPECT_TRUE(c.entries.empty());
  EXPECT_EQ(c.total_bytes, 0u);
}

// Random inserts and lookups over 20 pages, three scales and two rotations. After every step the
// byte total matches the entries, inserts stay within budget, and no key appears twice.
TEST(MemCache, InvariantsHoldUnderRandomUse) {
  std::mt19937 rng(7);
  MemCacheContents c;
  const std::size_t budget = 1000;
  for (int i = 0; i < 5000; ++i) {
    const MemCacheKey k{static_cast<std::uint32_t>(rng() % 20), static_cast<std::uint32_t>(1000 + rng() % 3), static_cast<std::int32_t>(rng() % 2) * 90};
    if (rng() % 3) {
      mem_cache_insert(c, budget, k, std::string(rng() % 300, 'p'));
      ASSERT_LE(c.total_bytes, budget);
    } else {
      (void)mem_cache_lookup(c, k);
    }
    ASSERT_EQ(c.total_bytes, sum(c));
    for (std::size_t a = 0; a < c.entries.size(); ++a)
      for (std::size_t b = a + 1; b < c.entries.size(); ++b) ASSERT_FALSE(c.entries[a].key == c.entries[b].key);
  }
}

}  // namespace
}  // namespace karv::pages
