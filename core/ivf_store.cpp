#include "core/ivf_store.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/ivf.h"
#include "core/repository2.h"
#include "src/ivf/ivf_read.h"
#include "src/ivf/ivf_recover.h"
#include "src/ivf/ivf_save.h"
#include "src/ivf/read_file.h"
#include "tools/log.h"

namespace vimo4 {

namespace {

const char* const kSectionStart = "vimo4::Manager::start";
const char* const kSectionSave = "vimo4::saveCallbackPost";

std::string param(Config2* config, const char* key) {
  std::string value;
  config->getParam(key, value);
  return value;
}

std::string directoryOf(const std::string& path) {
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  return dirname(buf.data());
}

// The index writer the piped upload runs, with its verdict: an index that
// could not be written in full must not count as uploaded.
struct IndexWrite {
  ivf_t* index;
  int ok;
};

void writeIndex(void* ptr, void* stream) {
  IndexWrite* w = static_cast<IndexWrite*>(ptr);
  w->ok = ivf_save_to_file(w->index, static_cast<FILE*>(stream));
}

// Copies the regular file from to to (mode 0600); false when from is not
// there or the copy fails (to is then removed).
bool copyFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return false;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  if (!ok && out >= 0) unlink(to.c_str());
  return ok;
}

// The directories where the replay keeps logs that belong to another index.
std::set<std::string> asideDirectories(const std::string& descpath) {
  std::set<std::string> out;
  const std::string temp = descpath + "/temp";
  if (DIR* d = opendir(temp.c_str())) {
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, "aside-", 6) == 0) out.insert(temp + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

// Reads an index for serving through read (which replays the commit log of
// descpath's instance directory) and says, in the service log, where a log
// that did not belong to the index read was moved.
ivf_t* readForServing(const std::string& descpath, const std::function<ivf_t*()>& read) {
  const std::set<std::string> before = asideDirectories(descpath);
  ivf_t* index = read();
  for (const std::string& dir : asideDirectories(descpath))
    if (before.count(dir) == 0)
      vimo4_log(3, kSectionStart, nullptr, 0,
                "the commit log did not belong to the index read: it was kept aside in %s", dir.c_str());
  return index;
}

}  // namespace

void removeCommitLog(const ivf_t* index) {
  if (index == nullptr || index->commitlogpath == nullptr || index->descpath == nullptr) return;
  // Nothing to remove when no change was recorded since the last save (the
  // library's remover would report the missing log on standard output).
  std::string log = std::string(index->commitlogpath) + "/" + IVF_COMMITLOG_NAME;
  if (access(log.c_str(), F_OK) != 0) return;
  ivf_recover_clean(index->descpath, index->commitlogpath);
}

IvfStore::IvfStore(Config2* config, Repository2* repository, VimoDataClient* client)
    : config(config), repository(repository), client(client) {}

IvfStore::Read IvfStore::readLocalCopy(const std::string& path) {
  if (path.empty()) return Read::NoSource;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return Read::NoSource;
  vimo4_log(7, kSectionStart, nullptr, 0, "Getting ivf from local file!");
  Ivf* wrapper = repository->getIvf();
  std::string descpath = wrapper->getdescpath();
  read_file_t rf = {f, descpath.c_str()};
  ivf_t* index = readForServing(descpath, [&rf] { return static_cast<ivf_t*>(ivf_read_from_file(&rf)); });
  fclose(f);
  if (index == nullptr || !wrapper->set(index)) return Read::Unreadable;
  return Read::Done;
}

IvfStore::Read IvfStore::download(const std::string& address) {
  if (address.empty()) return Read::NoSource;
  Ivf* wrapper = repository->getIvf();
  std::string descpath = wrapper->getdescpath();
  read_file_t rf = {nullptr, descpath.c_str()};
  bool transferred = false;
  ivf_t* index = readForServing(descpath, [&]() -> ivf_t* {
    void* read = nullptr;
    transferred = client->getPiped(address, ivf_read_from_file, &read, &rf, 0);
    return static_cast<ivf_t*>(read);
  });
  if (!transferred) {
    ivf_delete(index);
    return Read::TransferFailed;
  }
  if (index == nullptr) return Read::Unreadable;
  vimo4_log(5, kSectionStart, nullptr, 0, "IVF downloaded");
  if (!wrapper->set(index)) return Read::Unreadable;
  return Read::Done;
}

void IvfStore::replayOntoEmpty() {
  Ivf* wrapper = repository->getIvf();
  Ivf::WriteLock lock(*wrapper);
  ivf_t* index = nullptr;
  wrapper->get(&index);
  if (index == nullptr || index->nbvec != 0) return;
  std::string log = std::string(index->commitlogpath) + "/" + IVF_COMMITLOG_NAME;
  if (access(log.c_str(), F_OK) != 0) return;
  ivf_recover_recover_ivf(index);
  wrapper->set(index);  // the ids, labels and weights of what was replayed
}

IvfStore::Read IvfStore::downloadReadOnly(const std::string& address, const std::string& scratchDir) {
  if (address.empty()) return Read::NoSource;
  Ivf* wrapper = repository->getIvf();
  // The reader replays the log of the instance directory it is given: a
  // fresh one holds none. The word probabilities are the instance's own, so
  // that searches score as the served instance would.
  if (!repository->makeDir(scratchDir + "/descs")) return Read::Unreadable;
  std::string instanceDir = directoryOf(wrapper->getdescpath());
  copyFile(instanceDir + "/probs.txt", scratchDir + "/probs.txt");
  std::string descpath = scratchDir + "/descs";
  read_file_t rf = {nullptr, descpath.c_str()};
  void* index = nullptr;
  if (!client->getPiped(address, ivf_read_from_file, &index, &rf, 0)) return Read::TransferFailed;
  if (index == nullptr) return Read::Unreadable;
  vimo4_log(5, kSectionStart, nullptr, 0, "IVF downloaded");
  if (!wrapper->set(static_cast<ivf_t*>(index))) return Read::Unreadable;
  return Read::Done;
}

IvfStore::Saved IvfStore::save(const std::string& demoUri, bool alwaysWriteDocument, std::string& address,
                               const std::function<bool()>& abandon) {
  auto abandoned = [&abandon] { return abandon && abandon(); };
  address = param(config, "rsc_ivf_uri");
  const bool newAddress = address.empty();
  if (newAddress) {
    std::string collection = param(config, "rsc_ressource_name_ivf_uri");
    if (collection.empty()) return Saved::NoAddress;
    address = collection + "/" + uuid();
  }
  Ivf* wrapper = repository->getIvf();
  // Held until the log is gone: a change recorded after the upload began
  // must stay in the log.
  Ivf::ReadLock lock(*wrapper);
  ivf_t* index = nullptr;
  wrapper->get(&index);
  if (index == nullptr) return Saved::NoIndex;
  if (abandoned()) return Saved::Abandoned;
  vimo4_log(5, kSectionSave, nullptr, 0, "PUTting IVF");
  IndexWrite write = {index, 0};
  const bool uploaded = client->putPiped(address, writeIndex, &write, abandon);
  if (abandoned()) return Saved::Abandoned;
  if (!uploaded || write.ok != 1) return Saved::UploadFailed;
  // The index is there: the document may name it now.
  if (newAddress) config->setParam("rsc_ivf_uri", address);
  if (newAddress || alwaysWriteDocument) {
    std::string text;
    config->dump(text);
    if (!client->updStr(demoUri, text, 0)) return Saved::DocumentFailed;
  }
  removeCommitLog(index);
  return Saved::Done;
}

bool IvfStore::saveLocal(const std::string& path) {
  if (path.empty()) return false;
  Ivf* wrapper = repository->getIvf();
  Ivf::ReadLock lock(*wrapper);
  ivf_t* index = nullptr;
  wrapper->get(&index);
  if (index == nullptr) return false;
  std::string temporary = path + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  ok = ivf_save_to_file(index, stream) == 1 && ok;
  ok = fflush(stream) == 0 && ok;
  ok = fsync(fileno(stream)) == 0 && ok;
  ok = fclose(stream) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  removeCommitLog(index);
  return true;
}

}  // namespace vimo4
