/*
 * Checks that descriptor records and lists are stored, read, grown, sorted and copied correctly.
 * The three records from make_record are also packed by a Python script, so the writers can be
 * compared byte for byte with its files and the readers field by field with the in-memory records
 * through expect_same. The DescFiles fixture runs the script once per suite into a temporary
 * directory, whose path all its tests share, and gives each test a new list of the three records.
 * The remaining tests need no files and work on lists and records built in memory.
 */
#include "src/descriptors/local_desc_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/descriptors/local_desc.h"
#include "src/tools/quelt_log.h"

namespace {

// The three records that tests/oracles/local_desc.py packs with struct.
local_desc_t* make_record(int i) {
  // Record 1 has no vector. It covers the case where a full file must still hold 128 values for a
  // record that has none.
  local_desc_t* d = local_desc_new(i != 1);
  // These values and those set below have exact binary float forms, for example 0.0078125 is 2 to
  // the power -7. The file tests can therefore compare with plain equality.
  const float mi[3][4] = {{1.5f, -0.25f, 0.125f, 0.75f},
                          {1.0f, 0.0f, 0.0f, 1.0f},
                          {-2.0f, 3.5f, -4.75f, 0.0078125f}};
  for (int k = 0; k < 4; k++) d->mi[k] = mi[i][k];
  if (i == 0) {
    d->image_w = 640; d->image_h = 480; d->x = 12.5f; d->y = -3.25f; d->scale = 1.5f;
    d->angle = 0.75f; d->cornerness = 1234.5f; d->patch_mean = 0.5f; d->patch_var = 2.0f;
    for (int k = 0; k < 128; k++) d->desc[k] = k * 0.5f + 0.25f;
    // The highest and lowest bits are both set, so a signature cut to 32 bits or written in
    // another byte order would not compare equal.
    d->vw = -7; d->binsign = 0x8000000000000001ULL;
  } else if (i == 1) {
    d->image_w = 1; d->image_h = 2; d->x = 0.0f; d->y = 0.001953125f; d->scale = 2.25f;
    d->angle = -3.0f; d->cornerness = -0.0625f;
    d->vw = 123456; d->binsign = 0xDEADBEEFCAFEBABEULL;
  } else {
    // A negative width and a height above 65535 show that both fields keep their sign and more
    // than 16 bits.
    d->image_w = -5; d->image_h = 70000; d->x = 8192.0f; d->y = 4096.5f;
    d->scale = 0.0009765625f; d->angle = 6.25f; d->cornerness = 65504.0f;
    for (int k = 0; k < 128; k++) d->desc[k] = (k % 2 ? -1.0f : 1.0f) * k;
    d->vw = INT32_MAX; d->binsign = UINT64_MAX;
  }
  return d;
}

// Field-by-field equality; summary reads compare only what a summary holds.
void expect_same(const local_desc_t* got, const local_desc_t* want, bool summary) {
  // A summary does not store the image size or the patch statistics, so its reader must leave them
  // at zero. These fields are checked for zero rather than skipped.
  EXPECT_EQ(got->image_w, summary ? 0 : want->image_w);
  EXPECT_EQ(got->image_h, summary ? 0 : want->image_h);
  EXPECT_EQ(got->x, want->x);
  EXPECT_EQ(got->y, want->y);
  EXPECT_EQ(got->scale, want->scale);
  EXPECT_EQ(got->angle, want->angle);
  for (int k = 0; k < 4; k++) EXPECT_EQ(got->mi[k], want->mi[k]) << k;
  EXPECT_EQ(got->cornerness, want->cornerness);
  EXPECT_EQ(got->patch_mean, summary ? 0.0f : want->patch_mean);
  EXPECT_EQ(got->patch_var, summary ? 0.0f : want->patch_var);
  EXPECT_EQ(got->vw, want->vw);
  EXPECT_EQ(got->binsign, want->binsign);
  if (summary) {
    EXPECT_EQ(got->desc, nullptr);
  } else {
    // A failed ASSERT leaves only this helper, not the calling test. It is needed here because the
    // loop below dereferences the vector.
    ASSERT_NE(got->desc, nullptr);
    // A wanted record without a vector stands for 128 zeros, which is what a full file gives back
    // for record 1.
    for (int k = 0; k < 128; k++)
      EXPECT_EQ(got->desc[k], want->desc ? want->desc[k] : 0.0f) << k;
  }
}

// A file that cannot be opened comes back as an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DescFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/local_desc_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string cmd = "/usr/bin/python3 " VIMO_SOURCE_DIR "/tests/oracles/local_desc.py " + dir_;
    // The tests read files that the script writes into this directory, so a nonzero exit status
    // stops the setup here.
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    std::string cmd = "rm -rf " + dir_;
    (void)system(cmd.c_str());
  }
  void SetUp() override {
    // The log is opened before each test because several tests look for its messages in the
    // captured stderr.
    quelt_log_open(LOG_METHOD_STD, 7, nullptr, 0);
    list_ = local_desc_list_new();
    // The list takes over the new records. No test using this fixture deletes them one by one;
    // TearDown only deletes the list.
    for (int i = 0; i < 3; i++) local_desc_list_append(list_, make_record(i));
  }
  void TearDown() override { local_desc_list_delete(list_); }
  static std::string path(const char* name) { return dir_ + "/" + name; }

  static std::string dir_;
  local_desc_list_t* list_ = nullptr;
};
std::string DescFiles::dir_;

