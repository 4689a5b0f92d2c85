// The library context of the service: how the configuration keys map onto
// the library's settings, the check of the codebook against the
// configuration, the refusals without image or codebook, the search
// pipeline on the fixture scenes, and the batch index build.
#include "core/quelt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/ivf.h"
#include "core/repository2.h"
#include "src/descriptors/local_desc_list.h"
#include "src/images/image.h"
#include "tests/support/engine_fixture.h"

namespace vimo4 {
namespace {

using vimo4_test::ScratchDir;

// Each row passes three key=value settings through a configuration document and reads the
// resulting enums back. The last two rows cover values outside the accepted ones: "Harris" with a
// capital and an empty name both give DET_TYPE_HESSIAN, orientations 5 and -1 give
// NORM_ORI_MULTIPLE, and for the affine key only 1 selects NORM_AFF_SECOND_MOMENT while 0, 2 and
// -1 all give NORM_AFF_NONE.
TEST(QueltKeys, MappingTable) {
  const struct {
    std::vector<std::string> sets;
    det_type_t det;
    norm_ori_t ori;
    norm_aff_t aff;
  } cases[] = {
      {{"detector_type=harris", "normalisation_ori=0", "normalisation_aff=1"}, DET_TYPE_HARRIS,
       NORM_ORI_NONE, NORM_AFF_SECOND_MOMENT},
      {{"detector_type=harris_laplace", "normalisation_ori=1", "normalisation_aff=2"},
       DET_TYPE_HARRIS_LAPLACE, NORM_ORI_SINGLE, NORM_AFF_NONE},
      {{"detector_type=hessian", "normalisation_ori=2", "normalisation_aff=0"}, DET_TYPE_HESSIAN,
       NORM_ORI_MULTIPLE, NORM_AFF_NONE},
      {{"detector_type=Harris", "normalisation_ori=5", "normalisation_aff=-1"}, DET_TYPE_HESSIAN,
       NORM_ORI_MULTIPLE, NORM_AFF_NONE},
      {{"detector_type=", "normalisation_ori=-1", "normalisation_aff=1"}, DET_TYPE_HESSIAN,
       NORM_ORI_MULTIPLE, NORM_AFF_SECOND_MOMENT},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    auto config = vimo4_test::makeEngineConfigFromDocument(dir, c.sets);
    ASSERT_TRUE(config) << c.sets[0];
    // A null repository is enough here: the settings come from the configuration alone, and there
    // is no codebook to check them against.
    Quelt quelt(config.get(), nullptr);
    const quelt_config_t* qc = quelt.getQueltConfig();
    EXPECT_EQ(qc->det_type, c.det) << c.sets[0];
    EXPECT_EQ(qc->norm_ori, c.ori) << c.sets[1];
    EXPECT_EQ(qc->norm_aff, c.aff) << c.sets[2];
    EXPECT_EQ(quelt.getMode(), 1);
  }
  // The values taken as they are, from the document's own.
  ScratchDir dir;
  auto config = vimo4_test::makeEngineConfigFromDocument(dir, {});
  ASSERT_TRUE(config);
  Quelt quelt(config.get(), nullptr);
  const quelt_config_t* qc = quelt.getQueltConfig();
  EXPECT_FALSE(qc->use_gpu);  // the document asks for it; the library has none
  // Exact float comparison is deliberate: each value must arrive as the same float the literal
  // gives, including 0.003f below, which has no exact binary form.
  EXPECT_EQ(qc->pyr_scale_factor, 1.25f);
  EXPECT_EQ(qc->pyr_min_size, 30);
  EXPECT_EQ(qc->det_threshold, 250.5f);
  EXPECT_EQ(qc->max_desc, 500);
  EXPECT_EQ(qc->desc_scale_one, 12.0f);
  EXPECT_EQ(qc->desc_T, 0.003f);
  EXPECT_EQ(qc->codebook_type, 0);
  EXPECT_EQ(qc->codebook_size1, vimo4_test::kFixtureWords);
  EXPECT_EQ(qc->codebook_iter_nb, 7);
  EXPECT_EQ(qc->he_proj_nb, 64);
}

// Escapes regular expression characters, because EXPECT_EXIT treats its last argument as a
// pattern. Without this the parentheses in a message would form a group and not match themselves:
// "(must be 64 not 32)" has to become "\(must be 64 not 32\)".
std::string quoted(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (std::string("()[]{}.*+?^$|\\").find(ch) != std::string::npos) out += '\\';
    out += ch;
  }
  return out;
}

// A codebook that does not fit the configuration ends the process while the
// engine starts, naming the codebook's value first.
TEST(QueltCodebookDeathTest, MismatchEndsTheProcess) {
  // In this style the child process runs the test binary again up to the death statement instead
  // of going on from a bare fork, so threads already running in the parent cannot leave it with
  // held locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    int type, size1, size2;             // the codebook
    int cfgType, cfgSize1, cfgSize2;    // the configuration
    const char* message;
  } cases[] = {
      {0, 64, 0, 0, 32, 0, "codebook size1 not valid (must be 64 not 32) !"},
      {1, 16, 4, 0, 16, 0, "codebook type not valid (must be 1 not 0) !"},
      {1, 16, 4, 1, 16, 8, "codebook size2 not valid (must be 4 not 8) !"},
  };
  // In the second row both the type (1 against 0) and size2 (4 against 0) differ, and the type
  // message is the one expected. The third row agrees on type and size1, so only size2 can be
  // reported.
  for (const auto& c : cases) {
    ScratchDir dir;
    auto config = vimo4_test::makeEngineConfig(dir, 1, c.cfgSize1);
    ASSERT_TRUE(config->setParam("kernel_cluster_type", (int32_t)c.cfgType));
    ASSERT_TRUE(config->setParam("kernel_cluster_size_2", (int32_t)c.cfgSize2));
    Repository2 repository(config.get());
    RawData cb = vimo4_test::codebookRawData(c.size1, 3, c.type, c.size2);
    repository.setCodebook(&cb);
    // setCodebook also returns true for bytes it does not install, so the getter is what shows
    // that the constructor below will have a codebook to compare.
    ASSERT_NE(repository.getCodebook(), nullptr) << c.message;
    // The constructor runs only in the child process. Status 255 is also what an exit value of -1
    // becomes, since only the low eight bits are kept.
    EXPECT_EXIT({ Quelt quelt(config.get(), &repository); }, testing::ExitedWithCode(255),
                quoted(c.message));
  }
}

