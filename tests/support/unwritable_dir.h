// A directory that refuses new entries for the life of the object: a
// read-only bind mount of it on itself, or, for a user who cannot mount,
// mode 0500. ok() is false when neither holds (the caller skips its case).
#ifndef VIMO_TESTS_SUPPORT_UNWRITABLE_DIR_H
#define VIMO_TESTS_SUPPORT_UNWRITABLE_DIR_H

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vimo4_test {

class UnwritableDir {
 public:
  explicit UnwritableDir(const std::string& dir) : dir_(dir) {
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounted_ = true;
      if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return;
    } else if (chmod(dir.c_str(), 0500) != 0) {
      return;
    }
    const std::string probe = dir + "/probe";
    ok_ = mkdir(probe.c_str(), 0700) != 0;
    if (!ok_) rmdir(probe.c_str());
  }
  ~UnwritableDir() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    chmod(dir_.c_str(), 0700);
  }
  UnwritableDir(const UnwritableDir&) = delete;
  UnwritableDir& operator=(const UnwritableDir&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool mounted_ = false, ok_ = false;
};

}  // namespace vimo4_test

#endif
