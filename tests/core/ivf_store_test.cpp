// Index persistence against a loopback data server: the order of upload,
// document and commit-log removal in a save, the local copy, and the reads
// back (with replay for serving, without for a read-only run).
#include "core/ivf_store.h"

#include <curl/curl.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/ivf.h"
#include "core/repository2.h"
#include "src/descriptors/local_desc_list.h"
#include "tests/dataserver/data_server_fixture.h"
#include "tests/support/data_server_suite.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/process.h"
#include "tests/support/random_descriptors.h"
#include "tests/support/unwritable_dir.h"
#include "tools/settings.h"

namespace vimo4 {
namespace {

using vimo4_test::randomList;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class IvfStoreTest : public vimo4_test::DataServerSuite {
 protected:
  void SetUp() override {
    server_->clearSwitches();
    server_->clearJournal();
    config = vimo4_test::makeEngineConfig(dir);
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->setParam("rsc_ressource_name_ivf_uri", server_->url("/c/indexes")));
    repository = std::make_unique<Repository2>(config.get());
    store = std::make_unique<IvfStore>(config.get(), repository.get(), &client);
    log = dir.path() + "/instance/ivfCommitlog.txt";
  }

  // Adds entries first .. first + n - 1 (each recorded in the commit log).
  void add(int first, int n) {
    for (int i = first; i < first + n; i++) {
      local_desc_list_t* list = randomList(100 + i);
      ASSERT_TRUE(repository->getIvf()->add(list, "id" + std::to_string(i), "entry", nullptr, false));
      local_desc_list_delete(list);
    }
  }
  std::string ivfUri() {
    std::string v;
    config->getParam("rsc_ivf_uri", v);
    return v;
  }
  size_t puts(const std::string& path) {
    size_t n = 0;
    for (const auto& r : server_->journal()) n += r.method == "PUT" && r.path == path;
    return n;
  }

