#include "core/dir_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vimo4 {

std::string DirLock::filePath(const std::string& dir) {
  if (!dir.empty() && dir.back() == '/') return dir + kFileName;
  return dir + "/" + kFileName;
}

bool DirLock::acquire(const std::string& directory, std::string& error) {
  if (fd >= 0 && directory == dir) return true;
  const std::string path = filePath(directory);
  int f = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (f < 0) {
    error = "Can not open the lock file of directory `" + directory + "': " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(f);
    error = "The lock file of directory `" + directory + "' is not a regular file";
    return false;
  }
  if (st.st_uid == geteuid()) fchmod(f, 0644);
  int rc;
  do {
    rc = flock(f, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close(f);
    if (e == EWOULDBLOCK)
      error = "Directory `" + directory + "' is in use by another process";
    else
      error = "Can not lock directory `" + directory + "': " + strerror(e);
    return false;
  }
  struct stat ds;
  if (stat(directory.c_str(), &ds) != 0) {
    close(f);
    error = "Can not read directory `" + directory + "': " + strerror(errno);
    return false;
  }
  release();
  fd = f;
  dir = directory;
  dirDevice = ds.st_dev;
  dirInode = ds.st_ino;
  return true;
}

bool DirLock::locks(int dirfd) const {
  struct stat st;
  return fd >= 0 && fstat(dirfd, &st) == 0 && st.st_dev == dirDevice && st.st_ino == dirInode;
}

void DirLock::release() {
  if (fd >= 0) close(fd);  // closing the last descriptor drops the lock
  fd = -1;
  dir.clear();
}

}  // namespace vimo4