// The first half runs on a store without a codebook; the second installs one, so that a null
// descriptor list is the only thing left to refuse. A refused search still returns an empty list
// that the caller must delete, whereas img2dsc returns null.
TEST(QueltPipelines, RefusalsWithoutImageOrCodebook) {
  ScratchDir dir;
  auto config = vimo4_test::makeEngineConfig(dir);
  Repository2 repository(config.get());
  Quelt quelt(config.get(), &repository);
  quelt_timing_t timing{};
  image_t* image = vimo4_test::loadFixtureImage("scene1.jpg");
  ASSERT_NE(image, nullptr);
  // Only one stderr capture can be active at a time, so this one has to be collected before the
  // second begins.
  testing::internal::CaptureStderr();
  EXPECT_EQ(quelt.img2dsc(nullptr, &timing), nullptr);
  ivf_result_list_t* none = quelt.search(nullptr, &timing, 0, additional_params_t{0.8f, nullptr});
  ivf_result_list_t* nocb = quelt.search(image, &timing, 0, additional_params_t{0.8f, nullptr});
  // Extraction needs no codebook; only the assignment of words in the next call does.
  local_desc_list_t* list = quelt.img2dsc(image, &timing);
  EXPECT_FALSE(quelt.desc2vws(list, &timing));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->size, 0);
  ASSERT_NE(nocb, nullptr);
  EXPECT_EQ(nocb->size, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_GT(list->size, 0);
  EXPECT_NE(log.find("No image !"), std::string::npos) << log;
  EXPECT_NE(log.find("No codebook !"), std::string::npos) << log;
  ivf_result_list_delete(none);
  ivf_result_list_delete(nocb);
  local_desc_list_delete(list);

  RawData cb = vimo4_test::codebookRawData();
  repository.setCodebook(&cb);
  Quelt withCodebook(config.get(), &repository);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(withCodebook.desc2vws(nullptr, &timing));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("No descriptor list !"), std::string::npos) << log;
  image_delete(image);
}

// With the service's defaults (and query type 1), every scene searched
// against an index of all scenes finds itself first, with and without the
// geometric check.
TEST(QueltPipelines, EveryScenesFindsItselfFirst) {
  ScratchDir dir;
  auto config = vimo4_test::makeEngineConfig(dir);
  Repository2 repository(config.get());
  // create drops any codebook the store holds, so it has to come before setCodebook.
  ASSERT_TRUE(repository.create());
  RawData cb = vimo4_test::codebookRawData();
  repository.setCodebook(&cb);
  Quelt quelt(config.get(), &repository);
  std::map<std::string, image_t*> images;
  for (const std::string& name : vimo4_test::fixtureScenes()) {
    image_t* image = vimo4_test::loadFixtureImage(name);
    ASSERT_NE(image, nullptr) << name;
    images[name] = image;
    quelt_timing_t timing{};
    local_desc_list_t* list = quelt.img2dsc(image, &timing);
    ASSERT_TRUE(quelt.desc2vws(list, &timing));
    // A word number indexes the codebook, so each must lie in the half-open range from 0 to
    // kFixtureWords.
    for (int i = 0; i < list->size; i++) {
      ASSERT_GE(list->data[i]->vw, 0);
      ASSERT_LT(list->data[i]->vw, vimo4_test::kFixtureWords);
    }
    ASSERT_TRUE(repository.getIvf()->add(list, name, "summary " + name, nullptr, false));
    // The searches below run after this list is gone, so the index must not depend on it.
    local_desc_list_delete(list);
  }
  for (int useGeom : {0, 2}) {
    for (const auto& [name, image] : images) {
      quelt_timing_t timing{};
      ivf_result_list_t* res = quelt.search(image, &timing, useGeom, additional_params_t{0.8f, nullptr});
      ASSERT_NE(res, nullptr);
      ASSERT_GE(res->size, 1) << name;
      EXPECT_STREQ(res->data[0]->id, name.c_str()) << name << " geom " << useGeom;
      // The comparison is strict because with equal scores the first place would say nothing about
      // the match. A result list of one entry is accepted as well.
      if (res->size > 1) {
        EXPECT_GT(res->data[0]->score, res->data[1]->score) << name;
      }
      // The index lookup may be too short for the clock, so zero is allowed here. The timing
      // starts zeroed, so the strict test on assign shows that the field was filled in.
      EXPECT_GE(timing.ivf, 0.0f);
      EXPECT_GT(timing.assign, 0.0f);
      ivf_result_list_delete(res);
    }
  }
  for (auto& entry : images) image_delete(entry.second);
}

