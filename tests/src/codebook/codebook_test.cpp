/*
 * Checks the serialized form of codebooks in both directions against blocks that a Python oracle
 * packs on its own. The oracle runs once per suite and leaves flat.bin and two.bin in a scratch
 * directory; their bytes stay in static strings that the tests copy before patching. An in-memory
 * codebook with the same contents is the other half: the writer is compared with the bytes, the
 * reader with the fields. Refusals are checked through the library log, so it must be pointed at
 * stderr before a test captures its output.
 */
#include "src/codebook/codebook.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/codebook/codebook_assign.h"
#include "src/tools/quelt_log.h"
#include "tests/src/codebook/codebook_test_util.h"

namespace {

// Three words, two second-level cells and two projections. The oracle must use the same sizes,
// because whole blocks are compared byte for byte.
constexpr int kS1 = 3, kS2 = 2, kP = 2;

// The codebook that tests/oracles/codebook_form.py writes, built in memory.
codebook_t* formula_codebook(int type, int size2_arg) {
  codebook_t* cb = codebook_new(type, kS1, size2_arg);
  // Fractions over a power of two are exact in float: word 2 at d 64 holds 2.25. No rounding can
  // therefore set the C++ and Python values apart.
  for (int w = 0; w < kS1; w++)
    for (int d = 0; d < 128; d++) cb->centroids1[w * 128 + d] = w + d / 256.0f;
  // The loops run to kS2, not size2_arg, so a type 1 caller has to pass kS2.
  if (type == 1) {
    for (int c = 0; c < kS2; c++)
      for (int d = 0; d < 128; d++) cb->centroids2[c * 128 + d] = -(c + 1) - d / 512.0f;
    // One row per word, one column per cell: word 0 has 0.5 and 0, word 1 has NaN and -1, word 2
    // has zeros. Zero and negative edges make no link, but NaN does, so cell 0 gets words 0 and 1
    // and cell 1 stays empty.
    const float edges[6] = {0.5f, 0.0f, NAN, -1.0f, 0.0f, 0.0f};
    memcpy(cb->edges, edges, sizeof edges);
    // The table is derived from the edges and centroids1, so both must be filled in first.
    codebook_fill_centroid_tab(cb);
  }
  // Replaces the 64 that codebook_new sets. The two arrays below are sized by kP, so the count and
  // the arrays have to change together.
  cb->he_proj_nb = kP;
  cb->he_p = static_cast<float*>(malloc(kP * 128 * sizeof(float)));
  cb->he_medians = static_cast<float*>(malloc(kS1 * kP * sizeof(float)));
  for (int q = 0; q < kP; q++)
    for (int d = 0; d < 128; d++) cb->he_p[q * 128 + d] = (q + 1) * 0.5f + d / 1024.0f;
  // Every slot differs, for example word 2, projection 1 holds 21.125, so swapping the two indices
  // would show up.
  for (int w = 0; w < kS1; w++)
    for (int q = 0; q < kP; q++) cb->he_medians[w * kP + q] = 10 * w + q + 0.125f;
  return cb;
}

// Compares representations, not values: a NaN matches itself, while 0.0 and -0.0 differ. n counts
// floats, not bytes.
bool same_bits(const float* a, const float* b, size_t n) {
  return memcmp(a, b, n * sizeof(float)) == 0;
}

// A fatal assertion here returns from this helper only, and the calling test goes on. Callers must
// still cope with a null codebook afterwards.
void expect_equal_codebooks(const codebook_t* got, const codebook_t* want) {
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->type, want->type);
  EXPECT_EQ(got->size1, want->size1);
  EXPECT_EQ(got->size2, want->size2);
  EXPECT_EQ(got->he_proj_nb, want->he_proj_nb);
  size_t s1 = got->size1, s2 = got->size2, p = got->he_proj_nb;
  EXPECT_TRUE(same_bits(got->centroids1, want->centroids1, s1 * 128));
  EXPECT_TRUE(same_bits(got->he_p, want->he_p, p * 128));
  EXPECT_TRUE(same_bits(got->he_medians, want->he_medians, s1 * p));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(got->centroids1) % 16, 0u);
  if (got->type == 1) {
    EXPECT_TRUE(same_bits(got->centroids2, want->centroids2, s2 * 128));
    EXPECT_TRUE(same_bits(got->edges, want->edges, s1 * s2));  // NaN bit for bit
    // The table: cell 0 links words 0 (0.5) and 1 (NaN), cell 1 none.
    ASSERT_NE(got->centroid_tab, nullptr);
    const centroid_tab_t* t0 = got->centroid_tab[0];
    ASSERT_NE(t0, nullptr);
    ASSERT_EQ(t0->size, 2);
    EXPECT_EQ(t0->assign[0], 0);
    EXPECT_EQ(t0->assign[1], 1);
    // Cell 0 links words 0 and 1, which are also the first two rows of centroids1, so its packed
    // copy must equal that prefix.
    EXPECT_TRUE(same_bits(t0->centroids, got->centroids1, 2 * 128));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t0->centroids) % 16, 0u);
    // A cell without words still has a record, of size 0, and not a null pointer.
    ASSERT_NE(got->centroid_tab[1], nullptr);
    EXPECT_EQ(got->centroid_tab[1]->size, 0);
  } else {
    EXPECT_EQ(got->centroids2, nullptr);
    EXPECT_EQ(got->edges, nullptr);
  }
}

