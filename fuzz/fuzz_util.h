// Helpers shared by the fuzz harnesses: a private scratch directory per
// process, emptied between inputs, and a quiet library log.
#ifndef VIMO_FUZZ_UTIL_H
#define VIMO_FUZZ_UTIL_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vimo_fuzz {

// A directory of its own under TMPDIR (or /tmp), removed at exit.
class Scratch {
 public:
  Scratch() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vimo-fuzz-XXXXXX";
    std::string buf = tmpl;
    if (mkdtemp(&buf[0]) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    root_ = buf;
  }
  ~Scratch() { remove_all(root_); }
  const std::string &root() const { return root_; }
  std::string path(const std::string &name) const { return root_ + "/" + name; }
  // Empties the directory (everything an input left behind).
  void clear() const {
    remove_all(root_);
    mkdir(root_.c_str(), 0700);
  }

 private:
  static int remove_one(const char *p, const struct stat *, int, struct FTW *) {
    remove(p);
    return 0;
  }
  static void remove_all(const std::string &dir) {
    nftw(dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
  }
  std::string root_;
};

// The process's scratch directory, made on first use.
inline Scratch &scratch() {
  static Scratch dir;  // removed at exit
  return dir;
}

inline void write_file(const std::string &path, const void *data, size_t size) {
  FILE *fp = fopen(path.c_str(), "wb");
  if (fp == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, fp) != size) abort();
  fclose(fp);
}

}  // namespace vimo_fuzz

#endif
