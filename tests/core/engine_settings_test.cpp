// The settings snapshot: values read from the configuration and bounded,
// including those only a loaded document can hold.
#include "core/engine_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/config2.h"
#include "tests/support/engine_fixture.h"

namespace vimo4 {
namespace {

// Checks the bounded settings snapshots by writing a document with chosen overrides, loading it
// into a configuration, reading a snapshot and comparing its fields with a table or with getParam.
// What the read prints is captured from stderr, so a clamp is tested together with its log line. A
// snapshot has engine, index and context parts plus a text filter value, and some keys feed more
// than one part. Further tests read with no configuration at all, and read from several threads
// while another document is being loaded.
TEST(EngineSettings, ReadAndBounded) {
  // Settings a row does not override keep the fixture document's values: 4 threads, scale 2, width
  // 1024, shortlist 25. So "image_in_scale=3" expects 4, 1, 1024, 25. Not every bound acts alike:
  // 100000 threads become 64 with a line, a width of -5 becomes 0 silently, and a shortlist of 0
  // is logged but kept.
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
    // A new directory for each row keeps one row's files from reaching the next. It is declared
    // before the configuration, so it is destroyed after it.
    vimo4_test::ScratchDir dir;
    auto config = vimo4_test::makeEngineConfigFromDocument(dir, c.sets);
    ASSERT_TRUE(config) << c.sets[0];
    // The capture starts only after the document is loaded. Rows with an empty expectation require
    // no output at all, so anything printed while loading would fail them.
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
      // Only a substring is required here, so a row may print other lines too. The failure message
      // uses the row's first override as its label.
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.sets[0] << "\n" << log;
    }
  }
  // A null configuration is accepted and gives fixed values. They differ from the document's 4, 2
  // and 25, so they cannot be mistaken for loaded ones.
  EngineSettings none = EngineSettings::read(nullptr);
  EXPECT_EQ(none.nbThreads, 1);
  EXPECT_EQ(none.inputScale, 1);
  EXPECT_EQ(none.shortlistSize, 10);
}

