// Descriptor lists drawn from a seed, for tests of the index: the same seed
// gives the same list on every machine.
#ifndef VIMO_TESTS_SUPPORT_RANDOM_DESCRIPTORS_H
#define VIMO_TESTS_SUPPORT_RANDOM_DESCRIPTORS_H

#include <cmath>
#include <cstdint>

#include "src/descriptors/local_desc.h"
#include "src/descriptors/local_desc_list.h"
#include "tests/support/engine_fixture.h"

namespace vimo4_test {

// A list of n descriptors drawn from seed: words below words, scales 1..8,
// any angle, random signatures and positions in a 320 x 240 image, and
// cornerness falling from n to 1. The caller owns the list.
inline local_desc_list_t* randomList(uint64_t seed, int n = 40, int words = kFixtureWords) {
  FixtureRandom rng(seed);
  local_desc_list_t* list = local_desc_list_new();
  for (int i = 0; i < n; i++) {
    local_desc_t* d = local_desc_new(false);
    d->image_w = 320;
    d->image_h = 240;
    d->vw = (int32_t)(rng.next() % (uint64_t)words);
    d->scale = (float)(1.0 + 7.0 * rng.uniform());
    d->angle = (float)(2.0 * M_PI * rng.uniform() - M_PI);
    d->binsign = rng.next();
    d->x = (float)(320.0 * rng.uniform());
    d->y = (float)(240.0 * rng.uniform());
    d->cornerness = (float)(n - i);
    local_desc_list_append(list, d);
  }
  return list;
}

}  // namespace vimo4_test

#endif  // VIMO_TESTS_SUPPORT_RANDOM_DESCRIPTORS_H