TEST_F(DescFiles, WritersMatchIndependentByteLayout) {
  std::string full = path("mine_full.bin"), summary = path("mine_summary.bin");
  // With a zero mask the mode on disk is exactly the one the writer asked for. Under a mask of
  // 077, a request for 0666 would also end up as 0600 and the check below would prove nothing.
  mode_t old = umask(0);
  local_desc_list_save(list_, full.c_str());
  local_descsummary_list_save(list_, summary.c_str());
  umask(old);
  // Written for their owner only, whatever the umask.
  for (const std::string& written : {full, summary}) {
    struct stat st;
    ASSERT_EQ(stat(written.c_str(), &st), 0);
    // The mask removes the file type bits and keeps the permissions together with the setuid,
    // setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << written;
  }
  // A full record is 64 bytes of fixed fields plus 128 floats of 4 bytes, which makes 576. There
  // is no header, so three records take 1728 bytes.
  EXPECT_EQ(slurp(full).size(), 3u * 576);
  EXPECT_EQ(slurp(full), slurp(path("full.bin")));
  // A summary file starts with a 4-byte count. Its records leave out the vector, the image size
  // and the patch statistics: 576 - 512 - 8 - 8 = 48 bytes each, 148 in total.
  EXPECT_EQ(slurp(summary).size(), 4u + 3 * 48);
  EXPECT_EQ(slurp(summary), slurp(path("summary.bin")));

  // The record writers produce the same bytes as the list writers.
  FILE* fp = fopen(full.c_str(), "wb");
  FILE* fs = fopen(summary.c_str(), "wb");
  for (int i = 0; i < 3; i++) {
    local_desc_save(list_->data[i], fp);
    local_descsummary_save(list_->data[i], fs);
  }
  // Both streams must be closed before the files are read back, since buffered bytes may not have
  // reached them yet.
  fclose(fp);
  fclose(fs);
  EXPECT_EQ(slurp(full), slurp(path("full.bin")));
  // The record writer does not know the number of records and writes no count, so the first 4
  // bytes of the reference are left out.
  EXPECT_EQ(slurp(summary), slurp(path("summary.bin")).substr(4));
}

TEST_F(DescFiles, ReadersDecodeIndependentBytes) {
  local_desc_list_t* full = local_desc_list_read(path("full.bin").c_str());
  ASSERT_NE(full, nullptr);
  ASSERT_EQ(full->size, 3);
  for (int i = 0; i < 3; i++) expect_same(full->data[i], list_->data[i], false);

  // The starting value differs from the expected count, so a reader that never stored it would be
  // noticed.
  int nb = -42;
  local_desc_list_t* summary = local_descsummary_list_read(path("summary.bin").c_str(), &nb);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(nb, 3);
  ASSERT_EQ(summary->size, 3);
  for (int i = 0; i < 3; i++) expect_same(summary->data[i], list_->data[i], true);

  // read_add appends after what the list holds and reports how many.
  EXPECT_EQ(local_desc_list_read_add(summary, path("full.bin").c_str()), 3);
  ASSERT_EQ(summary->size, 6);
  // The list now mixes three summary records without vectors and three full ones. Index 5 is the
  // third record of the full file.
  expect_same(summary->data[5], list_->data[2], false);
  local_desc_list_delete(full);
  local_desc_list_delete(summary);
}

