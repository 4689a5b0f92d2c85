/*
 * Exercises the multipart form parser through its C-style interface of pointer, length and
 * delimiter, with small bodies built in memory. Most tests send a body through one helper, which
 * turns the parsed records into comparable values that can be checked against literals. One
 * well-formed sample body is shared: it is parsed whole, cut short, corrupted byte by byte and
 * measured for memory. The reservation and lookup tests work on the record list directly, because
 * they need the raw records or the callback.
 */
#include "com/http/multipart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vimo4::MultipartForm;
using vimo4::MultipartList;
using vimo4::parseMultipartForm;

// A record flattened into owned strings, so expected results can be written as literals and
// compared as a whole. Type 0 is a text field, and its filename stays empty.
struct Field {
  int type;
  std::string name;
  std::string filename;
  std::string value;  // text value or file content
  bool operator==(const Field& o) const {
    return type == o.type && name == o.name && filename == o.filename && value == o.value;
  }
};

// Lets a failed comparison show the fields readably. The byte count exposes differences that do
// not print, such as a NUL or a CR inside the value.
std::ostream& operator<<(std::ostream& os, const Field& f) {
  return os << "{" << f.type << ", '" << f.name << "', '" << f.filename << "', " << f.value.size()
            << " bytes '" << f.value << "'}";
}

// The strings are copied out of the records, so the result does not depend on list, which ends
// with this function.
std::vector<Field> parse(const std::string& body, const std::string& delimiter) {
  MultipartList list;
  parseMultipartForm(body.data(), static_cast<int>(body.size()), delimiter.c_str(), list.parts);
  std::vector<Field> out;
  for (const MultipartForm* f : list.parts) {
    // The type decides which member of data may be read: text for 0, file otherwise.
    if (f->type == 0) {
      out.push_back({0, f->name, "", f->data.text.str});
    } else {
      // Checked while the size is still signed, since the cast to size_t below would turn a
      // negative size into a huge one.
      EXPECT_GE(f->data.file.size, 0);
      // File content is taken by pointer and size, so NUL bytes in it survive. Text values are
      // read as C strings and end at their first NUL.
      out.push_back({1, f->name, f->data.file.filename,
                     std::string(f->data.file.ptr, static_cast<size_t>(f->data.file.size))});
    }
  }
  return out;
}

// Must stay above kForm: part() reads it while kForm is being initialized, and objects in one
// source file are initialized in order of definition.
const std::string kDelim = "--XyZ";

// Writes the opening delimiter but no closing one. The caller must append another part or kDelim,
// because a part with no delimiter after it yields no field.
std::string part(const std::string& headers, const std::string& content) {
  return kDelim + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}

// The file content is 11 bytes long and needs the explicit length, as a plain literal would stop
// at its NUL. It contains "--Xy", the first four characters of the five-character delimiter, so a
// parser that settles for a partial match would cut the file short.
const std::string kForm =
    part("Content-Disposition: form-data; name=\"id\"", "A1") +
    part("Content-Disposition: form-data; name=\"summary\"", "two\r\nlines") +
    part("Content-Disposition: form-data; name=\"fname\"; filename=\"a.jpg\"\r\nContent-Type: image/jpeg",
         std::string("\xFF\xD8\0\r\n--Xy\r\n", 11)) +
    kDelim + "--\r\n";

struct Case {
  const char* what;
  std::string body;
  std::string delimiter;
  std::vector<Field> expected;
};

