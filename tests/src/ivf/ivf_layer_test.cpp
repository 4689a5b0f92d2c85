/*
 * Checks how an index names its layers, which layer each image slot belongs to, and how XML
 * documents are validated against schema files. Membership is read directly from belongtolayer,
 * indexed by layer and then by slot. Adding an image or changing its summary leaves it in layer 0;
 * only ivf_assign_doc_layers moves it.
 */
#include "src/ivf/ivf_layer.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cstdio>
#include <string>

#include "src/ivf/ivf_add.h"
#include "tests/src/ivf/ivf_test_util.h"

namespace {

class IvfLayer : public ::testing::Test {
 protected:
  ivftest::TempDir dir;
};

TEST_F(IvfLayer, NamesAreStoredLowerCaseAndLookedUpExactly) {
  ivf_t *ivf = ivf_new(2, 0, 0, 1, 1, dir.descpath());
  EXPECT_EQ(ivf_add_layer(ivf, "Primary"), 0);
  // Lookup does not fold case, unlike adding, so callers must pass the lower-case name.
  EXPECT_EQ(ivf_get_layer(ivf, "Primary"), -1);
  EXPECT_EQ(ivf_get_layer(ivf, "primary"), 0);
  EXPECT_EQ(ivf_get_layer(ivf, nullptr), -1);
  // The capacity grows by a quarter plus one when full: 4 gives 4 + 1 + 1 = 6, which then also
  // holds the sixth layer.
  const int max_after[] = {2, 3, 4, 6, 6};
  const char *names[] = {"Extra", "b", "c", "d", "e"};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(ivf_add_layer(ivf, names[i]), i + 1);
    EXPECT_EQ(ivf->nblayers_max, max_after[i]) << i;
  }
  EXPECT_EQ(ivf_get_layer(ivf, "extra"), 1);
  // The name is lowered before the search for duplicates, so this returns the existing layer 1 and
  // adds nothing.
  EXPECT_EQ(ivf_add_layer(ivf, "EXTRA"), 1);
  // A long name is cut to 1023 characters.
  std::string longname(1500, 'Q');
  int l = ivf_add_layer(ivf, longname.c_str());
  EXPECT_EQ(std::string(ivf->layers[l]), std::string(1023, 'q'));
  ivf_delete(ivf);
}

// Every image is in layer 0 only, also after a summary update; a layer added
// later has no member.
TEST_F(IvfLayer, ImagesBelongToLayerZero) {
  ivf_t *ivf = ivf_new(2, 0, 0, 1, 1, dir.descpath());
  // The summary names a layer, but that text has no effect on membership.
  ivftest::add(ivf, {{0, 1, 0, 1}}, "a", "layer:extra");
  ivftest::add(ivf, {{1, 1, 0, 1}}, "b", nullptr);
  int extra = ivf_add_layer(ivf, "extra");
  for (int s = 0; s < 2; s++) {
    EXPECT_TRUE(ivf->belongtolayer[0][s]);
    EXPECT_FALSE(ivf->belongtolayer[extra][s]);
  }
  ivf_update_summary(ivf, 0, "Extra", 0);
  EXPECT_TRUE(ivf->belongtolayer[0][0]);
  EXPECT_FALSE(ivf->belongtolayer[extra][0]);
  int size = 0;
  // The layer exists by now, yet no layer list comes back for its name.
  EXPECT_EQ(readlayers(ivf, (char *)"extra", &size), nullptr);
  // An explicit assignment moves the slot.
  int layers[] = {extra};
  // Here size is the number of entries in layers.
  size = 1;
  ivf_assign_doc_layers(ivf, 1, layers, &size);
  EXPECT_FALSE(ivf->belongtolayer[0][1]);
  EXPECT_TRUE(ivf->belongtolayer[extra][1]);
  // Without a list the slot returns to layer 0 and leaves the other layer, and size reads 1
  // afterwards.
  ivf_assign_doc_layers(ivf, 1, nullptr, &size);
  EXPECT_EQ(size, 1);
  EXPECT_TRUE(ivf->belongtolayer[0][1]);
  EXPECT_FALSE(ivf->belongtolayer[extra][1]);
  ivf_delete(ivf);
}

TEST_F(IvfLayer, SchemaValidation) {
  // Closing the file before returning the path puts the text on disk before is_valid opens it.
  auto write = [&](const char *name, const char *text) {
    std::string path = dir.root() + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
    return path;
  };
  std::string xsd = write("a.xsd",
                          "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                          "<xs:element name='a' type='xs:int'/></xs:schema>");
  // This is well-formed XML, but its type does not exist. It therefore fails as a schema with -3,
  // while a missing or malformed file gives -1.
  std::string bad_schema = write("b.xsd",
                                 "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                                 "<xs:element name='a' type='xs:nosuchtype'/></xs:schema>");
  std::string not_xml = write("c.xsd", "<xs:schema");
  // The lengths count the characters without the terminating null: 9 here and 8 for the next
  // document.
  xmlDocPtr good = xmlReadMemory("<a>12</a>", 9, "g.xml", nullptr, 0);
  xmlDocPtr bad = xmlReadMemory("<a>x</a>", 8, "b.xml", nullptr, 0);
  EXPECT_EQ(is_valid(good, xsd.c_str()), 1);
  EXPECT_EQ(is_valid(bad, xsd.c_str()), 0);
  EXPECT_EQ(is_valid(good, (dir.root() + "/missing.xsd").c_str()), -1);
  EXPECT_EQ(is_valid(good, not_xml.c_str()), -1);
  EXPECT_EQ(is_valid(good, bad_schema.c_str()), -3);
  // is_valid leaves the document to its caller: good is passed to it four times and freed only
  // here.
  xmlFreeDoc(good);
  xmlFreeDoc(bad);
}

}  // namespace
