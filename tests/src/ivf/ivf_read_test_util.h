// Helpers of the index-file and commit-log tests: an instance directory,
// descriptor lists, loading and saving through files, the oracle scripts,
// and a text dump of everything an index holds that a file or a log must
// carry (settings aside).
#ifndef TESTS_IVF_READ_TEST_UTIL_H
#define TESTS_IVF_READ_TEST_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/descriptors/local_desc_list.h"
#include "src/ivf/ivf.h"
#include "src/ivf/ivf_add.h"
#include "src/ivf/ivf_read.h"
#include "src/ivf/ivf_save.h"
#include "tests/support/oracle.h"

namespace ivfio {

// An instance directory INST with the descriptor directory INST/descs.
class Instance {
 public:
  Instance() {
    char tmpl[] = "/tmp/ivfio_XXXXXX";
    root_ = mkdtemp(tmpl);
    descs_ = root_ + "/descs";
  }
  ~Instance() {
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
  const std::string &root() const { return root_; }
  const char *descpath() const { return descs_.c_str(); }
  std::string path(const std::string &rel) const { return root_ + "/" + rel; }

 private:
  std::string root_, descs_;
};

inline bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

inline std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void spit(const std::string &p, const std::string &bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// Runs an oracle script of tests/oracles with arguments; its output, or
// "FAILED: " and its output when it did not exit with 0.
inline std::string oracle(const std::string &script, const std::string &args) {
  int status = -1;
  std::string out = vimo4_test::run_command(vimo4_test::oracle(script) + " " + args, &status);
  return status == 0 ? out : "FAILED: " + out;
}

// A list of n descriptors drawn from seed: words below nbvw, varied scale,
// angle (both halves of the circle), position and signature.
inline local_desc_list_t *make_list(int seed, int n, int nbvw) {
  local_desc_list_t *list = local_desc_list_new();
  unsigned s = 2654435761u * (unsigned)(seed + 1);
  for (int i = 0; i < n; i++) {
    s = s * 1103515245u + 12345u;
    local_desc_t *d = local_desc_new(false);
    d->image_w = 640;
    d->image_h = 480;
    d->vw = (int)((s >> 8) % (unsigned)nbvw);
    d->x = (float)((s >> 4) % 640);
    d->y = (float)((s >> 12) % 480);
    d->scale = 1.0f + (float)((s >> 16) % 40);
    d->angle = -3.1f + 0.1f * (float)((s >> 20) % 62);
    d->cornerness = (float)(i * 7 % 13) + 0.5f;
    d->binsign = ((uint64_t)s << 32) ^ (uint64_t)(s * 2246822519u);
    local_desc_list_append(list, d);
  }
  return list;
}

// Adds an image of n descriptors (logged); returns the slot.
inline int add_image(ivf_t *ivf, int seed, int n, int label, const char *id, const char *summary,
                     bool with_md5 = true) {
  local_desc_list_t *list = make_list(seed, n, ivf->nbvw);
  unsigned char *md5 = nullptr;
  if (with_md5) {
    md5 = (unsigned char *)malloc(16);
    for (int i = 0; i < 16; i++) md5[i] = (unsigned char)(seed * 31 + i * 17);
  }
  int s = ivf_add(ivf, list, label, id, summary, md5, 0);
  local_desc_list_delete(list);
  return s;
}

inline bool save_file(ivf_t *ivf, const std::string &path, bool v3 = true) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  int ok = v3 ? ivf_save_to_file(ivf, f) : ivf_save_to_file_v1_v2(ivf, f);
  return fclose(f) == 0 && ok == 1;
}

inline ivf_t *load_file(const std::string &path, const char *descpath) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  read_file_t rf = {f, descpath};
  ivf_t *ivf = (ivf_t *)ivf_read_from_file(&rf);
  fclose(f);
  return ivf;
}

inline std::string hex(const unsigned char *p, int n) {
  std::string s;
  char b[3];
  for (int i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Slots (label, id, summary, digest, descriptor count, image size, norm,
// summary-file records) and the live postings of every list, in order.
inline std::string dump(ivf_t *ivf, bool norms = true) {
  std::ostringstream o;
  o << "nbvw " << ivf->nbvw << " nbvec " << ivf->nbvec << " real " << ivf->nbvec_real << "\n";
  for (int s = 0; s < ivf->nbvec; s++) {
    o << "slot " << s << " label " << ivf->labels[s] << " id ["
      << (ivf->ids[s] ? ivf->ids[s] : "(none)") << "] summary ["
      << (ivf->summaries[s] ? ivf->summaries[s] : "(none)") << "] md5 "
      << (ivf->md5s[s] ? hex(ivf->md5s[s], 16) : "(none)") << " nbdesc " << ivf->nbdesc[s]
      << " size " << ivf->geo_image_w[s] << "x" << ivf->geo_image_h[s];
    if (norms) o << " norm " << ivf->norms[s];
    local_desc_list_t *l = ivf_get_local_desc_list(ivf, s);
    if (l != nullptr) {
      o << " descs";
      for (int i = 0; i < l->size; i++) {
        local_desc_t *d = l->data[i];
        o << " (" << d->vw << " " << d->x << " " << d->y << " " << d->scale << " " << d->angle
          << " " << d->cornerness << " " << d->mi[1] << " " << d->binsign << ")";
      }
      local_desc_list_delete(l);
    }
    o << "\n";
  }
  for (int l = 0; l < ivf_nb_lists(ivf); l++) {
    bool any = false;
    for (int i = 0; i < ivf->nbelems[l]; i++) {
      const ivf_elem_t *e = &ivf->elems[l][i];
      if (!ivf_elem_live(e)) continue;
      if (!any) o << "list " << l << ":";
      any = true;
      o << " " << ivf_elem_id(e) << "/" << ivf_elem_scale(e) << "/" << ivf_elem_angle_bin(e)
        << "/" << e->binsign;
    }
    if (any) o << "\n";
  }
  return o.str();
}

}  // namespace ivfio

#endif
