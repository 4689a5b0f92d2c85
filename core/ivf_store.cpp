#include "core/ivf_store.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "com/vimo_data_client.h"
#include "core/config2.h"
#include "core/ivf.h"
#include "core/repository2.h"
#include "src/ivf/ivf_read.h"
#include "src/ivf/ivf_recover.h"
#include "src/ivf/ivf.h"
#include "src/ivf/ivf_save.h"
#include "src/ivf/read_file.h"
#include "src/tools/atomic_file.h"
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

bool writeIndex(void* ptr, void* stream) {
  IndexWrite* w = static_cast<IndexWrite*>(ptr);
  w->ok = ivf_save_to_file(w->index, static_cast<FILE*>(stream));
  return w->ok == 1;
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

// Replays the commit log of descpath's instance directory onto index and
// says, in the service log, where a log that did not belong to it was moved.
// False when a log not applied in full could not be kept aside (it stays
// where it is, and index must not take changes of its own in it).
bool replayReporting(const std::string& descpath, ivf_t* index) {
  const std::set<std::string> before = asideDirectories(descpath);
  const bool consistent = ivf_recover_recover_ivf(index) == 1;
  for (const std::string& dir : asideDirectories(descpath))
    if (before.count(dir) == 0)
      vimo4_log(3, kSectionStart, nullptr, 0,
                "the commit log did not belong to the index read: it was kept aside in %s", dir.c_str());
  return consistent;
}

// Replays the instance's commit log onto index (read without replay, not
// yet reachable by any other thread) and installs it in the wrapper. The
// wrapper's write lock is held throughout, so that no change is recorded in
// the log between its replay and the new index's installation.
bool replayAndInstall(Ivf* wrapper, ivf_t* index) {
  Ivf::WriteLock lock(*wrapper);
  if (!replayReporting(wrapper->getdescpath(), index)) {
    // Its changes would go on after another index's: the index served stays.
    vimo4_log(3, kSectionStart, nullptr, 0,
              "the commit log does not belong to the index read and cannot be kept aside: that index is not "
              "installed, the log stays as it is");
    ivf_delete(index);
    return false;
  }
  return wrapper->set(index);
}

// Serialises the saves of one process: each writes and confirms its own copy
// before the next begins.
std::mutex saveMutex;

// The file of the instance directory that names the stored index this
// directory last uploaded or read for serving: its address on the first
// line, its identity ("LENGTH SHA256" of its bytes) on the second; its
// modification time is when that upload was confirmed or that read done
// (the epoch while an upload to a new address is not confirmed yet).
// Records of earlier versions hold the address line alone.
const char kUploadRecord[] = "ivfUpload.txt";

std::string uploadRecordPath(Ivf* wrapper) { return directoryOf(wrapper->getdescpath()) + "/" + kUploadRecord; }

// What the upload record holds.
struct UploadRecord {
  std::string address;   // "" without a record
  std::string identity;  // "" in a record of an earlier version
  // A record that is there but does not read as one (empty, cut, or a
  // second line that is no identity): it vouches for no index.
  bool damaged = false;
  struct timespec time = {0, 0};
  // The time of an upload that was begun but never confirmed.
  bool unconfirmed() const { return time.tv_sec == 0 && time.tv_nsec == 0; }
};

// Whether text is an identity as the record keeps it: "LENGTH SHA256", the
// length in decimal, the digest in 64 lower-case hexadecimal digits.
bool identityText(const std::string& text) {
  const size_t blank = text.find(' ');
  if (blank == std::string::npos || blank == 0 || blank > 20 || text.size() != blank + 65) return false;
  return text.find_first_not_of("0123456789") == blank &&
         text.find_first_not_of("0123456789abcdef", blank + 1) == std::string::npos;
}

UploadRecord recordedUpload(const std::string& record) {
  UploadRecord out;
  FILE* f = fopen(record.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf, f);
  struct stat st;
  if (fstat(fileno(f), &st) == 0) out.time = st.st_mtim;
  fclose(f);
  std::string text(buf, n);
  UploadRecord damaged;
  damaged.damaged = true;
  // The address line, then nothing (a record of an earlier version) or the
  // identity line and nothing after it.
  size_t end = text.find('\n');
  if (end == std::string::npos || end == 0) return damaged;
  out.address = text.substr(0, end);
  const std::string rest = text.substr(end + 1);
  if (rest.empty()) return out;
  if (rest.back() != '\n' || !identityText(rest.substr(0, rest.size() - 1))) return damaged;
  out.identity = rest.substr(0, rest.size() - 1);
  return out;
}

// Makes the upload record name address and, when given, the identity of
// the index stored there, with the epoch as its time until the caller sets
// it. False when it cannot be written.
bool recordUploadAddress(const std::string& record, const std::string& address, const std::string& identity) {
  const std::string text = address + "\n" + (identity.empty() ? "" : identity + "\n");
  auto write = [](FILE* f, void* arg) -> int {
    const std::string* t = static_cast<const std::string*>(arg);
    if (fwrite(t->data(), 1, t->size(), f) != t->size() || fflush(f) != 0) return 0;
    const struct timespec epoch[2] = {{0, 0}, {0, 0}};
    return futimens(fileno(f), epoch) == 0;
  };
  return atomic_file_write(record.c_str(), write, const_cast<std::string*>(&text), 0) == 1;
}

// Records that the stored index at address, of identity, is the one this
// instance directory uploaded or read last, as of now. The caller holds
// saveMutex. False when the record cannot be written (or the identity is
// not known).
bool recordStoredIndex(const std::string& record, const std::string& address, const BodyIdentity& identity) {
  return identity.known() && recordUploadAddress(record, address, identity.text()) &&
         utimensat(AT_FDCWD, record.c_str(), nullptr, 0) == 0;
}

// The modification time of path; false when it cannot be read.
bool modified(const std::string& path, struct timespec& out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  out = st.st_mtim;
  return true;
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The identity of the bytes stored at address (not known when they cannot
// be read).
BodyIdentity storedIdentity(VimoDataClient* client, const std::string& address) {
  auto drain = [](void* arg) -> void* {
    FILE* f = static_cast<read_file_t*>(arg)->fdptr;
    char buf[65536];
    while (fread(buf, 1, sizeof buf, f) > 0) {
    }
    return nullptr;
  };
  read_file_t rf = {nullptr, nullptr};
  void* unused = nullptr;
  BodyIdentity identity;
  if (!client->getPiped(address, drain, &unused, &rf, 0, &identity)) return BodyIdentity();
  return identity;
}

// Whether the log whose "base" record names slots and fingerprint was
// written against index.
bool writtenAgainst(const ivf_t* index, int slots, const unsigned char fingerprint[16]) {
  unsigned char have[16];
  ivf_recover_fingerprint(index, have);
  return index->nbvec == slots && memcmp(have, fingerprint, 16) == 0;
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

namespace {

// Removes the aside folders ("descs/temp/aside-*") that a process stopped
// while keeping the commit log aside left unfinished: a folder that holds
// nothing but second names (hard links) of the log still in place and of
// recovery copies still in place, or nothing at all. A folder that holds
// anything else is a log kept aside, and stays. Returns how many went.
int removeUnfinishedAsides(const std::string& instanceDir) {
  const std::string temp = instanceDir + "/descs/temp";
  std::vector<std::string> folders;
  if (DIR* d = opendir(temp.c_str())) {
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, "aside-", 6) == 0) folders.push_back(temp + "/" + e->d_name);
    closedir(d);
  }
  int removed = 0;
  for (const std::string& folder : folders) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    std::vector<std::string> names;
    bool unfinished = true;
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
        std::string live;
        if (name == IVF_COMMITLOG_NAME)
          live = instanceDir + "/" + name;
        else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
                 name.find_first_not_of("0123456789") == name.size() - 4)
          live = temp + "/" + name;
        struct stat kept, in_place;
        if (live.empty() || lstat((folder + "/" + name).c_str(), &kept) != 0 || !S_ISREG(kept.st_mode) ||
            lstat(live.c_str(), &in_place) != 0 || kept.st_dev != in_place.st_dev || kept.st_ino != in_place.st_ino)
          unfinished = false;
      }
      closedir(d);
    } else {
      unfinished = false;
    }
    if (!unfinished) continue;
    for (const std::string& name : names) unlink((folder + "/" + name).c_str());
    if (rmdir(folder.c_str()) == 0) removed++;
  }
  return removed;
}

}  // namespace