  vimo4_test::ScratchDir dir;
  std::unique_ptr<Config2> config;
  std::unique_ptr<Repository2> repository;
  VimoDataClient client;
  std::unique_ptr<IvfStore> store;
  std::string log;
};

TEST_F(IvfStoreTest, ASaveRemovesTheLogOnlyOnceUploadAndDocumentAreConfirmed) {
  add(0, 3);
  ASSERT_TRUE(exists(log));
  const std::string document = server_->url("/c/doc");

  // The upload fails (nothing listens where the collection is): the address
  // is not taken, the document is not written, the log stays.
  ASSERT_TRUE(config->setParam("rsc_ressource_name_ivf_uri", "http://127.0.0.1:1/indexes"));
  std::string address;
  EXPECT_EQ(store->save(document, true, address), IvfStore::Saved::UploadFailed);
  EXPECT_EQ(ivfUri(), "");
  EXPECT_EQ(puts("/c/doc"), 0u);
  EXPECT_TRUE(exists(log));

  // The document's write fails: the index is stored, the log stays.
  ASSERT_TRUE(config->setParam("rsc_ressource_name_ivf_uri", server_->url("/c/indexes")));
  test::DataServerSwitch refuse;
  refuse.method = "PUT";
  refuse.status = 500;
  server_->setSwitch("/c/doc", refuse);
  EXPECT_EQ(store->save(document, true, address), IvfStore::Saved::DocumentFailed);
  std::string bytes;
  EXPECT_TRUE(server_->stored(address.substr(server_->origin().size()), bytes));
  EXPECT_TRUE(exists(log));

  // Both confirmed: the document names the index and the log is gone.
  server_->clearSwitches();
  EXPECT_EQ(store->save(document, true, address), IvfStore::Saved::Done);
  EXPECT_EQ(ivfUri(), address);
  ASSERT_TRUE(server_->stored("/c/doc", bytes));
  EXPECT_NE(bytes.find(address), std::string::npos);
  EXPECT_FALSE(exists(log));

  // A later save with the document left alone writes only the index.
  server_->clearJournal();
  EXPECT_EQ(store->save(document, false, address), IvfStore::Saved::Done);
  EXPECT_EQ(puts("/c/doc"), 0u);
  EXPECT_EQ(puts(address.substr(server_->origin().size())), 1u);
}

TEST_F(IvfStoreTest, AReadOnlyLoadLeavesThePendingLogToTheNextServedLoad) {
  add(0, 3);
  std::string address;
  ASSERT_EQ(store->save(server_->url("/c/doc"), true, address), IvfStore::Saved::Done);
  add(3, 1);  // acknowledged after the save: only in the log
  const std::string pending = vimo4_test::slurpFile(log);
  ASSERT_FALSE(pending.empty());

  EXPECT_EQ(store->downloadReadOnly(address, dir.path() + "/scratch"), IvfStore::Read::Done);
  EXPECT_EQ(repository->getIvf()->size(), 3);
  EXPECT_EQ(vimo4_test::slurpFile(log), pending);
  EXPECT_TRUE(exists(dir.path() + "/scratch/descs"));

  EXPECT_EQ(store->download(address), IvfStore::Read::Done);
  EXPECT_EQ(repository->getIvf()->size(), 4) << "the pending addition replayed";
  EXPECT_TRUE(repository->getIvf()->exists("id3", nullptr));

  server_->seed("/c/garbage", "not an index");
  EXPECT_EQ(store->downloadReadOnly(server_->url("/c/garbage"), dir.path() + "/scratch2"),
            IvfStore::Read::Unreadable);
  EXPECT_EQ(store->download(server_->url("/c/absent")), IvfStore::Read::TransferFailed);
  EXPECT_EQ(repository->getIvf()->size(), 4) << "a failed read keeps the current index";
}

TEST_F(IvfStoreTest, TheLocalCopyIsReplacedWholeAndReadsBack) {
  add(0, 2);
  const std::string copy = dir.path() + "/instance/index.bin";
  EXPECT_FALSE(store->saveLocal(dir.path() + "/missing/index.bin"));
  EXPECT_TRUE(exists(log)) << "a failed save keeps the log";

  ASSERT_TRUE(store->saveLocal(copy));
  EXPECT_FALSE(exists(log));
  EXPECT_FALSE(exists(copy + ".tmp"));
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Repository2 other(config.get());
  IvfStore reader(config.get(), &other, &client);
  EXPECT_EQ(reader.readLocalCopy(copy), IvfStore::Read::Done);
  EXPECT_EQ(other.getIvf()->size(), 2);
  EXPECT_EQ(reader.readLocalCopy(dir.path() + "/none.bin"), IvfStore::Read::NoSource);
}

TEST_F(IvfStoreTest, TheLogOfAnInstanceWithoutAStoredIndexIsReplayedOntoTheEmptyIndex) {
  add(0, 2);
  Repository2 restarted(config.get());
  IvfStore reader(config.get(), &restarted, &client);
  EXPECT_EQ(restarted.getIvf()->size(), 0);
  reader.replayOntoEmpty();
  EXPECT_EQ(restarted.getIvf()->size(), 2);
  EXPECT_TRUE(restarted.getIvf()->exists("id1", nullptr));
}

// A read for serving whose pending log belongs to the index served, not to
// the one read, and cannot be kept aside (no aside directory can be made):
// the index read is not installed, the served one and its log stay as they
// were, and the next change still continues that log.
TEST_F(IvfStoreTest, ALogThatCannotBeKeptAsideKeepsTheServedIndex) {
  const std::string empty = dir.path() + "/instance/empty.bin", two = dir.path() + "/instance/two.bin";
  ASSERT_TRUE(store->saveLocal(empty));
  add(0, 2);
  ASSERT_TRUE(store->saveLocal(two));
  add(2, 1);  // pending, against two.bin
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  const std::string pending = slurp(log);
  ASSERT_FALSE(pending.empty());
  {
    vimo4_test::UnwritableDir temp(dir.path() + "/instance/descs/temp");
    if (!temp.ok()) GTEST_SKIP() << "descs/temp cannot be made unwritable here";
    EXPECT_NE(store->readLocalCopy(empty), IvfStore::Read::Done);
  }
  EXPECT_EQ(repository->getIvf()->size(), 3) << "the served index stays";
  EXPECT_EQ(slurp(log), pending);
  add(3, 1);
  Repository2 restarted(config.get());
  IvfStore reader(config.get(), &restarted, &client);
  EXPECT_EQ(reader.readLocalCopy(two), IvfStore::Read::Done);
  EXPECT_EQ(restarted.getIvf()->size(), 4) << "every change is replayed onto the index it was made to";
  EXPECT_TRUE(restarted.getIvf()->exists("id3", nullptr));
}

// A transfer that breaks off after the whole index was read: the read
// counts as failed, the index read is released (a leak under ASan
// otherwise), and the current index stays.
TEST_F(IvfStoreTest, AnIndexReadBeforeTheTransferFailedIsReleased) {
  add(0, 2);
  std::string address;
  ASSERT_EQ(store->save(server_->url("/c/doc"), true, address), IvfStore::Saved::Done);
  std::string bytes;
  ASSERT_TRUE(server_->stored(address.substr(server_->url("").size()), bytes));
  server_->seed("/c/cut", bytes + std::string(4096, 'x'));
  test::DataServerSwitch cut;
  cut.method = "GET";
  cut.truncate = static_cast<long>(bytes.size());
  server_->setSwitch("/c/cut", cut);
  add(2, 1);
  EXPECT_EQ(store->downloadReadOnly(server_->url("/c/cut"), dir.path() + "/scratch"), IvfStore::Read::TransferFailed);
  EXPECT_EQ(store->download(server_->url("/c/cut")), IvfStore::Read::TransferFailed);
  EXPECT_EQ(repository->getIvf()->size(), 3);
}

// With no pending log, a start reads the stored index unless the upload
// record shows it is the very index this directory last uploaded or read
// and the local copy was saved after that. A record of an earlier version
// (the address alone) is taken at its word: its time against the copy's;
// one of an upload begun but never confirmed (the epoch) knows nothing. The
// stored index is downloaded at most once.
TEST_F(IvfStoreTest, StartReadsTheStoredIndexUnlessItIsTheOneThisDirectoryKnows) {
  // Uploaded from here (3 entries), then saved locally with one more.
  add(0, 3);
  std::string address;
  ASSERT_EQ(store->save(server_->url("/c/doc"), true, address), IvfStore::Saved::Done);
  const std::string path = address.substr(server_->origin().size());
  auto identityOfPut = [&] {
    for (const auto& r : server_->journal())
      if (r.method == "PUT" && r.path == path) return std::to_string(r.bodyLength) + " " + r.bodySha256;
    return std::string();
  };
  const std::string ours = identityOfPut();
  const std::string record = dir.path() + "/instance/ivfUpload.txt";
  EXPECT_EQ(vimo4_test::slurpFile(record), address + "\n" + ours + "\n") << "the upload is recorded by identity";
  std::string oursBytes;
  ASSERT_TRUE(server_->stored(path, oursBytes));
  add(3, 1);
  const std::string copy = dir.path() + "/instance/index.bin";
  ASSERT_TRUE(store->saveLocal(copy));

  // Another instance directory saves 5 entries at the same address.
  vimo4_test::ScratchDir otherDir;
  auto otherConfig = vimo4_test::makeEngineConfig(otherDir);
  ASSERT_TRUE(otherConfig->setParam("rsc_ivf_uri", address));
  Repository2 otherRepository(otherConfig.get());
  for (int i = 0; i < 5; i++) {
    local_desc_list_t* list = randomList(200 + i);
    ASSERT_TRUE(otherRepository.getIvf()->add(list, "other" + std::to_string(i), "entry", nullptr, false));
    local_desc_list_delete(list);
  }
  server_->clearJournal();
  std::string otherAddress;
  ASSERT_EQ(IvfStore(otherConfig.get(), &otherRepository, &client).save(server_->url("/c/doc2"), false, otherAddress),
            IvfStore::Saved::Done);
  ASSERT_EQ(otherAddress, address);
  const std::string elsewhere = identityOfPut();
  std::string elsewhereBytes;
  ASSERT_TRUE(server_->stored(path, elsewhereBytes));

  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  enum RecordTime { Before, After, Epoch };
  struct Case {
    const char* name;
    const std::string* stored;
    const char* record;          // nullptr: no record
    const std::string* identity;  // nullptr: the address line alone
    RecordTime time;              // against the local copy's
    int entries;                  // 4: the local copy was read
  };
  const Case cases[] = {
      {"uploaded from here, then saved locally", &oursBytes, "", &ours, Before, 4},
      {"saved elsewhere since", &elsewhereBytes, "", &ours, Before, 5},
      {"read here after the local copy", &elsewhereBytes, "", &elsewhere, After, 5},
      {"read here, then saved locally", &elsewhereBytes, "", &elsewhere, Before, 4},
      {"no record", &elsewhereBytes, nullptr, nullptr, Before, 5},
      {"an earlier version's record, uploaded before the copy", &elsewhereBytes, "", nullptr, Before, 4},
      {"an earlier version's record, uploaded after the copy", &oursBytes, "", nullptr, After, 3},
      {"an upload begun and never confirmed", &elsewhereBytes, "", nullptr, Epoch, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->seed(path, *c.stored);
    unlink(record.c_str());
    if (c.record != nullptr) {
      std::ofstream(record) << address << "\n" << (c.identity != nullptr ? *c.identity + "\n" : "");
      const time_t when = c.time == Epoch ? 0 : st.st_mtim.tv_sec + (c.time == After ? 10 : -10);
      const struct timespec times[2] = {{when, 0}, {when, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, record.c_str(), times, 0), 0);
    }
    server_->clearJournal();
    Repository2 restarted(config.get());
    IvfStore reader(config.get(), &restarted, &client);
    std::string source;
    ASSERT_EQ(reader.loadForServing(copy, address, source), IvfStore::Read::Done);
    EXPECT_EQ(restarted.getIvf()->size(), c.entries);
    EXPECT_EQ(reader.sourceIsLocal, c.entries == 4);
    size_t gets = 0;
    for (const auto& r : server_->journal()) gets += r.method == "GET" && r.path == path;
    EXPECT_LE(gets, 1u) << "downloaded at most once";
    if (c.entries != 4) {
      // A stored index read for serving is recorded as read here.
      const std::string& read = c.stored == &oursBytes ? ours : elsewhere;
      EXPECT_EQ(vimo4_test::slurpFile(record), address + "\n" + read + "\n");
    }
  }
}

}  // namespace
}  // namespace vimo4
