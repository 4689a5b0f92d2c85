// Pins the image-to-descriptors pipeline: the full stored record of every
// point (position, scale, angle, cornerness, frame and the 128 values) of the
// fixture images, compared exactly with the checked-in digests, once with the
// reference members only and once with the faster members.
//
// The fixtures come from tests/oracles/pipeline_fixture.py. Each line of a
// digest file is one point in output order: x, y, scale, angle and
// cornerness as hexadecimal floats, then the 64-bit FNV-1a hash of the
// point's 576-byte record. After a change that is meant to change stored
// values, rewrite the files with VIMO_WRITE_DIGESTS=1 and say why in the
// commit.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/descriptors/local_desc.h"
#include "src/descriptors/local_desc_io.h"
#include "src/descriptors/local_desc_list.h"
#include "src/images/image_io.h"
#include "src/quelt/quelt.h"
#include "src/tools/cpu_members.h"
#include "tests/support/pinned_digest.h"

namespace {

const std::string kDir = std::string(VIMO_SOURCE_DIR) + "/tests/src/quelt/fixtures/";

uint64_t Fnv1a(const unsigned char* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The service's settings (Harris), or the library's defaults (Hessian).
quelt_config_t* Config(bool service) {
  quelt_config_t* c = quelt_config_new();
  if (service) {
    c->pyr_scale_factor = 1.2f;
    c->pyr_min_size = 20;
    c->det_type = DET_TYPE_HARRIS;
    c->det_threshold = 500.0f;
    c->max_desc = -1;
    c->norm_ori = NORM_ORI_MULTIPLE;
    c->norm_aff = NORM_AFF_NONE;
    c->desc_scale_one = 16.0f;
    c->desc_T = 0.002f;
  }
  return c;
}

// One line per point of the pipeline's output for the image.
std::vector<std::string> Digest(const std::string& image_file, bool service) {
  image_t* image = image_load(image_file.c_str());
  EXPECT_NE(image, nullptr) << image_file;
  if (image == nullptr) return {};
  quelt_config_t* config = Config(service);
  quelt_t* quelt = quelt_new(config, nullptr);
  quelt_timing_t* timing = quelt_timing_new();
  local_desc_list_t* list = quelt_img2dsc(quelt, image, timing);
  std::vector<std::string> lines;
  unsigned char record[LOCAL_DESC_RECORD_BYTES];
  for (int i = 0; i < list->size; i++) {
    const local_desc_t* d = list->data[i];
    local_desc_pack(d, record);
    char line[160];
    std::snprintf(line, sizeof line, "%a %a %a %a %a %016" PRIx64, d->x, d->y, d->scale, d->angle,
                  d->cornerness, Fnv1a(record, sizeof record));
    lines.push_back(line);
  }
  local_desc_list_delete(list);
  quelt_timing_delete(timing);
  quelt_delete(quelt);
  quelt_config_delete(config);
  image_delete(image);
  return lines;
}

struct Case {
  const char* image;
  bool service;
  const char* digest;
};
const Case kCases[] = {{"scene.pgm", true, "scene_harris.digest"},
                       {"scene.pgm", false, "scene_hessian.digest"},
                       {"corners.pgm", true, "corners_harris.digest"}};

class PipelineDigest : public vimo4_test::CpuMembersSuite {};

TEST_P(PipelineDigest, EveryStoredValueIsPinned) {
  for (const Case& c : kCases)
    vimo4_test::checkPinnedDigest(Digest(kDir + c.image, c.service), GetParam() == CPU_MEMBERS_REFERENCE,
                                  kDir + c.digest, "point", 21);
}

INSTANTIATE_TEST_SUITE_P(Members, PipelineDigest,
                         testing::Values(CPU_MEMBERS_REFERENCE, CPU_MEMBERS_SSE2,
                                         CPU_MEMBERS_AVX2),
                         [](const testing::TestParamInfo<cpu_members_t>& info) {
                           return info.param == CPU_MEMBERS_REFERENCE ? std::string("reference")
                                  : info.param == CPU_MEMBERS_SSE2    ? std::string("sse2")
                                                                      : std::string("avx2");
                         });

}  // namespace