void removeLeftTemporaries(const std::string& localCopy, const std::string& instanceDir) {
  // The files written through a temporary of their own in the instance
  // directory: the local copy, the upload record, the commit log and its
  // recovery copies ("descs/temp/<n>.tmp").
  std::vector<std::string> files = {instanceDir + "/" + kUploadRecord, instanceDir + "/" + IVF_COMMITLOG_NAME};
  if (!localCopy.empty()) files.insert(files.begin(), localCopy);
  const std::string temp = instanceDir + "/descs/temp";
  if (DIR* d = opendir(temp.c_str())) {
    std::set<std::string> copies;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      const size_t dot = name.find(".tmp.");
      if (dot != std::string::npos && dot > 0 && name.find_first_not_of("0123456789") == dot)
        copies.insert(temp + "/" + name.substr(0, dot + 4));
    }
    closedir(d);
    files.insert(files.end(), copies.begin(), copies.end());
  }
  int removed = 0;
  long long bytes = 0;
  for (const std::string& file : files) {
    long long size = 0;
    removed += atomic_file_remove_stale(file.c_str(), &size);
    bytes += size;
  }
  const int asides = removeUnfinishedAsides(instanceDir);
  const std::string unfinished =
      asides > 0 ? std::to_string(asides) +
                       " unfinished aside folder(s) of the commit log (second names of the log and copies still "
                       "in place) that a stopped clear or build left in " + instanceDir + "/descs/temp"
                 : std::string();
  if (removed > 0)
    vimo4_log(4, kSectionStart, nullptr, 0,
              "removed %d temporary file(s) (%lld bytes) that a stopped save left in %s%s%s", removed, bytes,
              instanceDir.c_str(), asides > 0 ? ", and " : "", unfinished.c_str());
  else if (asides > 0)
    vimo4_log(4, kSectionStart, nullptr, 0, "removed %s", unfinished.c_str());
}

