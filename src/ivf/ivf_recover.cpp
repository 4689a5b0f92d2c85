#include "src/ivf/ivf_recover.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/descriptors/local_desc.h"
#include "src/descriptors/local_desc_list.h"
#include "src/ivf/ivf_add.h"
#include "src/tools/atomic_file.h"
#include "src/tools/quelt_log.h"

namespace {

const char kSection[] = "ivf_recover";

enum log_form_e { LOG_NONE, LOG_BASE, LOG_OLD };

/* One record of the log, as read. */
struct record_s {
  std::string op;
  std::string number;  /* the number field, still text */
  std::string id;      /* unescaped */
  std::string summary; /* unescaped */
  std::string digest;  /* without the newline */
};

enum read_e { READ_OK, READ_END, READ_DAMAGED };

bool log_path(const char *commitlogpath, char *out) {
  int n = snprintf(out, IVF_PATH_MAX, "%s/%s", commitlogpath, IVF_COMMITLOG_NAME);
  return n >= 0 && n < IVF_PATH_MAX;
}

bool copy_path(const char *descpath, long n, char *out) {
  int k = snprintf(out, IVF_PATH_MAX, "%s/temp/%ld.tmp", descpath, n);
  return k >= 0 && k < IVF_PATH_MAX;
}

/* A strict decimal int32: optional '-', digits only. */
bool parse_int(const std::string &s, long *out) {
  if (s.empty() || s.size() > 11) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  long v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (s[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = v;
  return true;
}

/* The digest form: exactly 16 groups of 1 or 2 lower- or upper-case hex
 * digits joined by ":". */
bool parse_digest(const std::string &s, unsigned char out[16]) {
  size_t pos = 0;
  for (int i = 0; i < 16; i++) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != ':') return false;
      pos++;
    }
    int v = 0, digits = 0;
    while (pos < s.size() && digits < 3) {
      char c = s[pos];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      v = v * 16 + d;
      digits++;
      pos++;
    }
    if (digits < 1 || digits > 2) return false;
    out[i] = (unsigned char)v;
  }
  return pos == s.size();
}

std::string format_digest(const unsigned char *md5) {
  std::string s;
  char b[4];
  for (int i = 0; i < 16; i++) {
    snprintf(b, sizeof b, "%x", md5[i]);
    if (i > 0) s += ':';
    s += b;
  }
  return s;
}

std::string escape(const char *s) {
  if (s == NULL) return std::string();
  std::string out(2 * strlen(s) + 1, '\0');
  ivf_recover_escape_character(&out[0], s);
  out.resize(strlen(out.c_str()));
  return out;
}

std::string unescape(const std::string &s) {
  std::string in(s);
  std::string out(s.size() + 1, '\0');
  ivf_recover_unescape_character(&out[0], &in[0]);
  out.resize(strlen(out.c_str()));
  return out;
}

/* Reads one whole line (with its newline) into line; false at the end of
 * the file or for a last line without newline, or one longer than max
 * (*partial set then). */
bool read_line(FILE *fp, std::string &line, bool *partial, size_t max) {
  line.clear();
  *partial = false;
  int c;
  while ((c = getc(fp)) != EOF) {
    line += (char)c;
    if (c == '\n') return true;
    if (line.size() > max) break; /* longer than any record's line */
  }
  *partial = !line.empty();
  return false;
}

/* Reads the next record. Line 1 must be two non-negative numbers; line 2
 * five fields whose id and summary have the lengths line 1 announced
 * (strict), or, in an older log, fit the room those lengths gave: their sum
 * plus 2064 bytes for the whole line. */
