/*
 * Exercises a configuration object that is set, read, written and loaded by text keys. A typical
 * test fills a Config2 through setParam, setParams or load, takes a snapshot with allParams, and
 * compares it with a table here or with values computed by an outside generator. The recurring
 * rule is all or nothing: a refused value, document or feed must leave the snapshot, the image
 * list and the stylesheet texts as they were. Configurations built on nullptr have no client and
 * so cannot fetch anything; those given a VimoDataClient read local files or the test data server.
 * The server tests share one server, whose journal and switches are cleared before each test,
 * while the last tests cover concurrent readers and the XML fragments of image records.
 */
#include "core/config2.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <atomic>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "com/vimo_data_client.h"
#include "tests/dataserver/data_server_fixture.h"
#include "tests/support/config_document_oracle.h"
#include "tests/support/data_server_suite.h"
#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"
#include "tools/settings.h"

namespace vimo4 {
namespace {

using Params = std::map<std::string, std::string>;
using vimo4_test::expectedConfigValues;
using vimo4_test::generatedConfigDocument;
using vimo4_test::run_command;
using vimo4_test::ScratchDir;

// The start of a shell command: tests append " check " to compare one dumped file, or " batch " to
// generate many documents from a list file.
const std::string kOracle = vimo4_test::oracle("config2_document.py");
// Ends with a slash, so a file name is appended to it directly.
const std::string kFixtures = std::string(VIMO_SOURCE_DIR) + "/tests/core/fixtures/";

// Reads in binary, so NUL and CR bytes reach the comparison unchanged. A file that cannot be
// opened gives an empty string and no error, so a wrong path shows up as a failed comparison
// later.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The stream is closed on return, so a command run or a client
// fetch started right afterwards sees the whole text.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Takes the snapshot used for before-and-after comparisons. It starts from an empty map, because
// getAllParams adds to the map it is given and would otherwise keep old entries.
Params allParams(const Config2& c) {
  Params p;
  c.getAllParams(p);
  return p;
}

// The text forms of a fresh configuration, key by key.
const Params kDefaults = {
    {"demo_name", ""},
    {"demo_provider", ""},
    {"demo_version", ""},
    {"global_nb_threads", "1"},
    {"global_use_gpu", "0"},
    {"global_network_addr", "localhost"},
    {"global_network_port", "8080"},
    {"global_server_addr", "http://localhost"},
    {"global_server_addr_prefix", ""},
    {"global_temp_dir_path", "/tmp/vimo_manager"},
    {"global_local_ivf_copy", ""},
    {"kernel_image_in_scale", "1"},
    {"kernel_image_in_max_width", "0"},
    {"kernel_pyramid_scale_factor", "1.2"},
    {"kernel_pyramid_min_size", "20"},
    {"kernel_detector_type", "harris"},
    {"kernel_detector_threshold", "500"},
    {"kernel_selector_max_desc", "-1"},
    {"kernel_normalisation_ori", "2"},
    {"kernel_normalisation_aff", "0"},
    {"kernel_descriptor_scale_one", "16"},
    {"kernel_descriptor_T", "0.002"},
    {"kernel_cluster_type", "0"},
    {"kernel_cluster_size_1", "10000"},
    {"kernel_cluster_size_2", "0"},
    {"kernel_cluster_nb_iter", "20"},
    {"kernel_shortlist_size", "10"},
    {"kernel_ivf_he_t", "64"},
    {"kernel_ivf_he_w", "3"},
    {"kernel_ivf_he_var", "16"},
    {"kernel_ivf_norm_type", "2"},
    {"kernel_ivf_query_type", "2"},
    {"kernel_ivf_wgc_type", "329029"},
    {"kernel_ivf_scale_w", "0.06"},
    {"kernel_ivf_geo_type", "0"},
    {"kernel_ivf_geo_div_x", "1"},
    {"kernel_ivf_geo_div_y", "1"},
    {"kernel_geom_enable", "1"},
    {"kernel_geom_pos_thresh_hamming", "22"},
    {"kernel_geom_bin_size_angle", "1.79176"},
    {"kernel_geom_bin_size_scale", "0.174533"},
    {"kernel_geom_bin_size_trans_x", "80"},
    {"kernel_geom_bin_size_trans_y", "80"},
    {"kernel_geom_pos_error_in_affine", "25"},
    {"kernel_geom_distinct_tolerance", "15"},
    {"kernel_geom_min_match_before_affine", "3"},
    {"kernel_geom_min_match_after_affine", "3"},
    {"kernel_text_filter_var", "0.8"},
    {"rsc_ressource_name_image_uri", ""},
    {"rsc_vimo_image_xpath", "//xmlns:img[@class=\"vimo\"]"},
    {"rsc_vimo_example_xpath", ""},
    {"rsc_ressource_name_cluster_uri", ""},
    {"rsc_cluster_uri", ""},
    {"rsc_ressource_name_ivf_uri", ""},
    {"rsc_ivf_uri", ""},
    {"rsc_ressource_name_xslt_uri", ""},
    {"rsc_ressource_name_log_xslt_uri", ""},
    {"rsc_ressource_name_log_request_uri", ""},
    {"rsc_ressource_name_log_request_image_uri", ""},
};

// What a document without any of the elements gives.
Params fallbacks() {
  // Starts from the fresh values and changes the seven keys for which a missing element means
  // something else. A fresh kernel_pyramid_min_size is 20, for instance, but a document that lacks
  // the element gives 1, a value setParam itself would refuse.
  Params p = kDefaults;
  p["demo_name"] = "__No_Name__";
  p["demo_provider"] = "__No_Name__";
  p["demo_version"] = "1.0";
  p["global_server_addr"] = "";
  p["kernel_pyramid_min_size"] = "1";
  p["kernel_ivf_geo_div_y"] = "0";
  p["rsc_vimo_image_xpath"] = "";
  return p;
}

// Pins the whole default table at once, so a new, renamed or dropped key fails here until
// kDefaults is brought in line.
TEST(Config2Params, FreshConfigurationHoldsEveryDefault) {
  Config2 c(nullptr);
  Params p;
  // An entry that is no parameter, put in beforehand: the listing must merge into the caller's map
  // and not clear it.
  p["zz_other"] = "kept";
  ASSERT_TRUE(c.getAllParams(p));
  Params want = kDefaults;
  want["zz_other"] = "kept";
  EXPECT_EQ(p, want);

  // Key order of the listing starts with the three header keys, then the
  // global keys alphabetically.
  auto it = p.begin();
  // The map sorts by name, so this order follows from the spelling of the keys:
  // global_local_ivf_copy comes before global_nb_threads because l sorts before n.
  EXPECT_EQ((it++)->first, "demo_name");
  EXPECT_EQ((it++)->first, "demo_provider");
  EXPECT_EQ((it++)->first, "demo_version");
  EXPECT_EQ((it++)->first, "global_local_ivf_copy");
}

// One row of the key table. For kinds 't' and 'f' the shared text or float lists are added to the
// row's own lists, which is why those rows are mostly empty; for 'i' the row's lists are the whole
// test.
struct KeyCases {
  const char* key;
  char kind;  // 't' text, 'f' float (not below 0), 'i' int, bool or the detector: cases listed
  // The pairs are applied in order to one object, so the last one is the value in force when the
  // refused texts are tried.
  std::vector<std::pair<std::string, std::string>> accepted;  // value given, text form afterwards
  std::vector<std::string> refused;
};

// Shows the normal form of a float: outer blanks go, and six significant digits stay, so 123456789
// reads back as 1.23457e+08. Negative zero passes a lower bound of 0, since it compares equal to
// 0, and keeps its sign.
const std::vector<std::pair<std::string, std::string>> kFloatAccepted = {
    {"0", "0"}, {"-0", "-0"}, {"1.5", "1.5"}, {"1e6", "1e+06"}, {"123456789", "1.23457e+08"}, {"  2.25 ", "2.25"}};
// Not finite, or not finite once rounded to single precision, or not one
// number (the Config2NumberTexts table has the rest).
const std::vector<std::string> kFloatRefused = {"-0.001", "-inf", "-1e-3", "nan", "inf", "1e39", "  2.25xyz", "abc"};

// A NUL byte, control characters, invalid UTF-8 (a stray byte, an overlong
// form, a surrogate, a cut sequence) and the non-characters U+FFFE/U+FFFF.
const std::vector<std::string> kBadTexts = {std::string("a\0b", 3), "\x01", "x\x1f", "\xff", "\xc0\xaf",
                                            "\xed\xa0\x80", "\xe2\x82", "\xef\xbf\xbe", "\xef\xbf\xbf"};
// Markup characters are plain text at this level: the value "&amp;" stays five characters and is
// not decoded. Tab and newline are the control characters allowed here, and a four-byte UTF-8
// sequence passes too.
const std::vector<std::pair<std::string, std::string>> kTextAccepted = {
    {"", ""}, {"a &amp; <b> \"c\" 'd'", "a &amp; <b> \"c\" 'd'"}, {"\xc3\xa9\t\n \xf0\x9f\x98\x80", "\xc3\xa9\t\n \xf0\x9f\x98\x80"}};

// The refused lists aim at the edges of each range. For global_nb_threads, 4294967297 is 2^32 + 1,
// whose low 32 bits are 1, so a parser that merely cut the number would accept it.
// kernel_text_filter_var is a float key but is listed as 'i', because it takes negative numbers
// and the shared float list refuses them. A new key needs a row here as well as one in kDefaults.
const std::vector<KeyCases> kKeyCases = {
    {"demo_name", 't', {}, {}},
    {"demo_provider", 't', {}, {}},
    {"demo_version", 't', {}, {}},
    {"global_nb_threads", 'i', {{"1", "1"}, {" 7 ", "7"}}, {"0", "-1", "abc", "", "4294967297", " 7x"}},
    {"global_use_gpu", 'i', {{"1", "1"}, {"0", "0"}}, {"2", "-1", "4294967298", "4294967296x", "true"}},
    {"global_network_addr", 't', {}, {}},
    {"global_network_port", 'i', {{"0", "0"}, {"65535", "65535"}}, {"-1"}},
    {"global_server_addr", 't', {}, {}},
    {"global_server_addr_prefix", 't', {}, {}},
    {"global_temp_dir_path", 't', {}, {}},
    {"global_local_ivf_copy", 't', {}, {}},
    {"kernel_image_in_scale", 'i', {{"2", "2"}, {"4", "4"}, {"8", "8"}, {"1", "1"}}, {"0", "3", "16", "-1"}},
    {"kernel_image_in_max_width", 'i', {{"640", "640"}, {"", "0"}}, {"-1", "none"}},
    {"kernel_pyramid_scale_factor", 'f', {}, {}},
    {"kernel_pyramid_min_size", 'i', {{"20", "20"}, {"64", "64"}}, {"19", "1", ""}},
    {"kernel_detector_type", 'i', {{"hessian", "hessian"}, {"harris_laplace", "harris_laplace"}, {"harris", "harris"}},
     {"Harris", "HESSIAN", "", "harris ", "sift"}},
    {"kernel_detector_threshold", 'f', {}, {}},
    {"kernel_selector_max_desc", 'i', {{"-1", "-1"}, {"0", "0"}}, {"-2", "99999999999999999999"}},
    {"kernel_normalisation_ori", 'i', {{"0", "0"}, {"2", "2"}}, {"3", "-1"}},
    {"kernel_normalisation_aff", 'i', {{"1", "1"}, {"0", "0"}}, {"2", "-1"}},
    {"kernel_descriptor_scale_one", 'f', {}, {}},
    {"kernel_descriptor_T", 'f', {}, {}},
    {"kernel_cluster_type", 'i', {{"1", "1"}, {"0", "0"}}, {"2", "-1"}},
    {"kernel_cluster_size_1", 'i', {{"1", "1"}, {"2147483647", "2147483647"}}, {"0", "2147483648"}},
    {"kernel_cluster_size_2", 'i', {{"0", "0"}, {"100", "100"}}, {"-1"}},
    {"kernel_cluster_nb_iter", 'i', {{"1", "1"}}, {"0"}},
    {"kernel_shortlist_size", 'i', {{"1", "1"}, {"20", "20"}}, {"0", "", "-5"}},
    {"kernel_ivf_he_t", 'i', {{"0", "0"}, {"64", "64"}}, {"65", "-1"}},
    {"kernel_ivf_he_w", 'i', {{"0", "0"}, {"2", "2"}}, {"-1"}},
    {"kernel_ivf_he_var", 'f', {}, {}},
    {"kernel_ivf_norm_type", 'i', {{"0", "0"}, {"2", "2"}}, {"3", "-1"}},
    {"kernel_ivf_query_type", 'i', {{"0", "0"}, {"1", "1"}, {"2", "2"}}, {"3", "-1"}},
    {"kernel_ivf_wgc_type", 'i', {{"0", "0"}, {"197893", "197893"}}, {"-1"}},
    {"kernel_ivf_scale_w", 'f', {}, {}},
    // The index stops the process on any geo type but 0.
    {"kernel_ivf_geo_type", 'i', {{"0", "0"}}, {"1", "2", "-1"}},
    {"kernel_ivf_geo_div_x", 'i', {{"1", "1"}, {"5", "5"}}, {"0"}},
    {"kernel_ivf_geo_div_y", 'i', {{"1", "1"}, {"5", "5"}}, {"0"}},
    {"kernel_geom_enable", 'i', {{"1", "1"}, {"0", "0"}}, {"2", "-1", "true"}},
    {"kernel_geom_pos_thresh_hamming", 'i', {{"0", "0"}, {"30", "30"}}, {"-1"}},
    {"kernel_geom_bin_size_angle", 'f', {}, {}},
    {"kernel_geom_bin_size_scale", 'f', {}, {}},
    {"kernel_geom_bin_size_trans_x", 'f', {}, {}},
    {"kernel_geom_bin_size_trans_y", 'f', {}, {}},
    {"kernel_geom_pos_error_in_affine", 'f', {}, {}},
    {"kernel_geom_distinct_tolerance", 'f', {}, {}},
    {"kernel_geom_min_match_before_affine", 'i', {{"2.9", "2"}, {"-0.5", "0"}, {"7", "7"}, {"2147483647.5", "2147483647"}},
     {"-1", "-1.5", "3e9", "nan", "-3e9", "abc", "inf", "2.9x"}},
    {"kernel_geom_min_match_after_affine", 'i', {{"2.9", "2"}, {"-0.5", "0"}}, {"-1", "3e9"}},
    {"kernel_text_filter_var", 'i', {{"-5", "-5"}, {"0.25", "0.25"}}, {"nan", "-inf", "1e39"}},
    {"rsc_ressource_name_image_uri", 't', {}, {}},
    {"rsc_vimo_image_xpath", 't', {}, {}},
    {"rsc_vimo_example_xpath", 't', {}, {}},
    {"rsc_ressource_name_cluster_uri", 't', {}, {}},
    {"rsc_cluster_uri", 't', {}, {}},
    {"rsc_ressource_name_ivf_uri", 't', {}, {}},
    {"rsc_ivf_uri", 't', {}, {}},
    {"rsc_ressource_name_log_request_uri", 't', {}, {}},
    {"rsc_ressource_name_log_request_image_uri", 't', {}, {}},
    // The two stylesheet addresses are covered with their fetch below.
};

// Walks the key table, first setting and reading back the accepted texts, then checking that each
// refused text leaves the complete configuration alone, and not just the key in question.
TEST(Config2Params, EveryKeyAcceptsItsValuesAndRefusesTheOthers) {
  for (const KeyCases& kc : kKeyCases) {
    SCOPED_TRACE(kc.key);
    // Copies, because the table is constant and the shared lists are appended to them below.
    auto accepted = kc.accepted;
    auto refused = kc.refused;
    if (kc.kind == 'f') {
      accepted.insert(accepted.end(), kFloatAccepted.begin(), kFloatAccepted.end());
      refused.insert(refused.end(), kFloatRefused.begin(), kFloatRefused.end());
    } else if (kc.kind == 't') {
      accepted.insert(accepted.end(), kTextAccepted.begin(), kTextAccepted.end());
      refused.insert(refused.end(), kBadTexts.begin(), kBadTexts.end());
    }
    // One object serves the whole row, so the refused texts are tried against a value that was
    // really set and not just against the default.
    Config2 c(nullptr);
    for (const auto& [given, form] : accepted) {
      SCOPED_TRACE("accepted: " + given);
      EXPECT_TRUE(c.setParam(kc.key, given));
      std::string v;
      EXPECT_TRUE(c.getParam(kc.key, v));
      EXPECT_EQ(v, form);
    }
    // A refused value changes nothing at all.
    const Params before = allParams(c);
    for (const std::string& given : refused) {
      SCOPED_TRACE("refused: " + given);
      EXPECT_FALSE(c.setParam(kc.key, given));
      EXPECT_EQ(allParams(c), before);
    }
  }
}

// A number key takes its whole text as one finite number its field can
// hold; a refusal says why in a few words, and changes nothing.
TEST(Config2Params, NumberTextsAreOneFiniteNumberInRange) {
  // Each row runs on a fresh object and is judged by the stored column: a text means accepted with
  // that form, null means refused with the given words. The two sides of a limit stand in the
  // table: 2147483647 is kept while 2147483648 is out of range, and 3.4028235e38 is kept while
  // 3.4028236e38 is not. A tiny number is no error: 1e-50 rounds to 0.
  const struct {
    const char* key;
    // A std::string and not a C string, so that a row can hold a NUL byte with an explicit length.
    // In that row the literal is split in two, since "\03" written together would be a single
    // octal escape.
    std::string text;
    const char* stored;  // text form afterwards; null: refused
    // Compared as the beginning of the message, so the message may go on after these words.
    const char* why;     // the refusal's words
  } cases[] = {
      // An int key (at least 1; 10000 by default).
      {"kernel_cluster_size_1", "1e30", nullptr, "is out of the range of a 32-bit integer"},
      {"kernel_cluster_size_1", "99999999999", nullptr, "is out of the range of a 32-bit integer"},
      {"kernel_cluster_size_1", "99999999999999999999", nullptr, "is out of the range of a 32-bit integer"},
      {"kernel_cluster_size_1", "2147483648", nullptr, "is out of the range of a 32-bit integer"},
      {"kernel_cluster_size_1", "1e999", nullptr, "is out of the range of a 32-bit integer"},
      {"kernel_cluster_size_1", "12abc", nullptr, "is not a number"},
      {"kernel_cluster_size_1", "1.5", nullptr, "is not a whole number"},
      {"kernel_cluster_size_1", "nan", nullptr, "is not a number"},
      {"kernel_cluster_size_1", "inf", nullptr, "is not a number"},
      {"kernel_cluster_size_1", "0x10", nullptr, "is not a number"},
      {"kernel_cluster_size_1", std::string("12\0" "3", 4), nullptr, "is not a number"},
      {"kernel_cluster_size_1", "0", nullptr, "is below 1"},
      {"kernel_cluster_size_1", "2147483647", "2147483647", ""},
      {"kernel_cluster_size_1", " +12 ", "12", ""},
      {"kernel_cluster_size_1", "3.0", "3", ""},
      {"kernel_cluster_size_1", "1e3", "1000", ""},
      {"kernel_selector_max_desc", "-2147483648", nullptr, "is below -1"},
      {"kernel_selector_max_desc", "-2147483649", nullptr, "is out of the range of a 32-bit integer"},
      {"kernel_ivf_he_t", "65", nullptr, "is not between 0 and 64"},
      {"kernel_image_in_scale", "3", nullptr, "is not 1, 2, 4 or 8"},
      // A bool key.
      {"global_use_gpu", "1.0", "1", ""},
      {"global_use_gpu", "1e30", nullptr, "is out of the range of a 32-bit integer"},
      {"global_use_gpu", "2", nullptr, "is not 0 or 1"},
      // An int key read as a decimal number cut toward zero (at least 0).
      {"kernel_geom_min_match_after_affine", "2.9", "2", ""},
      {"kernel_geom_min_match_after_affine", "inf", nullptr, "is not a finite number"},
      {"kernel_geom_min_match_after_affine", "nan", nullptr, "is not a finite number"},
      {"kernel_geom_min_match_after_affine", "1e999", nullptr, "is not a finite number"},
      {"kernel_geom_min_match_after_affine", "3e9", nullptr, "is out of the range of a 32-bit integer"},
      {"kernel_geom_min_match_after_affine", "2.9x", nullptr, "is not a number"},
      {"kernel_geom_min_match_after_affine", "-1", nullptr, "is below 0"},
      // A float key (not below 0).
      {"kernel_pyramid_scale_factor", "nan", nullptr, "is not a finite number"},
      {"kernel_pyramid_scale_factor", "-nan", nullptr, "is not a finite number"},
      {"kernel_pyramid_scale_factor", "inf", nullptr, "is not a finite number"},
      {"kernel_pyramid_scale_factor", "Infinity", nullptr, "is not a finite number"},
      {"kernel_pyramid_scale_factor", "1e999", nullptr, "is not a finite number"},
      {"kernel_pyramid_scale_factor", "1e39", nullptr, "is out of the range of a 32-bit float"},
      {"kernel_pyramid_scale_factor", "3.4028236e38", nullptr, "is out of the range of a 32-bit float"},
      {"kernel_pyramid_scale_factor", "1.5abc", nullptr, "is not a number"},
      {"kernel_pyramid_scale_factor", "-1", nullptr, "is below 0"},
      {"kernel_pyramid_scale_factor", "3.4028235e38", "3.40282e+38", ""},
      {"kernel_pyramid_scale_factor", "1e-50", "0", ""},
      {"kernel_pyramid_scale_factor", "", "0", ""},
      // The float key without a bound.
      {"kernel_text_filter_var", "-inf", nullptr, "is not a finite number"},
      {"kernel_text_filter_var", "-5", "-5", ""},
      // Texts.
      {"kernel_detector_type", "sift", nullptr, "is not harris, harris_laplace or hessian"},
      {"demo_name", "a\x01", nullptr, "is not text a document can hold"},
      {"rsc_ressource_name_xslt_uri", "\xff", nullptr, "is not text a document can hold"},
      {"no_such_key", "1", nullptr, "is not a parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.text);
    Config2 config(nullptr);
    const Params before = allParams(config);
    // A marker that shows whether the call wrote to it: an accepted value must leave the caller's
    // reason text alone.
    std::string why = "untouched";
    const bool accepted = config.setParam(c.key, c.text, ValueOrigin::Operator, &why);
    EXPECT_EQ(accepted, c.stored != nullptr);
    if (c.stored != nullptr) {
      std::string v;
      EXPECT_TRUE(config.getParam(c.key, v));
      EXPECT_EQ(v, c.stored);
      EXPECT_EQ(why, "untouched");
    } else {
      EXPECT_EQ(allParams(config), before);
      // A search for the words that may match at position 0 and nowhere else, which makes this a
      // starts-with test; the full message is printed if it fails.
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
  }
}

// Key names are matched exactly: the empty name, a capital first letter and a trailing blank are
// all unknown. The getters must then return false without touching the output in any of the four
// types.
TEST(Config2Params, UnknownKeysAreRefusedEverywhere) {
  Config2 c(nullptr);
  for (const char* key : {"", "Kernel_shortlist_size", "kernel_shortlist_size ", "rsc_ressource_root_path",
                          "kernel_cluster_uri", "demo_uri"}) {
    SCOPED_TRACE(key);
    std::string s = "untouched";
    // Start values that no successful read of these keys would be expected to give, so a write by
    // a failing getter is noticed.
    int32_t i = 42;
    float f = 4.5f;
    bool b = true;
    EXPECT_FALSE(c.getParam(key, s));
    EXPECT_FALSE(c.getParam(key, i));
    EXPECT_FALSE(c.getParam(key, f));
    EXPECT_FALSE(c.getParam(key, b));
    EXPECT_EQ(s, "untouched");
    EXPECT_EQ(i, 42);
    EXPECT_EQ(f, 4.5f);
    EXPECT_TRUE(b);
    EXPECT_FALSE(c.setParam(key, "1"));
  }
  EXPECT_EQ(allParams(c), kDefaults);
}

// The typed forms are read from the text form, so floats arrive with six
// significant digits and ints of float or text keys are what strtol makes.
TEST(Config2Params, TypedFormsReadTheTextForm) {
  // Reads fresh defaults, so the expected numbers follow from the texts in kDefaults.
  Config2 c(nullptr);
  struct Row {
    const char* key;
    int32_t i;
    float f;
    bool b;
  };
  // The three typed columns come from one text. "0.174533" gives the int 0, the digits before the
  // point, and the bool follows that int, so it is false although the float is not zero. By the
  // same rule "-1" is true, and the word "harris" gives 0, 0 and false.
  const Row rows[] = {
      {"kernel_geom_bin_size_angle", 1, 1.79176f, true},
      {"kernel_geom_bin_size_scale", 0, 0.174533f, false},
      {"kernel_pyramid_scale_factor", 1, 1.2f, true},
      {"kernel_descriptor_T", 0, 0.002f, false},
      {"kernel_detector_type", 0, 0.0f, false},
      {"kernel_selector_max_desc", -1, -1.0f, true},
      {"kernel_ivf_wgc_type", 329029, 329029.0f, true},
      {"global_use_gpu", 0, 0.0f, false},
      {"kernel_geom_enable", 1, 1.0f, true},
      {"global_server_addr", 0, 0.0f, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    int32_t i = 99;
    float f = 99.0f;
    // Starts as the opposite of the expected value, so a getter that returns true without writing
    // fails the comparison. The 99 in the int and the float does the same job.
    bool b = !r.b;
    ASSERT_TRUE(c.getParam(r.key, i));
    ASSERT_TRUE(c.getParam(r.key, f));
    ASSERT_TRUE(c.getParam(r.key, b));
    EXPECT_EQ(i, r.i);
    EXPECT_EQ(f, r.f);  // bit-exact: the float nearest the printed digits
    EXPECT_EQ(b, r.b);
  }
  // 1.7917595 itself never reaches a reader.
  float angle = 0;
  // The text form is "1.79176", and the float nearest to those digits is a different one from
  // 1.7917595f. Code that needs the full precision cannot get it through getParam.
  c.getParam("kernel_geom_bin_size_angle", angle);
  EXPECT_NE(angle, 1.7917595f);
}

// Checks that the int, float and bool overloads meet the same range checks as a text, because they
// turn the value into text first.
TEST(Config2Params, TypedSettersGoThroughTheTextForm) {
  Config2 c(nullptr);
  std::string v;
  EXPECT_TRUE(c.setParam("kernel_normalisation_aff", int32_t{1}));
  int32_t aff = 0;
  c.getParam("kernel_normalisation_aff", aff);
  EXPECT_EQ(aff, 1);
  // Becomes the text "0", which is below the key's minimum of 1.
  EXPECT_FALSE(c.setParam("kernel_shortlist_size", int32_t{0}));
  // "%f": six decimals, so tiny values become 0 and 2.5 stays 2.5.
  EXPECT_TRUE(c.setParam("kernel_descriptor_T", 2.5f));
  c.getParam("kernel_descriptor_T", v);
  EXPECT_EQ(v, "2.5");
  // With six decimals 4e-7 prints as 0.000000, so the call succeeds and zero is stored. A caller
  // with very small values has to pass them as text instead.
  EXPECT_TRUE(c.setParam("kernel_ivf_scale_w", 4e-7f));
  c.getParam("kernel_ivf_scale_w", v);
  EXPECT_EQ(v, "0");
  EXPECT_FALSE(c.setParam("kernel_ivf_he_var", -1.0f));
  EXPECT_TRUE(c.setParam("kernel_geom_enable", false));
  c.getParam("kernel_geom_enable", v);
  EXPECT_EQ(v, "0");
  // A string literal is a text, not a bool.
  EXPECT_TRUE(c.setParam("kernel_detector_type", "hessian"));
  c.getParam("kernel_detector_type", v);
  EXPECT_EQ(v, "hessian");
  EXPECT_TRUE(c.setParam("kernel_geom_enable", true));
  EXPECT_FALSE(c.setParam("kernel_geom_enable", "true"));  // a text, not a number
  c.getParam("kernel_geom_enable", v);
  EXPECT_EQ(v, "1");
  // "%f" of an int key's value reads whole; of a float that is not finite,
  // not at all.
  EXPECT_TRUE(c.setParam("kernel_shortlist_size", 12.0f));
  c.getParam("kernel_shortlist_size", v);
  EXPECT_EQ(v, "12");
  // NaN and infinity print as words and not as digits, and the text parser refuses those words.
  // The value 2.5 set earlier must still be there after both calls.
  EXPECT_FALSE(c.setParam("kernel_descriptor_T", std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(c.setParam("kernel_descriptor_T", std::numeric_limits<float>::infinity()));
  c.getParam("kernel_descriptor_T", v);
  EXPECT_EQ(v, "2.5");
}

// The header setters follow the same text rules as setParam on the demo keys, and their values
// show up in the same listing.
TEST(Config2Params, HeaderSettersAndSmallAccessors) {
  Config2 c(nullptr);
  EXPECT_TRUE(c.setDemoName("n & <m>"));
  EXPECT_TRUE(c.setDemoProvider("p"));
  EXPECT_TRUE(c.setDemoVersion("1.1"));
  EXPECT_FALSE(c.setDemoName("bad\x02"));
  EXPECT_FALSE(c.setDemoProvider("\xff"));
  // The length of 2 keeps the NUL byte in the string; passed as a C string it would end after "1"
  // and be accepted.
  EXPECT_FALSE(c.setDemoVersion(std::string("1\0", 2)));
  Params p = allParams(c);
  EXPECT_EQ(p["demo_name"], "n & <m>");
  EXPECT_EQ(p["demo_provider"], "p");
  EXPECT_EQ(p["demo_version"], "1.1");

  // Filled first, to show that an address which was not set yet is reported as success with an
  // empty text and not as a failure.
  std::string uri = "x";
  EXPECT_TRUE(c.getDemoUri(uri));
  EXPECT_EQ(uri, "");
  EXPECT_TRUE(c.setDemoUri("http://ds/config/1"));
  c.getDemoUri(uri);
  EXPECT_EQ(uri, "http://ds/config/1");

  std::string server;
  EXPECT_TRUE(c.setParam("global_server_addr_prefix", "/vimo"));
  EXPECT_TRUE(c.getServerUri(server));
  EXPECT_EQ(server, "http://localhost/vimo");

  // The list getter replaces what the caller's vector held, unlike getAllParams, which adds to the
  // caller's map.
  std::vector<std::string> images = {"stale"};
  EXPECT_TRUE(c.getImageUriList(images));
  EXPECT_TRUE(images.empty());
  std::string r = "untouched";
  // A failed lookup leaves the output alone, whereas the stylesheet getter below empties its
  // output when it returns false. Callers that reuse a variable depend on this difference.
  EXPECT_FALSE(c.getRessourceUriFromImageUri("http://ds/img/a.jpg", r));
  EXPECT_EQ(r, "untouched");
  std::string xslt = "stale";
  EXPECT_FALSE(c.getXsltContent(xslt));
  EXPECT_EQ(xslt, "");
  EXPECT_FALSE(c.getLogXsltContent(xslt));
}

// --- The configuration document ------------------------------------------

TEST(Config2Document, DumpOfAFreshConfigurationLoadsBackToTheDefaults) {
  // Comparing with the defaults proves more than that the document parses. If dump left out the
  // minimum pyramid size, say, the load would give the fallback 1 and not 20.
  Config2 a(nullptr), b(nullptr);
  std::string doc;
  ASSERT_TRUE(a.dump(doc));
  ASSERT_TRUE(b.load(doc, false));
  EXPECT_EQ(allParams(b), kDefaults);
}

// Goes round the full circle: a generated document is loaded, dumped, checked by the outside tool,
// and the dump is then loaded by a second object that has no client.
TEST(Config2Document, FullDocumentLoadsAndDumpsInTheDocumentLayout) {
  ScratchDir dir;
  const std::string xslt = kFixtures + "config2_stylesheet.xsl";
  writeFile(dir.file("log.xsl"), "<log/>");
  // The same option string goes to the generator, to the expected values and to the final check,
  // so the three agree on what the document should hold. The two stylesheet addresses are local
  // paths, which the client can read without a server.
  const std::string options = "--set ressource_name_xslt_uri=" + xslt + " --set ressource_name_log_xslt_uri=" +
                              dir.file("log.xsl");
  Config2 c(nullptr);
  VimoDataClient client;
  Config2 withClient(&client);
  ASSERT_TRUE(withClient.load(generatedConfigDocument(dir, options), false));
  EXPECT_EQ(allParams(withClient), expectedConfigValues(options));
  std::string text;
  EXPECT_TRUE(withClient.getXsltContent(text));
  EXPECT_EQ(text, readFile(xslt));
  EXPECT_TRUE(withClient.getLogXsltContent(text));
  EXPECT_EQ(text, "<log/>");

  // The dump is checked element by element against the generated document:
  // classes, order, attribute order of the links, "%d" and "%f" values,
  // escaping, captions, and the update stamp's form.
  std::string doc;
  ASSERT_TRUE(withClient.dump(doc));
  writeFile(dir.file("dump.xhtml"), doc);
  int status = -1;
  // The tool reports a mismatch through its exit status; its output is kept so that a failure
  // shows the difference.
  const std::string diff = run_command(kOracle + " check " + dir.file("dump.xhtml") + " " + options, &status);
  EXPECT_EQ(status, 0) << diff;

  // Without a client the stylesheets cannot be fetched: the texts end empty
  // (pages are not transformed), and every parameter, the two addresses
  // included, is as in the document, so that writing it back loses nothing.
  testing::internal::CaptureStderr();
  // Loads the dumped text and not the generated one, so this step also proves that dump's own
  // output can be read back.
  ASSERT_TRUE(c.load(doc, false));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("the result stylesheet " + xslt + " cannot be fetched"), std::string::npos) << log;
  EXPECT_EQ(allParams(c), expectedConfigValues(options));
  EXPECT_FALSE(c.getXsltContent(text));
  EXPECT_FALSE(c.getLogXsltContent(text));
}

// Each case damages one or a few elements of the full document and states just the keys that
// change. A repeated element counts like a missing one: with shortlist_size given twice neither
// copy is used, and the key takes its fallback of 10.
TEST(Config2Document, MissingRepeatedAndOddElementsTakeTheirFallbacks) {
  // The options go to the generator as they are; keys not named in the map must keep the value of
  // the undamaged document.
  struct Case {
    const char* options;
    std::map<std::string, std::string> changed;  // against the full document
  };
  const Case cases[] = {
      {"--drop pyramid_min_size", {{"kernel_pyramid_min_size", "1"}}},
      {"--drop ivf_geo_div_y", {{"kernel_ivf_geo_div_y", "0"}}},
      {"--drop normalisation_aff", {{"kernel_normalisation_aff", "0"}}},
      {"--drop nb_threads --drop textFilterVar", {{"global_nb_threads", "1"}, {"kernel_text_filter_var", "0.8"}}},
      {"--drop server_addr --drop vimo_image_xpath", {{"global_server_addr", ""}, {"rsc_vimo_image_xpath", ""}}},
      {"--drop h1 --drop provider --drop version",
       {{"demo_name", "__No_Name__"}, {"demo_provider", "__No_Name__"}, {"demo_version", "1.0"}}},
      {"--dup shortlist_size", {{"kernel_shortlist_size", "10"}}},
      {"--dup geom_bin_size_angle", {{"kernel_geom_bin_size_angle", "1.79176"}}},
      {"--nohref ivf_uri --dup cluster_uri", {{"rsc_ivf_uri", ""}, {"rsc_cluster_uri", ""}}},
      {"--drop detector_type", {{"kernel_detector_type", "harris"}}},
      // Values are taken unchanged, without the checks of setParam.
      {"--set nb_threads=0 --set ivf_he_t=99 --set detector_type=sift",
       {{"global_nb_threads", "0"}, {"kernel_ivf_he_t", "99"}, {"kernel_detector_type", "sift"}}},
      {"--set use_gpu=true --set geom_enable=0x10", {{"global_use_gpu", "0"}, {"kernel_geom_enable", "0"}}},
      {"--set geom_pos_thresh_hamming=30 --set shortlist_size=12abc",
       {{"kernel_geom_pos_thresh_hamming", "30"}, {"kernel_shortlist_size", "12"}}},
      {"--set geom_min_match_before_affine=2.9 --set cluster_size_1=2147483647",
       {{"kernel_geom_min_match_before_affine", "2"}, {"kernel_cluster_size_1", "2147483647"}}},
      // A number the field cannot hold gives the default (its low 32 bits
      // would give 1, and strtol alone reads 1e30 as 1).
      {"--set cluster_size_1=4294967297 --set nb_threads=1e30 --set pyramid_scale_factor=nan",
       {{"kernel_cluster_size_1", "10000"}, {"global_nb_threads", "1"}, {"kernel_pyramid_scale_factor", "1.2"}}},
      {"--set geom_bin_size_scale=0.17453292 --set ivf_scale_w=abc",
       {{"kernel_geom_bin_size_scale", "0.174533"}, {"kernel_ivf_scale_w", "0"}}},
  };
  ScratchDir dir;
  std::string list;
  // One line per case, with the target path first and the options after it, so a single run of the
  // tool writes all the documents. The file is named by the case's index, which the loop below
  // uses to find it again.
  for (size_t i = 0; i < std::size(cases); ++i) list += dir.file(std::to_string(i)) + " " + cases[i].options + "\n";
  list += dir.file("no-ns") + " --no-ns\n";
  writeFile(dir.file("list"), list);
  int status = -1;
  run_command(kOracle + " batch " + dir.file("list"), &status);
  // Stops here if generation failed, since the missing files would read as empty texts and make
  // the load failures below misleading.
  ASSERT_EQ(status, 0);

  const Params full = expectedConfigValues("");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].options);
    Config2 c(nullptr);
    // A value found neither in the full document nor in the fallbacks: if a load skipped the key
    // and left the old value in place, 77 would show up in the comparison.
    c.setParam("kernel_shortlist_size", "77");  // replaced by the load either way
    ASSERT_TRUE(c.load(readFile(dir.file(std::to_string(i))), false));
    // A fresh copy for each case, so the changes of one case do not leak into the next.
    Params want = full;
    for (const auto& [key, value] : cases[i].changed) want[key] = value;
    EXPECT_EQ(allParams(c), want);
  }

  // Without the XHTML namespace no path matches: every key falls back.
  Config2 c(nullptr);
  ASSERT_TRUE(c.load(readFile(dir.file("no-ns")), false));
  EXPECT_EQ(allParams(c), fallbacks());
}

// Sends difficult texts through dump and load. Carriage returns are the subtle part: an XML parser
// turns a literal CR or CR LF into LF, so they survive only if they are written as character
// references.
TEST(Config2Document, TextsOfEveryKindSurviveDumpAndLoad) {
  // Texts the document must escape, every character class it allows, and a
  // value longer than 1023 bytes, in every text key at once.
  const std::string texts[] = {"a & b &amp; <c> \"d\" 'e' ]]>", "tab\there\nline\r\ncrlf\rcr",
                               "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \xef\xbf\xbd", std::string(3000, 'x') + "/end"};
  for (const std::string& text : texts) {
    Config2 a(nullptr), b(nullptr);
    Params want = kDefaults;
    for (const KeyCases& kc : kKeyCases) {
      if (kc.kind != 't') continue;
      // The key is added to the text so that each value is unique. If dump or load mixed up two
      // elements, the comparison would show it, which identical texts would hide.
      ASSERT_TRUE(a.setParam(kc.key, text + kc.key));
      want[kc.key] = text + kc.key;
    }
    std::string doc;
    ASSERT_TRUE(a.dump(doc));
    ASSERT_TRUE(b.load(doc, false));
    EXPECT_EQ(allParams(b), want);
  }
}

TEST(Config2Document, RefusedTextsNeverReachTheDocument) {
  Config2 c(nullptr);
  for (const KeyCases& kc : kKeyCases) {
    if (kc.kind != 't') continue;
    // A valid character comes first, so a check that looked at the beginning of the text alone
    // would miss the bad part.
    for (const std::string& bad : kBadTexts) EXPECT_FALSE(c.setParam(kc.key, "v" + bad));
  }
  for (const std::string& bad : kBadTexts) {
    // The two stylesheet addresses are not in the key table and are therefore tried separately.
    EXPECT_FALSE(c.setParam("rsc_ressource_name_xslt_uri", "v" + bad));
    EXPECT_FALSE(c.setParam("rsc_ressource_name_log_xslt_uri", "v" + bad));
  }
  EXPECT_EQ(allParams(c), kDefaults);
  std::string doc;
  ASSERT_TRUE(c.dump(doc));
  Config2 back(nullptr);
  // Shows that the object can still write a readable document after all those refusals.
  EXPECT_TRUE(back.load(doc, false));
}

// Loads a good document first, so that a failed load which reset the object to its defaults or
// fallbacks would be noticed.
TEST(Config2Document, UnparsableDocumentChangesNothing) {
  ScratchDir dir;
  Config2 c(nullptr);
  ASSERT_TRUE(c.load(generatedConfigDocument(dir, ""), false));
  const Params before = allParams(c);
  // Covers a cut tag, an empty text, plain words, a missing end tag, and a control character that
  // XML does not allow.
  for (const std::string& bad : {std::string("<html"), std::string(""), std::string("not xml at all"),
                                 std::string("<html xmlns=\"http://www.w3.org/1999/xhtml\"><body></html>"),
                                 std::string("<a>\x01</a>")}) {
    // Captured anew for each text, so the check on the message cannot be satisfied by the one
    // before.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.load(bad, false));
    const std::string err = testing::internal::GetCapturedStderr();
    // The text on one line, its control characters escaped.
    const std::string shown = bad == "<a>\x01</a>" ? "<a>\\x01</a>" : bad;
    EXPECT_NE(err.find(shown + "\n"), std::string::npos) << err;
    EXPECT_EQ(allParams(c), before);
  }
}

// A document or feed that declares entities is refused before anything of
// it is used: no entity is expanded, no file or address it names is read.
TEST(Config2Document, DocumentsDeclaringEntitiesAreRefused) {
  ScratchDir dir;
  writeFile(dir.file("secret.txt"), "SECRET");
  Config2 c(nullptr);
  // Puts a known value into the prefix element, which serves both as the place for the entity
  // reference and as the value that must survive.
  const std::string doc = generatedConfigDocument(dir, "--set server_addr_prefix=/kept");
  ASSERT_TRUE(c.load(doc, false));
  const Params before = allParams(c);
  // A document type declaration has to stand before the root element, so the text is split at that
  // point.
  const size_t root = doc.find("<html");
  ASSERT_NE(root, std::string::npos);
  // Three kinds of declaration: a general entity that names a file, one with its text given
  // inline, and a parameter entity that is used inside the declaration itself.
  const std::string declarations[] = {
      "<!DOCTYPE html [<!ENTITY x SYSTEM \"file://" + dir.file("secret.txt") + "\">]>",
      "<!DOCTYPE html [<!ENTITY x \"SECRET\">]>",
      "<!DOCTYPE html [<!ENTITY % p SYSTEM \"" + dir.file("secret.txt") + "\"> %p;]>",
  };
  for (const std::string& declaration : declarations) {
    SCOPED_TRACE(declaration);
    std::string hostile = doc.substr(0, root) + declaration + doc.substr(root);
    const size_t prefix = hostile.find("server_addr_prefix\">/kept<");
    ASSERT_NE(prefix, std::string::npos);
    // The 26 characters are the whole search text above: 18 for the class name, 2 for the quote
    // and bracket, 5 for "/kept" and 1 for the opening bracket. Changing the marker means changing
    // this number too.
    hostile.replace(prefix, 26, "server_addr_prefix\">&x;<");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.load(hostile, false));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(allParams(c), before);
  }
  // The same for the image feed: the load fails and changes nothing.
  writeFile(dir.file("feed.xml"), "<!DOCTYPE feed [<!ENTITY x SYSTEM \"file://" + dir.file("secret.txt") +
                                      "\">]><feed xmlns=\"http://www.w3.org/2005/Atom\"><entry>"
                                      "<link rel=\"alternate\" href=\"&x;\"/></entry></feed>");
  VimoDataClient client;
  Config2 withFeed(&client);
  testing::internal::CaptureStderr();
  // The second argument asks load to read the image feed as well; with false, the entity in the
  // feed would not come into play.
  EXPECT_FALSE(withFeed.load(generatedConfigDocument(dir, "--set ressource_name_image_uri=" + dir.file("feed.xml")), true));
  testing::internal::GetCapturedStderr();
  // Filled beforehand, so the empty result shows that the getter ran and the object holds no
  // image.
  std::vector<std::string> images = {"stale"};
  withFeed.getImageUriList(images);
  EXPECT_TRUE(images.empty());
}

// --- Image feed -------------------------------------------------------------

TEST(Config2Feed, AlternateLinksOfEntriesMakeTheImageList) {
  ScratchDir dir;
  VimoDataClient client;
  Config2 c(&client);
  const std::string feed = kFixtures + "config2_feed.xml";
  const std::string doc = generatedConfigDocument(dir, "--set ressource_name_image_uri=" + feed);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(c.load(doc, true));
  const std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> images;
  ASSERT_TRUE(c.getImageUriList(images));
  // The addresses come back in this order, with b before a, so the list is not sorted. The
  // ampersand in the first one is a plain character and not an XML reference.
  EXPECT_EQ(images, (std::vector<std::string>{"http://ds/img/b.jpg?x=1&y=2", "http://ds/img/a.jpg",
                                              "http://ds/img/c.jpg"}));
  EXPECT_NE(log.find("(insert_image) nb images: 3\n"), std::string::npos) << log;
  // An entry's Atom id is not its resource address: no image has one.
  for (const std::string& image : images) {
    SCOPED_TRACE(image);
    std::string r = "untouched";
    EXPECT_FALSE(c.getRessourceUriFromImageUri(image, r));
    EXPECT_EQ(r, "untouched");
  }

  // A later load without the feed empties the list.
  ASSERT_TRUE(c.load(doc, false));
  c.getImageUriList(images);
  EXPECT_TRUE(images.empty());

  // Asked for the feed with no feed address: nothing read, true.
  ASSERT_TRUE(c.load(doc, true));
  ASSERT_TRUE(c.load(generatedConfigDocument(dir, "--set ressource_name_image_uri="), true));
  c.getImageUriList(images);
  EXPECT_TRUE(images.empty());
}

// The feed decides whether a load succeeds, so a bad one must be found before anything of the new
// document is put in place.
TEST(Config2Feed, FeedThatCannotBeReadFailsTheLoadAndChangesNothing) {
  ScratchDir dir;
  writeFile(dir.file("broken.xml"), "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry>");
  writeFile(dir.file("other.xsl"), "<other/>");
  // A directory can be opened on some systems but not read as a file, which makes it a different
  // failure from a missing path.
  mkdir(dir.file("subdir").c_str(), 0755);
  VimoDataClient client;
  Config2 c(&client);
  const std::string xslt = kFixtures + "config2_stylesheet.xsl";
  ASSERT_TRUE(c.load(generatedConfigDocument(dir, "--set ressource_name_image_uri=" + kFixtures + "config2_feed.xml" +
                                        " --set ressource_name_xslt_uri=" + xslt),
                     true));
  const Params before = allParams(c);
  std::vector<std::string> imagesBefore, images;
  c.getImageUriList(imagesBefore);
  // With an empty list the later comparisons would hold even if the failed loads had cleared it,
  // so the test needs real entries first.
  ASSERT_EQ(imagesBefore.size(), 3u);

  for (const std::string& feed : {dir.file("broken.xml"), dir.file("missing.xml"), dir.file("subdir")}) {
    SCOPED_TRACE(feed);
    // The document also names another stylesheet. If load took stylesheets over before it knew
    // that the feed was good, the text would become "<other/>".
    const std::string doc = generatedConfigDocument(dir, "--set ressource_name_image_uri=" + feed +
                                               " --set ressource_name_xslt_uri=" + dir.file("other.xsl"));
    EXPECT_FALSE(c.load(doc, true));
    EXPECT_EQ(allParams(c), before);
    c.getImageUriList(images);
    EXPECT_EQ(images, imagesBefore);
    std::string text;
    EXPECT_TRUE(c.getXsltContent(text));
    EXPECT_EQ(text, readFile(xslt));
  }
}

// --- Stylesheets ------------------------------------------------------------

TEST(Config2Stylesheets, SettingAnAddressFetchesTheStylesheet) {
  ScratchDir dir;
  const std::string xslt = kFixtures + "config2_stylesheet.xsl";
  const std::string logXsl =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"/>";
  writeFile(dir.file("log.xsl"), logXsl);
  VimoDataClient client;
  Config2 c(&client);
  std::string text, address;

  // An operator's address may name a local file.
  EXPECT_TRUE(c.setParam("rsc_ressource_name_xslt_uri", xslt));
  EXPECT_TRUE(c.getXsltContent(text));
  EXPECT_EQ(text, readFile(xslt));
  EXPECT_TRUE(c.setParam("rsc_ressource_name_log_xslt_uri", dir.file("log.xsl")));
  EXPECT_TRUE(c.getLogXsltContent(text));
  EXPECT_EQ(text, logXsl);

  // A client's address never reads a local file: the value is refused, and
  // the address and the stylesheet in use stay.
  EXPECT_FALSE(c.setParam("rsc_ressource_name_xslt_uri", xslt, ValueOrigin::Client));
  EXPECT_TRUE(c.getXsltContent(text));
  EXPECT_EQ(text, readFile(xslt));
  c.getParam("rsc_ressource_name_xslt_uri", address);
  EXPECT_EQ(address, xslt);
  EXPECT_FALSE(c.setParam("rsc_ressource_name_log_xslt_uri", dir.file("log.xsl"), ValueOrigin::Client));
  EXPECT_TRUE(c.getLogXsltContent(text));
  c.getParam("rsc_ressource_name_log_xslt_uri", address);
  EXPECT_EQ(address, dir.file("log.xsl"));

  // Nothing to fetch; an address that cannot be fetched is refused and
  // changes nothing.
  EXPECT_TRUE(c.setParam("rsc_ressource_name_xslt_uri", ""));
  EXPECT_FALSE(c.getXsltContent(text));
  // Puts the stylesheet back, so that the missing file below is tried against a text in use that
  // could be lost.
  EXPECT_TRUE(c.setParam("rsc_ressource_name_xslt_uri", xslt));
  EXPECT_FALSE(c.setParam("rsc_ressource_name_xslt_uri", dir.file("missing.xsl")));
  c.getParam("rsc_ressource_name_xslt_uri", address);
  EXPECT_EQ(address, xslt);
  EXPECT_TRUE(c.getXsltContent(text));
  EXPECT_EQ(text, readFile(xslt));

  // A text the document cannot hold is refused before any fetch.
  EXPECT_TRUE(c.setParam("rsc_ressource_name_xslt_uri", xslt));
  EXPECT_FALSE(c.setParam("rsc_ressource_name_xslt_uri", xslt + "\x01"));
  c.getParam("rsc_ressource_name_xslt_uri", address);
  EXPECT_EQ(address, xslt);
  EXPECT_TRUE(c.getXsltContent(text));

  // Without a client every fetch fails.
  Config2 lone(nullptr);
  // Compare with load, which keeps an address that it cannot fetch: setParam refuses it, and the
  // address stays empty.
  EXPECT_FALSE(lone.setParam("rsc_ressource_name_xslt_uri", xslt));
  EXPECT_FALSE(lone.getXsltContent(text));
  lone.getParam("rsc_ressource_name_xslt_uri", address);
  EXPECT_EQ(address, "");
}

// The change "/config" makes: all the values, or none of them.
TEST(Config2Stylesheets, SeveralValuesAreSetTogetherOrNotAtAll) {
  ScratchDir dir;
  const std::string xslt = kFixtures + "config2_stylesheet.xsl";
  VimoDataClient client;
  Config2 c(&client);
  // Gives the object a fetched stylesheet and a known list size, the two things the refused groups
  // try to change.
  ASSERT_TRUE(c.setParam("rsc_ressource_name_xslt_uri", xslt));
  ASSERT_TRUE(c.setParam("kernel_shortlist_size", "10"));
  const Params before = allParams(c);
  using Values = std::vector<std::pair<std::string, std::string>>;
  // The second group drops the stylesheet before its bad number is reached, so both the address
  // and the text would have to be restored or not yet touched. The third fails on a key name and
  // not on a value.
  const struct {
    const char* name;
    Values values;
  } refused[] = {
      {"a stylesheet that cannot be fetched after good values",
       {{"kernel_shortlist_size", "20"}, {"rsc_ressource_name_log_request_uri", "http://ds/log"},
        {"rsc_ressource_name_xslt_uri", dir.file("missing.xsl")}}},
      {"a refused number after a stylesheet that is dropped",
       {{"rsc_ressource_name_xslt_uri", ""}, {"kernel_shortlist_size", "0"}}},
      {"an unknown key last", {{"kernel_shortlist_size", "20"}, {"no_such_key", "1"}}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.setParams(r.values, ValueOrigin::Operator));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(allParams(c), before);
    std::string text;
    EXPECT_TRUE(c.getXsltContent(text));
    EXPECT_EQ(text, readFile(xslt));
  }
  // Mixes a number, an empty address and a plain text, and leaves out the origin, which has a
  // default. The order of the pairs has no effect on the expected result.
  EXPECT_TRUE(c.setParams({{"kernel_shortlist_size", "20"}, {"rsc_ressource_name_xslt_uri", ""},
                           {"rsc_ressource_name_log_request_uri", "http://ds/log"}}));
  Params after = before;
  after["kernel_shortlist_size"] = "20";
  after["rsc_ressource_name_xslt_uri"] = "";
  after["rsc_ressource_name_log_request_uri"] = "http://ds/log";
  EXPECT_EQ(allParams(c), after);
  std::string text;
  EXPECT_FALSE(c.getXsltContent(text));
}

// --- Against the data server -----------------------------------------------

class Config2Server : public vimo4_test::DataServerSuite {
 protected:
  void SetUp() override {
    server_->clearJournal();
    server_->clearSwitches();
  }
  // The paths the server was asked for, in order.
  static std::vector<std::string> requested() {
    std::vector<std::string> paths;
    for (const auto& r : server_->journal()) paths.push_back(r.method + " " + r.path);
    return paths;
  }
};

// Builds a forced answer for GET requests. The body is deliberately not empty: if the status were
// ignored, this page would be taken as the stylesheet and the text checks would fail.
test::DataServerSwitch answerWith(int status) {
  test::DataServerSwitch sw;
  sw.method = "GET";
  sw.status = status;
  sw.body = "<html>error page</html>";
  return sw;
}

// Runs the same fetches for both origins, then checks what happens when a client names the server
// that demands a credential.
TEST_F(Config2Server, StylesheetsComeFromTheDataServer) {
  const std::string sheet =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"/>";
  const std::string logSheet =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:output/>"
      "</xsl:stylesheet>";
  server_->seed("/xsl/result.xsl", sheet, "text/xml");
  // The 6 counts the NUL byte and the five letters after it. The expected text is logSheet alone,
  // without those letters.
  server_->seed("/xsl/log.xsl", logSheet + std::string("\0after", 6), "text/xml");
  VimoDataClient client;
  Config2 c(&client);
  std::string text, address;

  // Operator addresses are fetched from the data server with its credential,
  // client addresses from any http server but never with the credential;
  // the text ends at a NUL byte.
  test::DataServer::Options open;
  // This second server answers without a credential, so a client address can succeed there.
  open.auth = false;
  test::DataServer other(open);
  other.seed("/xsl/result.xsl", sheet, "text/xml");
  other.seed("/xsl/log.xsl", logSheet + std::string("\0after", 6), "text/xml");
  // Both servers are on loopback: listed as fetch_allow would list them.
  Settings allowed = currentSettings();
  // The settings are shared by the whole process, so a copy is kept and put back at the end of the
  // test.
  const Settings saved = allowed;
  allowed.fetchAllow = {"127.0.0.1:" + std::to_string(other.port()), "127.0.0.1:" + std::to_string(server_->port())};
  setSettings(allowed);
  // The operator pass runs first and the client pass last, so from here on the stylesheets in use
  // are those of the other server. The checks after the loop rely on that.
  for (ValueOrigin origin : {ValueOrigin::Operator, ValueOrigin::Client}) {
    const test::DataServer& from = origin == ValueOrigin::Operator ? *server_ : other;
    EXPECT_TRUE(c.setParam("rsc_ressource_name_xslt_uri", from.url("/xsl/result.xsl"), origin));
    EXPECT_TRUE(c.getXsltContent(text));
    EXPECT_EQ(text, sheet);
    EXPECT_TRUE(c.setParam("rsc_ressource_name_log_xslt_uri", from.url("/xsl/log.xsl"), origin));
    EXPECT_TRUE(c.getLogXsltContent(text));
    EXPECT_EQ(text, logSheet);
  }
  // The other server received the client's requests alone, and none of them may carry the
  // credential.
  for (const auto& r : other.journal()) EXPECT_FALSE(r.hasHeader("authorization"));

  // A client's address that names the data server goes without the
  // credential, so the server refuses it: the value is refused, and the
  // stylesheet in use and its address stay.
  server_->clearJournal();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(c.setParam("rsc_ressource_name_xslt_uri", server_->url("/xsl/result.xsl"), ValueOrigin::Client));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c.getXsltContent(text));
  c.getParam("rsc_ressource_name_xslt_uri", address);
  EXPECT_EQ(address, other.url("/xsl/result.xsl"));
  // Exactly one request proves that the refusal came from the server's answer and not from a check
  // made before sending. It also makes the access to the first entry valid.
  ASSERT_EQ(server_->journal().size(), 1u);
  EXPECT_FALSE(server_->journal()[0].hasHeader("authorization"));

