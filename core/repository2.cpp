/*
 * Manages the working store of a batch: numbered files on disk, the maps between image numbers and
 * addresses, and the codebook and index it owns. create() claims the directory, empties it and
 * lays it out; addImage then gives out numbers, from which the image, descriptor and visual-word
 * file names are computed. Removal walks the tree through open directory descriptors, so a
 * symbolic link is deleted and not followed. The codebook and the index are lent out as plain
 * pointers that end with their replacement.
 */
#include "core/repository2.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config2.h"
#include "core/ivf.h"
#include "tools/log.h"
#include "tools/raw_data.h"

namespace vimo4 {

namespace {

const char* const kSection = "vimo4::Repository2";
const char* const kDefaultStore = "/tmp/vimo_manager";

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "<root>/<g1>/<g2>" or "<root>/<g1>/<g2>/<g3><ext>" for image number n.
bool numberedPath(const std::string& root, int32_t n, const char* ext, std::string& out) {
  // Image 12345678 gives "/012/345/678.img" below the root, so a directory holds at most 1000
  // numbered files of one kind. Names are distinct below 1000000000, where the first group wraps.
  // A negative number leaves out untouched.
  if (n < 0) return false;
  char tail[64];
  if (ext == nullptr)
    snprintf(tail, sizeof tail, "/%03d/%03d", (n / 1000000) % 1000, (n / 1000) % 1000);
  else
    snprintf(tail, sizeof tail, "/%03d/%03d/%03d%s", (n / 1000000) % 1000, (n / 1000) % 1000,
             n % 1000, ext);
  out = root + tail;
  return true;
}

// Declared ahead because emptyAt and removeAt call each other, one directory level per round.
bool removeAt(int parent, const char* name);

// Removes the entries of the open directory dirfd (which it closes), except
// an entry named keep when keep is not null; false when the directory cannot
// be read or an entry could not be removed.
bool emptyAt(int dirfd, const char* keep) {
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* d = fdopendir(dirfd);
  if (d == nullptr) {
    close(dirfd);
    return false;
  }
  // Names are gathered first, because removing entries while readdir runs can change what it
  // returns.
  std::vector<std::string> names;
  // readdir answers null both at the end and on an error; only errno tells them apart, and it must
  // be read before the removals change it.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (keep != nullptr && strcmp(e->d_name, keep) == 0) continue;
    names.push_back(e->d_name);
  }
  bool ok = errno == 0;
  for (const std::string& name : names)
    if (!removeAt(::dirfd(d), name.c_str())) ok = false;
  closedir(d);
  return ok;
}

// Removes the entry name of the open directory parent: a directory with
// everything under it, anything else (a symbolic link included) as a file.
// Every step is taken relative to an open directory, never through a link.
bool removeAt(int parent, const char* name) {
  struct stat st;
  // An entry that is already gone counts as removed.
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    // If the entry has become a link since fstatat, O_NOFOLLOW makes the open fail, so the walk
    // does not leave the tree.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    emptyAt(fd, nullptr);  // what is left makes the removal below fail
    return unlinkat(parent, name, AT_REMOVEDIR) == 0;
  }
  return unlinkat(parent, name, 0) == 0;
}

}  // namespace

bool makeDirPath(const std::string& dir) {
  if (dir.empty()) return false;
  // "/tmp/x" is built as "/tmp", then "/tmp/x"; "a//b/" as "./a", then "./a/b", the empty parts
  // being skipped.
  std::string path = dir[0] == '/' ? "" : ".";
  size_t start = 0;
  while (start <= dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    path += "/" + part;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) continue;
    // The umask can take bits from mkdir's mode, so chmod sets it exactly; existing directories
    // keep theirs. A failed mkdir is no verdict, as another worker may have created the directory
    // first: the final stat decides.
    if (mkdir(path.c_str(), 0700) == 0) chmod(path.c_str(), 0700);
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Repository2::Repository2(Config2* config, bool withIndex) : config(config) {
  if (config == nullptr || !config->getParam("global_temp_dir_path", projectPath))
    projectPath = kDefaultStore;
  imgPath = projectPath + "/img";
  dscPath = projectPath + "/dsc";
  vwsPath = projectPath + "/vws";
  ivf = new Ivf(config, this, withIndex);
}

Repository2::~Repository2() {
  codebook_delete(codebook);
  codebook = nullptr;
  delete ivf;
  ivf = nullptr;
}

bool Repository2::create() {
  std::string error;
  if (create(error)) return true;
  vimo4_log(3, kSection, __FILE__, __LINE__, "%s", error.c_str());
  return false;
}

bool Repository2::create(std::string& error, bool withIndex) {
  std::string path;
  if (config == nullptr || !config->getParam("global_temp_dir_path", path)) path = kDefaultStore;
  // With a trailing slash, lstat below would look through a symbolic link instead of reporting it.
  path = withoutTrailingSlashes(path);
  if (path.empty()) {
    error = "No working store directory (global_temp_dir_path is empty)";
    return false;
  }
  if (!makeDir(path)) {
    error = "Can not create the working store `" + path + "'";
    return false;
  }
  struct stat st;
  // makeDir is content with a link to a directory, because it uses stat; lstat sees the link
  // itself.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "The working store `" + path + "' is not a directory (a symbolic link is refused)";
    return false;
  }
  // Resolves spellings such as "/tmp/..", which a plain comparison with "/" would miss.
  char* real = realpath(path.c_str(), nullptr);
  const bool isRoot = real != nullptr && strcmp(real, "/") == 0;
  free(real);
  if (isRoot) {
    error = "The working store `" + path + "' is the root directory";
    return false;
  }
  // The lock must be held before anything is deleted. The paths, codebook and index change only
  // after the emptying, so a refusal leaves them as they were.
  if (!storeLock.acquire(path, error)) return false;
  if (!emptyDir(path)) {
    error = "Can not empty the working store `" + path + "'";
    return false;
  }
  projectPath = path;
  imgPath = projectPath + "/img";
  dscPath = projectPath + "/dsc";
  vwsPath = projectPath + "/vws";
  makeDir(imgPath);
  makeDir(dscPath);
  makeDir(vwsPath);
  codebook_delete(codebook);
  codebook = nullptr;
  delete ivf;
  ivf = new Ivf(config, this, withIndex);
  return true;
}