read_e read_record(FILE *fp, record_s *rec, bool strict) {
  std::string l1, l2;
  bool partial;
  if (!read_line(fp, l1, &partial, 1024)) return partial ? READ_DAMAGED : READ_END;
  long idlen, sumlen;
  size_t comma = l1.find(',');
  if (comma == std::string::npos) return READ_DAMAGED;
  if (!parse_int(l1.substr(0, comma), &idlen) ||
      !parse_int(l1.substr(comma + 1, l1.size() - comma - 2), &sumlen) || idlen < 0 || sumlen < 0)
    return READ_DAMAGED;
  if (!read_line(fp, l2, &partial, (size_t)idlen + (size_t)sumlen + 2064)) return READ_DAMAGED;
  l2.pop_back(); /* the newline */
  std::string f[5];
  size_t start = 0;
  for (int i = 0; i < 5; i++) {
    size_t end = i < 4 ? l2.find(',', start) : l2.size();
    if (end == std::string::npos) return READ_DAMAGED;
    f[i] = l2.substr(start, end - start);
    start = end + 1;
  }
  if (f[4].find(',') != std::string::npos) return READ_DAMAGED;
  if (strict ? (long)f[2].size() != idlen || (long)f[3].size() != sumlen
             : (long)l2.size() + 2 > idlen + sumlen + 2064)
    return READ_DAMAGED;
  rec->op = f[0];
  rec->number = f[1];
  rec->id = unescape(f[2]);
  rec->summary = unescape(f[3]);
  rec->digest = f[4];
  return READ_OK;
}

int write_descs(FILE *fp, void *arg) {
  local_desc_list_t *list = (local_desc_list_t *)arg;
  for (int i = 0; i < list->size; i++) local_desc_save(list->data[i], fp);
  return !ferror(fp);
}

/* False, with errno saying why, when the copy is not written in full (path
 * is then as it was). */
bool write_copy(const char *path, local_desc_list_t *list) {
  return atomic_file_write(path, write_descs, list, 0) == 1;
}

/* Reads a recovery copy: null unless it holds at least one complete record
 * and nothing else. */
local_desc_list_t *read_copy(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      st.st_size % LOCAL_DESC_RECORD_BYTES != 0)
    return NULL;
  local_desc_list_t *list = local_desc_list_read(path);
  if (list != NULL && (off_t)list->size * LOCAL_DESC_RECORD_BYTES != st.st_size) {
    local_desc_list_delete(list);
    return NULL;
  }
  return list;
}

/* The form of the log at path: none (missing or empty), opened by a "base"
 * record, or older (anything else). */
log_form_e log_form(const char *path) {
  FILE *fp = fopen(path, "rb");
  if (fp == NULL) return LOG_NONE;
  record_s rec;
  read_e r = read_record(fp, &rec, false);
  bool empty = r == READ_END;
  fclose(fp);
  if (empty) return LOG_NONE;
  return r == READ_OK && rec.op == "base" ? LOG_BASE : LOG_OLD;
}

/* Calls fn(copy path) for every addition the log names, in order, and
 * stops at the first damaged record. */
template <typename Fn>
void for_each_copy(const char *logpath, const char *descpath, Fn fn) {
  FILE *fp = fopen(logpath, "rb");
  if (fp == NULL) return;
  record_s rec;
  bool first = true, based = false;
  long slot = 0;
  while (read_record(fp, &rec, based) == READ_OK) {
    long n;
    if (!parse_int(rec.number, &n)) break;
    if (first && rec.op == "base") {
      based = true;
      slot = n;
    } else if (rec.op == "add") {
      char path[IVF_PATH_MAX];
      if (copy_path(descpath, based ? slot : n, path)) fn(path);
      slot++;
    }
    first = false;
  }
  fclose(fp);
}

/* A new directory "<descpath>/temp/aside-<time>-<pid>[-k]" (mode 0700), or
 * false. */