// The single-record reader on the independent bytes: each call takes the
// next 48 bytes; a short tail gives no record.
TEST_F(DescFiles, SummaryRecordReader) {
  FILE* fp = fopen(path("summary_partial.bin").c_str(), "rb");  // count 3, 2 records + 20 bytes
  ASSERT_NE(fp, nullptr);
  // The record reader knows nothing of the count, so the caller has to step over those 4 bytes
  // first.
  ASSERT_EQ(fseek(fp, 4, SEEK_SET), 0);
  for (int i = 0; i < 2; i++) {
    local_desc_t* d = local_descsummary_read(fp);
    ASSERT_NE(d, nullptr) << i;
    expect_same(d, list_->data[i], true);
    local_desc_delete(d);
  }
  // Only 20 of the 48 bytes are left, which must give null rather than a half-filled record.
  EXPECT_EQ(local_descsummary_read(fp), nullptr);
  fclose(fp);
}

TEST_F(DescFiles, EmptyListRoundTrips) {
  local_desc_list_t* empty = local_desc_list_new();
  std::string full = path("empty_full.bin"), summary = path("empty_summary.bin");
  local_desc_list_save(empty, full.c_str());
  local_descsummary_list_save(empty, summary.c_str());
  EXPECT_EQ(slurp(full).size(), 0u);
  // The length is given explicitly because a literal of zero bytes would end at the first one. An
  // empty summary file is just its count of 0.
  EXPECT_EQ(slurp(summary), std::string(4, '\0'));
  local_desc_list_t* back = local_desc_list_read(full.c_str());
  // An empty file is a valid empty list; null is kept for failures such as a file that does not
  // open.
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->size, 0);
  int nb = -1;
  local_desc_list_t* sback = local_descsummary_list_read(summary.c_str(), &nb);
  ASSERT_NE(sback, nullptr);
  EXPECT_EQ(sback->size, 0);
  EXPECT_EQ(nb, 0);
  local_desc_list_delete(back);
  local_desc_list_delete(sback);
  local_desc_list_delete(empty);
}

// Damaged and lying files: only the complete records really present are
// read, the stored count is reported as is, and every case is logged.
TEST_F(DescFiles, DamagedFilesReadWhatIsThere) {
  struct Case {
    const char* file;
    int records;  // complete records expected
    int nb;       // count reported
  };
  // Size and reported count are checked separately: summary_short.bin claims 5 records but holds
  // 3, so the list has 3 and nb is 5. A count of -1 gives an empty list, and INT_MAX must not lead
  // to room for some 103 GB of records.
  const Case cases[] = {
      {"summary_short.bin", 3, 5},
      {"summary_partial.bin", 2, 3},
      {"summary_negative.bin", 0, -1},
      {"summary_huge.bin", 2, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    int nb = 12345;
    testing::internal::CaptureStderr();
    local_desc_list_t* l = local_descsummary_list_read(path(c.file).c_str(), &nb);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(nb, c.nb);
    ASSERT_EQ(l->size, c.records);
    for (int i = 0; i < c.records; i++) expect_same(l->data[i], list_->data[i], true);
    // The summary reader logs under the name local_desc_list_read, which is not a substring of its
    // own name.
    EXPECT_NE(log.find("local_desc_list_read"), std::string::npos) << log;
    local_desc_list_delete(l);
  }

  // A trailing partial full record is dropped.
  testing::internal::CaptureStderr();
  local_desc_list_t* l = local_desc_list_read(path("full_partial.bin").c_str());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->size, 2);
  expect_same(l->data[1], list_->data[1], false);
  EXPECT_NE(log.find("Partial record of 100 bytes"), std::string::npos) << log;
  local_desc_list_delete(l);

  // No room for the count: no list, count not stored.
  int nb = 77;
  testing::internal::CaptureStderr();
  EXPECT_EQ(local_descsummary_list_read(path("summary_nocount.bin").c_str(), &nb), nullptr);
  // The text is not needed, but the capture must be ended before another one can start.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(nb, 77);
}

TEST_F(DescFiles, OpenFailures) {
  // The parent directories do not exist, so opening fails for reading and for writing alike.
  std::string missing = path("no/such/file");
  testing::internal::CaptureStderr();
  EXPECT_EQ(local_desc_list_read(missing.c_str()), nullptr);
  // A failed append returns 0 and must leave the three records in place, as the size check below
  // confirms.
  EXPECT_EQ(local_desc_list_read_add(list_, missing.c_str()), 0);
  int nb = 9;
  EXPECT_EQ(local_descsummary_list_read(missing.c_str(), &nb), nullptr);
  local_desc_list_save(list_, missing.c_str());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(nb, 9);
  EXPECT_EQ(list_->size, 3);
  // The message carries its own newline: the log line ends with an empty one.
  std::string msg = "Can not open file `" + missing + "' !\n\n";
  EXPECT_NE(log.find("(local_desc_list_read:"), std::string::npos) << log;
  EXPECT_NE(log.find("(local_desc_list_save:"), std::string::npos) << log;
  EXPECT_NE(log.find(msg), std::string::npos) << log;

  // Unlike the full writer, which logs and returns, the summary writer ends the process.
  // EXPECT_EXIT runs it in a child process so that the test program survives.
  EXPECT_EXIT(local_descsummary_list_save(list_, missing.c_str()),
              testing::ExitedWithCode(255), "Unable to create file");
}

