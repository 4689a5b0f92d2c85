#include "src/geomfilter/fast_alloc.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

int blocks(fast_alloc_t *fa) {
  int n = -1;
  fa_stats(fa, &n);
  return n;
}

TEST(FastAlloc, RefusesUnitsThatCannotHoldALink) {
  struct Case {
    int us, upb;
    bool ok;
  } cases[] = {{4, 1024, false}, {0, 1024, false}, {-8, 1024, false}, {24, 0, false},
               {24, -1, false},  {8, 1, true},     {24, 1024, true}};
  for (const Case &c : cases) {
    fast_alloc_t *fa = fa_alloc(c.us, c.upb);
    EXPECT_EQ(fa != nullptr, c.ok) << c.us << " " << c.upb;
    if (fa) {
      EXPECT_EQ(blocks(fa), 0);
    }
    fa_free(fa);
  }
}

// Units of a fresh block come from its end towards its start; a clear makes
// the same addresses come back in the same order without a new block.
TEST(FastAlloc, HandsOutBlocksFromTheEndAndReusesThemAfterClear) {
  fast_alloc_t *fa = fa_alloc(24, 1024);
  std::vector<char *> first;
  for (int i = 0; i < 1024; i++) first.push_back(static_cast<char *>(fa_allocunit(fa)));
  EXPECT_EQ(blocks(fa), 1);
  for (int i = 1; i < 1024; i++) ASSERT_EQ(first[i], first[i - 1] - 24) << i;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first[1023]) % 16, 0u);
  // Every unit is writable over its whole size (ASan checks the bounds).
  for (char *u : first) std::fill(u, u + 24, 'x');

  char *second = static_cast<char *>(fa_allocunit(fa));
  EXPECT_EQ(blocks(fa), 2);
  EXPECT_TRUE(second < first[1023] || second > first[0] + 24);

  fa_clear(fa);
  for (int i = 0; i < 1024; i++) ASSERT_EQ(fa_allocunit(fa), first[i]) << i;
  EXPECT_EQ(fa_allocunit(fa), second);
  for (int i = 0; i < 1023; i++) fa_allocunit(fa);
  EXPECT_EQ(blocks(fa), 2);
  fa_allocunit(fa);  // both blocks used up
  EXPECT_EQ(blocks(fa), 3);

  // A freed unit is the next one served.
  void *u = fa_allocunit(fa);
  fa_freeunit(fa, u);
  EXPECT_EQ(fa_allocunit(fa), u);
  fa_free(fa);
}

TEST(FastAlloc, DescribeCountsBlocksAndReadyUnits) {
  fast_alloc_t *fa = fa_alloc(24, 1024);
  for (int i = 0; i < 1500; i++) fa_allocunit(fa);
  testing::internal::CaptureStdout();
  fa_describe(fa);
  fa_clear(fa);
  fa_describe(fa);
  fa_allocunit(fa);
  fa_describe(fa);
  fa_describe(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "fast_alloc_t, unit size=24, unit/block=1024\n"
            " 2 used + 0 dirty = 2 total blocks\n"
            " 548 units ready to serve\n"
            "fast_alloc_t, unit size=24, unit/block=1024\n"
            " 0 used + 2 dirty = 2 total blocks\n"
            " 0 units ready to serve\n"
            "fast_alloc_t, unit size=24, unit/block=1024\n"
            " 1 used + 1 dirty = 2 total blocks\n"
            " 1023 units ready to serve\n"
            "fast_alloc_t is NULL\n");
  fa_free(fa);
}

TEST(FastAllocDeathTest, ExhaustedMemoryEndsWithStatusOne) {
  // A block of about 2^51 bytes cannot be mapped.
  fast_alloc_t *fa = fa_alloc(INT_MAX, 1 << 20);
  ASSERT_NE(fa, nullptr);
  EXPECT_EXIT(fa_allocunit(fa), testing::ExitedWithCode(1), "fa_allocunit: out of memory \n");
  fa_free(fa);
}

}  // namespace
