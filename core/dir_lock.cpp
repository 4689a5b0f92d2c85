/*
 * Claims a directory for this process through a flock on a file inside it. acquire opens the
 * directory, has ownerOnlyDirectory judge it, opens the lock file relative to that descriptor and
 * locks it without waiting. Only then does it replace what the object held before, so a failed
 * acquire leaves an earlier lock in place. The device and inode saved at that point let locks()
 * recognise the directory later, whatever path it was opened by.
 */
#include "core/dir_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vimo4 {

std::string DirLock::filePath(const std::string& dir) {
  // Avoids a doubled slash: "/data/" and "/data" both give "/data/.vimo.lock".
  if (!dir.empty() && dir.back() == '/') return dir + kFileName;
  return dir + "/" + kFileName;
}

bool DirLock::acquire(const std::string& directory, std::string& error) {
  // Compares the text of the path, not the directory's identity.
  if (fd >= 0 && directory == dir) return true;
  // The directory is judged through the descriptor the lock file is then
  // opened in, so that what is judged is what is written to.
  int d = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) {
    error = "Can not open directory `" + directory + "': " + strerror(errno);
    return false;
  }
  struct stat ds;
  if (!ownerOnlyDirectory(d, directory, ds, error)) {
    close(d);
    return false;
  }
  int f = openat(d, kFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  close(d);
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
  // An existing file keeps its old mode through O_CREAT, so the mode is set again here; only the
  // owner may do that.
  if (st.st_uid == geteuid()) fchmod(f, 0600);
  int rc;
  do {
    rc = flock(f, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(f);
    if (e == EWOULDBLOCK)
      error = "Directory `" + directory + "' is in use by another process";
    else
      error = "Can not lock directory `" + directory + "': " + strerror(e);
    return false;
  }
  release();
  fd = f;
  dir = directory;
  dirDevice = ds.st_dev;
  dirInode = ds.st_ino;
  return true;
}

bool DirLock::ownerOnlyDirectory(int dirfd, const std::string& directory, struct stat& st,
                                 std::string& error) {
  if (fstat(dirfd, &st) != 0) {
    error = "Can not read directory `" + directory + "': " + strerror(errno);
    return false;
  }
  if (st.st_uid != geteuid()) {
    error = "Directory `" + directory + "' belongs to another user (uid " + std::to_string(st.st_uid) +
            "): refused, it must belong to the user running the program";
    return false;
  }
  // Example: mode 0775 has the group write bit (0020) set and is refused; 0755 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = "Directory `" + directory + "' can be written by group or others (mode " + mode +
            "): refused, make it owner-only (chmod go-w)";
    return false;
  }
  return true;
}

bool DirLock::locks(int dirfd) const {
  struct stat st;
  return fd >= 0 && fstat(dirfd, &st) == 0 && st.st_dev == dirDevice && st.st_ino == dirInode;
}

void DirLock::release() {
  // The lock file itself stays on disk. The fd test makes a second call harmless.
  if (fd >= 0) close(fd);  // closing the last descriptor drops the lock
  fd = -1;
  dir.clear();
}

}  // namespace vimo4
