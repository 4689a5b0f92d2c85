/*
 * Exercises a hash table that maps caller-owned key pointers to pointer values, through growth,
 * replacement, iteration and dumping. Small hash functions steer where keys land, from
 * neighbouring slots to one shared slot, and the last table test replays random operations against
 * std::unordered_map. The table keeps the key pointers it is given, so keys must stay alive and
 * unmoved until hash_table_delete. A null result means that a key was absent, which is why stored
 * values start at 1.
 */
#include "src/geomfilter/generic_hash_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Keys are pointers to longs; values are small non-null integers in a pointer.
int cmp_long(const void *a, const void *b) {
  // Only equality is reported: 0 for equal keys, 1 for different ones, with no ordering.
  return *static_cast<const long *>(a) == *static_cast<const long *>(b) ? 0 : 1;
}
long hash_identity(const void *k) { return *static_cast<const long *>(k); }
// With one hash for all keys, only the comparison function can tell them apart.
long hash_constant(const void *) { return 0; }
// Masking a negative key also gives 0 to 3, so there are just four different hashes.
long hash_low2(const void *k) { return *static_cast<const long *>(k) & 3; }
// Equal below bit 20: every key shares a home slot until the table is huge,
// and only the full hash tells them apart.
long hash_high(const void *k) {
  // Shifted as unsigned because the model test has negative keys, and left-shifting a negative
  // signed value is not defined in older C++ standards.
  return static_cast<long>(static_cast<unsigned long>(*static_cast<const long *>(k)) << 20);
}
// Shifts fold high bits into low ones and multiplications carry low bits upwards, so nearby keys
// get unrelated hashes. The arithmetic is unsigned and wraps.
long hash_mixed(const void *k) {
  uint64_t z = static_cast<uint64_t>(*static_cast<const long *>(k)) + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return static_cast<long>(z ^ (z >> 31));  // negative half the time
}

// as_val(0) would be a null pointer, the same as the answer for an absent key.
void *as_val(long v) { return reinterpret_cast<void *>(static_cast<intptr_t>(v)); }
long from_val(void *p) { return static_cast<long>(reinterpret_cast<intptr_t>(p)); }

TEST(HashTable, SizesDoubleAtTwoThirdsLoad) {
  // Sized up front, so the addresses handed to the table do not move.
  std::vector<long> keys(20);
  hash_table_t *ht = hash_table_init(hash_identity, cmp_long);
  int size = 0, n = -1;
  hash_table_stats(ht, &size, &n);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(n, 0);
  // Slot count after the k-th distinct insert.
  const int expected[] = {2, 4, 8, 8, 8, 16, 16, 16, 16, 16, 32};
  // The table doubles once 3 x count exceeds 2 x slots. The second key gives 6 > 4 and 4 slots,
  // the third 9 > 8 and 8 slots, the sixth 18 > 16 and 16, the eleventh 33 > 32 and 32. The fifth,
  // at 15, still fits.
  for (int k = 0; k < 11; k++) {
    keys[k] = 1000 + k;
    EXPECT_EQ(hash_table_insert(ht, &keys[k], as_val(k + 1)), nullptr);
    hash_table_stats(ht, &size, nullptr);
    EXPECT_EQ(size, expected[k]) << "after insert " << k + 1;
  }
  hash_table_stats(ht, nullptr, &n);
  EXPECT_EQ(n, 11);
  hash_table_delete(ht);
}

