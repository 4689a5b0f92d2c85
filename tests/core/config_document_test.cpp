// The configuration document's reader and writer on their own: bare records,
// no Config2 and no lock around them; documents written and checked by the
// independent transcription of the layout (tests/oracles/config2_document.py).
#include "core/config_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "com/vimo_data_client.h"
#include "core/config_keys.h"
#include "tests/support/config_document_oracle.h"
#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace vimo4 {
namespace {

using config_keys::Records;
using vimo4_test::expectedConfigValues;
using vimo4_test::generatedConfigDocument;
using vimo4_test::run_command;
using vimo4_test::ScratchDir;

const std::string kOracle = vimo4_test::oracle("config2_document.py");

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::map<std::string, std::string> textForms(const Config2::VimoConfig& cfg) {
  std::map<std::string, std::string> p;
  for (const config_keys::KeyDesc& d : config_keys::keys()) p[d.key] = config_keys::textForm(d, Records::of(cfg));
  return p;
}

// A generated document read into bare records holds the oracle's values, and
// the records written back give the same document, element by element.
TEST(ConfigDocument, ReadThenWriteGivesTheDocumentBack) {
  const struct {
    const char* options;
  } cases[] = {
      {""},
      {"--set nb_threads=0 --set ivf_he_t=99 --set image_in_scale=3"},  // unchecked
      {"--set h1='A & <b> \"c\"' --set detector_type=sift --set descriptor_T=0.000123"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    Config2::VimoConfig cfg;
    cfg.images.push_back(std::make_unique<VimoImage>("n", "u", "m", "r"));
    ASSERT_TRUE(config_document::readDocument(generatedConfigDocument(dir, c.options), cfg)) << c.options;
    EXPECT_TRUE(cfg.images.empty()) << c.options;
    EXPECT_EQ(textForms(cfg), expectedConfigValues(c.options)) << c.options;

    std::string out;
    ASSERT_TRUE(config_document::writeDocument(cfg, out));
    writeFile(dir.file("dump.xhtml"), out);
    int status = -1;
    const std::string diff = run_command(kOracle + " check " + dir.file("dump.xhtml") + " " + c.options, &status);
    EXPECT_EQ(status, 0) << c.options << "\n" << diff;
  }
}

// A document written by hand or by an older version may hold numbers its
// fields cannot: those keys take their defaults, each with a line that names
// it; every other value is read as before.
TEST(ConfigDocument, NumbersTheFieldsCannotHoldGiveTheDefaultsWithALine) {
  ScratchDir dir;
  const struct {
    const char* cls;
    const char* value;
    const char* key;
  } unfit[] = {
      {"pyramid_scale_factor", "nan", "kernel_pyramid_scale_factor"},
      {"descriptor_T", "inf", "kernel_descriptor_T"},
      {"textFilterVar", "-1e999", "kernel_text_filter_var"},
      {"cluster_size_1", "1e30", "kernel_cluster_size_1"},
      {"nb_threads", "99999999999", "global_nb_threads"},
  };
  std::string options;
  for (const auto& u : unfit) options += std::string(" --set ") + u.cls + "=" + u.value;
  Config2::VimoConfig cfg;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(config_document::readDocument(generatedConfigDocument(dir, options), cfg));
  const std::string log = testing::internal::GetCapturedStderr();

  std::map<std::string, std::string> want = expectedConfigValues("");
  const Config2::VimoConfig defaults;
  for (const auto& u : unfit) {
    want[u.key] = config_keys::textForm(*config_keys::findKey(u.key), Records::of(defaults));
    EXPECT_NE(log.find(std::string(u.key) + ": the document's value \"" + u.value + "\""), std::string::npos)
        << u.key << "\n" << log;
  }
  EXPECT_EQ(textForms(cfg), want);
}

// A refused or broken text changes nothing and goes to standard error.
TEST(ConfigDocument, RefusedTextsLeaveTheRecordsAlone) {
  const std::string texts[] = {
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>",  // cut short
      "<?xml version=\"1.0\"?><!DOCTYPE html [<!ENTITY e \"x\">]><html/>",
      "",
  };
  for (const std::string& text : texts) {
    Config2::VimoConfig cfg;
    cfg.kernel.kernel.shortlistSize = 42;
    cfg.demoName = "kept";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config_document::readDocument(text, cfg)) << text;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(text + "\n"), std::string::npos) << err;
    EXPECT_EQ(cfg.kernel.kernel.shortlistSize, 42) << text;
    EXPECT_EQ(cfg.demoName, "kept") << text;
  }
}

