/*
 * Checks a map of slash-separated keys to text values, first in memory through its setters and
 * getters, then through XML files by way of save and load. Saved files are judged twice: Python's
 * XML parser reads them through the config_tree.py script, and a second Config loads them, so a
 * mistake that save and load share still shows. The refusal tests first plant an entry or a file
 * content and then check that it survived. Files live in a ScratchDir local to the test or the
 * case, so no test depends on another's output.
 */
#include "core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/oracle.h"
#include "tests/support/scratch_dir.h"

namespace vimo4 {
namespace {

using vimo4_test::oracle;
using vimo4_test::run_command;
using vimo4_test::ScratchDir;
using Map = std::map<std::string, std::string>;

// Binary mode keeps CR and LF bytes as given. The temporary stream closes at the end of the
// statement, so the text is on disk before the caller goes on to load it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry of c, read back through its getters.
Map Entries(Config& c, const Map& keys) {
  Map got;
  // A key that getParam does not find is left out of the result instead of being stored empty, so
  // a lost entry and an entry with an empty value compare differently. Entries of c outside `keys`
  // go unnoticed.
  for (const auto& kv : keys) {
    std::string v;
    if (c.getParam(kv.first, v)) got[kv.first] = v;
  }
  return got;
}

// The values of a parameter file as Python's XML parser reads them.
Map PythonLeaves(const std::string& path) {
  // Starting at -1 means the check for 0 below can pass only if run_command stored the script's
  // exit status.
  int status = -1;
  std::istringstream out(run_command(oracle("config_tree.py") + " leaves " + path, &status));
  EXPECT_EQ(status, 0);
  Map m;
  std::string line;
  while (std::getline(out, line)) {
    // A line is the key and the value in hex with one space between. Hex keeps newlines and spaces
    // inside a value from splitting the line; an empty value leaves nothing after the space.
    const size_t sp = line.find(' ');
    m[vimo4_test::unhex(line.substr(0, sp))] = vimo4_test::unhex(line.substr(sp + 1));
  }
  return m;
}

// The outline puts an element on a line of its own, two spaces deeper than its parent, with its
// text in quotes where it has any.
std::string PythonShape(const std::string& path) {
  int status = -1;
  std::string out = run_command(oracle("config_tree.py") + " shape " + path, &status);
  EXPECT_EQ(status, 0);
  return out;
}

TEST(Config, SaveWritesNestedElementsThatLoadReadsBack) {
  const struct {
    const char* what;
    Map entries;
    // Null skips the outline comparison; the values are compared all the same.
    const char* shape;
  } cases[] = {
      {"two leaves under one element", {{"a/b", "1"}, {"a/c", "2"}}, "vimo4_config\n  a\n    b \"1\"\n    c \"2\"\n"},
      {"several depths",
       {{"x", "top"}, {"g/h/i", "deep"}, {"g/h/j", ""}, {"g/k", "mid"}},
       "vimo4_config\n  g\n    h\n      i \"deep\"\n      j\n    k \"mid\"\n  x \"top\"\n"},
      {"texts the file must escape",
       {{"t/amp", "a & b &amp; <c> \"d\" 'e' ]]>"},
        {"t/space", "  leading and trailing  "},
        {"t/lines", "tab\there\nline\r\ncrlf\rcr"},
        {"t/utf8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"t/long", std::string(5000, 'x')}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.file("params.xml");
    Config out;
    for (const auto& [k, v] : c.entries) out.setParam(k, v, true);
    ASSERT_TRUE(out.save(path.c_str()));
    // XML parsers turn a literal CR or CR LF into LF, so "t/lines" matches here only if save wrote
    // its carriage returns as character references.
    EXPECT_EQ(PythonLeaves(path), c.entries);
    if (c.shape != nullptr) {
      EXPECT_EQ(PythonShape(path), c.shape);
    }
    Config in(path.c_str());
    EXPECT_EQ(Entries(in, c.entries), c.entries);
    Config copy(in);
    EXPECT_EQ(Entries(copy, c.entries), c.entries);
  }
}

TEST(Config, ValueBesideALongerKeyIsWrittenButNotReadBack) {
  ScratchDir dir;
  const std::string path = dir.file("params.xml");
  Config out;
  out.setParam("a", "x", true);
  out.setParam("a/b", "y", true);
  ASSERT_TRUE(out.save(path.c_str()));
  // Element a carries both its own text and a child. The save accepts this, but load makes entries
  // of elements without child elements, so "a" is gone after the round trip while "a/b" stays.
  EXPECT_EQ(PythonShape(path), "vimo4_config\n  a \"x\"\n    b \"y\"\n");
  Config in(path.c_str());
  std::string v;
  EXPECT_FALSE(in.getParam("a", v));
  EXPECT_EQ(in.getStringParam("a/b"), "y");
}

TEST(Config, LoadReadsLeavesOfAnyRoot) {
  ScratchDir dir;
  const std::string path = dir.file("hand.xml");
  WriteFile(path,
            "<?xml version=\"1.0\"?>\n<!-- any root name -->\n<settings>\n"
            "  <net><port>8080</port><host>example.org</host></net>\n"
            "  <net><port>9090</port></net>\n"  // the repeated path replaces the earlier value
            "  <ratio>0.1</ratio>\n"
            "  <text>one <!-- not text --><![CDATA[<two>]]> &lt;three&gt; &#xe9;</text>\n"
            "  <empty/>\n"
            "</settings>\n");
  Config c;
  c.setParam("stale", "dropped by the load", true);
  ASSERT_TRUE(c.load(path.c_str()));
  // Keys leave out the root's name. The value of "text" is joined from the pieces around the
  // comment: "one ", then "<two>" from the CDATA section, then " <three> " and U+00E9 as its two
  // UTF-8 bytes.
  const Map want = {{"net/port", "9090"}, {"net/host", "example.org"}, {"ratio", "0.1"},
                    {"text", "one <two> <three> \xc3\xa9"}, {"empty", ""}};
  EXPECT_EQ(Entries(c, want), want);
  EXPECT_EQ(PythonLeaves(path), want);
  std::string v;
  // A successful load replaces the whole map instead of merging into it.
  EXPECT_FALSE(c.getParam("stale", v));
  EXPECT_FALSE(c.getParam("net", v));
  EXPECT_FALSE(c.getParam("settings/ratio", v));
}

TEST(Config, Getters) {
  Config c;
  EXPECT_TRUE(c.setParam("n", "12abc", false));
  EXPECT_TRUE(c.setParam("neg", "-7", false));
  EXPECT_TRUE(c.setParam("f", "0.1", false));
  EXPECT_TRUE(c.setParam("word", "abc", false));
  EXPECT_EQ(c.getIntParam("n"), 12);
  EXPECT_EQ(c.getIntParam("neg"), -7);
  // Text without leading digits reads as 0, the same answer an absent key gives; getParam tells
  // the two apart.
  EXPECT_EQ(c.getIntParam("word"), 0);
  EXPECT_EQ(c.getFloatParam("f"), 0.1f);
  EXPECT_EQ(c.getFloatParam("n"), 12.0f);

  // Absent keys.
  std::string v = "untouched";
  EXPECT_FALSE(c.getParam("absent", v));
  // A failed getParam leaves the caller's string as it was.
  EXPECT_EQ(v, "untouched");
  EXPECT_EQ(c.getStringParam("absent"), "");
  EXPECT_EQ(c.getIntParam("absent"), 0);
  EXPECT_EQ(c.getFloatParam("absent"), 0.0f);

  // setParam answers true either way; only replaceIfExists replaces.
  EXPECT_TRUE(c.setParam("word", "kept?", false));
  EXPECT_EQ(c.getStringParam("word"), "abc");
  EXPECT_TRUE(c.setParam("word", "replaced", true));
  EXPECT_EQ(c.getStringParam("word"), "replaced");

  // The answer says whether there was an entry to remove, so a second delete of the same key gives
  // false.
  EXPECT_FALSE(c.delParam("absent"));
  EXPECT_TRUE(c.delParam("word"));
  EXPECT_FALSE(c.getParam("word", v));
  EXPECT_FALSE(c.delParam("word"));

  EXPECT_FALSE(Config::hasChildren(nullptr));
}

TEST(Config, PrintListsEntriesInKeyOrder) {
  Config c;
  c.setParam("b", "2", true);
  c.setParam("a/z", "x y", true);
  c.setParam("B", "", true);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(c.print());
  // The order is by byte value, not by insertion or alphabet: 'B' (0x42) comes before 'a' (0x61).
  // An empty value still prints the arrow and the space after it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "B --> \na/z --> x y\nb --> 2\n");
}

// Files that cannot be read, are not XML, or declare entities are refused
// whole: the map keeps what it held, and nothing is fetched or expanded.
TEST(Config, HostileOrBrokenFilesAreRefused) {
  ScratchDir dir;
  WriteFile(dir.file("secret.txt"), "LEAKED-SECRET");
  WriteFile(dir.file("ent.dtd"), "<!ENTITY e \"LEAKED-DTD\">");
  // Entity a is 10 characters and b to h each repeat the one before ten times, so expanding &h;
  // would give 10 * 10^7, or 100 million, characters.
  const std::string lol =
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
      "<r><v>&h;</v></r>";
  const struct {
    const char* what;
    std::string text;  // null-like: no file at all when empty
  } cases[] = {
      {"no such file", ""},
      {"not XML", "key = value\n"},
      {"unclosed element", "<r><v>1</v>"},
      {"exponential entities", lol},
      {"external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + dir.file("secret.txt") +
                              "\">]><r><v>&x;</v></r>"},
      {"parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + dir.file("ent.dtd") + "\"> %p;]><r><v>&e;</v></r>"},
      {"network entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><r><v>&x;</v></r>"},
      {"internal entity", "<!DOCTYPE r [<!ENTITY x \"plain\">]><r><v>&x;</v></r>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("hostile.xml");
    // The cases share one file name. Removing it first leaves the case with empty text without a
    // file, wherever it stands in the list.
    std::remove(path.c_str());
    if (!c.text.empty()) WriteFile(path, c.text);
    Config conf;
    conf.setParam("kept", "1", true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(conf.load(path.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::HasSubstr("vimo4::Config::load"));
    EXPECT_THAT(err, testing::HasSubstr(path));
    EXPECT_EQ(conf.getStringParam("kept"), "1");
    std::string v;
    EXPECT_FALSE(conf.getParam("v", v));
  }

  // A DTD named from outside is neither fetched nor used: its entity stays
  // unknown, so no secret reaches a value.
  const std::string path = dir.file("external-dtd.xml");
  WriteFile(path, "<!DOCTYPE r SYSTEM \"" + dir.file("ent.dtd") + "\"><r><v>&e;</v><w>1</w></r>");
  Config conf;
  testing::internal::CaptureStderr();
  // The answer is not checked, since either is allowed here. If the load is refused, v is absent
  // and reads as "", which passes the check below too.
  conf.load(path.c_str());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(conf.getStringParam("v").find("LEAKED"), std::string::npos);

  // XInclude is not processed.
  WriteFile(path, "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\"><v><xi:include href=\"" +
                      dir.file("secret.txt") + "\" parse=\"text\"/></v></r>");
  // Unlike a declared entity, an include element does not make load refuse the file.
  ASSERT_TRUE(conf.load(path.c_str()));
  EXPECT_EQ(conf.getStringParam("v/include"), "");
}

// Keys that cannot name elements and values that XML cannot carry would
// give a file that does not read back: the save is refused and the file
// left as it was, as it is when the file cannot be written at all.
TEST(Config, SaveRefusesWhatCannotBeReadBack) {
  ScratchDir dir;
  const std::string path = dir.file("params.xml");
  // Stands in for an earlier good file; reading it back after a refused save shows that the target
  // was not even truncated.
  WriteFile(path, "previous");
  const struct {
    const char* key;
    // A std::string because one value holds a NUL, where a const char* would end: "nul", the NUL
    // and "inside" make 3 + 1 + 6 = 10 bytes.
    std::string value;
  } cases[] = {
      {"a//b", "1"}, {"/a", "1"},        {"a/", "1"},       {"", "1"},          {"1abc", "1"},
      {"a b", "1"},  {"a/x:y", "1"},     {"a<b", "1"},      {"ok", "\x01"},     {"ok", "bad \xff utf8"},
      {"ok", "\xef\xbf\xbe"},  // U+FFFE
      {"ok", std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.key << "\" = \"" << c.value << '"');
    Config conf;
    // A valid entry beside the bad one shows that one unfit entry refuses the whole save, instead
    // of being skipped.
    conf.setParam("fine", "1", true);
    conf.setParam(c.key, c.value, true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(conf.save(path.c_str()));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("vimo4::Config::save"));
    EXPECT_EQ(ReadFile(path), "previous");
  }
  Config conf;
  conf.setParam("fine", "1", true);
  EXPECT_FALSE(conf.save(nullptr));
  EXPECT_FALSE(conf.load(nullptr));
  EXPECT_EQ(conf.getStringParam("fine"), "1");
  testing::internal::CaptureStderr();
  // The save does not create missing directories.
  EXPECT_FALSE(conf.save(dir.file("no/such/dir/params.xml").c_str()));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("cannot be written"));
}

}  // namespace
}  // namespace vimo4