bool make_aside_dir(const char *descpath, char *out) {
  for (int k = 0; k < 100; k++) {
    int n = k == 0 ? snprintf(out, IVF_PATH_MAX, "%s/temp/aside-%ld-%d", descpath,
                              (long)time(NULL), (int)getpid())
                   : snprintf(out, IVF_PATH_MAX, "%s/temp/aside-%ld-%d-%d", descpath,
                              (long)time(NULL), (int)getpid(), k);
    if (n < 0 || n >= IVF_PATH_MAX) return false;
    if (mkdir(out, 0700) == 0) {
      chmod(out, 0700);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

/* Links the log (and, with copies, the recovery copies it names) into a new
 * aside directory, dir, leaving them where they are; originals and links
 * receive what was linked. 0 when done, else the error: dir and the links
 * made are then removed again. */
int link_aside(const char *descpath, const char *logpath, bool copies, char *dir,
               std::vector<std::string> &originals, std::vector<std::string> &links) {
  int err = 0;
  if (!make_aside_dir(descpath, dir)) {
    dir[0] = '\0';
    return errno != 0 ? errno : ENAMETOOLONG;
  }
  if (copies) {
    for_each_copy(logpath, descpath, [&](const char *path) {
      char to[IVF_PATH_MAX];
      int n = snprintf(to, sizeof to, "%s%s", dir, strrchr(path, '/'));
      if (err != 0) return;
      if (n < 0 || n >= IVF_PATH_MAX) {
        err = ENAMETOOLONG;
      } else if (link(path, to) == 0) {
        originals.push_back(path);
        links.push_back(to);
      } else if (errno != ENOENT) { /* a copy that is not there has nothing to keep */
        err = errno;
      }
    });
  }
  char to[IVF_PATH_MAX];
  int n = snprintf(to, sizeof to, "%s/%s", dir, IVF_COMMITLOG_NAME);
  if (err == 0 && (n < 0 || n >= IVF_PATH_MAX)) err = ENAMETOOLONG;
  if (err == 0) {
    if (link(logpath, to) == 0)
      links.push_back(to);
    else
      err = errno;
  }
  if (err != 0) {
    for (const std::string &l : links) unlink(l.c_str());
    rmdir(dir);
    dir[0] = '\0';
    originals.clear();
    links.clear();
  }
  return err;
}

/* Puts text (nothing: no log) in the log's place and keeps the current log
 * (and, with copies, the recovery copies it names) in a new aside directory.
 * The old files are linked into the aside directory first, the new log
 * takes the log's place in one rename, and only then do the old names go:
 * until the new log is in place, the log and its copies stay where they
 * were. False, with errno saying why and nothing changed, when the aside
 * directory cannot be made or filled or the new log cannot be written. */
bool replace_log(const char *descpath, const char *logpath, const std::string &text, bool copies) {
  struct stat st;
  const bool has_log = lstat(logpath, &st) == 0;
  char dir[IVF_PATH_MAX] = "";
  std::vector<std::string> originals, links;
  int err = has_log ? link_aside(descpath, logpath, copies, dir, originals, links) : 0;
  if (err == 0) {
    if (!text.empty()) {
      int w = atomic_file_write_bytes(logpath, text.data(), text.size(), ATOMIC_FILE_SYNC_DIR);
      if (w == 0) err = errno != 0 ? errno : EIO;
      if (w < 0)
        quelt_log(3, kSection, __FILE__, __LINE__, "Can not sync the directory of the commitlog %s (%s)",
                  logpath, strerror(errno));
    } else if (has_log && unlink(logpath) != 0) {
      err = errno;
    }
    if (err != 0) {
      for (const std::string &l : links) unlink(l.c_str());
      if (dir[0] != '\0') rmdir(dir);
    }
  }
  if (err != 0) {
    quelt_log(3, kSection, __FILE__, __LINE__, "Can not keep the commitlog %s aside (%s): it stays where it is",
              logpath, strerror(err));
    errno = err;
    return false;
  }
  for (const std::string &o : originals) unlink(o.c_str());
  if (has_log) quelt_log(3, kSection, __FILE__, __LINE__, "Commitlog kept aside in %s", dir);
  return true;
}

/* Moves the log (and, with copies, the recovery copies it names) into a new
 * aside directory; false (errno set) when it stays where it is. */
bool set_aside(const char *descpath, const char *logpath, bool copies) {
  return replace_log(descpath, logpath, std::string(), copies);
}

/* Replaces the log by a new one holding its first len bytes, keeping the
 * whole log aside; when that cannot be done the log stays as it is (false). */
bool keep_prefix(const char *descpath, const char *logpath, long len) {
  FILE *in = fopen(logpath, "rb");
  std::string prefix((size_t)len, '\0');
  bool read = in != NULL && (len == 0 || fread(&prefix[0], 1, (size_t)len, in) == (size_t)len);
  if (in != NULL) fclose(in);
  if (!read) {
    quelt_log(3, kSection, __FILE__, __LINE__, "Can not read the commitlog %s back: it stays as it is", logpath);
    return false;
  }
  return replace_log(descpath, logpath, prefix, false);
}

void fnv(uint64_t *h, const void *data, size_t n) {
  const unsigned char *p = (const unsigned char *)data;
  for (size_t i = 0; i < n; i++) {
    *h ^= p[i];
    *h *= 0x100000001b3ULL;
  }
}

void fnv_text(uint64_t *h, const char *s) {
  unsigned char flag = s != NULL;
  fnv(h, &flag, 1);
  if (s == NULL) return;
  uint32_t n = (uint32_t)strlen(s);
  fnv(h, &n, 4);
  fnv(h, s, n);
}

}  // namespace

void ivf_recover_fingerprint(const ivf_t *ivf, unsigned char out[16]) {
  uint64_t h[2] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};
  for (int k = 0; k < 2; k++) {
    int32_t counts[2] = {ivf->nbvec, ivf->nbvec_real};
    fnv(&h[k], counts, sizeof counts);
    for (int s = 0; s < ivf->nbvec; s++) {
      fnv(&h[k], &ivf->labels[s], 4);
      fnv_text(&h[k], ivf->ids[s]);
      fnv_text(&h[k], ivf->summaries[s]);
    }
  }
  for (int i = 0; i < 8; i++) {
    out[i] = (unsigned char)(h[0] >> (8 * i));
    out[8 + i] = (unsigned char)(h[1] >> (8 * i));
  }
}

void ivf_recover_escape_character(char *out, const char *str2esc) {
  for (; *str2esc != '\0'; str2esc++) {
    switch (*str2esc) {
      case '$':
        *out++ = '$';
        *out++ = '$';
        break;
      case ',':
        *out++ = '$';
        *out++ = 'C';
        break;
      case '\n':
        *out++ = '$';
        *out++ = 'L';
        break;
      default:
        *out++ = *str2esc;
    }
  }
  *out = '\0';
}

void ivf_recover_unescape_character(char *out, char *str2esc) {
  for (const char *p = str2esc; *p != '\0'; p++) {
    if (*p != '$') {
      *out++ = *p;
      continue;
    }
    p++;
    if (*p == '\0') break;
    *out++ = *p == 'L' ? '\n' : *p == 'C' ? ',' : *p;
  }
  *out = '\0';
}

int csv_decode(char *line, const char *delimiter, char **out, int size) {
  size_t dl = strlen(delimiter);
  int n = 0;
  const char *p = line;
  while (n < size && p != NULL) {
    const char *q = dl > 0 ? strstr(p, delimiter) : NULL;
    size_t len = q != NULL ? (size_t)(q - p) : strlen(p);
    out[n] = (char *)malloc(len + 1);
    if (out[n] == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
    memcpy(out[n], p, len);
    out[n][len] = '\0';
    n++;
    p = q != NULL ? q + dl : NULL;
  }
  for (int i = n; i < size; i++) out[i] = NULL;
  return n;
}

void csv_delete(char **out, int size) {
  for (int i = 0; i < size; i++) {
    free(out[i]);
    out[i] = NULL;
  }
}

namespace {

/* One change to record. */
struct change_s {
  const char *op;
  local_desc_list_t *list; /* "add" */
  int number;
  const char *id;
  const char *summary;
  const unsigned char *md5;
};

/* Whether the log at path holds a "base" record naming an index without
 * slots and nothing after it: the log a clear starts. */
bool bare_empty_base(const char *path) {
  FILE *fp = fopen(path, "rb");
  if (fp == NULL) return false;
  record_s rec;
  bool bare = read_record(fp, &rec, false) == READ_OK && rec.op == "base" && rec.number == "0" &&
              read_record(fp, &rec, true) == READ_END;
  fclose(fp);
  return bare;
}

/* Writes all of text to fd; false (errno set) otherwise. */
bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    done += (size_t)w;
  }
  return true;
}

std::string record_text(const char *op, long number, const std::string &id, const std::string &summary,
                        const std::string &digest) {
  char head[64];
  snprintf(head, sizeof head, "%zu,%zu\n%s,%ld,", id.size(), summary.size(), op, number);
  return head + id + "," + summary + "," + digest + "\n";
}

/* Appends the records of n changes (and the recovery copies of their
 * additions) as one step: either all are written and closed, or the log and
 * the copies are as they were and 0 is returned with errno saying why. */
int log_changes(ivf_t *ivf, const change_s *changes, int n) {
  char path[IVF_PATH_MAX];
  if (!log_path(ivf->commitlogpath, path)) {
    quelt_log(3, kSection, __FILE__, __LINE__, "Can not open file `%s' !", ivf->commitlogpath);
    errno = ENAMETOOLONG;
    return 0;
  }
  bool first_add = strcmp(changes[0].op, "add") == 0;
  log_form_e form = log_form(path);
  /* A log that does not continue this index's history is kept aside: a
   * new index starts its own (a cleared one has started it already). */
  bool fresh = form == LOG_NONE || (first_add && ivf->nbvec == 0 && !bare_empty_base(path));
  if (fresh && form != LOG_NONE && !set_aside(ivf->descpath, path, true)) {
    int err = errno;
    quelt_log(3, kSection, __FILE__, __LINE__, "Can not write file `%s' ! (%s): the change is not made", path,
              strerror(err));
    errno = err;
    return 0;
  }
  struct stat st;
  if (fresh && stat(path, &st) == 0 && st.st_size == 0) unlink(path); /* an empty log */

  const bool created = stat(path, &st) != 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    quelt_log(3, kSection, __FILE__, __LINE__, "Can not open file `%s' ! (%s)", path, strerror(err));
    errno = err;
    return 0;
  }
  fchmod(fd, 0600);
  off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
  std::string text;
  if (fresh) {
    unsigned char fp16[16];
    ivf_recover_fingerprint(ivf, fp16);
    text += record_text("base", ivf->nbvec, "*", "*", format_digest(fp16));
  }
  /* The copies go first: a record never names a copy that was not written. */
  std::vector<std::string> copies;
  long next_slot = ivf->nbvec;
  int err = 0;
  for (int i = 0; i < n && err == 0; i++) {
    const change_s &c = changes[i];
    if (strcmp(c.op, "add") == 0) {
      char cpath[IVF_PATH_MAX];
      long name = form == LOG_OLD && !fresh ? c.number : next_slot;
      next_slot++;
      if (c.list == NULL || !copy_path(ivf->descpath, name, cpath)) {
        err = EINVAL;
      } else if (!write_copy(cpath, c.list)) {
        err = errno != 0 ? errno : EIO;
        quelt_log(3, kSection, __FILE__, __LINE__, "Can not write the recovery copy %s (%s)", cpath,
                  strerror(err));
      } else {
        copies.push_back(cpath);
      }
      text += record_text("add", c.number, escape(c.id), escape(c.summary),
                          c.md5 != NULL ? format_digest(c.md5) : std::string("*"));
    } else if (strcmp(c.op, "del") == 0) {
      text += record_text("del", c.number, "*", "*", "*");
    } else {
      text += record_text(c.op, c.number, "*", escape(c.summary), "*");
    }
  }
  if (err == 0 && (before < 0 || !write_all(fd, text))) err = errno != 0 ? errno : EIO;
  if (close(fd) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  if (err != 0) {
    /* Nothing of this step stays: the log is cut back, the copies go. */
    if (created)
      unlink(path);
    else if (before >= 0 && truncate(path, before) != 0)
      quelt_log(3, kSection, __FILE__, __LINE__, "Can not cut the commitlog `%s' back (%s)", path,
                strerror(errno));
    for (const std::string &c : copies) unlink(c.c_str());
    quelt_log(3, kSection, __FILE__, __LINE__, "Can not write file `%s' ! (%s): the change is not made",
              path, strerror(err));
    errno = err;
    return 0;
  }
  return 1;
}

}  // namespace