IvfStore::IvfStore(Config2* config, Repository2* repository, VimoDataClient* client)
    : config(config), repository(repository), client(client) {}

IvfStore::Read IvfStore::readUnreplayed(const Source& source, ivf_t** out, BodyIdentity* identity) {
  *out = nullptr;
  if (source.where.empty()) return Read::NoSource;
  Ivf* wrapper = repository->getIvf();
  std::string descpath = wrapper->getdescpath();
  if (source.local) {
    FILE* f = fopen(source.where.c_str(), "rb");
    if (f == nullptr) return errno == ENOENT ? Read::NoSource : Read::Unreadable;
    vimo4_log(7, kSectionStart, nullptr, 0, "Getting ivf from local file!");
    read_file_t rf = {f, descpath.c_str()};
    *out = static_cast<ivf_t*>(ivf_read_from_file_noreplay(&rf));
    fclose(f);
    return *out != nullptr ? Read::Done : Read::Unreadable;
  }
  read_file_t rf = {nullptr, descpath.c_str()};
  void* read = nullptr;
  if (!client->getPiped(source.where, ivf_read_from_file_noreplay, &read, &rf, 0, identity)) {
    ivf_delete(static_cast<ivf_t*>(read));
    return Read::TransferFailed;
  }
  if (read == nullptr) return Read::Unreadable;
  vimo4_log(5, kSectionStart, nullptr, 0, "IVF downloaded");
  *out = static_cast<ivf_t*>(read);
  return Read::Done;
}

IvfStore::Read IvfStore::readForServing(const Source& source) {
  ivf_t* index = nullptr;
  BodyIdentity identity;
  Read read = readUnreplayed(source, &index, &identity);
  if (read != Read::Done) return read;
  return install(source, index, identity);
}