  // An error answer is refused the same way, whoever names the address.
  server_->setSwitch("/xsl/result.xsl", answerWith(500));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(c.setParam("rsc_ressource_name_xslt_uri", server_->url("/xsl/result.xsl")));
  EXPECT_FALSE(c.setParam("rsc_ressource_name_log_xslt_uri", server_->url("/xsl/missing.xsl")));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c.getXsltContent(text));
  EXPECT_TRUE(c.getLogXsltContent(text));
  c.getParam("rsc_ressource_name_xslt_uri", address);
  EXPECT_EQ(address, other.url("/xsl/result.xsl"));
  c.getParam("rsc_ressource_name_log_xslt_uri", address);
  EXPECT_EQ(address, other.url("/xsl/log.xsl"));
  setSettings(saved);
}

// Fixes the order of the network steps in load: the feed first, since its failure must stop
// everything, then the result stylesheet, then the log stylesheet.
TEST_F(Config2Server, LoadReadsTheFeedThenBothStylesheets) {
  server_->seed("/feeds/f.xml", readFile(kFixtures + "config2_feed.xml"), "application/atom+xml");
  server_->seed("/xsl/result.xsl", "<result-sheet/>", "text/xml");
  ScratchDir dir;
  // The log stylesheet is not seeded on the server, so one load shows a successful and a failed
  // stylesheet side by side.
  const std::string options = "--set ressource_name_image_uri=" + server_->url("/feeds/f.xml") +
                              " --set ressource_name_xslt_uri=" + server_->url("/xsl/result.xsl") +
                              " --set ressource_name_log_xslt_uri=" + server_->url("/xsl/gone.xsl");
  const std::string doc = generatedConfigDocument(dir, options);
  VimoDataClient client;
  Config2 c(&client);

  testing::internal::CaptureStderr();
  // Succeeds although one stylesheet is missing. A stylesheet is optional for load, while a feed
  // that was asked for is not.
  ASSERT_TRUE(c.load(doc, true));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(requested(), (std::vector<std::string>{"GET /feeds/f.xml", "GET /xsl/result.xsl", "GET /xsl/gone.xsl"}));
  std::vector<std::string> images;
  c.getImageUriList(images);
  EXPECT_EQ(images.size(), 3u);
  std::string text;
  EXPECT_TRUE(c.getXsltContent(text));
  EXPECT_EQ(text, "<result-sheet/>");
  // The stylesheet that could not be fetched keeps its address (its text is
  // empty): writing the configuration back loses nothing.
  const Params want = expectedConfigValues(options);
  EXPECT_FALSE(c.getLogXsltContent(text));
  EXPECT_EQ(allParams(c), want);

  // A feed the server does not have fails the load before any stylesheet is
  // asked for, and leaves the configuration as it was.
  server_->clearJournal();
  // Overrides the feed that was seeded above; the stylesheets stay reachable, so a request for one
  // of them would appear in the journal.
  server_->setSwitch("/feeds/f.xml", answerWith(404));
  testing::internal::CaptureStderr();
  // The changed list size makes the document differ from the loaded one. With the same document a
  // partly applied load could not be told from an untouched configuration.
  EXPECT_FALSE(c.load(generatedConfigDocument(dir, options + " --set shortlist_size=3"), true));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(requested(), (std::vector<std::string>{"GET /feeds/f.xml"}));
  EXPECT_EQ(allParams(c), want);
  c.getImageUriList(images);
  EXPECT_EQ(images.size(), 3u);
}

