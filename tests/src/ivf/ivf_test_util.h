// Shared helpers of the inverted-file tests: a temporary instance directory,
// descriptor lists built from small tables, and the scoring oracle.
#ifndef TESTS_IVF_TEST_UTIL_H
#define TESTS_IVF_TEST_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/descriptors/local_desc_list.h"
#include "src/ivf/ivf.h"
#include "src/ivf/ivf_add.h"
#include "src/ivf/ivf_opts.h"

namespace ivftest {

// One descriptor as the tests describe it.
struct D {
  int vw;
  float scale;
  float angle;
  uint64_t sign;
  float x = 0;
  float y = 0;
  float cornerness = 0;
};

// A fresh instance directory with a "descs" descriptor directory path
// (created by ivf_new); removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ivf_test_XXXXXX";
    root_ = mkdtemp(tmpl);
    desc_ = root_ + "/descs";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
  const char *descpath() const { return desc_.c_str(); }
  const std::string &root() const { return root_; }

 private:
  std::string root_, desc_;
};

inline local_desc_list_t *make_list(const std::vector<D> &ds, int image_w = 640,
                                    int image_h = 480) {
  local_desc_list_t *list = local_desc_list_new();
  for (const D &d : ds) {
    local_desc_t *r = local_desc_new(false);
    r->image_w = image_w;
    r->image_h = image_h;
    r->x = d.x;
    r->y = d.y;
    r->scale = d.scale;
    r->angle = d.angle;
    r->cornerness = d.cornerness;
    r->vw = d.vw;
    r->binsign = d.sign;
    local_desc_list_append(list, r);
  }
  return list;
}

// Adds an image (label -1) and frees the list; returns the slot.
inline int add(ivf_t *ivf, const std::vector<D> &ds, const char *id = "id",
               const char *summary = "summary") {
  local_desc_list_t *list = make_list(ds);
  int s = ivf_add(ivf, list, -1, id, summary, nullptr, 0);
  local_desc_list_delete(list);
  return s;
}

inline std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string oracle_path(const char *name) {
  return std::string("/usr/bin/python3 ") + VIMO_SOURCE_DIR + "/tests/oracles/" + name;
}

// A scoring case for tests/oracles/ivf_scoring.py.
struct Case {
  int nbvw = 4;
  int norm_type = 2;
  int he_dist_w = 0;
  int he_dist_var = 16;
  int he_thres = 64;
  double scale_w = 0;
  int wgc_type = 0;
  std::string mode = "plain";
  std::string what = "results";
  int n = 10;
  std::vector<std::vector<D>> images;
  std::vector<bool> deleted;
  std::vector<D> query;
};

inline std::string json_descs(const std::vector<D> &ds) {
  std::string out = "[";
  char buf[160];
  for (size_t i = 0; i < ds.size(); i++) {
    snprintf(buf, sizeof buf, "%s[%d, %.9g, %.9g, %llu]", i ? ", " : "", ds[i].vw,
             (double)ds[i].scale, (double)ds[i].angle, (unsigned long long)ds[i].sign);
    out += buf;
  }
  return out + "]";
}

// Runs the oracle once on every case and returns each case's output lines.
inline std::vector<std::vector<std::string>> oracle_batch(const std::vector<Case> &cases,
                                                          const std::string &dir) {
  std::string args;
  for (size_t k = 0; k < cases.size(); k++) {
    const Case &c = cases[k];
    std::string path = dir + "/case" + std::to_string(k) + ".json";
    args += " " + path;
    FILE *f = fopen(path.c_str(), "w");
    fprintf(f,
            "{\"nbvw\": %d, \"norm_type\": %d, \"he_dist_w\": %d, \"he_dist_var\": %d, "
            "\"he_thres\": %d, \"scale_w\": %.17g, \"wgc_type\": %d, \"mode\": \"%s\", "
            "\"what\": \"%s\", \"n\": %d, \"images\": [",
            c.nbvw, c.norm_type, c.he_dist_w, c.he_dist_var, c.he_thres, c.scale_w, c.wgc_type,
            c.mode.c_str(), c.what.c_str(), c.n);
    for (size_t i = 0; i < c.images.size(); i++)
      fprintf(f, "%s{\"deleted\": %s, \"desc\": %s}", i ? ", " : "",
              i < c.deleted.size() && c.deleted[i] ? "true" : "false",
              json_descs(c.images[i]).c_str());
    fprintf(f, "], \"query\": %s}\n", json_descs(c.query).c_str());
    fclose(f);
  }
  std::string out = run(oracle_path("ivf_scoring.py") + args);
  std::vector<std::vector<std::string>> all(1);
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line == "===")
      all.emplace_back();
    else
      all.back().push_back(line);
    start = end + 1;
  }
  all.pop_back();  // after the last separator
  all.resize(cases.size());
  return all;
}

// Runs the oracle on one case and returns its output lines.
inline std::vector<std::string> oracle(const Case &c, const std::string &dir) {
  return oracle_batch({c}, dir)[0];
}

// The index of a case: every image added in order (label -1), deleted ones
// deleted afterwards, the case's settings set and the weights recomputed as
// the service does once it installs an index.
inline ivf_t *build(const Case &c, const char *descpath) {
  ivf_t *ivf = ivf_new(c.nbvw, 0, 0, 1, 1, descpath);
  ivf->norm_type = c.norm_type;
  for (const auto &im : c.images) add(ivf, im);
  for (size_t i = 0; i < c.deleted.size(); i++)
    if (c.deleted[i]) ivf_del(ivf, (int)i, 0);
  ivf_compute_tfidf(ivf);
  ivf_set_wgc_type(ivf, c.wgc_type);
  ivf->he_thres = c.he_thres;
  ivf_compute_norms(ivf);
  ivf->scale_w = c.scale_w;
  ivf_compute_scale_weights(ivf);
  ivf->he_dist_w = c.he_dist_w;
  ivf->he_dist_var = c.he_dist_var;
  ivf_compute_he_weights(ivf);
  return ivf;
}

}  // namespace ivftest

#endif