TEST(LocalDescList, GrowthFromTenByHalfAndNeverStalls) {
  local_desc_list_t* list = local_desc_list_new();
  EXPECT_EQ(list->alloc_size, 0);
  EXPECT_EQ(list->data, nullptr);
  // The capacity starts at 10 and grows by half, rounded down, when the list is full: append 11
  // gives 10 + 5 = 15 and append 16 gives 15 + 7 = 22.
  const int expected[] = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 15, 15, 15, 15, 15, 22};
  for (int i = 0; i < 16; i++) {
    local_desc_list_append(list, local_desc_new(false));
    EXPECT_EQ(list->alloc_size, expected[i]) << "after append " << i + 1;
  }
  // A list trimmed to exactly one slot (as the selector leaves it) grows too.
  for (int i = 1; i < list->size; i++) local_desc_delete(list->data[i]);
  list->size = 1;
  // Growing by half in integers would give 1 + 0 = 1 here, so the append needs a larger minimum
  // step to make room.
  list->alloc_size = 1;
  list->data = static_cast<local_desc_t**>(realloc(list->data, sizeof(local_desc_t*)));
  for (int i = 0; i < 3; i++) local_desc_list_append(list, local_desc_new(true));
  EXPECT_EQ(list->size, 4);
  EXPECT_GE(list->alloc_size, 4);
  local_desc_list_delete(list);
  local_desc_list_delete(nullptr);
}

local_desc_list_t* list_of_words(const std::vector<int>& words) {
  local_desc_list_t* list = local_desc_list_new();
  for (int w : words) {
    local_desc_t* d = local_desc_new(false);
    d->vw = w;
    local_desc_list_append(list, d);
  }
  return list;
}

// norm2 is the root of the summed squares of the lengths of runs of equal neighbouring words. In
// 3, 3, 5, 3 the runs are 2, 1 and 1, giving 4 + 1 + 1 = 6; the last 3 does not join the first
// two. Whole-word counts therefore need a sorted list. norm1 is simply the number of records.
TEST(LocalDescList, NormsOverRunsOfWords) {
  struct Case {
    std::vector<int> words;
    double norm2;
  };
  const Case cases[] = {{{3, 3, 5, 3}, std::sqrt(6.0)},
                        {{3, 3, 3, 5}, std::sqrt(10.0)},
                        {{}, 0.0},
                        {{7}, 1.0},
                        {{1, 2, 3}, std::sqrt(3.0)}};
  for (const Case& c : cases) {
    local_desc_list_t* list = list_of_words(c.words);
    EXPECT_DOUBLE_EQ(local_desc_list_norm2(list), c.norm2) << c.words.size();
    EXPECT_EQ(local_desc_list_norm1(list), static_cast<double>(c.words.size()));
    local_desc_list_delete(list);
  }
}

TEST(LocalDescList, SortByWordHandlesExtremeWords) {
  // INT32_MIN and INT32_MAX side by side: a plain difference would overflow.
  local_desc_list_t* list = list_of_words({5, INT32_MAX, -3, INT32_MIN, 5, 0, 2});
  local_desc_list_sort_by_vw(list);
  const int sorted[] = {INT32_MIN, -3, 0, 2, 5, 5, INT32_MAX};
  for (int i = 0; i < 7; i++) EXPECT_EQ(list->data[i]->vw, sorted[i]) << i;
  // Sorting brings the two fives together: five single words and one run of two give 5 + 4 = 9. In
  // the unsorted order the sum would be 7.
  EXPECT_DOUBLE_EQ(local_desc_list_norm2(list), std::sqrt(9.0));
  local_desc_list_delete(list);
  local_desc_list_t* empty = local_desc_list_new();
  // A list that was never appended to has null data, and sorting it must still work.
  local_desc_list_sort_by_vw(empty);
  local_desc_list_delete(empty);
}

