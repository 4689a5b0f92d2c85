// A working store filled with the fixture scenes, for the engine tests that
// run the batch steps on it.
//
//   vimo4::Repository2 repository(config.get());
//   ASSERT_TRUE(repository.create());
//   std::vector<std::string> uris = vimo4_test::addFixtureScenes(repository, 3);
//   ASSERT_EQ(uris.size(), 3u);
#ifndef VIMO_TESTS_SUPPORT_REPOSITORY_FIXTURE_H
#define VIMO_TESTS_SUPPORT_REPOSITORY_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/repository2.h"
#include "tests/support/engine_fixture.h"

namespace vimo4_test {

// Gives the store the synthetic codebook of `words` words and adds the first
// `count` fixture scenes as "http://ds/img/<i>.jpg". Returns the addresses
// added; a refused add is a test failure and ends the list early.
inline std::vector<std::string> addFixtureScenes(vimo4::Repository2& repository, int count,
                                                 int words = kFixtureWords) {
  vimo4::RawData codebook = codebookRawData(words);
  repository.setCodebook(&codebook);
  std::vector<std::string> uris;
  for (int i = 0; i < count; i++) {
    vimo4::RawData image = fixtureRawData(fixtureScenes()[i]);
    const std::string uri = "http://ds/img/" + std::to_string(i) + ".jpg";
    int32_t n = -1;
    if (!repository.addImage(&image, uri, n)) {
      ADD_FAILURE() << "the store refused " << uri;
      break;
    }
    uris.push_back(uri);
  }
  return uris;
}

}  // namespace vimo4_test

#endif