// Shares one oracle run between its tests. The static strings are common state, so a test that
// needs altered bytes works on a copy.
class CodebookForm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cbtest::log_to_stderr();
    scratch_ = new vimo4_test::ScratchDir;
    dir_ = scratch_->path();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(cbtest::run_oracle("codebook_form.py", dir_));
    flat_ = cbtest::slurp(dir_ + "/flat.bin");
    two_ = cbtest::slurp(dir_ + "/two.bin");
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  // The caller owns the result, which is null when the block is refused.
  static codebook_t* parse(const std::string& bytes) {
    return codebook_read_from_memory(reinterpret_cast<const uint8_t*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  }

  static vimo4_test::ScratchDir* scratch_;
  static std::string dir_, flat_, two_;
};
vimo4_test::ScratchDir* CodebookForm::scratch_ = nullptr;
std::string CodebookForm::dir_, CodebookForm::flat_, CodebookForm::two_;

struct FormCase {
  // Also the stem of the oracle's file name, as in flat.bin and two.bin.
  const char* name;
  int type;
  int size2_arg;  // a flat codebook is written with size2 0 whatever is passed
};

TEST_F(CodebookForm, WritesTheBytesOfAnIndependentlyPackedCodebook) {
  const FormCase cases[] = {{"flat", 0, 5}, {"two", 1, kS2}};
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    codebook_t* cb = formula_codebook(c.type, c.size2_arg);
    const std::string& want = c.type == 0 ? flat_ : two_;
    uint8_t* buf = nullptr;
    size_t len = 0;
    codebook_save_to_memory(cb, &buf, &len);
    // Fatal, because the memcmp below reads len bytes from both buffers.
    ASSERT_EQ(len, want.size());
    EXPECT_EQ(memcmp(buf, want.data(), len), 0);
    free(buf);

    // The prefix keeps the oracle's own flat.bin and two.bin from being overwritten; another test
    // reads them from this directory.
    std::string path = dir_ + "/saved_" + c.name + ".bin";
    codebook_save(cb, path.c_str());
    EXPECT_EQ(cbtest::slurp(path), want);
    codebook_delete(cb);
  }
}

TEST_F(CodebookForm, ReadsEveryFieldFromMemoryAndFromAFile) {
  const FormCase cases[] = {{"flat", 0, 0}, {"two", 1, kS2}};
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    codebook_t* want = formula_codebook(c.type, c.size2_arg);
    const std::string& bytes = c.type == 0 ? flat_ : two_;
    codebook_t* mem = parse(bytes);
    expect_equal_codebooks(mem, want);
    codebook_t* file = codebook_read((dir_ + "/" + c.name + ".bin").c_str());
    expect_equal_codebooks(file, want);
    // Rebuilding the table again changes nothing and leaks nothing.
    if (mem != nullptr) codebook_fill_centroid_tab(mem);
    expect_equal_codebooks(mem, want);
    codebook_delete(mem);
    codebook_delete(file);
    codebook_delete(want);
  }
}

TEST_F(CodebookForm, EveryTruncatedBlockIsRefusedAndTrailingBytesAreIgnored) {
  // The log setting outlives this test, so it is put back at the end; later tests look for log
  // lines on stderr.
  quelt_log_open(LOG_METHOD_STD, 1, nullptr, 0);  // silence the refusals
  for (const std::string* form : {&flat_, &two_}) {
    for (size_t len = 0; len < form->size(); len++) {
      codebook_t* cb = codebook_read_from_memory(reinterpret_cast<const uint8_t*>(form->data()),
                                                 static_cast<int>(len));
      EXPECT_EQ(cb, nullptr) << len;
      // Null is accepted, so this call matters only when a short block was wrongly taken.
      codebook_delete(cb);
    }
    codebook_t* exact = parse(*form);
    // The header determines how long the block is, so seven surplus bytes must not matter.
    codebook_t* longer = parse(*form + std::string(7, '\x55'));
    EXPECT_NE(exact, nullptr);
    EXPECT_NE(longer, nullptr);
    codebook_delete(exact);
    codebook_delete(longer);
  }
  cbtest::log_to_stderr();
}

// One int32 written over an otherwise valid two.bin, so that a refusal can be traced to that field
// alone.
struct HeaderPatch {
  const char* what;
  size_t offset;  // into two.bin
  int32_t value;
};