// The batch build replaces whatever the index held by one entry per file,
// with the batch id form and the summary "test".
TEST(QueltPipelines, BuildIvfFromFiles) {
  ScratchDir dir;
  auto config = vimo4_test::makeEngineConfig(dir);
  Repository2 repository(config.get());
  ASSERT_TRUE(repository.create());
  RawData cb = vimo4_test::codebookRawData();
  repository.setCodebook(&cb);
  Quelt quelt(config.get(), &repository);
  image_t* image = vimo4_test::loadFixtureImage("scene2.jpg");
  quelt_timing_t timing{};
  local_desc_list_t* list = quelt.img2dsc(image, &timing);
  ASSERT_TRUE(quelt.desc2vws(list, &timing));
  // This entry is there to be lost: it must not appear among the entries after the build.
  ASSERT_TRUE(repository.getIvf()->add(list, "old1", "x", nullptr, false));
  std::map<int32_t, std::string> files;
  for (int i = 0; i < 3; i++) {
    int32_t n = -1;
    // No image bytes are given, so the call only registers the address and hands out the next
    // number: 0, 1, then 2.
    ASSERT_TRUE(repository.addImage(nullptr, "http://img/" + std::to_string(i), n));
    std::string name, vwsDir;
    repository.getVwsNameFromVimoId(n, name);
    repository.getVwsDirNameFromVimoId(n, vwsDir);
    // The directory must exist before the list is saved into it. Numbers 0 to 2 share vws/000/000,
    // so makeDir must also succeed on a directory that is already there.
    ASSERT_TRUE(repository.makeDir(vwsDir));
    local_desc_list_save(list, name.c_str());
    files[n] = name;
  }
  quelt.buildIvf(files);
  std::map<std::string, std::string> entries;
  repository.getIvf()->getIdDisplay(entries);
  // The batch id is the address with a space in front, and that full form is also the key for
  // getVimoid below.
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {" http://img/0", "test"}, {" http://img/1", "test"}, {" http://img/2", "test"}}));
  EXPECT_EQ(repository.getIvf()->getVimoid(" http://img/0"), 0);
  local_desc_list_delete(list);
  image_delete(image);
}

// A codebook's binary form read and written back through Quelt::Cluster
// comes out byte for byte as laid out field by field by the fixture (flat and
// two-level forms) and as the library's own file writer writes it; bytes that
// do not parse, and a missing codebook, give nothing.
TEST(QueltCluster, RoundTripOfTheBinaryForm) {
  ScratchDir dir;
  const struct {
    int size1, type, size2;
  } cases[] = {{64, 0, 0}, {16, 1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string bytes = vimo4_test::codebookBytes(c.size1, 5, c.type, c.size2);
    Quelt::Cluster cluster(nullptr);
    ASSERT_TRUE(cluster.load(RawData(-1, bytes)));
    ASSERT_NE(cluster.cluster, nullptr);
    // The number and text already in the output must be replaced, so a save that appended to them
    // would fail the comparison.
    RawData out(7, "stale");
    ASSERT_TRUE(cluster.save(out));
    // The string is built with an explicit size because the binary form may contain zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.size), bytes);
    const std::string file = dir.file("codebook.bin");
    codebook_save(cluster.cluster, file.c_str());
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    // The test frees the loaded codebook itself, after both comparisons have used it.
    codebook_delete(cluster.cluster);
  }
  Quelt::Cluster cluster(nullptr);
  RawData out(7, "stale");
  EXPECT_FALSE(cluster.save(out));
  // A failed save empties the output and does not leave the old text in it.
  EXPECT_EQ(out.size, 0u);
  std::string cut = vimo4_test::codebookBytes(64, 5).substr(0, 100);
  EXPECT_FALSE(cluster.load(RawData(-1, cut)));
  // A failed load leaves the pointer null, so there is nothing to free.
  EXPECT_EQ(cluster.cluster, nullptr);
  EXPECT_FALSE(cluster.load(RawData()));
}

}  // namespace
}  // namespace vimo4
