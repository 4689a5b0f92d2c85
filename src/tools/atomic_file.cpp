/*
 * Fills a mkostemp temporary beside the target, syncs it, then renames it over the target; the
 * byte-buffer entry takes the same path with a small fwrite callback. The first error is held in a
 * local variable through the cleanup and put back into errno before the return. The stale sweep
 * recognises temporaries by their name alone, so the suffix built by the write and the length the
 * sweep tests must change together.
 */
#include "src/tools/atomic_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

/* The length of mkstemp's random part. */
const size_t kRandom = 6;

/* The directory part of path ("." for a bare name). */
std::string directory_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int sync_directory(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  /* fsync of a directory opened for reading is what the kernel offers. */
  int ok = fsync(fd) == 0;
  // close may overwrite errno, so the result of fsync is saved across it.
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

struct bytes_s {
  const void *data;
  size_t size;
};

int write_bytes(FILE *fp, void *arg) {
  const bytes_s *b = (const bytes_s *)arg;
  // An empty buffer succeeds without calling fwrite, so data may be null when size is 0.
  return b->size == 0 || fwrite(b->data, 1, b->size, fp) == b->size;
}

}  // namespace

int atomic_file_write(const char *path, atomic_file_writer_t writer, void *arg, int flags) {
  // Staying in path's directory keeps the later rename within one file system, which rename
  // requires.
  std::string temporary = std::string(path) + ".XXXXXX";
  int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) return 0;
  int err = 0;
  if (fchmod(fd, 0600) != 0) err = errno;
  FILE *fp = err == 0 ? fdopen(fd, "wb") : NULL;
  if (fp == NULL) {
    if (err == 0) err = errno;
    // Without a FILE the descriptor still belongs to this function; in the other branch fclose
    // closes it.
    close(fd);
  } else {
    // Cleared so that an old errno is not reported as the writer's reason; if it is still 0 after
    // a failure, EIO is used.
    errno = 0;
    if (!writer(fp, arg)) err = errno != 0 ? errno : EIO;
    if (fflush(fp) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (ferror(fp) && err == 0) err = EIO;
    // This must follow fflush: fsync only covers bytes that have left the stdio buffer.
    if (err == 0 && fsync(fileno(fp)) != 0) err = errno;
    if (fclose(fp) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  }
  if (err == 0 && rename(temporary.c_str(), path) != 0) err = errno;
  if (err != 0) {
    unlink(temporary.c_str());
    errno = err;
    return 0;
  }
  // The rename has already happened here, so a failure is -1 and not 0.
  if ((flags & ATOMIC_FILE_SYNC_DIR) != 0 && !sync_directory(directory_of(path))) return -1;
  return 1;
}

int atomic_file_write_bytes(const char *path, const void *data, size_t size, int flags) {
  bytes_s b = {data, size};
  return atomic_file_write(path, write_bytes, &b, flags);
}

int atomic_file_remove_stale(const char *path, long long *bytes) {
  if (bytes != NULL) *bytes = 0;
  const std::string dir = directory_of(path), prefix = name_of(path) + ".";
  // A prefix of just "." means that path is empty or ends in a slash: there is no file name to
  // match.
  if (prefix.size() == 1) return 0;
  DIR *d = opendir(dir.c_str());
  if (d == NULL) return 0;
  int removed = 0;
  while (struct dirent *e = readdir(d)) {
    const size_t len = strlen(e->d_name);
    if (len != prefix.size() + kRandom || strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    bool random = true;
    for (size_t i = prefix.size(); i < len; i++) random = random && is_alnum(e->d_name[i]);
    if (!random) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) {
      removed++;
      if (bytes != NULL) *bytes += (long long)st.st_size;
    }
  }
  closedir(d);
  return removed;
}
