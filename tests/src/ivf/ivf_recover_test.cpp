// Commit log: record text against an independent writer, escaping, replay
// after a simulated crash, clean-up after a confirmed save, logs that belong
// to another index (clear, then add, then restart), damaged logs and older
// logs without a base record.
#include "src/ivf/ivf_recover.h"

#include <dirent.h>
#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/src/ivf/ivf_read_test_util.h"
#include "tests/support/unwritable_dir.h"

using namespace ivfio;

namespace {

const int kWords = 24;

std::string log_text(const Instance &inst) { return slurp(inst.path("ivfCommitlog.txt")); }

int count_tmp(const Instance &inst) {
  int n = 0;
  DIR *d = opendir(inst.path("descs/temp").c_str());
  if (d == nullptr) return -1;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") n++;
  }
  closedir(d);
  return n;
}

// Saves the index as INST/index.bin and cleans the log, as a caller does
// after a confirmed save.
void save_confirmed(ivf_t *ivf, const Instance &inst) {
  ASSERT_TRUE(save_file(ivf, inst.path("index.bin")));
  ivf_recover_clean(ivf->descpath, ivf->commitlogpath);
}

// An index of three images, saved; the log is empty afterwards.
ivf_t *saved_index(const Instance &inst) {
  ivf_t *ivf = ivf_new(kWords, 2, 0, 1, 1, inst.descpath());
  add_image(ivf, 1, 12, -1, "one", "first");
  add_image(ivf, 2, 9, 40, "two", "second");
  add_image(ivf, 3, 15, -1, "three", "third");
  save_confirmed(ivf, inst);
  return ivf;
}

ivf_t *restart(const Instance &inst) { return load_file(inst.path("index.bin"), inst.descpath()); }

