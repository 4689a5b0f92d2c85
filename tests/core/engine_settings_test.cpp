// The per-task settings: values read from the configuration and bounded,
// including those only a loaded document can hold.
#include "core/engine_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config2.h"
#include "tests/support/engine_fixture.h"

namespace vimo4 {
namespace {

TEST(EngineSettings, ReadAndBounded) {
  const struct {
    std::vector<std::string> sets;
    int32_t threads, scale, width, shortlist;
    const char* logged;  // "" when nothing is out of bounds
  } cases[] = {
      {{"nb_threads=4", "image_in_scale=2", "image_in_max_width=1024", "shortlist_size=25"}, 4, 2,
       1024, 25, ""},
      {{"nb_threads=0", "image_in_scale=8"}, 1, 8, 1024, 25, "global_nb_threads 0 is below 1"},
      {{"nb_threads=-3", "image_in_scale=4"}, 1, 4, 1024, 25, "global_nb_threads -3 is below 1"},
      {{"nb_threads=64"}, 64, 2, 1024, 25, ""},
      {{"nb_threads=100000"}, 64, 2, 1024, 25, "global_nb_threads 100000 is above 64, 64 is used"},
      {{"image_in_scale=3"}, 4, 1, 1024, 25, "Input scale not valid ! (3, 1 is used)"},
      {{"image_in_scale=0"}, 4, 1, 1024, 25, "Input scale not valid ! (0, 1 is used)"},
      {{"image_in_max_width=-5"}, 4, 2, 0, 25, ""},
      {{"shortlist_size=0"}, 4, 2, 1024, 0, "kernel_shortlist_size 0 is below 1"},
  };
  for (const auto& c : cases) {
    vimo4_test::ScratchDir dir;
    auto config = vimo4_test::makeEngineConfigFromDocument(dir, c.sets);
    ASSERT_TRUE(config) << c.sets[0];
    testing::internal::CaptureStderr();
    EngineSettings s = EngineSettings::read(config.get());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.nbThreads, c.threads) << c.sets[0];
    EXPECT_EQ(s.inputScale, c.scale) << c.sets[0];
    EXPECT_EQ(s.inputMaxWidth, c.width) << c.sets[0];
    EXPECT_EQ(s.shortlistSize, c.shortlist) << c.sets[0];
    if (*c.logged == '\0') {
      EXPECT_EQ(log, "") << c.sets[0];
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.sets[0] << "\n" << log;
    }
  }
  EngineSettings none = EngineSettings::read(nullptr);
  EXPECT_EQ(none.nbThreads, 1);
  EXPECT_EQ(none.inputScale, 1);
  EXPECT_EQ(none.shortlistSize, 10);
}

}  // namespace
}  // namespace vimo4