// Every value of a snapshot is the one getParam gives for its key, but for
// the float settings the index stores as whole numbers.
TEST(SettingsSnapshot, AgreesWithGetParam) {
  vimo4_test::ScratchDir dir;
  // The oracle's full document: a value other than the default everywhere.
  auto config = vimo4_test::makeEngineConfigFromDocument(dir, {"nb_threads=3", "image_in_max_width=640"});
  ASSERT_TRUE(config);
  // The helpers use EXPECT because gtest's ASSERT macros need a function returning void, and these
  // return the value. The odd starting number makes the later comparison fail as well if getParam
  // leaves its output untouched.
  auto intOf = [&](const char* key) {
    int32_t v = -12345;
    EXPECT_TRUE(config->getParam(key, v)) << key;
    return v;
  };
  auto floatOf = [&](const char* key) {
    float v = -12345.0f;
    EXPECT_TRUE(config->getParam(key, v)) << key;
    return v;
  };
  // A bool has no spare value to serve as a marker, so here only the check on getParam's result
  // reveals a key that was not found.
  auto boolOf = [&](const char* key) {
    bool v = false;
    EXPECT_TRUE(config->getParam(key, v)) << key;
    return v;
  };
  // The comparisons below set bounded fields against raw getParam values, so they hold only while
  // the document's values lie inside the bounds. An override such as nb_threads=100000 would give
  // 64 on one side and 100000 on the other.
  const SettingsSnapshot s = SettingsSnapshot::read(config.get());

  EXPECT_EQ(s.engine.nbThreads, intOf("global_nb_threads"));
  EXPECT_EQ(s.engine.inputScale, intOf("kernel_image_in_scale"));
  EXPECT_EQ(s.engine.inputMaxWidth, intOf("kernel_image_in_max_width"));
  EXPECT_EQ(s.engine.shortlistSize, intOf("kernel_shortlist_size"));

  // This key is read into two parts: here as the index's word count and further down as
  // context.clusterSize1. Both must follow the same document value.
  EXPECT_EQ(s.index.nbvw, intOf("kernel_cluster_size_1"));
  EXPECT_EQ(s.index.queryType, intOf("kernel_ivf_query_type"));
  EXPECT_EQ(s.index.wgcType, intOf("kernel_ivf_wgc_type"));
  EXPECT_EQ(s.index.heT, intOf("kernel_ivf_he_t"));
  EXPECT_EQ(s.index.normType, intOf("kernel_ivf_norm_type"));
  // Floats are compared exactly, without a tolerance, because both sides are expected to come from
  // the same stored value.
  EXPECT_EQ(s.index.scaleW, floatOf("kernel_ivf_scale_w"));
  EXPECT_EQ(s.index.heW, intOf("kernel_ivf_he_w"));
  EXPECT_EQ(s.index.heVar, std::trunc(floatOf("kernel_ivf_he_var")));  // 8.5 -> 8
  EXPECT_EQ(s.index.geoType, intOf("kernel_ivf_geo_type"));
  EXPECT_EQ(s.index.geoDivX, intOf("kernel_ivf_geo_div_x"));
  EXPECT_EQ(s.index.geoDivY, intOf("kernel_ivf_geo_div_y"));
  EXPECT_EQ(s.index.geomEnable, boolOf("kernel_geom_enable"));
  EXPECT_EQ(s.index.geomPosThreshHamming, intOf("kernel_geom_pos_thresh_hamming"));
  EXPECT_EQ(s.index.geomBinSizeAngle, floatOf("kernel_geom_bin_size_angle"));
  EXPECT_EQ(s.index.geomBinSizeScale, floatOf("kernel_geom_bin_size_scale"));
  EXPECT_EQ(s.index.geomBinSizeTransX, floatOf("kernel_geom_bin_size_trans_x"));
  EXPECT_EQ(s.index.geomBinSizeTransY, floatOf("kernel_geom_bin_size_trans_y"));
  EXPECT_EQ(s.index.geomPosErrorInAffine, floatOf("kernel_geom_pos_error_in_affine"));
  EXPECT_EQ(s.index.geomDistinctTolerance, floatOf("kernel_geom_distinct_tolerance"));
  EXPECT_EQ(s.index.geomMinMatchBeforeAffine, floatOf("kernel_geom_min_match_before_affine"));
  EXPECT_EQ(s.index.geomMinMatchAfterAffine, floatOf("kernel_geom_min_match_after_affine"));

  // The helpers above cover only numbers and bools, so the string is read directly. ASSERT is
  // possible here since the test body returns void.
  std::string detector;
  ASSERT_TRUE(config->getParam("kernel_detector_type", detector));
  EXPECT_EQ(s.context.nbThreads, intOf("global_nb_threads"));
  EXPECT_EQ(s.context.useGpu, boolOf("global_use_gpu"));
  EXPECT_EQ(s.context.pyramidScaleFactor, floatOf("kernel_pyramid_scale_factor"));
  EXPECT_EQ(s.context.pyramidMinSize, intOf("kernel_pyramid_min_size"));
  EXPECT_EQ(s.context.detectorType, detector);
  EXPECT_EQ(s.context.detectorThreshold, floatOf("kernel_detector_threshold"));
  EXPECT_EQ(s.context.selectorMaxDesc, intOf("kernel_selector_max_desc"));
  EXPECT_EQ(s.context.normalisationOri, intOf("kernel_normalisation_ori"));
  EXPECT_EQ(s.context.normalisationAff, intOf("kernel_normalisation_aff"));
  EXPECT_EQ(s.context.descriptorScaleOne, floatOf("kernel_descriptor_scale_one"));
  EXPECT_EQ(s.context.descriptorT, floatOf("kernel_descriptor_T"));
  EXPECT_EQ(s.context.clusterType, intOf("kernel_cluster_type"));
  EXPECT_EQ(s.context.clusterSize1, intOf("kernel_cluster_size_1"));
  EXPECT_EQ(s.context.clusterSize2, intOf("kernel_cluster_size_2"));
  EXPECT_EQ(s.context.clusterNbIter, intOf("kernel_cluster_nb_iter"));
  EXPECT_EQ(s.context.shortlistSize, intOf("kernel_shortlist_size"));
  EXPECT_EQ(s.textFilterVar, floatOf("kernel_text_filter_var"));

  // The defaults pass through the six-digit text form too: ln 6 arrives as
  // 1.79176, as every reader of the key has always seen it.
  Config2 fresh(nullptr);
  EXPECT_EQ(IndexSettings::read(&fresh).geomBinSizeAngle, 1.79176f);
  EXPECT_EQ(IndexSettings::read(&fresh).geomBinSizeScale, 0.174533f);
}