int ivf_recover_add2commitlog(const char *operation, ivf_t *ivf, local_desc_list_t *desc_list,
                              int label, const char *id, const char *summary,
                              const unsigned char *md5) {
  change_s c = {operation, desc_list, label, id, summary, md5};
  return log_changes(ivf, &c, 1);
}

int ivf_recover_log_replacement(ivf_t *ivf, local_desc_list_t *desc_list, int label, const char *id,
                                const char *summary, const unsigned char *md5, int old_slot) {
  change_s c[2] = {{"add", desc_list, label, id, summary, md5},
                   {"del", NULL, old_slot, NULL, NULL, NULL}};
  return log_changes(ivf, c, 2);
}

int ivf_recover_start_log(ivf_t *ivf) {
  char path[IVF_PATH_MAX];
  if (!log_path(ivf->commitlogpath, path)) {
    errno = ENAMETOOLONG;
    return 0;
  }
  unsigned char fp16[16];
  ivf_recover_fingerprint(ivf, fp16);
  std::string text = record_text("base", ivf->nbvec, "*", "*", format_digest(fp16));
  /* The current log and its copies go aside only once the new log is in its
   * place: a clear that cannot be completed leaves them as they were. */
  bool done;
  if (log_form(path) != LOG_NONE)
    done = replace_log(ivf->descpath, path, text, true);
  else
    done = atomic_file_write_bytes(path, text.data(), text.size(), ATOMIC_FILE_SYNC_DIR) != 0;
  if (!done) {
    int err = errno;
    quelt_log(3, kSection, __FILE__, __LINE__, "Can not start the commitlog `%s' (%s)", path, strerror(err));
    errno = err;
    return 0;
  }
  return 1;
}