TEST(HashTable, ReplaceAndWeakInsert) {
  long a1 = 7, a2 = 7, b = 8;  // a1 and a2 are equal keys at different addresses
  // The constant hash makes b collide with a1 and a2, so replacement has to find the right entry
  // among colliding ones.
  hash_table_t *ht = hash_table_init(hash_constant, cmp_long);
  EXPECT_EQ(hash_table_insert(ht, &a1, as_val(1)), nullptr);
  EXPECT_EQ(hash_table_insert(ht, &b, as_val(2)), nullptr);
  // Replacing returns the old value, keeps the count and takes the new key.
  EXPECT_EQ(from_val(hash_table_insert(ht, &a2, as_val(3))), 1);
  int n = 0;
  hash_table_stats(ht, nullptr, &n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(from_val(hash_table_lookup(ht, &a1)), 3);
  bool saw_new_key = false;
  // A null iterator starts the walk and a null result ends it. Nothing here releases the iterator,
  // so the loop runs to the end instead of breaking out early.
  for (hash_table_it_t *it = hash_table_iterate(ht, nullptr); it; it = hash_table_iterate(ht, it)) {
    // Compared by address, since a1 and a2 are equal by value.
    EXPECT_NE(it->key, &a1);
    saw_new_key |= it->key == &a2;
  }
  EXPECT_TRUE(saw_new_key);
  // A weak insert leaves a present value alone.
  EXPECT_EQ(from_val(hash_table_insert_weak(ht, &a1, as_val(9))), 3);
  EXPECT_EQ(from_val(hash_table_lookup(ht, &a2)), 3);
  long c = 9;
  EXPECT_EQ(hash_table_insert_weak(ht, &c, as_val(4)), nullptr);
  EXPECT_EQ(from_val(hash_table_lookup(ht, &c)), 4);
  long absent = 100;
  EXPECT_EQ(hash_table_lookup(ht, &absent), nullptr);
  hash_table_delete(ht);
}

TEST(HashTable, EmptyTableIteratesNothing) {
  hash_table_t *ht = hash_table_init(hash_identity, cmp_long);
  EXPECT_EQ(hash_table_iterate(ht, nullptr), nullptr);  // LSan: the iterator is freed
  long k = 5;
  EXPECT_EQ(hash_table_lookup(ht, &k), nullptr);
  hash_table_delete(ht);
}

TEST(HashTable, DumpWritesOccupiedSlotsInOrder) {
  long keys[3] = {0, 1, 2};
  hash_table_t *ht = hash_table_init(hash_identity, cmp_long);
  // The reference matters: a copied loop variable would give the table the address of a temporary.
  for (long &k : keys) hash_table_insert(ht, &k, as_val(1));
  const std::string path = std::string(VIMO_BINARY_DIR) + "/hash_table_dump.txt";
  hash_table_dump(ht, path.c_str());
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  std::vector<std::string> expected;
  for (long &k : keys) {  // identity hash in an 8-slot table: slots 0, 1, 2
    char buf[32];
    // Formatting with %p here as well keeps the test independent of how the platform prints
    // pointers.
    std::snprintf(buf, sizeof buf, "%p", static_cast<void *>(&k));
    expected.push_back(buf);
  }
  EXPECT_EQ(lines, expected);
  std::remove(path.c_str());
  hash_table_delete(ht);
}

struct ModelCase {
  const char *name;
  hash_key_fcn hash;
  // Number of distinct keys. The constant hash has the fewest, because a search there may have to
  // pass all the other keys.
  int universe;
  int ops;
};

// Random inserts, replacements and lookups against std::unordered_map, with
// hash functions that collide on purpose; checks the whole content after
// every batch, across many doublings.
TEST(HashTable, AgreesWithUnorderedMapUnderAdversarialHashes) {
  const ModelCase cases[] = {
      {"constant", hash_constant, 600, 6000},
      {"low two bits", hash_low2, 1500, 20000},
      {"above the mask", hash_high, 1500, 20000},
      {"identity", hash_identity, 5000, 40000},
      {"mixed", hash_mixed, 20000, 100000},
  };
  for (const ModelCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(12345);
    // Two key objects per key value, so replacing can swap the key pointer.
    std::vector<long> keys_a(c.universe), keys_b(c.universe);
    // Spans negative and positive keys without repeats, starting at -1000, -997, -994.
    for (int k = 0; k < c.universe; k++) keys_a[k] = keys_b[k] = 3L * k - 1000;
    std::unordered_map<long, long> model;
    hash_table_t *ht = hash_table_init(c.hash, cmp_long);
    std::uniform_int_distribution<int> pick(0, c.universe - 1);
    for (int op = 1; op <= c.ops; op++) {
      const int k = pick(rng);
      // The operation number is unique and at least 1, so a stale value is recognised and none is
      // null.
      const long v = op;
      // About two operations in three insert, the rest look up.
      if (rng() % 3 != 0) {
        long *key = (rng() & 1) ? &keys_a[k] : &keys_b[k];
        auto found = model.find(keys_a[k]);
        void *old = hash_table_insert(ht, key, as_val(v));
        if (found == model.end()) {
          ASSERT_EQ(old, nullptr);
        } else {
          ASSERT_EQ(from_val(old), found->second);
        }
        // Updated only after the check, because found refers to the old value in the model.
        model[keys_a[k]] = v;
      } else {
        auto found = model.find(keys_a[k]);
        // Looks up through the second copy, so a key stored as the first must be found by value.
        void *got = hash_table_lookup(ht, &keys_b[k]);
        if (found == model.end()) {
          ASSERT_EQ(got, nullptr);
        } else {
          ASSERT_EQ(from_val(got), found->second);
        }
      }
      // Ten full checks per case, after each 600 operations for the constant hash. ops must be at
      // least 10, or the divisor is zero.
      if (op % (c.ops / 10) == 0) {
        int n = 0, size = 0;
        hash_table_stats(ht, &size, &n);
        ASSERT_EQ(n, static_cast<int>(model.size()));
        ASSERT_LE(3 * n, 2 * size);
        for (int q = 0; q < c.universe; q++) {
          auto found = model.find(keys_a[q]);
          void *got = hash_table_lookup(ht, &keys_a[q]);
          ASSERT_EQ(got == nullptr, found == model.end()) << q;
          if (got) {
            ASSERT_EQ(from_val(got), found->second);
          }
        }
        // No key twice, each one in the model, and equal counts together prove that the walk
        // visits exactly the stored entries.
        std::set<long> seen;
        for (hash_table_it_t *it = hash_table_iterate(ht, nullptr); it;
             it = hash_table_iterate(ht, it)) {
          const long key = *static_cast<long *>(it->key);
          ASSERT_TRUE(seen.insert(key).second) << "visited twice: " << key;
          ASSERT_EQ(from_val(it->val), model.at(key));
        }
        ASSERT_EQ(seen.size(), model.size());
      }
    }
    hash_table_delete(ht);
  }
}

// The result is 1 when the first address is lower and 0 otherwise, equal addresses included.
TEST(HashTable, CmpPtrOrdersAddresses) {
  int xs[2] = {0, 0};
  EXPECT_EQ(cmp_ptr(&xs[0], &xs[1]), 1);
  EXPECT_EQ(cmp_ptr(&xs[1], &xs[0]), 0);
  EXPECT_EQ(cmp_ptr(&xs[0], &xs[0]), 0);
}

}  // namespace