// The names in INST/descs/temp (recovery copies and aside directories).
std::vector<std::string> temp_entries(const Instance &inst) {
  std::vector<std::string> out;
  if (DIR *d = opendir(inst.path("descs/temp").c_str())) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(IvfRecover, EscapingTable) {
  struct {
    const char *plain, *escaped;
  } cases[] = {
      {"", ""},         {"a,b", "a$Cb"},     {"$", "$$"},
      {"$C", "$$C"},    {"\n", "$L"},        {"x$Ly", "x$$Ly"},
      {"\xc3\xa9,\xe2\x82\xac\n", "\xc3\xa9$C\xe2\x82\xac$L"},
  };
  for (const auto &c : cases) {
    char out[64], back[64];
    ivf_recover_escape_character(out, c.plain);
    EXPECT_STREQ(out, c.escaped);
    ivf_recover_unescape_character(back, out);
    EXPECT_STREQ(back, c.plain);
  }
  char out[16];
  char odd[] = "$q$";  // any other escaped character stands for itself
  ivf_recover_unescape_character(out, odd);
  EXPECT_STREQ(out, "q");
}

TEST(IvfRecover, CsvDecodeTable) {
  struct {
    const char *line, *delim;
    int size;
    std::vector<const char *> fields;  // null: none
  } cases[] = {
      {"add,7,a,b,*\n", ",", 5, {"add", "7", "a", "b", "*\n"}},
      {"a,b,c", ",", 5, {"a", "b", "c", nullptr, nullptr}},
      {"a,b,c,d", ",", 2, {"a", "b"}},
      {"a::b", "::", 3, {"a", "b", nullptr}},
      {"", ",", 2, {"", nullptr}},
  };
  for (const auto &c : cases) {
    std::vector<char *> out((size_t)c.size);
    std::string line = c.line;
    csv_decode(&line[0], c.delim, out.data(), c.size);
    for (int i = 0; i < c.size; i++) {
      if (c.fields[i] == nullptr)
        EXPECT_EQ(out[i], nullptr) << c.line << " " << i;
      else
        EXPECT_STREQ(out[i], c.fields[i]) << c.line << " " << i;
    }
    csv_delete(out.data(), c.size);
  }
}

// The records are written as an independent writer of the format writes
// them, after the base record naming the index.
TEST(IvfRecover, RecordsMatchTheIndependentText) {
  Instance inst;
  ivf_t *ivf = ivf_new(kWords, 2, 0, 1, 1, inst.descpath());
  local_desc_list_t *list = make_list(0, 5, kWords);
  ivf_add(ivf, list, -1, "x", "y", nullptr, 1);  // not logged
  unsigned char md5a[16] = {1, 0xab};
  unsigned char md5b[16];
  memset(md5b, 0xff, 16);
  ivf_recover_add2commitlog("add", ivf, list, 7, "a,b", "x", md5a);
  ivf_recover_add2commitlog("add", ivf, list, 8, "$", "", nullptr);
  ivf_recover_add2commitlog("upd", ivf, nullptr, 1, nullptr, "line1\nline2,$C", nullptr);
  ivf_recover_add2commitlog("del", ivf, nullptr, 0, nullptr, nullptr, nullptr);
  ivf_recover_add2commitlog("add", ivf, list, 9, "\xc3\xa9\n", "$L", md5b);
  local_desc_list_delete(list);
  std::string text = log_text(inst);
  size_t second = text.find('\n', text.find('\n') + 1) + 1;
  std::string base = text.substr(0, second);
  EXPECT_EQ(base.substr(0, 15), "1,1\nbase,1,*,*,") << base;
  EXPECT_EQ(std::count(base.begin(), base.end(), ':'), 15);
  EXPECT_EQ(text.substr(second), oracle("ivf_log.py", "lines"));
  ivf_delete(ivf);
}

// Changes after a save, a crash without save, then a load: the index is the
// one from before the crash, also when loaded a second time. The save keeps
// the log; the clean-up after a confirmed save removes it with its copies.
TEST(IvfRecover, CrashThenLoadReplaysEveryChange) {
  Instance inst;
  ivf_t *ivf = saved_index(inst);
  add_image(ivf, 10, 11, -1, "a,b$c\nd", "sum,$L\n");
  add_image(ivf, 11, 7, 77, "B", "b", false);
  ivf_update_summary(ivf, 4, "b, again\n", 0);
  ivf_del(ivf, 3, 0);
  add_image(ivf, 12, 13, -1, "C", "c");
  ivf_del(ivf, 0, 0);
  ivf_update_summary(ivf, 1, "$$", 0);
  std::string before = dump(ivf);
  ivf_delete(ivf);  // crash

  for (int round = 0; round < 2; round++) {
    ivf_t *loaded = restart(inst);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(dump(loaded), before) << "load " << round;
    if (round == 1) {
      ASSERT_TRUE(save_file(loaded, inst.path("index2.bin")));
      EXPECT_TRUE(exists(inst.path("ivfCommitlog.txt")));  // kept until confirmed
      EXPECT_EQ(count_tmp(inst), 3);
      ivf_recover_clean(loaded->descpath, loaded->commitlogpath);
      EXPECT_FALSE(exists(inst.path("ivfCommitlog.txt")));
      EXPECT_EQ(count_tmp(inst), 0);
    }
    ivf_delete(loaded);
  }
}

// A cleared index starts its own log: after clear, add, crash, the saved
// index loads as saved (its own changes were cleared, the new ones belong to
// another index); later changes of the loaded index replay again.
TEST(IvfRecover, ClearThenAddThenRestart) {
  Instance inst;
  ivf_t *ivf = saved_index(inst);
  std::string saved = dump(ivf);
  add_image(ivf, 20, 10, -1, "before clear", "x");
  ivf_del(ivf, 1, 0);
  ivf_delete(ivf);
  ivf = ivf_new(kWords, 2, 0, 1, 1, inst.descpath());  // the clear
  for (int i = 0; i < 5; i++)  // slots past those of the saved index too
    add_image(ivf, 21 + i, 10, i, "after clear", "y");
  ivf_del(ivf, 0, 0);
  ivf_delete(ivf);  // crash

  ivf_t *loaded = restart(inst);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(dump(loaded), saved);
  add_image(loaded, 23, 8, -1, "later", "w");
  std::string later = dump(loaded);
  ivf_delete(loaded);  // crash
  loaded = restart(inst);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(dump(loaded), later);
  ivf_delete(loaded);
}

// A log written against one index is not applied to another loaded in the
// same instance, and does not mix with that index's own changes.
TEST(IvfRecover, AnotherIndexIsNotReplayedOnto) {
  Instance inst;
  ivf_t *f = saved_index(inst);
  ASSERT_EQ(rename(inst.path("index.bin").c_str(), inst.path("f.bin").c_str()), 0);
  add_image(f, 30, 9, -1, "f change", "x");
  ivf_del(f, 0, 0);
  ivf_delete(f);  // crash with a log against f

  Instance other;
  ivf_t *g = ivf_new(kWords, 2, 0, 1, 1, other.descpath());
  add_image(g, 31, 9, -1, "g0", "g");
  add_image(g, 32, 9, -1, "g1", "g");
  add_image(g, 33, 9, -1, "g2", "g");
  add_image(g, 34, 9, -1, "g3", "g");
  ASSERT_TRUE(save_file(g, inst.path("g.bin")));
  ivf_delete(g);

  ivf_t *loaded = load_file(inst.path("g.bin"), inst.descpath());
  ASSERT_NE(loaded, nullptr);
  std::string g_saved = dump(loaded);
  ivf_t *again = load_file(inst.path("g.bin"), other.descpath());
  EXPECT_EQ(dump(again), g_saved);
  ivf_delete(again);
  add_image(loaded, 35, 9, -1, "g change", "y");
  std::string g_changed = dump(loaded);
  ivf_delete(loaded);  // crash with a log against g

  ivf_t *gl = load_file(inst.path("g.bin"), inst.descpath());
  ASSERT_NE(gl, nullptr);
  EXPECT_EQ(dump(gl), g_changed);
  ivf_delete(gl);
  ivf_t *fl = load_file(inst.path("f.bin"), inst.descpath());
  ASSERT_NE(fl, nullptr);
  EXPECT_EQ(fl->nbvec, 3);
  EXPECT_EQ(fl->nbvec_real, 3);
  EXPECT_STREQ(fl->ids[0], "one");
  ivf_delete(fl);
}

// Damaged logs: the replay applies the records before the damage, never one
// after it, and the load goes on. Later changes follow the applied records.
TEST(IvfRecover, DamagedLogsApplyTheirIntactPrefix) {
  struct Case {
    const char *name;
    int applied;  // changes that survive
  } cases[] = {
      {"cut last record", 2}, {"missing copy", 1},   {"number is a path", 1},
      {"bad digest", 0},      {"lengths lie", 1},    {"binary junk", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Instance inst;
    ivf_t *ivf = saved_index(inst);
    std::vector<std::string> states{dump(ivf)};
    add_image(ivf, 40, 10, -1, "A", "a");
    states.push_back(dump(ivf));
    add_image(ivf, 41, 10, -1, "B", "b");
    states.push_back(dump(ivf));
    ivf_del(ivf, 0, 0);
    states.push_back(dump(ivf));
    ivf_delete(ivf);  // crash

    std::string logp = inst.path("ivfCommitlog.txt");
    std::string log = slurp(logp);
    size_t add_b = log.find("add,4,");  // the record of B (slot and label 4)
    ASSERT_NE(add_b, std::string::npos);
    std::string name = c.name;
    if (name == "cut last record") {
      log = log.substr(0, log.size() - 5);
    } else if (name == "missing copy") {
      unlink(inst.path("descs/temp/4.tmp").c_str());
    } else if (name == "number is a path") {
      spit(inst.path("descs/x.tmp"), "keep");
      log.replace(add_b, 6, "add,../x,");
    } else if (name == "bad digest") {
      size_t a = log.find("add,3,");
      size_t end = log.find('\n', a);
      size_t comma = log.rfind(',', end);
      log.replace(comma + 1, end - comma - 1, "1:2:3");
    } else if (name == "lengths lie") {
      size_t l1 = log.rfind('\n', add_b - 2) + 1;
      log.replace(l1, log.find('\n', l1) - l1, "9,1");
    } else {
      log = std::string("\x01\x02,\xff\n\n,,,,\n", 12) + log;
    }
    spit(logp, log);

    ivf_t *loaded = restart(inst);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(dump(loaded), states[(size_t)c.applied]);
    // The next change follows what was applied, and survives a crash.
    add_image(loaded, 42, 6, -1, "later", "z");
    std::string later = dump(loaded);
    ivf_delete(loaded);
    loaded = restart(inst);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(dump(loaded), later);
    ivf_recover_clean(loaded->descpath, loaded->commitlogpath);
    ivf_delete(loaded);
    if (name == "number is a path") {
      EXPECT_EQ(slurp(inst.path("descs/x.tmp")), "keep");
    }
  }
}

// The log, the recovery copies and the directory kept aside are owner-only
// whatever the umask.
TEST(IvfRecover, FileModesIgnoreTheUmask) {
  for (mode_t mask : {(mode_t)0, (mode_t)077}) {
    Instance inst;
    mode_t old = umask(mask);
    ivf_t *ivf = ivf_new(kWords, 2, 0, 1, 1, inst.descpath());
    add_image(ivf, 1, 5, -1, "a", "b");
    ivf_delete(ivf);
    ivf = ivf_new(kWords, 2, 0, 1, 1, inst.descpath());
    add_image(ivf, 2, 5, -1, "c", "d");  // a new index: the first log goes aside
    ivf_delete(ivf);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(inst.path("ivfCommitlog.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(inst.path("descs/temp/0.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(inst.path("descs/temp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    DIR *d = opendir(inst.path("descs/temp").c_str());
    int aside = 0;
    while (struct dirent *e = readdir(d)) {
      if (strncmp(e->d_name, "aside-", 6) != 0) continue;
      aside++;
      std::string dir = inst.path("descs/temp/") + e->d_name;
      ASSERT_EQ(stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_TRUE(exists(dir + "/ivfCommitlog.txt"));
      EXPECT_TRUE(exists(dir + "/0.tmp"));
    }
    closedir(d);
    EXPECT_EQ(aside, 1);
  }
}

// An older log (no base record, copies named by the record's number) is
// replayed as it stands.
TEST(IvfRecover, OlderLogIsReplayed) {
  Instance inst;
  ivf_t *ivf = saved_index(inst);
  ivf_delete(ivf);
  ASSERT_EQ(oracle("ivf_log.py", "old " + inst.root() + " 3"), "");
  ivf_t *loaded = restart(inst);
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->nbvec, 5);
  EXPECT_EQ(loaded->nbvec_real, 4);
  EXPECT_EQ(loaded->labels[0], -1);
  EXPECT_EQ(loaded->labels[3], 20);
  EXPECT_STREQ(loaded->ids[3], "p,q");
  EXPECT_STREQ(loaded->summaries[3], "new\nsummary");
  EXPECT_EQ(hex(loaded->md5s[3], 16), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(loaded->nbdesc[3], 3);
  EXPECT_EQ(loaded->labels[4], 21);
  EXPECT_STREQ(loaded->summaries[4], "t");
  EXPECT_EQ(loaded->md5s[4], nullptr);
  EXPECT_EQ(loaded->nbdesc[4], 1);
  // The log goes on in its own form, and a clean-up removes its copies.
  add_image(loaded, 50, 4, 22, "s", "t");
  EXPECT_TRUE(exists(inst.path("descs/temp/22.tmp")));
  ivf_recover_clean(loaded->descpath, loaded->commitlogpath);
  EXPECT_EQ(count_tmp(inst), 0);
  ivf_delete(loaded);
}

// A record that cannot be written (the log on a full device) refuses the
// change: nothing is applied, the log and the recovery copies are as they
// were, errno says why; the changes recorded before it replay after a crash.
TEST(IvfRecover, AnUnwritableRecordRefusesTheChange) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Instance inst;
  ivf_t *ivf = saved_index(inst);
  add_image(ivf, 60, 10, -1, "kept", "k");
  const std::string logp = inst.path("ivfCommitlog.txt");
  const std::string written = slurp(logp);
  const std::string state = dump(ivf);
  const int copies = count_tmp(inst);
  ASSERT_EQ(rename(logp.c_str(), inst.path("real.txt").c_str()), 0);
  ASSERT_EQ(symlink("/dev/full", logp.c_str()), 0);

  local_desc_list_t *list = make_list(61, 10, ivf->nbvw);
  errno = 0;
  EXPECT_EQ(ivf_add(ivf, list, -1, "lost", "l", nullptr, 0), IVF_NOT_RECORDED);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(ivf_replace(ivf, list, -1, "kept", "again", nullptr, 3), IVF_NOT_RECORDED);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(ivf_del(ivf, 3, 0), IVF_NOT_RECORDED);
  EXPECT_EQ(ivf_update_summary(ivf, 3, "changed", 0), IVF_NOT_RECORDED);
  local_desc_list_delete(list);
  EXPECT_EQ(dump(ivf), state) << "nothing applied";
  EXPECT_EQ(count_tmp(inst), copies) << "no recovery copy left behind";

  ASSERT_EQ(unlink(logp.c_str()), 0);
  ASSERT_EQ(rename(inst.path("real.txt").c_str(), logp.c_str()), 0);
  EXPECT_EQ(slurp(logp), written);
  ivf_delete(ivf);  // crash
  ivf_t *loaded = restart(inst);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(dump(loaded), state);
  ivf_delete(loaded);
}

// A replacement is one change: its addition and its deletion replay
// together; a log started by a clear continues with the adds after it.
TEST(IvfRecover, ReplacementAndStartedLogReplay) {
  Instance inst;
  ivf_t *ivf = saved_index(inst);
  local_desc_list_t *list = make_list(70, 10, ivf->nbvw);
  EXPECT_EQ(ivf_replace(ivf, list, -1, "two", "replaced", nullptr, 1), 3);
  local_desc_list_delete(list);
  EXPECT_EQ(ivf->labels[1], -1);
  std::string replaced = dump(ivf);
  ivf_delete(ivf);  // crash
  ivf_t *loaded = restart(inst);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(dump(loaded), replaced);
  ivf_delete(loaded);

  // The clear: a new empty index whose log starts with it; the old log and
  // its copies are kept aside.
  ivf_t *empty = ivf_new(kWords, 2, 0, 1, 1, inst.descpath());
  ASSERT_EQ(ivf_recover_start_log(empty), 1);
  int slots = -1;
  unsigned char fp[16];
  EXPECT_EQ(ivf_recover_log_base(inst.path("").c_str(), &slots, fp), 1);
  EXPECT_EQ(slots, 0);
  EXPECT_EQ(count_tmp(inst), 0);
  add_image(empty, 71, 9, -1, "after", "a");
  add_image(empty, 72, 9, -1, "after 2", "b");
  std::string cleared = dump(empty);
  ivf_delete(empty);  // crash
  std::string log = slurp(inst.path("ivfCommitlog.txt"));
  EXPECT_EQ(log.find("base"), log.rfind("base")) << "one base record: the adds continue the clear's log";
  ivf_t *fresh = ivf_new(kWords, 2, 0, 1, 1, inst.descpath());
  ivf_recover_recover_ivf(fresh);
  EXPECT_EQ(dump(fresh), cleared);
  ivf_delete(fresh);
}

// A log that cannot be kept aside is never lost: a clear whose new log
// cannot take its place (no aside directory can be made; the log cannot be
// moved, here because it is a mount point) is refused with the log and its
// recovery copies as they were, and a restart replays every acknowledged
// change; a log of another index met by the replay stays where it is.
TEST(IvfRecover, ALogThatCannotBeKeptAsideStaysWhereItIs) {
  enum { kNoAsideDirectory, kLogCannotMove };
  for (int c : {kNoAsideDirectory, kLogCannotMove}) {
    SCOPED_TRACE(c == kNoAsideDirectory ? "no aside directory" : "the log cannot move");
    Instance inst;
    ivf_t *ivf = saved_index(inst);
    add_image(ivf, 80, 10, -1, "acknowledged", "a");
    local_desc_list_t *list = make_list(81, 10, ivf->nbvw);
    ASSERT_EQ(ivf_replace(ivf, list, -1, "two", "replaced", nullptr, 1), 4);
    local_desc_list_delete(list);
    const std::string state = dump(ivf);
    const std::string logp = inst.path("ivfCommitlog.txt");
    const std::string written = slurp(logp);
    const std::vector<std::string> entries = temp_entries(inst);
    ASSERT_EQ(count_tmp(inst), 2);

    ivf_t *empty = ivf_new(kWords, 2, 0, 1, 1, inst.descpath());
    {
      std::unique_ptr<vimo4_test::UnwritableDir> unwritable;
      const std::string pinned = inst.path("pinned.txt");
      bool pinnedLog = false;
      if (c == kNoAsideDirectory) {
        unwritable.reset(new vimo4_test::UnwritableDir(inst.path("descs/temp")));
        if (!unwritable->ok()) GTEST_SKIP() << "descs/temp cannot be made unwritable here";
      } else {
        std::ofstream(pinned, std::ios::binary) << written;
        if (mount(pinned.c_str(), logp.c_str(), nullptr, MS_BIND, nullptr) != 0)
          GTEST_SKIP() << "no bind mount here: " << strerror(errno);
        pinnedLog = true;
      }
      errno = 0;
      EXPECT_EQ(ivf_recover_start_log(empty), 0);
      EXPECT_NE(errno, 0);
      if (pinnedLog) umount2(logp.c_str(), MNT_DETACH);
    }
    ivf_delete(empty);
    EXPECT_EQ(slurp(logp), written) << "the log is as it was";
    EXPECT_EQ(temp_entries(inst), entries) << "the copies are where they were, no aside directory";

    ivf_delete(ivf);  // crash
    ivf_t *loaded = restart(inst);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(dump(loaded), state) << "every acknowledged change is replayed";
    ivf_delete(loaded);

    if (c != kNoAsideDirectory) continue;
    // The replay meets a log that belongs to another index.
    ivf_t *other = ivf_new(kWords, 2, 0, 1, 1, inst.descpath());
    {
      vimo4_test::UnwritableDir unwritable(inst.path("descs/temp"));
      EXPECT_EQ(ivf_recover_recover_ivf(other), 0);
    }
    EXPECT_EQ(other->nbvec, 0) << "not applied";
    ivf_delete(other);
    EXPECT_EQ(slurp(logp), written) << "and not removed";
  }
}

}  // namespace