// The index bounds: what a document may hold that would stop or exhaust the
// index, each clamp with its line.
TEST(SettingsSnapshot, IndexBoundsAndTheirLines) {
  const struct {
    const char* set;
    // Exactly one of the two member pointers is set in each row. It selects the field to compare,
    // so a row with both null would dereference a null member pointer in the integer branch.
    float IndexSettings::*floatField;
    int32_t IndexSettings::*intField;
    // A double holds every int32 and every float exactly, so one column serves both field types
    // and casting back loses nothing. The limits are not symmetric: 2147483647 rounds to
    // 2147483648 as a float, which no longer fits an int32, so 3 is used, while -2147483648 is
    // exact in both types and passes unchanged.
    double want;
    const char* logged;  // "" when nothing is out of bounds
  } cases[] = {
      {"cluster_size_1=0", nullptr, &IndexSettings::nbvw, 1, "kernel_cluster_size_1 0 out of range, 1 is used"},
      {"cluster_size_1=20000000", nullptr, &IndexSettings::nbvw, 16777216,
       "kernel_cluster_size_1 20000000 out of range, 16777216 is used"},
      {"ivf_geo_type=2", nullptr, &IndexSettings::geoType, 0, "kernel_ivf_geo_type 2 not valid, 0 is used"},
      {"geom_bin_size_angle=0", &IndexSettings::geomBinSizeAngle, nullptr, 1.7917595f,
       "kernel_geom_bin_size_angle 0 not valid, 1.79176 is used"},
      // Not a finite number: the document's reader already gave the default.
      {"geom_bin_size_scale=nan", &IndexSettings::geomBinSizeScale, nullptr, 0.174533f, ""},
      {"geom_bin_size_trans_y=-5", &IndexSettings::geomBinSizeTransY, nullptr, 80,
       "kernel_geom_bin_size_trans_y -5 not valid, 80 is used"},
      {"ivf_he_var=3e9", &IndexSettings::heVar, nullptr, 16, "kernel_ivf_he_var out of range, 16 is used"},
      {"ivf_he_var=-7.9", &IndexSettings::heVar, nullptr, -7, ""},
      {"geom_min_match_after_affine=2147483647", &IndexSettings::geomMinMatchAfterAffine, nullptr, 3,
       "kernel_geom_min_match_after_affine out of range, 3 is used"},
      {"geom_min_match_before_affine=-2147483648", &IndexSettings::geomMinMatchBeforeAffine, nullptr,
       -2147483648.0, ""},
  };
  for (const auto& c : cases) {
    vimo4_test::ScratchDir dir;
    auto config = vimo4_test::makeEngineConfigFromDocument(dir, {c.set});
    ASSERT_TRUE(config) << c.set;
    // As the load comes before the capture, the nan row can expect silence: the value that
    // IndexSettings::read meets is already the default.
    testing::internal::CaptureStderr();
    const IndexSettings s = IndexSettings::read(config.get());
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.floatField != nullptr) {
      EXPECT_EQ(s.*c.floatField, static_cast<float>(c.want)) << c.set;
    } else {
      EXPECT_EQ(s.*c.intField, static_cast<int32_t>(c.want)) << c.set;
    }
    if (*c.logged == '\0') {
      EXPECT_EQ(log, "") << c.set;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.set << "\n" << log;
      // The clamp lines carry this name although IndexSettings::read is what is called here, so
      // changing the prefix in the log breaks every row that expects a line.
      EXPECT_NE(log.find("vimo4::Ivf::updateParams"), std::string::npos) << log;
    }
    // The whole snapshot says nothing when asked not to.
    testing::internal::CaptureStderr();
    // The second argument turns the log lines off. This runs for the clamped rows too, over the
    // engine and context parts as well as the index, and only the silence is checked.
    SettingsSnapshot::read(config.get(), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.set;
  }
}