TEST(MultipartTest, BodiesGiveTheirFields) {
  // An empty filename gives a text record, type 0. In the NUL row the header literal is 42 bytes:
  // 40 up to the closing quote, then the NUL and the x. The header line ends at the NUL, the first
  // CR LF then counts as the blank line, and the second one stays in front of the value, giving
  // "\r\nv".
  const std::vector<Case> cases = {
      {"three fields in order", kForm, kDelim,
       {{0, "id", "", "A1"},
        {0, "summary", "", "two\r\nlines"},
        {1, "fname", "a.jpg", std::string("\xFF\xD8\0\r\n--Xy\r\n", 11)}}},
      {"file input left empty", part("Content-Disposition: form-data; name=\"fname\"; filename=\"\"", "") + kDelim + "--",
       kDelim, {{0, "fname", "", ""}}},
      {"no delimiter", "Content-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n", kDelim, {}},
      {"one delimiter only", part("Content-Disposition: form-data; name=\"a\"", "x"), kDelim, {}},
      {"empty body", "", kDelim, {}},
      {"lower-case header is not read", part("content-disposition: form-data; name=\"a\"", "x") + kDelim, kDelim,
       {{0, "", "", "x"}}},
      {"no double quote: the whole line", part("Content-Disposition: form-data; name=a", "x") + kDelim, kDelim,
       {{0, "Content-Disposition: form-data; name=a", "", "x"}}},
      {"one double quote: the rest of the line", part("Content-Disposition: form-data; name=\"ab", "x") + kDelim,
       kDelim, {{0, "ab", "", "x"}}},
      {"two parts of one name", part("Content-Disposition: form-data; name=\"id\"", "1") +
                                    part("Content-Disposition: form-data; name=\"id\"", "2") + kDelim,
       kDelim, {{0, "id", "", "1"}, {0, "id", "", "2"}}},
      {"delimiters closer than their length", "--B--B--", "--B", {}},
      {"overlapping delimiters", "------------", "----", {}},
      {"headers without a blank line", kDelim + "\r\nContent-Disposition: form-data; name=\"a\"\r\n" + kDelim,
       kDelim, {}},
      {"blank line at the very end", kDelim + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + kDelim,
       kDelim, {}},
      {"empty content", part("Content-Disposition: form-data; name=\"a\"", "") + kDelim, kDelim,
       {{0, "a", "", ""}}},
      {"NUL ends a header line", part(std::string("Content-Disposition: form-data; name=\"a\"\0x", 42), "v") + kDelim,
       kDelim, {{0, "a", "", "\r\nv"}}},
      {"delimiter at the buffer's end without CR LF", kDelim, kDelim, {}},
      {"text after the closing delimiter is ignored", kForm + "trailing junk " + kDelim.substr(0, 3), kDelim,
       {{0, "id", "", "A1"},
        {0, "summary", "", "two\r\nlines"},
        {1, "fname", "a.jpg", std::string("\xFF\xD8\0\r\n--Xy\r\n", 11)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse(c.body, c.delimiter), c.expected);
  }
}

TEST(MultipartTest, NullAndEmptyInputsGiveNothing) {
  // One vector serves all three calls, so a record added by any of them fails the final check.
  std::vector<MultipartForm*> out;
  parseMultipartForm(nullptr, 10, "--a", out);
  parseMultipartForm(kForm.data(), -5, kDelim.c_str(), out);
  parseMultipartForm(kForm.data(), static_cast<int>(kForm.size()), "", out);
  EXPECT_TRUE(out.empty());
}

// A body cut at any byte gives the fields of the whole parts before the cut,
// unchanged, and never reads past the cut.
TEST(MultipartTest, BodyCutAtEveryByte) {
  std::vector<Field> full = parse(kForm, kDelim);
  // Stops the test here if the reference is wrong, since the loop below indexes into it.
  ASSERT_EQ(full.size(), 3u);
  // The bounds are inclusive: n = 0 is the empty body and n = kForm.size() is the uncut one.
  for (size_t n = 0; n <= kForm.size(); ++n) {
    // A heap copy of exactly n bytes, so that a read past them shows.
    std::vector<char> cut(kForm.begin(), kForm.begin() + static_cast<long>(n));
    std::string body(cut.begin(), cut.end());
    std::vector<Field> got = parse(body, kDelim);
    // Has to come before the comparison, which uses the same index in full. Fewer fields than in
    // full are accepted at any cut.
    ASSERT_LE(got.size(), full.size()) << n;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], full[i]) << "cut at " << n;
  }
}

// Every single byte turned into a structural character: no crash, and the
// records never hold more bytes than the body.
TEST(MultipartTest, CorruptedBytesStayInBounds) {
  // A char array rather than a string, so that the NUL is visited like the other replacements.
  const char replacements[] = {'\r', '\n', '"', '-', '\0', 'X'};
  for (size_t i = 0; i < kForm.size(); ++i) {
    for (char r : replacements) {
      // Starts from a fresh copy, so exactly one position can differ. Where the byte already
      // equals r, the body is simply the valid form.
      std::string body = kForm;
      body[i] = r;
      size_t total = 0;
      for (const Field& f : parse(body, kDelim)) total += f.value.size() + f.name.size() + f.filename.size();
      EXPECT_LE(total, body.size()) << i;
    }
  }
}

