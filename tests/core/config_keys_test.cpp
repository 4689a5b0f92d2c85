// The key table on its own: its rows against an independent transcription of
// the document layout (tests/oracles/config2_document.py), and the
// conversions of each kind of key, on records without a Config2 around them.
#include "core/config_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/oracle.h"

namespace vimo4 {
namespace config_keys {
namespace {

struct AllRecords {
  VimoConfig config;
  Records records() { return Records::of(config); }
};

const char* groupName(Group g) {
  switch (g) {
    case Group::Demo:
      return "head";
    case Group::Global:
      return "global";
    case Group::Kernel:
      return "kernel";
    case Group::Ressources:
      return "ressources";
  }
  return "?";
}

const char* elementName(Element e) {
  switch (e) {
    case Element::Heading:
      return "h1";
    case Element::Span:
      return "span";
    case Element::Link:
      return "a";
  }
  return "?";
}

const char* kindName(const KeyDesc& d) {
  static const char* const kinds[] = {"t", "i", "b", "f"};
  return kinds[d.value.index()];
}

// Every row of the table, in order, is the oracle's: name, group, element,
// class, caption and kind.
TEST(ConfigKeys, TableMatchesTheDocumentLayout) {
  int status = -1;
  std::istringstream oracle(vimo4_test::run_command(vimo4_test::oracle("config2_document.py") + " table", &status));
  ASSERT_EQ(status, 0);
  std::vector<std::string> want;
  for (std::string line; std::getline(oracle, line);) want.push_back(line);
  std::vector<std::string> got;
  for (const KeyDesc& d : keys()) {
    got.push_back(std::string(d.key) + " " + groupName(d.group) + " " + elementName(d.element) + " " +
                  (d.cls != nullptr ? d.cls : "-") + " " + (d.caption != nullptr ? d.caption : "-") + " " +
                  kindName(d));
  }
  EXPECT_EQ(got, want);
  for (const KeyDesc& d : keys()) EXPECT_EQ(findKey(d.key), &d) << d.key;
  for (const char* other : {"", "KERNEL_SHORTLIST_SIZE", "kernel_shortlist_size ", "kernel_cluster_uri",
                            "rsc_ressource_root_path", "global_nb_threads\n"})
    EXPECT_EQ(findKey(other), nullptr) << other;
}

// setFromText applies each key's check; accepted values are stored and read
// back in both text forms, refused ones leave the stored value alone.
TEST(ConfigKeys, SetFromTextChecksEachKind) {
  const struct {
    const char* key;
    const char* text;
    bool accepted;
    const char* textForm;      // after the call
    const char* documentForm;  // after the call
  } cases[] = {
      {"kernel_ivf_he_t", "64", true, "64", "64"},
      {"kernel_ivf_he_t", "65", false, "64", "64"},
      {"kernel_ivf_he_t", "-1", false, "64", "64"},  // the bound is unsigned
      {"kernel_image_in_scale", "4", true, "4", "4"},
      {"kernel_image_in_scale", "3", false, "1", "1"},
      {"kernel_pyramid_min_size", "19", false, "20", "20"},
      {"kernel_selector_max_desc", "-1", true, "-1", "-1"},
      {"global_nb_threads", "4294967298", false, "1", "1"},  // past the 32-bit range
      {"global_nb_threads", "1e30", false, "1", "1"},        // not 1
      {"global_nb_threads", "12abc", false, "1", "1"},
      {"global_nb_threads", "1.5", false, "1", "1"},
      {"global_nb_threads", "4.0", true, "4", "4"},
      {"kernel_pyramid_scale_factor", "nan", false, "1.2", "1.200000"},
      {"kernel_text_filter_var", "inf", false, "0.8", "0.800000"},
      {"kernel_geom_min_match_before_affine", "2.9", true, "2", "2"},  // cut toward zero
      {"kernel_geom_min_match_before_affine", "1e10", false, "3", "3"},
      {"kernel_detector_type", "harris_laplace", true, "harris_laplace", "harris_laplace"},
      {"kernel_detector_type", "Harris", false, "harris", "harris"},
      {"kernel_descriptor_T", "-0.5", false, "0.002", "0.002000"},
      {"kernel_descriptor_T", "-0", true, "-0", "-0.000000"},
      {"kernel_geom_bin_size_scale", "0.17453292", true, "0.174533", "0.174533"},
      {"kernel_text_filter_var", "-3", true, "-3", "-3.000000"},  // no check at all
      {"kernel_geom_enable", "2", false, "1", "1"},
      {"kernel_geom_enable", "0", true, "0", "0"},
      {"global_use_gpu", "true", false, "0", "0"},  // not a number
      {"demo_name", "caf\xc3\xa9 & <b>", true, "caf\xc3\xa9 & <b>", "caf\xc3\xa9 & <b>"},
      {"demo_name", "a\x01", false, "", ""},
      {"rsc_ivf_uri", "http://ds/ivf/1", true, "http://ds/ivf/1", "http://ds/ivf/1"},
  };
  for (const auto& c : cases) {
    AllRecords all;
    const KeyDesc* d = findKey(c.key);
    ASSERT_NE(d, nullptr) << c.key;
    EXPECT_EQ(setFromText(*d, c.text, all.records()), c.accepted) << c.key << " " << c.text;
    EXPECT_EQ(textForm(*d, all.records()), c.textForm) << c.key << " " << c.text;
    EXPECT_EQ(documentForm(*d, all.records()), c.documentForm) << c.key << " " << c.text;
  }
}

// A document's value is stored unchecked; a missing one gives the load
// fallback, which differs from the default for a few keys only.
TEST(ConfigKeys, DocumentValuesAndFallbacks) {
  const struct {
    const char* key;
    const char* text;
    const char* stored;
  } values[] = {
      {"kernel_ivf_he_t", "99", "99"},
      {"global_nb_threads", "0", "0"},
      {"kernel_geom_enable", "7", "1"},
      {"global_use_gpu", "true", "0"},
      {"kernel_image_in_scale", "3", "3"},
      {"kernel_pyramid_scale_factor", "1.0000001", "1"},
      {"kernel_detector_type", "sift", "sift"},
  };
  for (const auto& v : values) {
    AllRecords all;
    const KeyDesc* d = findKey(v.key);
    ASSERT_NE(d, nullptr) << v.key;
    EXPECT_TRUE(setFromDocument(*d, v.text, all.records())) << v.key;
    EXPECT_EQ(textForm(*d, all.records()), v.stored) << v.key;
  }

  // A number its field cannot hold gives the key's default (not its load
  // fallback), and the answer says so.
  const struct {
    const char* key;
    const char* text;
    const char* stored;
  } unfit[] = {
      {"kernel_pyramid_scale_factor", "nan", "1.2"},
      {"kernel_descriptor_T", "1e39", "0.002"},  // infinite in single precision
      {"kernel_text_filter_var", "-inf", "0.8"},
      {"kernel_ivf_he_var", "1e999", "16"},
      {"kernel_cluster_size_1", "1e30", "10000"},  // strtol alone would give 1
      {"global_nb_threads", "99999999999", "1"},    // its low 32 bits: 1215752191
      {"kernel_selector_max_desc", "-2147483649", "-1"},
      {"kernel_ivf_geo_div_y", "inf", "1"},  // its load fallback is 0
      {"kernel_geom_enable", "1e30", "1"},
  };
  for (const auto& v : unfit) {
    AllRecords all;
    const KeyDesc* d = findKey(v.key);
    ASSERT_NE(d, nullptr) << v.key;
    setFromText(*d, "0", all.records());  // not the default any more, where 0 is taken
    std::string why;
    EXPECT_FALSE(setFromDocument(*d, v.text, all.records(), &why)) << v.key;
    EXPECT_EQ(textForm(*d, all.records()), v.stored) << v.key;
    EXPECT_NE(why.find("is not a finite"), std::string::npos) << why;
  }

  const std::vector<std::pair<std::string, std::string>> fallbacks = {
      {"demo_name", "__No_Name__"},       {"demo_provider", "__No_Name__"}, {"demo_version", "1.0"},
      {"global_server_addr", ""},         {"kernel_pyramid_min_size", "1"}, {"kernel_ivf_geo_div_y", "0"},
      {"rsc_vimo_image_xpath", ""},
  };
  AllRecords fresh;
  AllRecords all;
  for (const KeyDesc& d : keys()) {
    setFromText(d, "", all.records());  // disturb what can be disturbed
    setLoadFallback(d, all.records());
    std::string want = textForm(d, fresh.records());
    for (const auto& f : fallbacks)
      if (f.first == d.key) want = f.second;
    EXPECT_EQ(textForm(d, all.records()), want) << d.key;
  }
}

// A group's own reader works on its record alone: the defaults reach only
// the records that are present.
TEST(ConfigKeys, DefaultsReachOnlyThePresentRecords) {
  VimoConfigKernel kernel;
  kernel.shortlistSize = 3;
  kernel.detectorType = "hessian";
  setDefaults(Records{nullptr, nullptr, &kernel, nullptr});
  EXPECT_EQ(kernel.shortlistSize, 10);
  EXPECT_EQ(kernel.detectorType, "harris");
  for (const KeyDesc& d : keys()) {
    if (d.group != Group::Kernel) continue;
    const Records only{nullptr, nullptr, &kernel, nullptr};
    EXPECT_FALSE(textForm(d, only).empty()) << d.key;
  }
}

// The float a getParam gives: the stored float read back from "%g".
TEST(ConfigKeys, ParamFloatIsTheSixDigitForm) {
  const struct {
    float stored;
    float read;
  } cases[] = {
      {1.7917595f, 1.79176f}, {0.17453292f, 0.174533f}, {16.0f, 16.0f},     {0.002f, 0.002f},
      {1234567.0f, 1234570.0f}, {-0.0f, -0.0f},         {1e-7f, 1e-07f},
  };
  for (const auto& c : cases) {
    const float got = paramFloat(c.stored);
    EXPECT_EQ(std::memcmp(&got, &c.read, sizeof got), 0) << c.stored << " gave " << got;
  }
  EXPECT_EQ(readInt("-2147483649"), 2147483647);  // low 32 bits
  EXPECT_EQ(readInt("12abc"), 12);
  EXPECT_FLOAT_EQ(readFloat("2.5e1"), 25.0f);
}

TEST(ConfigKeys, DocumentTextIsWellFormedXmlCharacterData) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii \t\r\n", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {std::string("a\0b", 3), false},
      {"\x01", false},
      {"\x7f", true},
      {"\xc3", false},              // cut sequence
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xef\xbf\xbe", false},      // U+FFFE
      {"\xef\xbf\xbd", true},       // U+FFFD
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDocumentText(c.text), c.ok) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace config_keys
}  // namespace vimo4