// Without a configuration each part takes its user's fallbacks.
TEST(SettingsSnapshot, NullConfigurationGivesTheFallbacks) {
  const SettingsSnapshot s = SettingsSnapshot::read(nullptr);
  EXPECT_EQ(s.index.queryType, 1);
  EXPECT_EQ(s.index.nbvw, 10000);
  // This fallback does not go through the text form, so it is 1.7917595f and not the 1.79176f that
  // a default Config2 gives. The two are different floats and EXPECT_EQ tells them apart.
  EXPECT_EQ(s.index.geomBinSizeAngle, 1.7917595f);
  EXPECT_EQ(s.context.detectorType, "");
  EXPECT_EQ(s.context.descriptorT, 0.0002f);
  EXPECT_EQ(s.engine.shortlistSize, 10);
  EXPECT_EQ(s.textFilterVar, 0.8f);
  // The struct is owned by the test and freed by hand below. The checks in between are EXPECTs,
  // since a failing ASSERT would return before the delete.
  quelt_config_t* qc = quelt_config_new();
  s.context.fill(qc);
  EXPECT_EQ(qc->det_type, DET_TYPE_HESSIAN);
  EXPECT_EQ(qc->pyr_min_size, 20);
  // The context's fallback for the codebook size has to match the 10000 words that the index part
  // falls back to above.
  EXPECT_EQ(qc->codebook_size1, 10000);
  quelt_config_delete(qc);
}

// A snapshot is read under one lock: while documents are loaded over and
// over, every snapshot holds the values of one document, never a mix (run
// under ThreadSanitizer too).
TEST(SettingsSnapshot, ComesFromOneConfiguration) {
  vimo4_test::ScratchDir dir;
  std::string docs[2];
  for (int i = 0; i < 2; i++) {
    // One number is written to four keys in each document, so a snapshot of a single document has
    // four equal fields, and any difference between them proves a mix of 11 and 22.
    const std::string v = i == 0 ? "11" : "22";
    const std::string path = dir.file("doc" + v);
    // Starting at -1 makes the assertion fail if the command never reports a status.
    int status = -1;
    vimo4_test::run_command(vimo4_test::oracle("config2_document.py") + " gen " + path + " --set shortlist_size=" +
                                v + " --set ivf_he_t=" + v + " --set cluster_nb_iter=" + v +
                                " --set image_in_max_width=" + v,
                            &status);
    ASSERT_EQ(status, 0);
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators copy every byte, whitespace included, and the binary mode prevents
    // newline translation. The loop below then loads from memory.
    docs[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Config2 config(nullptr);
  // A document must be in place before the readers start, as the defaults of the four keys need
  // not be equal and would be counted as mixed.
  ASSERT_TRUE(config.load(docs[0], false));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    // The threads capture the configuration and counters by reference, so these must outlive them;
    // the joins below ensure that.
    readers.emplace_back([&] {
      while (!done.load()) {
        const SettingsSnapshot s = SettingsSnapshot::read(&config, false);
        const int32_t v = s.engine.shortlistSize;
        // The four fields span the engine, index and context parts, so taking the lock separately
        // for each part would show up here, for example as a shortlist of 11 beside a heT of 22.
        if (s.index.heT != v || s.context.clusterNbIter != v || s.engine.inputMaxWidth != v) mixed++;
        reads++;
      }
    });
  }
  // Loading goes on until there have been at least 200 loads and 100 reads, so slow-starting
  // readers cannot let the test pass without having overlapped with any loads. The index
  // alternates the two documents.
  for (int i = 0; i < 200 || reads.load() < 100; i++) ASSERT_TRUE(config.load(docs[i % 2], false));
  // The flag has to be set before the joins, because the readers loop until they see it. The count
  // is checked after the joins, when no reader can still add to it.
  done.store(true);
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace vimo4