int ivf_recover_aside_begin(const char *descpath, const char *commitlogpath, char *dir) {
  dir[0] = '\0';
  char path[IVF_PATH_MAX];
  if (!log_path(commitlogpath, path)) {
    errno = ENAMETOOLONG;
    return 0;
  }
  if (log_form(path) == LOG_NONE) return 1;
  std::vector<std::string> originals, links;
  int err = link_aside(descpath, path, true, dir, originals, links);
  if (err != 0) {
    quelt_log(3, kSection, __FILE__, __LINE__, "Can not keep the commitlog %s aside (%s): it stays where it is",
              path, strerror(err));
    errno = err;
    return 0;
  }
  return 1;
}

int ivf_recover_aside_end(const char *descpath, const char *commitlogpath, const char *dir, int commit) {
  if (dir[0] == '\0') return 0;
  char path[IVF_PATH_MAX];
  if (!log_path(commitlogpath, path)) return 0;
  /* What was linked: the copies the log names whose link is in dir, and the
   * log itself. */
  std::vector<std::string> originals, links;
  for_each_copy(path, descpath, [&](const char *copy) {
    std::string to = std::string(dir) + strrchr(copy, '/');
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
      originals.push_back(copy);
      links.push_back(to);
    }
  });
  if (!commit) {
    for (const std::string &l : links) unlink(l.c_str());
    unlink((std::string(dir) + "/" + IVF_COMMITLOG_NAME).c_str());
    rmdir(dir);
    return 0;
  }
  if (unlink(path) != 0 && errno != ENOENT) {
    /* Still in its place: the next start finds it there, and the links in
     * dir are only a second name of it. */
    quelt_log(3, kSection, __FILE__, __LINE__, "Can not remove the commitlog %s kept aside in %s (%s)", path, dir,
              strerror(errno));
    return 0;
  }
  for (const std::string &o : originals) unlink(o.c_str());
  quelt_log(3, kSection, __FILE__, __LINE__, "Commitlog kept aside in %s", dir);
  return 1;
}