Ivf* Repository2::getIvf() { return ivf; }

// Borrowed: setCodebook, create and the destructor free it, so a caller must fetch it again after
// a replacement.
codebook_t* Repository2::getCodebook() { return codebook; }

// The old codebook goes before the new bytes are examined, so refused or unreadable bytes leave
// none. The answer is true either way; getCodebook shows the outcome.
bool Repository2::setCodebook(RawData* data) {
  codebook_delete(codebook);
  codebook = nullptr;
  if (data != nullptr && data->size > (size_t)INT_MAX) {
    vimo4_log(3, kSection, __FILE__, __LINE__, "Codebook of %zu bytes refused", data->size);
    return true;
  }
  codebook = codebook_read_from_memory(data != nullptr ? data->data : nullptr,
                                       data != nullptr ? (int)data->size : 0);
  if (codebook == nullptr)
    vimo4_log(3, kSection, __FILE__, __LINE__, "No codebook: the bytes do not parse");
  return true;
}

bool Repository2::addImage(RawData* data, const std::string& imageUri, int32_t& n) {
  // Numbers follow the map's size: the first image gets 0, the third 2. An address added twice
  // gets two numbers, and the reverse map keeps the later one.
  n = (int32_t)vimoIdVsUuidList.size();
  std::string dir, name;
  getImageDirNameFromVimoId(n, dir);
  getImageNameFromVimoId(n, name);
  makeDir(dir);
  vimoIdVsUuidList[n] = imageUri;
  uuidVsVimoIdList[imageUri] = n;
  // The image keeps its number when the save fails; phase 1 then logs and skips it if the file
  // cannot be read.
  if (data != nullptr && !data->save(name.c_str()))
    vimo4_log(3, kSection, __FILE__, __LINE__, "Can not write to file `%s' !", name.c_str());
  return true;
}

bool Repository2::getImage(int32_t n, RawData& out) {
  std::string name;
  if (!getImageNameFromVimoId(n, name)) {
    out.clear();
    return false;
  }
  return out.load(name.c_str());
}

bool Repository2::getImageList(std::vector<int32_t>& out) {
  // Appends: what out already holds stays in front.
  for (const auto& entry : vimoIdVsUuidList) out.push_back(entry.first);
  return true;
}

bool Repository2::getUuidFromVimoId(int32_t n, std::string& out) {
  if (n < 0 || (size_t)n >= vimoIdVsUuidList.size()) return false;
  auto it = vimoIdVsUuidList.find(n);
  if (it == vimoIdVsUuidList.end()) return false;
  out = it->second;
  return true;
}

bool Repository2::isImageInDatabase(const std::string& imageUri) {
  return uuidVsVimoIdList.count(imageUri) != 0;
}

bool Repository2::getImageNameFromVimoId(int32_t n, std::string& out) {
  return numberedPath(imgPath, n, ".img", out);
}
bool Repository2::getDescNameFromVimoId(int32_t n, std::string& out) {
  return numberedPath(dscPath, n, ".desc", out);
}
bool Repository2::getVwsNameFromVimoId(int32_t n, std::string& out) {
  return numberedPath(vwsPath, n, ".vws", out);
}
bool Repository2::getImageDirNameFromVimoId(int32_t n, std::string& out) {
  return numberedPath(imgPath, n, nullptr, out);
}
bool Repository2::getDescDirNameFromVimoId(int32_t n, std::string& out) {
  return numberedPath(dscPath, n, nullptr, out);
}
bool Repository2::getVwsDirNameFromVimoId(int32_t n, std::string& out) {
  return numberedPath(vwsPath, n, nullptr, out);
}

bool Repository2::setDesc(int32_t n, RawData& data) {
  std::string dir, name;
  if (!getDescDirNameFromVimoId(n, dir) || !getDescNameFromVimoId(n, name)) return false;
  makeDir(dir);
  if (!data.save(name.c_str()))
    vimo4_log(3, kSection, __FILE__, __LINE__, "Can not write to file `%s' !", name.c_str());
  return true;
}

bool Repository2::getDesc(int32_t, RawData&) { return true; }

bool Repository2::makeDir(const std::string& dir) { return makeDirPath(dir); }

bool Repository2::listDir(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    out.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  return true;
}

bool Repository2::removeDir(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    emptyAt(fd, nullptr);
    return rmdir(path.c_str()) == 0;
  }
  return unlink(path.c_str()) == 0;
}

bool Repository2::emptyDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // When dir is the locked store, its lock file has to survive the emptying, or the name would be
  // free for another process to create and lock anew. emptyAt closes fd.
  const bool keepLock = storeLock.locks(fd);
  return emptyAt(fd, keepLock ? DirLock::kFileName : nullptr);
}

}  // namespace vimo4