IvfStore::Read IvfStore::install(const Source& source, ivf_t* index, const BodyIdentity& identity) {
  Ivf* wrapper = repository->getIvf();
  if (!replayAndInstall(wrapper, index)) return Read::Unreadable;
  if (!source.local) {
    // What this directory serves now derives from that index: a local copy
    // saved later is later than it.
    std::lock_guard<std::mutex> serial(saveMutex);
    const std::string record = uploadRecordPath(wrapper);
    if (!recordStoredIndex(record, source.where, identity))
      vimo4_log(3, kSectionStart, nullptr, 0,
                "cannot record in %s that the stored index %s was read", record.c_str(),
                source.where.c_str());
  }
  return Read::Done;
}

IvfStore::Read IvfStore::readLocalCopy(const std::string& path) { return readForServing({true, path}); }

IvfStore::Read IvfStore::download(const std::string& address) { return readForServing({false, address}); }

IvfStore::Read IvfStore::loadForServing(const std::string& localCopy, const std::string& address,
                                        std::string& source) {
  Ivf* wrapper = repository->getIvf();
  struct stat st;
  const bool hasCopy = !localCopy.empty() && stat(localCopy.c_str(), &st) == 0;
  const bool hasStored = !address.empty();
  const Source copy{true, localCopy}, stored{false, address};

  int slots = 0;
  unsigned char fingerprint[16];
  std::string logDir = directoryOf(wrapper->getdescpath());
  const int logKind = ivf_recover_log_base(logDir.c_str(), &slots, fingerprint);
  auto say = [&](const Source& s, const std::string& why) {
    if ((hasCopy && hasStored) || logKind == 1)
      vimo4_log(4, kSectionStart, nullptr, 0, "reading %s %s: %s", s.local ? "the local copy" : "the stored index",
                s.where.c_str(), why.c_str());
  };
  auto fail = [&](const Source& s, Read r) {
    source = s.where;
    sourceIsLocal = s.local;
    return r;
  };
  auto use = [&](const Source& s) {
    source = s.where;
    sourceIsLocal = s.local;
  };
  // The stored index once downloaded (to learn which index it is): kept
  // for installation, so that it is never downloaded twice.
  struct Downloaded {
    ivf_t* index = nullptr;
    BodyIdentity identity;
    ~Downloaded() { ivf_delete(index); }
    ivf_t* release() {
      ivf_t* out = index;
      index = nullptr;
      return out;
    }
  } downloaded;

  if (logKind == 1) {
    // The index the pending log was written against, so that every change
    // it records is replayed; the local copy first, as it costs no transfer.
    std::vector<Source> order;
    if (hasCopy) order.push_back(copy);
    if (hasStored) order.push_back(stored);
    for (const Source& s : order) {
      ivf_t* index = nullptr;
      BodyIdentity identity;
      Read r = readUnreplayed(s, &index, &identity);
      if (r != Read::Done) return fail(s, r);
      if (writtenAgainst(index, slots, fingerprint)) {
        say(s, "the pending commit log was written against it");
        use(s);
        return install(s, index, identity);
      }
      if (s.local) {
        ivf_delete(index);
      } else {
        downloaded.index = index;
        downloaded.identity = identity;
      }
    }
    ivf_t* empty = nullptr;
    wrapper->get(&empty);
    if (empty != nullptr && writtenAgainst(empty, slots, fingerprint)) {
      if (hasCopy || hasStored)
        vimo4_log(4, kSectionStart, nullptr, 0,
                  "reading no stored index: the pending commit log was written against an empty index "
                  "(cleared, or never saved)");
      return replayOntoEmpty() ? Read::Done : Read::Unreadable;
    }
  }
  if (!hasCopy && !hasStored) return replayOntoEmpty() ? Read::NoSource : Read::Unreadable;
  std::string why = logKind == 0   ? "no commit log is pending"
                    : logKind == 1 ? "the pending commit log was written against neither index"
                                   : "the pending commit log does not name the index it was written against";
  Source chosen = hasCopy ? copy : stored;
  if (hasCopy && hasStored) {
    // The stored index unless it is the very one this directory last
    // uploaded or read, and the local copy was saved after that.
    const UploadRecord record = recordedUpload(uploadRecordPath(wrapper));
    struct timespec copyTime;
    const bool copyEarlier = modified(localCopy, copyTime) && later(record.time, copyTime);
    std::string reason;
    if (record.damaged) {
      chosen = stored;
      reason = "the upload record " + uploadRecordPath(wrapper) +
               " does not read (damaged): it is taken as saved elsewhere, later";
    } else if (record.address != address || record.unconfirmed()) {
      chosen = stored;
      reason = "no upload or read of it is recorded here: it is taken as saved elsewhere, later";
    } else if (record.identity.empty()) {
      // An earlier version recorded the upload by its address and time
      // alone: a save elsewhere since cannot be told, and the changes saved
      // in the local copy after that upload must not be lost.
      chosen = copyEarlier ? stored : copy;
      reason = std::string(copyEarlier ? "it was uploaded from here after the local copy was saved"
                                       : "the local copy was saved after the stored index was uploaded from here") +
               " (the upload record, of an earlier version, names no identity: a save elsewhere since cannot be told)";
    } else {
      if (downloaded.index == nullptr) {
        Read r = readUnreplayed(stored, &downloaded.index, &downloaded.identity);
        if (r != Read::Done) return fail(stored, r);
      }
      if (downloaded.identity.text() != record.identity) {
        chosen = stored;
        reason = "it is not the index last uploaded or read here: it was saved elsewhere since";
      } else if (copyEarlier) {
        chosen = stored;
        reason = "it is the index last uploaded or read here, after the local copy was saved";
      } else {
        chosen = copy;
        reason = "the local copy was saved after the stored index, which is the index last uploaded or read here";
      }
    }
    why += ", and " + reason;
  }
  say(chosen, why);
  use(chosen);
  if (!chosen.local && downloaded.index != nullptr) return install(stored, downloaded.release(), downloaded.identity);
  ivf_delete(downloaded.release());  // the local copy is read: freed first
  return readForServing(chosen);
}