int ivf_recover_log_base(const char *commitlogpath, int *slots, unsigned char fingerprint[16]) {
  char path[IVF_PATH_MAX];
  if (!log_path(commitlogpath, path)) return 0;
  FILE *fp = fopen(path, "rb");
  if (fp == NULL) return 0;
  record_s rec;
  read_e r = read_record(fp, &rec, false);
  fclose(fp);
  if (r == READ_END) return 0;
  long n;
  if (r != READ_OK || rec.op != "base" || !parse_int(rec.number, &n) || !parse_digest(rec.digest, fingerprint))
    return 2;
  *slots = (int)n;
  return 1;
}

int ivf_recover_recover_ivf(ivf_t *ivf) {
  char path[IVF_PATH_MAX];
  FILE *fp = log_path(ivf->commitlogpath, path) ? fopen(path, "rb") : NULL;
  if (fp == NULL) {
    quelt_log(4, kSection, __FILE__, __LINE__, "Empty commitlog or cannot open !");
    return 1;
  }
  bool first = true, based = false, foreign = false, stopped = false;
  long good_end = 0; /* bytes of the records applied so far */
  int nb = 0;
  record_s rec;
  for (;;) {
    read_e r = read_record(fp, &rec, based);
    if (r == READ_END) break;
    long n = 0;
    if (r == READ_DAMAGED || !parse_int(rec.number, &n)) {
      quelt_log(3, kSection, __FILE__, __LINE__, "Commitlog damaged after %d records, replay stopped", nb);
      stopped = true;
      break;
    }
    if (rec.op == "base") {
      unsigned char want[16], have[16];
      ivf_recover_fingerprint(ivf, have);
      if (!first || !parse_digest(rec.digest, want) || n != ivf->nbvec ||
          memcmp(want, have, 16) != 0) {
        quelt_log(3, kSection, __FILE__, __LINE__,
                  "Commitlog written against another index, not replayed");
        foreign = true;
        break;
      }
      based = true;
    } else if (rec.op == "add") {
      char cpath[IVF_PATH_MAX];
      local_desc_list_t *copy =
          copy_path(ivf->descpath, based ? ivf->nbvec : n, cpath) ? read_copy(cpath) : NULL;
      unsigned char *md5 = NULL;
      bool ok = copy != NULL;
      if (ok && rec.digest != "*") {
        md5 = (unsigned char *)malloc(16);
        if (md5 == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory (md5s) !");
        if (!parse_digest(rec.digest, md5)) {
          free(md5);
          md5 = NULL;
          ok = false;
        }
      }
      int before = ivf->nbvec;
      if (ok) ok = ivf_add(ivf, copy, (int)n, rec.id.c_str(), rec.summary.c_str(), md5, 1) == before;
      local_desc_list_delete(copy);
      if (!ok) {
        quelt_log(3, kSection, __FILE__, __LINE__,
                  "Commitlog addition %d cannot be replayed, replay stopped", nb);
        stopped = true;
        break;
      }
    } else if (rec.op == "del") {
      if (n >= 0 && n < ivf->nbvec && ivf->labels[n] != -1)
        ivf_del(ivf, (int)n, 1);
      else
        quelt_log(4, kSection, __FILE__, __LINE__, "Commitlog wanted to delete non existing entry!");
    } else if (rec.op == "upd") {
      if (n >= 0 && n < ivf->nbvec && ivf->labels[n] != -1)
        ivf_update_summary(ivf, (int)n, rec.summary.c_str(), 1);
      else
        quelt_log(4, kSection, __FILE__, __LINE__, "Commitlog wanted to update non existing entry!");
    }
    first = false;
    nb++;
    good_end = ftell(fp);
  }
  fclose(fp);
  if (foreign) return set_aside(ivf->descpath, path, true) ? 1 : 0;
  if (stopped) return keep_prefix(ivf->descpath, path, good_end) ? 1 : 0;
  quelt_log(5, kSection, __FILE__, __LINE__, "Ivf recovered.");
  return 1;
}

void ivf_recover_clean(const char *descpath, const char *commitlogpath) {
  char path[IVF_PATH_MAX];
  if (!log_path(commitlogpath, path) || access(path, F_OK) != 0) {
    quelt_log(4, kSection, __FILE__, __LINE__, "Empty commitlog or cannot open !");
    printf("%s/%s\n", commitlogpath, IVF_COMMITLOG_NAME);
    return;
  }
  for_each_copy(path, descpath, [](const char *cpath) { unlink(cpath); });
  if (unlink(path) == 0)
    quelt_log(5, kSection, __FILE__, __LINE__, "Commitlog removed OK");
  else
    quelt_log(4, kSection, __FILE__, __LINE__, "Cannot remove commitlog file");
}