TEST_F(CodebookForm, MalformedHeadersGiveNullWithALogLine) {
  // Position of the projection count: 12 header bytes, 1536 for centroids1, 1024 for centroids2
  // and 24 for the edges give 2596.
  const size_t p_off = 12 + 512 * kS1 + 512 * kS2 + 4 * kS1 * kS2;
  // Several values sit right at a limit. With 2^22 words of 512 bytes, centroids1 would take 2^31
  // bytes, one more than a signed 32-bit int can hold, and 65 projections are one more than a
  // 64-bit signature has room for.
  const HeaderPatch cases[] = {
      {"type 2", 0, 2},
      {"type -1", 0, -1},
      {"size1 -1", 4, -1},
      {"size1 0", 4, 0},
      {"size1 2^22", 4, 4194304},
      {"size1 max", 4, 0x7fffffff},
      {"size2 0", 8, 0},
      {"size2 -5", 8, -5},
      {"size2 max", 8, 0x7fffffff},
      {"P 0", p_off, 0},
      {"P 65", p_off, 65},
      {"P -1", p_off, -1},
      {"P max", p_off, 0x7fffffff},
  };
  for (const HeaderPatch& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = two_;
    memcpy(&bytes[c.offset], &c.value, 4);
    // Captured afresh for each case, so that every refusal has to log its own line.
    testing::internal::CaptureStderr();
    codebook_t* cb = parse(bytes);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cb, nullptr);
    EXPECT_NE(log.find("Malformed codebook"), std::string::npos) << log;
    codebook_delete(cb);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(codebook_read_from_memory(nullptr, 100), nullptr);
  EXPECT_EQ(parse(""), nullptr);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Can not open file !"), std::string::npos) << log;
}

TEST_F(CodebookForm, AFlatBlockIgnoresTheSize2OfItsHeader) {
  std::string bytes = flat_;
  int32_t five = 5;
  // Byte 8 holds size2, after type and size1. A reader that believed the 5 would look for 2560
  // bytes of second-level centroids that a flat block does not contain.
  memcpy(&bytes[8], &five, 4);
  codebook_t* cb = parse(bytes);
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(cb->size2, 0);
  EXPECT_EQ(cb->centroid_tab, nullptr);
  codebook_delete(cb);
}

TEST_F(CodebookForm, FileErrors) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(codebook_read((dir_ + "/missing.bin").c_str()), nullptr);
  std::string short_path = dir_ + "/short.bin";
  // Only the last byte is missing, so the header is valid and the failure comes at the medians.
  // Two lines are expected: the reason from the block and the message naming the file.
  cbtest::write_array(short_path, two_.data(), two_.size() - 1);
  EXPECT_EQ(codebook_read(short_path.c_str()), nullptr);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Can not open file `" + dir_ + "/missing.bin' !"), std::string::npos) << log;
  // The message is exactly the library's, whatever the reason given before it.
  EXPECT_NE(log.find(") Could not read `" + short_path + "' !\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Malformed codebook file: block ends before the end of the medians\n"),
            std::string::npos)
      << log;
}

// Outside the fixture, so that the child process makes no scratch directory
// it cannot remove.
TEST(CodebookSaveDeathTest, AFileThatCannotBeOpenedEndsTheProcess) {
  // This style runs the test again from its start in a new process, so the log setup and the
  // codebook below are made there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cbtest::log_to_stderr();
  codebook_t* cb = formula_codebook(0, 0);
  // /dev/null is not a directory, so opening a path beneath it fails whatever the user's rights.
  EXPECT_EXIT(codebook_save(cb, "/dev/null/codebook.bin"), ::testing::ExitedWithCode(255),
              "Can not open file `/dev/null/codebook.bin'");
  // The save ran in the child, so the parent's codebook is still there to free.
  codebook_delete(cb);
}

TEST(CodebookNew, RecordAndRefusals) {
  cbtest::log_to_stderr();
  codebook_t* flat = codebook_new(0, 4, 9);
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->size2, 0);
  EXPECT_EQ(flat->he_proj_nb, 64);
  EXPECT_EQ(flat->he_p, nullptr);
  EXPECT_EQ(flat->he_medians, nullptr);
  codebook_delete(flat);
  codebook_t* two = codebook_new(1, 4, 2);
  ASSERT_NE(two, nullptr);
  ASSERT_NE(two->centroid_tab, nullptr);
  // Entries stay null until codebook_fill_centroid_tab builds them.
  EXPECT_EQ(two->centroid_tab[0], nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(two->edges) % 16, 0u);
  codebook_delete(two);
  codebook_delete(nullptr);

  testing::internal::CaptureStderr();
  // An empty size gives null and the process goes on, unlike the unknown type below, which ends
  // it.
  EXPECT_EQ(codebook_new(0, 0, 0), nullptr);
  EXPECT_EQ(codebook_new(1, 4, 0), nullptr);
  testing::internal::GetCapturedStderr();

  // GoogleTest restores its flags after each test, so the style set in the other death test does
  // not carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(codebook_new(2, 4, 2), ::testing::ExitedWithCode(255), "codebook type not valid !");
}

}  // namespace