// --- Concurrency ----------------------------------------------------------

// Readers on several threads while one thread loads documents and sets
// values: every reader sees either one whole document or the other, never a
// mix (run under ThreadSanitizer too).
TEST(Config2Threads, ReadersSeeWholeConfigurations) {
  ScratchDir dir;
  writeFile(dir.file("a.xsl"), "<sheet-a/>");
  writeFile(dir.file("b.xsl"), "<sheet-b/>");
  // The two documents use the pairs /A with 11 and /B with 22, and each has its own stylesheet, so
  // one value is enough to tell which document it came from.
  writeFile(dir.file("list"),
            dir.file("a.xhtml") + " --set server_addr_prefix=/A --set shortlist_size=11 --set ressource_name_xslt_uri=" +
                dir.file("a.xsl") + "\n" + dir.file("b.xhtml") +
                " --set server_addr_prefix=/B --set shortlist_size=22 --set ressource_name_xslt_uri=" +
                dir.file("b.xsl") + "\n");
  int status = -1;
  run_command(kOracle + " batch " + dir.file("list"), &status);
  ASSERT_EQ(status, 0);
  const std::string docA = readFile(dir.file("a.xhtml")), docB = readFile(dir.file("b.xhtml"));

  testing::internal::CaptureStderr();  // the client notes every local file it reads
  VimoDataClient client;
  Config2 c(&client);
  // Loaded before any reader starts; otherwise the first reads would see the defaults and count as
  // mixed.
  ASSERT_TRUE(c.load(docA, false));

  std::atomic<bool> done{false};
  // Readers count what goes wrong and the main thread judges the totals after the join. The number
  // of reads is kept to prove that the loops really ran.
  std::atomic<int> mixed{0}, reads{0};
  // Kind 0 takes the full listing, kind 1 single values, and any other kind the dumped document.
  // The first and the last get everything in one call, so their values must belong together.
  auto reader = [&](int kind) {
    while (!done.load()) {
      if (kind == 0) {
        Params p;
        c.getAllParams(p);
        const std::string pair = p["global_server_addr_prefix"] + " " + p["kernel_shortlist_size"] + " " +
                                 p["rsc_ressource_name_xslt_uri"];
        // The three values are joined into one text, such as "/A 11" and the path of the sheet, so
        // a half-replaced configuration matches neither side.
        if (pair != "/A 11 " + dir.file("a.xsl") && pair != "/B 22 " + dir.file("b.xsl")) ++mixed;
      } else if (kind == 1) {
        std::string prefix, xslt;
        int32_t n = 0;
        float f = 0;
        c.getParam("global_server_addr_prefix", prefix);
        c.getParam("kernel_shortlist_size", n);
        c.getParam("kernel_text_filter_var", f);
        c.getXsltContent(xslt);
        // These are separate calls, and a load may happen between them, so /A followed by 22 is
        // allowed here. What is checked is that each value is one of the two real ones, and that
        // the stylesheet text is not seen empty during a load.
        if ((prefix != "/A" && prefix != "/B") || (n != 11 && n != 22) ||
            (xslt != "<sheet-a/>" && xslt != "<sheet-b/>"))
          ++mixed;
      } else {
        std::string doc;
        c.dump(doc);
        // The searches include the quote and bracket before the value and the bracket after it, so
        // that 11 cannot match inside a longer number.
        const auto has = [&doc](const std::string& text) { return doc.find(text) != std::string::npos; };
        const bool a = has("\"server_addr_prefix\">/A<") && has("\"shortlist_size\">11<") && has(dir.file("a.xsl"));
        const bool b = has("\"server_addr_prefix\">/B<") && has("\"shortlist_size\">22<") && has(dir.file("b.xsl"));
        // A whole dump matches exactly one document. If both flags are equal, it matched neither
        // or mixed both.
        if (a == b) ++mixed;
      }
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  // Six threads over three kinds give two readers of each kind, so reads of the same kind also
  // overlap.
  for (int i = 0; i < 6; ++i) readers.emplace_back(reader, i % 3);
  for (int i = 0; i < 60; ++i) {
    // Starts with docB, since docA is already loaded, and then alternates, so each of the 60 loads
    // really changes the values being watched.
    EXPECT_TRUE(c.load(i % 2 ? docA : docB, false));
    // Single-value writes between the loads, on keys that the readers do not compare, so they add
    // contention without changing what counts as whole.
    EXPECT_TRUE(c.setParam("kernel_text_filter_var", 0.5f * static_cast<float>(i)));
    EXPECT_TRUE(c.setDemoName("name " + std::to_string(i)));
  }
  // Must come before the join, because the readers loop until they see it.
  done = true;
  for (std::thread& t : readers) t.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// --- Image-list fragments ------------------------------------------------

TEST(Config2Fragments, ImageRecordsReadBackWhatTheyWrite) {
  VimoImage image("n & m", "http://ds/i.jpg?a=1&b=2", "meta <data>", "http://ds/r");
  // The node belongs to no document and is the caller's to free, as the xmlFreeNode calls below
  // show.
  xmlNodePtr li = image.buildTree();
  VimoImage back;
  EXPECT_TRUE(back.load(li));
  EXPECT_EQ(back.name, image.name);
  EXPECT_EQ(back.uri, image.uri);
  EXPECT_EQ(back.metadata, image.metadata);
  // The fourth value of the record is not restored from the list item, so code that needs it after
  // a load has to get it elsewhere.
  EXPECT_EQ(back.ressourceUri, "");
  xmlFreeNode(li);

  VimoExampleImage example;
  example.name = "e";
  example.uri = "http://ds/e.jpg";
  li = example.buildTree();
  VimoExampleImage exampleBack;
  EXPECT_TRUE(exampleBack.load(li));
  EXPECT_EQ(exampleBack.name, "e");
  EXPECT_EQ(exampleBack.uri, "http://ds/e.jpg");
  // An example li is not an image li and the other way round.
  VimoImage notImage;
  // Must run before the node is freed: it is the example's item, given to the wrong kind of record
  // on purpose.
  EXPECT_FALSE(notImage.load(li));
  xmlFreeNode(li);
  li = image.buildTree();
  EXPECT_FALSE(exampleBack.load(li));
  xmlFreeNode(li);

  EXPECT_FALSE(back.load(nullptr));
  EXPECT_FALSE(exampleBack.load(nullptr));
  // These two kinds give no node at all, so a caller has to check for null before adding the
  // result to a tree.
  EXPECT_EQ(VimoMob().buildTree(), nullptr);
  EXPECT_EQ(VimoGtRequest().buildTree(), nullptr);

  // The last three columns are the fields expected afterwards; "keep" means that the load left the
  // starting value alone, also where it returned false.
  struct Case {
    const char* li;
    bool ok;
    const char* name;
    const char* uri;
    const char* metadata;
  };
  // Text and comments between elements are skipped, and an empty item is accepted. The class must
  // be exactly "vimo", so "vimo other" is refused. Nested text is joined, which turns m, 1 and 2
  // into "m12". The fourth row shows that a refused load may already have changed a field: the
  // metadata is emptied before the unknown element is met.
  const Case cases[] = {
      {"<li>text <img class='vimo' src='s'/><!-- c --></li>", true, "keep", "s", "keep"},
      {"<li><div class='metadata'>m<b>1</b>2</div></li>", true, "keep", "keep", "m12"},
      {"<li><img class='vimo other' alt='a'/></li>", false, "keep", "keep", "keep"},
      {"<li><div class='metadata'/><p/></li>", false, "keep", "keep", ""},
      {"<li><img alt='a'/></li>", false, "keep", "keep", "keep"},
      {"<li/>", true, "keep", "keep", "keep"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.li);
    xmlDocPtr doc = xmlReadMemory(k.li, static_cast<int>(strlen(k.li)), nullptr, nullptr, 0);
    ASSERT_NE(doc, nullptr);
    // Made new for each row with the marker in three fields, so a field that changed in one row
    // cannot hide a fault in the next.
    VimoImage r("keep", "keep", "keep", "");
    EXPECT_EQ(r.load(xmlDocGetRootElement(doc)), k.ok);
    EXPECT_EQ(r.name, k.name);
    EXPECT_EQ(r.uri, k.uri);
    EXPECT_EQ(r.metadata, k.metadata);
    // Frees the list item as well, since here it is part of a parsed document; the items from
    // buildTree had to be freed one by one.
    xmlFreeDoc(doc);
  }
}

}  // namespace
}  // namespace vimo4
