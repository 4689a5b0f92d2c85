#include "src/selectors/local_desc_selector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

local_desc_list_t* MakeList(const std::vector<float>& responses) {
  local_desc_list_t* list = local_desc_list_new();
  for (size_t i = 0; i < responses.size(); i++) {
    local_desc_t* d = local_desc_new(false);
    d->cornerness = responses[i];
    d->x = static_cast<float>(i);  // remembers where the record came from
    local_desc_list_append(list, d);
  }
  return list;
}

std::vector<float> Responses(const local_desc_list_t* list) {
  std::vector<float> r;
  for (int i = 0; i < list->size; i++) r.push_back(list->data[i]->cornerness);
  return r;
}

const std::vector<float> kSeven = {3, 700, -2, 55, 700.5f, 1e9f, 12};

struct Case {
  int desc_nb;
  bool sorted;
  int size;
  int alloc_size;  // -1: the list's capacity before the call
};

// -1 leaves everything as it was; 0 and more than the size only sort; a
// count up to the size trims to exactly that many slots.
TEST(LocalDescSelector, CountsTable) {
  const Case cases[] = {
      {-1, false, 7, -1}, {-5, false, 7, -1}, {0, true, 7, -1},
      {7, true, 7, 7},    {5, true, 5, 5},    {1, true, 1, 1},
      {10, true, 7, -1},  {INT_MAX, true, 7, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc_nb);
    local_desc_list_t* list = MakeList(kSeven);
    const int capacity = list->alloc_size;
    local_desc_t** array = list->data;
    local_desc_selector(list, c.desc_nb);
    EXPECT_EQ(list->size, c.size);
    EXPECT_EQ(list->alloc_size, c.alloc_size < 0 ? capacity : c.alloc_size);
    if (c.alloc_size < 0) {
      EXPECT_EQ(list->data, array);
    }
    std::vector<float> expected = kSeven;
    if (c.sorted) std::sort(expected.begin(), expected.end(), std::greater<float>());
    expected.resize(c.size);
    const std::vector<float> got = Responses(list);
    if (c.sorted) {
      // 700 and 700.5 are less than 1 apart; either order is allowed.
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], expected[i], 0.5f) << i;
      EXPECT_EQ(got[0], 1e9f);
    } else {
      EXPECT_EQ(got, expected);
      for (int i = 0; i < list->size; i++) EXPECT_EQ(list->data[i]->x, static_cast<float>(i));
    }
    local_desc_list_delete(list);  // LeakSanitizer: trimmed records were freed
  }
}

TEST(LocalDescSelector, CloseResponsesStayInDescendingOrder) {
  local_desc_list_t* list = MakeList({900.4f, 1000.0f, 900.9f});
  local_desc_selector(list, 0);
  EXPECT_EQ(list->data[0]->cornerness, 1000.0f);
  // The comparator orders even responses less than 1 apart.
  EXPECT_EQ(list->data[1]->cornerness, 900.9f);
  EXPECT_EQ(list->data[2]->cornerness, 900.4f);
  EXPECT_GT(compar_cornerness(&list->data[2], &list->data[1]), 0);
  EXPECT_LT(compar_cornerness(&list->data[1], &list->data[2]), 0);
  EXPECT_EQ(compar_cornerness(&list->data[1], &list->data[1]), 0);
  local_desc_list_delete(list);
}

TEST(LocalDescSelector, EmptyListStaysEmpty) {
  for (int n : {0, 5}) {
    local_desc_list_t* list = local_desc_list_new();
    local_desc_selector(list, n);
    EXPECT_EQ(list->size, 0);
    EXPECT_EQ(list->alloc_size, 0);
    local_desc_list_delete(list);
  }
}

// A list trimmed to one slot must still take appends (the orientation
// normaliser appends copies of points after the first selection).
TEST(LocalDescSelector, TrimmedToOneThenAppended) {
  local_desc_list_t* list = MakeList({1, 2, 3});
  local_desc_selector(list, 1);
  ASSERT_EQ(list->alloc_size, 1);
  EXPECT_EQ(list->data[0]->cornerness, 3.0f);
  for (int i = 0; i < 20; i++) local_desc_list_append(list, local_desc_new(false));
  EXPECT_EQ(list->size, 21);
  EXPECT_GE(list->alloc_size, 21);
  local_desc_list_delete(list);
}

// Many near-equal, duplicate, huge and NaN responses: the result is
// non-increasing with NaNs last, and the sort never misbehaves.
TEST(LocalDescSelector, LargeListWithTiesHugeAndNaN) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> base(0, 50);
  std::uniform_real_distribution<float> jitter(0.0f, 0.9f);
  std::vector<float> r;
  for (int i = 0; i < 100000; i++) {
    switch (i % 97) {
      case 0: r.push_back(NAN); break;
      case 1: r.push_back(3e38f); break;
      case 2: r.push_back(-3e38f); break;
      default: r.push_back(static_cast<float>(base(rng)) + jitter(rng));
    }
  }
  local_desc_list_t* list = MakeList(r);
  local_desc_selector(list, 60000);
  ASSERT_EQ(list->size, 60000);
  std::vector<float> got = Responses(list);
  const auto first_nan = std::find_if(got.begin(), got.end(), [](float v) { return std::isnan(v); });
  EXPECT_TRUE(std::is_sorted(got.begin(), first_nan, std::greater<float>()));
  // 1031 NaNs in all, all sorted after the 98969 numbers: none kept.
  EXPECT_EQ(first_nan, got.end());
  EXPECT_EQ(got.front(), 3e38f);
  local_desc_list_delete(list);
}

}  // namespace