TEST(LocalDesc, NewAndCopyWithAndWithoutVectors) {
  local_desc_t* bare = local_desc_new(false);
  EXPECT_EQ(bare->desc, nullptr);
  // A new record starts with the identity as its 2 x 2 shape.
  const float id[4] = {1, 0, 0, 1};
  for (int k = 0; k < 4; k++) EXPECT_EQ(bare->mi[k], id[k]);
  EXPECT_EQ(bare->x, 0.0f);
  EXPECT_EQ(bare->vw, 0);
  EXPECT_EQ(bare->binsign, 0u);
  local_desc_t* zeros = local_desc_new(true);
  ASSERT_NE(zeros->desc, nullptr);
  for (int k = 0; k < 128; k++) EXPECT_EQ(zeros->desc[k], 0.0f);

  local_desc_t* full = make_record(0);
  local_desc_t* deep = local_desc_copy(full, true);
  ASSERT_NE(deep->desc, full->desc);
  expect_same(deep, full, false);
  // Writing to the copy shows that the vectors are separate; the original keeps its first value, 0
  // * 0.5 + 0.25.
  deep->desc[0] = -1.0f;
  EXPECT_EQ(full->desc[0], 0.25f);

  local_desc_t* dropped = local_desc_copy(full, false);
  EXPECT_EQ(dropped->desc, nullptr);
  EXPECT_EQ(dropped->binsign, full->binsign);
  EXPECT_EQ(dropped->patch_var, full->patch_var);

  local_desc_t* novec = make_record(1);  // no vector
  ASSERT_EQ(novec->desc, nullptr);
  local_desc_t* filled = local_desc_copy(novec, true);
  expect_same(filled, novec, false);  // 128 zeros

  for (local_desc_t* d : {bare, zeros, full, deep, dropped, novec, filled}) local_desc_delete(d);
  local_desc_delete(nullptr);
}

// A deep copy, record by record: new records, equal fields, vectors copied,
// dropped or filled with zeros as asked.
TEST(LocalDescList, CopyIsDeep) {
  local_desc_list_t* list = local_desc_list_new();
  for (int i = 0; i < 3; i++) local_desc_list_append(list, make_record(i));
  for (bool with : {true, false}) {
    SCOPED_TRACE(with);
    local_desc_list_t* copy = local_desc_list_copy(list, with);
    ASSERT_EQ(copy->size, 3);
    for (int i = 0; i < 3; i++) {
      const local_desc_t* c = copy->data[i];
      ASSERT_NE(c, list->data[i]);
      EXPECT_EQ(c->vw, list->data[i]->vw);
      EXPECT_EQ(c->binsign, list->data[i]->binsign);
      EXPECT_EQ(c->patch_var, list->data[i]->patch_var);
      if (!with) {
        EXPECT_EQ(c->desc, nullptr);
        continue;
      }
      ASSERT_NE(c->desc, nullptr);
      // A shared vector would be released with the first copy while the source list still needs it
      // for the second pass.
      EXPECT_NE(c->desc, list->data[i]->desc);
      for (int k = 0; k < 128; k++)
        EXPECT_EQ(c->desc[k], list->data[i]->desc ? list->data[i]->desc[k] : 0.0f) << i << " " << k;
    }
    local_desc_list_delete(copy);
  }
  local_desc_list_delete(list);
}

TEST(LocalDesc, ImageMappingScalesThenRotates) {
  // (s M) R(a) worked by hand: R(pi/2) = [0 -1; 1 0], so [a b; c d] R = [b -a; d -c].
  local_desc_t* d = local_desc_new(false);
  const float m[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  for (int k = 0; k < 4; k++) d->mi[k] = m[k];
  d->scale = 0.5f;
  float out[4];
  d->angle = 0.0f;
  local_desc_image_mapping(d, out);
  const float at0[4] = {0.5f, 1.0f, 1.5f, 2.0f};
  for (int k = 0; k < 4; k++) EXPECT_FLOAT_EQ(out[k], at0[k]);
  // The float nearest to pi/2 is not exact, so its cosine is a tiny nonzero number and the results
  // are compared within a tolerance. With the scaled matrix 0.5, 1, 1.5, 2, the rule above gives
  // 1, -0.5, 2, -1.5.
  d->angle = static_cast<float>(M_PI / 2);
  local_desc_image_mapping(d, out);
  const float at90[4] = {1.0f, -0.5f, 2.0f, -1.5f};
  for (int k = 0; k < 4; k++) EXPECT_NEAR(out[k], at90[k], 1e-6f) << k;
  // The record's own shape is left as it was.
  for (int k = 0; k < 4; k++) EXPECT_EQ(d->mi[k], m[k]);
  local_desc_delete(d);
}

}  // namespace