bool IvfStore::replayOntoEmpty() {
  Ivf* wrapper = repository->getIvf();
  Ivf::WriteLock lock(*wrapper);
  ivf_t* index = nullptr;
  wrapper->get(&index);
  if (index == nullptr || index->nbvec != 0) return true;
  std::string log = std::string(index->commitlogpath) + "/" + IVF_COMMITLOG_NAME;
  if (access(log.c_str(), F_OK) != 0) return true;
  const bool consistent = replayReporting(wrapper->getdescpath(), index);
  wrapper->set(index);  // the ids, labels and weights of what was replayed
  if (!consistent)
    vimo4_log(3, kSectionStart, nullptr, 0,
              "the commit log does not belong to the empty index and cannot be kept aside: it stays as it is");
  return consistent;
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
  if (!client->getPiped(address, ivf_read_from_file, &index, &rf, 0)) {
    ivf_delete(static_cast<ivf_t*>(index));  // read in full before the transfer failed
    return Read::TransferFailed;
  }
  if (index == nullptr) return Read::Unreadable;
  vimo4_log(5, kSectionStart, nullptr, 0, "IVF downloaded");
  if (!wrapper->set(static_cast<ivf_t*>(index))) return Read::Unreadable;
  return Read::Done;
}

IvfStore::Saved IvfStore::save(const std::string& demoUri, bool alwaysWriteDocument, std::string& address,
                               PendingLog pending, const std::function<bool()>& abandon) {
  std::lock_guard<std::mutex> serial(saveMutex);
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
  // A pending log of the index this one replaces must be kept aside once
  // the upload is confirmed: otherwise the next start would read the index
  // it was written against. It is linked into its aside directory before
  // anything is sent, so that a log that cannot be kept aside refuses the
  // upload; it leaves its place once the upload is confirmed.
  struct Aside {
    std::string descpath, instance;
    char dir[IVF_PATH_MAX] = "";
    bool active = false;
    // Whether the log left its place for dir.
    bool end(bool commit) {
      const bool moved = active && ivf_recover_aside_end(descpath.c_str(), instance.c_str(), dir, commit ? 1 : 0);
      active = false;
      return moved;
    }
    ~Aside() { end(false); }
  } aside;
  if (pending == PendingLog::KeepAside) {
    aside.descpath = wrapper->getdescpath();
    aside.instance = directoryOf(aside.descpath);
    if (!ivf_recover_aside_begin(aside.descpath.c_str(), aside.instance.c_str(), aside.dir)) {
      vimo4_log(3, kSectionSave, nullptr, 0,
                "the commit log of the index this one replaces cannot be kept aside in %s/temp (%s): the index "
                "is not uploaded",
                aside.descpath.c_str(), strerror(errno));
      return Saved::LogNotAside;
    }
    aside.active = true;
  }
  // Whether the stored index is this directory's own is read at the next
  // start: the record names the address before the upload, and takes the
  // identity of what was sent and the upload's time once it is confirmed.
  const std::string record = uploadRecordPath(wrapper);
  if (recordedUpload(record).address != address && !recordUploadAddress(record, address, "")) {
    vimo4_log(3, kSectionSave, nullptr, 0, "cannot write %s: the index is not uploaded", record.c_str());
    return Saved::UploadFailed;
  }
  vimo4_log(5, kSectionSave, nullptr, 0, "PUTting IVF");
  IndexWrite write = {index, 0};
  BodyIdentity sent;
  // Abandoned only while bytes are still to be sent: once the server may
  // have stored the index, its answer says whether it did.
  bool uploaded = client->putPiped(address, writeIndex, &write, abandon, &sent);
  if (!uploaded && write.ok == 1 && sent.known() && storedIdentity(client, address) == sent) {
    // The whole index was sent but no answer came (the connection cut, a
    // time-out; sent is not known when the server refused it): what is
    // stored there now is what was sent. Taken as
    // unsaved, the log would stay against the index it replaced, and the
    // changes recorded after it would be kept aside at the next start.
    vimo4_log(4, kSectionSave, nullptr, 0,
              "the upload of the index to %s got no answer, but the index stored there is the one sent: it is "
              "saved",
              address.c_str());
    uploaded = true;
  }
  if (!uploaded || write.ok != 1) return abandoned() ? Saved::Abandoned : Saved::UploadFailed;
  // The index is there: the document may name it now, stop or no stop.
  if (newAddress) config->setParam("rsc_ivf_uri", address);
  // A document that cannot be written at an address it names already leaves
  // that index stored and named: the log's changes are all in it, and the
  // log must not stay (changes recorded after it would be replayed onto no
  // index at the next start, which reads the stored one). At a new address
  // the document does not name the index: the log stays as it is.
  bool documentFailed = false;
  if (newAddress || alwaysWriteDocument) {
    std::string text;
    config->dump(text);
    if (!client->updStr(demoUri, text, 0)) {
      if (newAddress) return Saved::DocumentFailed;
      documentFailed = true;
    }
  }
  // The index that replaces the log's is in place: the log leaves.
  if (aside.end(true))
    vimo4_log(3, kSectionSave, nullptr, 0,
              "the commit log belonged to the index this one replaces: it was kept aside in %s", aside.dir);
  // Without the record the next start reads the stored index, as one saved
  // elsewhere: it holds every change of the log, which goes all the same.
  if (!recordStoredIndex(record, address, sent))
    vimo4_log(3, kSectionSave, nullptr, 0, "cannot record the upload in %s", record.c_str());
  if (pending == PendingLog::Remove) removeCommitLog(index);
  return documentFailed ? Saved::DocumentFailed : Saved::Done;
}

bool IvfStore::saveLocal(const std::string& path, int* error) {
  int unused = 0;
  if (error == nullptr) error = &unused;
  *error = 0;
  if (path.empty()) return false;
  std::lock_guard<std::mutex> serial(saveMutex);
  Ivf* wrapper = repository->getIvf();
  Ivf::ReadLock lock(*wrapper);
  ivf_t* index = nullptr;
  wrapper->get(&index);
  if (index == nullptr) return false;
  // A temporary file of this save's own beside path, renamed over it once
  // complete; the rename is synced before the log goes.
  auto write = [](FILE* f, void* arg) -> int { return ivf_save_to_file(static_cast<ivf_t*>(arg), f) == 1; };
  if (atomic_file_write(path.c_str(), write, index, ATOMIC_FILE_SYNC_DIR) != 1) {
    *error = errno;
    return false;
  }
  removeCommitLog(index);
  return true;
}

}  // namespace vimo4