TEST(ConfigDocument, ImageFeedListsTheAlternateLinksOfEntries) {
  ScratchDir dir;
  writeFile(dir.file("feed.xml"),
            "<feed xmlns=\"http://www.w3.org/2005/Atom\">"
            "<entry><link rel=\"alternate\" href=\"http://ds/a.jpg\"/></entry>"
            "<entry><link rel=\"related\" href=\"http://ds/x.jpg\"/></entry>"
            "<link rel=\"alternate\" href=\"http://ds/feedlevel.jpg\"/>"
            "<entry><link rel=\"alternate\" href=\"http://ds/b.jpg\"/></entry></feed>");
  VimoDataClient client;
  Config2::VimoConfig cfg;
  cfg.kernel.ressources.ressourceNameImageUri = dir.file("feed.xml");  // an operator's local file
  testing::internal::CaptureStderr();
  ASSERT_TRUE(config_document::readImageFeed(&client, cfg));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(cfg.images.size(), 2u);
  EXPECT_EQ(cfg.images[0]->uri, "http://ds/a.jpg");
  EXPECT_EQ(cfg.images[1]->uri, "http://ds/b.jpg");
  EXPECT_EQ(cfg.imageUriVsImagePtr.at("http://ds/b.jpg"), cfg.images[1].get());

  // Without a client, or with an address that cannot be read, the list ends
  // empty.
  EXPECT_FALSE(config_document::readImageFeed(nullptr, cfg));
  EXPECT_TRUE(cfg.images.empty());
  cfg.kernel.ressources.ressourceNameImageUri = dir.file("missing.xml");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(config_document::readImageFeed(&client, cfg));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(cfg.images.empty());
}

// A feed that a build could only turn into an empty index is refused, with
// one line that names the feed and says why; the list ends empty.
TEST(ConfigDocument, ImageFeedThatIsNotAtomOrNamesNoImageIsRefused) {
  ScratchDir dir;
  const struct {
    const char* name;
    const char* text;
    const char* why;
  } cases[] = {
      {"no entry", "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>empty</title></feed>", "lists no image"},
      {"entries without alternate link",
       "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><link rel=\"self\" href=\"http://ds/a.jpg\"/></entry></feed>",
       "lists no image"},
      {"no Atom namespace", "<feed><entry><link rel=\"alternate\" href=\"http://ds/a.jpg\"/></entry></feed>",
       "is not an Atom feed"},
      {"RSS", "<rss version=\"2.0\"><channel><item><link>http://ds/a.jpg</link></item></channel></rss>",
       "is not an Atom feed"},
      {"XHTML page", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>hello</p></body></html>",
       "is not an Atom feed"},
      {"XML error page", "<?xml version=\"1.0\"?><error><code>NoSuchKey</code></error>", "is not an Atom feed"},
      {"HTML page", "<!DOCTYPE html><html><body><p>Not found<br></body></html>", "not an Atom feed"},
  };
  VimoDataClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string("feed-") + std::to_string(&c - cases) + ".xml");
    writeFile(path, c.text);
    Config2::VimoConfig cfg;
    cfg.kernel.ressources.ressourceNameImageUri = path;
    std::string why;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config_document::readImageFeed(&client, cfg, &why));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cfg.images.empty());
    EXPECT_THAT(why, ::testing::HasSubstr("the image feed " + path + " "));
    EXPECT_THAT(why, ::testing::HasSubstr(c.why));
  }
}

// An operator's stylesheet address may name a local file; a client's never
// does. A failed fetch empties the text and answers false; the address is
// never touched.
TEST(ConfigDocument, StylesheetFetchByOrigin) {
  ScratchDir dir;
  writeFile(dir.file("page.xsl"), "<xsl/>");
  VimoDataClient client;
  const struct {
    std::string address;
    ValueOrigin origin;
    VimoDataClient* client;
    const char* text;
    bool fetched;
  } cases[] = {
      {"", ValueOrigin::Operator, &client, "", true},
      {dir.file("page.xsl"), ValueOrigin::Operator, &client, "<xsl/>", true},
      {dir.file("page.xsl"), ValueOrigin::Client, &client, "", false},
      {dir.file("missing.xsl"), ValueOrigin::Operator, &client, "", false},
      {dir.file("page.xsl"), ValueOrigin::Operator, nullptr, "", false},
  };
  for (const auto& c : cases) {
    std::string text = "old text";
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_document::fetchStylesheet(c.client, c.address, text, c.origin), c.fetched) << c.address;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, c.text) << c.address;
  }
}

}  // namespace
}  // namespace vimo4
