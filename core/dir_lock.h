// An exclusive lock on a directory for the life of a process: an advisory
// flock on a lock file inside the directory, taken without waiting and kept
// (with its descriptor) until release() or destruction. Two processes never
// hold the lock of one directory at once; within one process each DirLock
// holds its own lock, so a second DirLock on the same directory is refused
// like another process would be.
#ifndef VIMO_CORE_DIR_LOCK_H
#define VIMO_CORE_DIR_LOCK_H

#include <sys/stat.h>

#include <string>

namespace vimo4 {

class DirLock {
 public:
  // The lock file's name inside the locked directory.
  static constexpr const char* kFileName = ".vimo.lock";

  DirLock() = default;
  ~DirLock() { release(); }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Takes the lock of dir (which must exist), creating the lock file (mode
  // 0600) when it is missing; never follows a symbolic link in place of the
  // lock file. True at once when this object already holds dir's lock; a
  // lock held on another directory is released first. False, with one line
  // naming the directory in error, when another holder has it, the file
  // cannot be opened, or dir is not owner-only (below): then nothing has
  // been written in dir.
  bool acquire(const std::string& dir, std::string& error);
  void release();

  bool held() const { return fd >= 0; }
  // The locked directory as given to acquire ("" when none is held).
  const std::string& directory() const { return dir; }
  // The lock file's path inside dir.
  static std::string filePath(const std::string& dir);
  // Whether the open directory dirfd (named directory in messages) may hold
  // what the program writes: it belongs to the effective user and neither
  // group nor others can write it. False with one line in error otherwise;
  // st receives the directory's status.
  static bool ownerOnlyDirectory(int dirfd, const std::string& directory, struct stat& st,
                                 std::string& error);
  // Whether the open directory dirfd is the one whose lock this object holds.
  bool locks(int dirfd) const;

 private:
  int fd = -1;
  std::string dir;
  unsigned long dirDevice = 0;  // the locked directory's identity
  unsigned long dirInode = 0;
};

}  // namespace vimo4

#endif