// What the records hold is announced before any is made, even when names
// and file names repeat the same bytes (more than the body); a refused
// reservation leaves nothing.
TEST(MultipartTest, RecordsHoldWhatIsReserved) {
  const std::string big(100000, 'n');
  const struct {
    const char* what;
    std::string body;
    // True only for the last row: its name and file name take 100001 bytes each with their
    // terminators and the content 1, so 200003 bytes are held for a body of 100054.
    bool overBody;  // the records hold more than the body
  } cases[] = {
      {"a plain form", kForm, false},
      {"a long name", part("Content-Disposition: form-data; name=\"" + big + "\"", "v") + kDelim + "--", false},
      {"a long header line without quotes", part("Content-Disposition: " + big, "v") + kDelim + "--", false},
      {"file name before the first quote: name and file name are the same bytes",
       part("Content-Disposition: filename= \"" + big + "\"", "v") + kDelim + "--", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MultipartList list;
    size_t reserved = 0;
    int calls = 0;
    EXPECT_TRUE(parseMultipartForm(c.body.data(), static_cast<int>(c.body.size()), kDelim.c_str(), list.parts,
                                   [&](size_t bytes) {
                                     reserved = bytes;
                                     ++calls;
                                     return true;
                                   }));
    EXPECT_EQ(calls, 1);
    // With no records held would be 0, and the lower bound below would prove nothing.
    ASSERT_FALSE(list.parts.empty());
    size_t held = 0;
    for (const MultipartForm* f : list.parts) {
      // Strings count with their terminating NUL, file content by its size alone. For kForm that
      // is 6 + 19 + 23 = 48 bytes.
      held += strlen(f->name) + 1;
      held += f->type == 0 ? strlen(f->data.text.str) + 1
                           : strlen(f->data.file.filename) + 1 + static_cast<size_t>(f->data.file.size);
    }
    EXPECT_GE(reserved, held);
    // The reservation may exceed the held bytes by one record structure and one byte per part, so
    // a gross overestimate fails too.
    EXPECT_LE(reserved, held + list.parts.size() * (sizeof(MultipartForm) + 1));
    EXPECT_EQ(held > c.body.size(), c.overBody) << held << " bytes held of a body of " << c.body.size();

    std::vector<MultipartForm*> refused;
    EXPECT_FALSE(parseMultipartForm(c.body.data(), static_cast<int>(c.body.size()), kDelim.c_str(), refused,
                                    [](size_t) { return false; }));
    EXPECT_TRUE(refused.empty());
  }
}

TEST(MultipartTest, ListPicksTheLastFieldOfAKind) {
  // The kinds are mixed on purpose: "fname" and "id" each occur once as a file and once as text,
  // so a lookup by name alone could return the wrong kind.
  std::string body = part("Content-Disposition: form-data; name=\"fname\"; filename=\"1.jpg\"", "one") +
                     part("Content-Disposition: form-data; name=\"fname\"", "text") +
                     part("Content-Disposition: form-data; name=\"file\"; filename=\"2.jpg\"", "two") +
                     part("Content-Disposition: form-data; name=\"id\"; filename=\"x\"", "fileid") +
                     part("Content-Disposition: form-data; name=\"id\"", "textid") + kDelim + "--";
  MultipartList list;
  parseMultipartForm(body.data(), static_cast<int>(body.size()), kDelim.c_str(), list.parts);
  // The name lists end with a null pointer, which marks their end because no count is passed.
  static const char* const fnameOnly[] = {"fname", nullptr};
  static const char* const both[] = {"file", "fname", nullptr};
  ASSERT_NE(list.lastFile(fnameOnly), nullptr);
  // The later "fname" part is text and is passed over. With both names allowed, the later "file"
  // part wins, so position in the body decides and not the order of the names.
  EXPECT_STREQ(list.lastFile(fnameOnly)->data.file.filename, "1.jpg");
  EXPECT_STREQ(list.lastFile(both)->data.file.filename, "2.jpg");
  EXPECT_EQ(list.lastText("id"), "textid");
  EXPECT_EQ(list.lastText("summary"), "");
  // The same text where the record holds it.
  EXPECT_EQ(list.lastTextValue("id"), list.parts[4]->data.text.str);
  // An absent name gives an empty string and not null, which EXPECT_STREQ would tell apart.
  EXPECT_STREQ(list.lastTextValue("summary"), "");
}

}  // namespace
