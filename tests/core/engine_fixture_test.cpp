// Checks the shared engine fixtures themselves: the synthetic codebook bytes
// parse to the values they were written with, the fixture images are what
// their generator wrote, and every scene gives enough points with the
// service's default detector settings.
#include "tests/support/engine_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "src/codebook/codebook.h"
#include "src/descriptors/local_desc_list.h"
#include "src/quelt/quelt.h"

namespace {

using vimo4_test::codebookBytes;

TEST(EngineFixture, CodebookBytesParse) {
  for (int words : {32, 64}) {
    std::string bytes = codebookBytes(words, 3);
    ASSERT_EQ(bytes.size(), 16u + 4u * ((words + 64) * 128 + words * 64));
    codebook_t* cb = codebook_read_from_memory((const uint8_t*)bytes.data(), (int)bytes.size());
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->type, 0);
    EXPECT_EQ(cb->size1, words);
    EXPECT_EQ(cb->size2, 0);
    EXPECT_EQ(cb->he_proj_nb, 64);
    // Centroid rows are unit vectors and sit right after the 12-byte header.
    EXPECT_EQ(memcmp(cb->centroids1, bytes.data() + 12, (size_t)words * 128 * 4), 0);
    double norm = 0;
    for (int d = 0; d < 128; d++) norm += (double)cb->centroids1[d] * cb->centroids1[d];
    EXPECT_NEAR(norm, 1.0, 1e-5);
    EXPECT_EQ(cb->he_medians[words * 64 - 1], 0.0f);
    codebook_delete(cb);
  }
  EXPECT_NE(codebookBytes(64, 1), codebookBytes(64, 2));
}

TEST(EngineFixture, ConfigurationServesQueries) {
  vimo4_test::ScratchDir dir;
  auto config = vimo4_test::makeEngineConfig(dir, 3, 32);
  ASSERT_NE(config, nullptr);
  int32_t v = -1;
  ASSERT_TRUE(config->getParam("kernel_ivf_query_type", v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(config->getParam("kernel_cluster_size_1", v));
  EXPECT_EQ(v, 32);
  ASSERT_TRUE(config->getParam("global_nb_threads", v));
  EXPECT_EQ(v, 3);
  std::string path;
  ASSERT_TRUE(config->getParam("global_temp_dir_path", path));
  EXPECT_EQ(path, dir.path() + "/store");
}

TEST(EngineFixture, ImagesMatchTheirDigests) {
  auto sums = vimo4_test::fixtureMd5s();
  ASSERT_EQ(sums.size(), 9u);
  for (const auto& [name, hex] : sums) {
    EXPECT_EQ(vimo4_test::md5OfFile(vimo4_test::fixtureImagePath(name)), hex) << name;
  }
  image_t* broken = vimo4_test::loadFixtureImage("truncated.jpg");
  if (broken != nullptr) image_delete(broken);
}

// The service's own defaults: Harris, threshold 500, CS-LBP threshold 0.002,
// patch scale 16, pyramid minimum 20.
TEST(EngineFixture, ScenesHaveManyPoints) {
  quelt_config_t* qc = quelt_config_new();
  qc->det_type = DET_TYPE_HARRIS;
  qc->det_threshold = 500;
  qc->desc_T = 0.002f;
  qc->desc_scale_one = 16;
  qc->pyr_min_size = 20;
  quelt_t* q = quelt_new(qc, nullptr);
  for (const std::string& name : vimo4_test::fixtureScenes()) {
    image_t* image = vimo4_test::loadFixtureImage(name);
    ASSERT_NE(image, nullptr) << name;
    EXPECT_EQ(image->width, 320);
    EXPECT_EQ(image->height, 240);
    quelt_timing_t timing{};
    local_desc_list_t* list = quelt_img2dsc(q, image, &timing);
    ASSERT_NE(list, nullptr);
    EXPECT_GE(list->size, 150) << name;
    local_desc_list_delete(list);
    image_delete(image);
  }
  quelt_delete(q);
  quelt_config_delete(qc);
}

}  // namespace
