#include "src/descriptors/cslbp.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/descriptors/cslbp_asm.h"
#include "src/tools/cpu_members.h"
#include "src/tools/quelt_log.h"

namespace {

constexpr int kHistSize = 256;
constexpr int kCodes = 16;

void *alloc_or_die(size_t bytes, const char *section) {
  void *p = nullptr;
  if (posix_memalign(&p, 16, bytes ? bytes : 16) != 0 || p == nullptr)
    quelt_log(2, section, __FILE__, __LINE__, "Not enough memory !");
  return p;
}

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

/* The 3 x 3 mean and variance of pixel (x, y) of src, edges repeated. */
inline void local_stats(const float *src, int width, int x, int y, float *mean, float *var) {
  const int last = width - 1;
  float sum = 0.0f, sq = 0.0f;
  for (int dy = -1; dy <= 1; dy++) {
    const float *row = src + (size_t)clampi(y + dy, 0, last) * width;
    for (int dx = -1; dx <= 1; dx++) {
      const float v = row[clampi(x + dx, 0, last)];
      sum += v;
      sq += v * v;
    }
  }
  const float m = sum * 0.11111111f;
  *mean = m;
  *var = fabsf(sq * 0.11111111f - m * m);
}

/* The local 3 x 3 means and variances of src into mean and var, then the
 * filter itself. The scratch blocks hold width * width floats each. */
void wiener_run(float *dest, const float *src, int width, float *mean, float *var) {
  for (int y = 0; y < width; y++)
    for (int x = 0; x < width; x++)
      local_stats(src, width, x, y, &mean[(size_t)y * width + x], &var[(size_t)y * width + x]);
  const size_t n = (size_t)width * width;
  /* The noise is the sum of the local variances, not their mean: the gain
   * below is then 0 wherever there is variance and the filter is the plain
   * 3 x 3 mean. Stored descriptors were computed this way; keep it. */
  float noise = 0.0f;
  for (size_t i = 0; i < n; i++) noise += var[i];
  for (size_t i = 0; i < n; i++) {
    const float g = std::max(var[i] - noise, 0.0f) / std::max(var[i], noise);
    dest[i] = g * (src[i] - mean[i]) + mean[i];
  }
}

bool layout_supported(int window_size, int index_size) {
  if (window_size < 4 || window_size % 4 != 0 || index_size < 1) return false;
  const int w = window_size / index_size;
  if (w < 1) return false;
  const long long last = ((long long)index_size * index_size - 1) * w + (kCodes - 1);
  return last < kHistSize;
}

/* Buffers reused for every point of one call. */
struct Work {
  int window = 0;
  int *codes = nullptr;  /* window^2 codes */
  float *hist = nullptr; /* kHistSize counts */
  float *mean = nullptr; /* filter scratch, window^2 each */
  float *var = nullptr;
  float *filtered = nullptr; /* window^2: the fast filter's output */
  int counts[4][kHistSize];

  explicit Work(int window_size) : window(window_size) {
    const size_t n = (size_t)window_size * window_size;
    codes = (int *)alloc_or_die(n * sizeof(int), "cslbp");
    hist = (float *)alloc_or_die(kHistSize * sizeof(float), "cslbp");
    mean = (float *)alloc_or_die(n * sizeof(float), "cslbp");
    var = (float *)alloc_or_die(n * sizeof(float), "cslbp");
    filtered = (float *)alloc_or_die(n * sizeof(float), "cslbp");
  }
  ~Work() {
    free(codes);
    free(hist);
    free(mean);
    free(var);
    free(filtered);
  }
  Work(const Work &) = delete;
  Work &operator=(const Work &) = delete;
};

/* The codes whose four bits change value at most once: 0, 1, 3, 7, 8, 12,
 * 14 and 15. */
constexpr unsigned kKeptCodes = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 7) | (1u << 8) |
                                (1u << 12) | (1u << 14) | (1u << 15);

inline bool kept_code(int code) { return (kKeptCodes >> code) & 1u; }

/* The cell counts of the codes, float += 1 per pixel (the reference). */
void count_codes_reference(float *hist, const int *codes, int size, int index_size) {
  memset(hist, 0, kHistSize * sizeof(float));
  const int w = size / index_size;
  const int covered = index_size * w;
  for (int y = 0; y < covered; y++) {
    const int cy = y / w;
    for (int x = 0; x < covered; x++) {
      const int cx = x / w;
      hist[(cx * index_size + cy) * w + codes[(size_t)y * size + x]] += 1.0f;
    }
  }
}

/* The same counts as whole numbers, without a division per pixel; every
 * count is at most window^2 and so exact as a float. Four tables take the
 * columns in turn, so that equal neighbouring codes do not wait on each
 * other, and are added at the end. */
void count_codes(float *hist, int (*counts)[kHistSize], const int *codes, int size,
                 int index_size) {
  memset(counts, 0, 4 * kHistSize * sizeof(int));
  const int w = size / index_size;
  const int covered = index_size * w;
  for (int y = 0; y < covered; y++) {
    const int *row = codes + (size_t)y * size;
    const int row_base = (y / w) * w; /* cy w */
    for (int cx = 0; cx < index_size; cx++) {
      const int cell = cx * index_size * w + row_base;
      int x = cx * w;
      const int end = (cx + 1) * w;
      for (; x + 4 <= end; x += 4) {
        counts[0][cell + row[x]]++;
        counts[1][cell + row[x + 1]]++;
        counts[2][cell + row[x + 2]]++;
        counts[3][cell + row[x + 3]]++;
      }
      for (; x < end; x++) counts[0][cell + row[x]]++;
    }
  }
  for (int i = 0; i < kHistSize; i++)
    hist[i] = (float)(counts[0][i] + counts[1][i] + counts[2][i] + counts[3][i]);
}

/* Describes a supported patch (layout already checked) into values. With
 * keep_filtered the patch ends up holding its filtered form. */
void describe(Work &work, float *values, float *patch, int index_size, float T, int Norm,
              bool keep_filtered) {
  const int size = work.window;
  const bool fast = cpu_members() >= CPU_MEMBERS_SSE2;
  if (size == CSLBP_ASM_SIZE)
    contrast_asm(patch);
  else
    contrast_cpu(patch, size);
  float *filtered = patch;
  if (fast && wiener_fast(work.filtered, patch, size)) {
    filtered = work.filtered;
    if (keep_filtered) memcpy(patch, filtered, (size_t)size * size * sizeof(float));
  } else {
    wiener_run(patch, patch, size, work.mean, work.var);
  }
  if (size == CSLBP_ASM_SIZE && cpu_members() >= CPU_MEMBERS_AVX2)
    operator_avx2(work.codes, filtered, T);
  else if (size == CSLBP_ASM_SIZE)
    operator_asm(work.codes, filtered, T);
  else
    operator_cpu(work.codes, T, filtered, size);

  float *hist = work.hist;
  if (fast)
    count_codes(hist, work.counts, work.codes, size, index_size);
  else
    count_codes_reference(hist, work.codes, size, index_size);

  int kept = 0;
  for (int i = 0; i < kHistSize; i++)
    if (kept_code(i % kCodes)) hist[kept++] = hist[i];

  if (Norm == 1) {
    for (int i = 0; i < LOCAL_DESC_DIM; i++) hist[i] *= 0.0078125f;
  } else if (Norm == 2) {
    float sq = 0.0f;
    for (int i = 0; i < LOCAL_DESC_DIM; i++) sq += hist[i] * hist[i];
    const float norm = sqrtf(sq);
    if (norm > 0.0f)
      for (int i = 0; i < LOCAL_DESC_DIM; i++) hist[i] /= norm;
  }
  memcpy(values, hist, LOCAL_DESC_DIM * sizeof(float));
}

void refuse_layout(int window_size, int index_size) {
  quelt_log(3, "cslbp", __FILE__, __LINE__,
            "Unsupported window %d with %d cells per side: nothing described", window_size,
            index_size);
}

}  // namespace

extern "C" {

void contrast_cpu(float *patch, int size) {
  const size_t n = (size_t)size * size;
  const float count = (float)n;
  float sum = 0.0f;
  for (size_t i = 0; i < n; i++) sum += patch[i];
  const float mean = sum / count;
  float sq = 0.0f;
  for (size_t i = 0; i < n; i++) {
    const float d = patch[i] - mean;
    sq += d * d;
  }
  const float var = sq / count;
  const float div = 2.57f * sqrtf(var);
  for (size_t i = 0; i < n; i++) {
    float v = (patch[i] - mean) / div + 0.5f;
    if (v < 0.0f) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    patch[i] = v;
  }
}

void wiener_cpu(float *dest, float *src, int width) {
  if (width < 1) return;
  const size_t n = (size_t)width * width;
  float *mean = (float *)alloc_or_die(n * sizeof(float), "wiener_cpu");
  float *var = (float *)alloc_or_die(n * sizeof(float), "wiener_cpu");
  wiener_run(dest, src, width, mean, var);
  free(mean);
  free(var);
}

int wiener_fast(float *dest, const float *src, int width) {
  if (width != CSLBP_ASM_SIZE || dest == src) return 0;
  const int in_range = cpu_members() >= CPU_MEMBERS_AVX2 ? wiener_mean_avx2(dest, src)
                                                         : wiener_mean_asm(dest, src);
  if (!in_range) return 0;
  /* With every variance finite, one above 0 makes the noise positive and
   * every gain 0: the filter is then the mean alone. */
  for (int y = 0; y < width; y++)
    for (int x = 0; x < width; x++) {
      float m, var;
      local_stats(src, width, x, y, &m, &var);
      if (var > 0.0f) return 1;
    }
  return 0;
}

void operator_cpu(int *tab, float T, float *patch, int size) {
  const int last = size - 1;
  for (int y = 0; y < size; y++) {
    const float *up = patch + (size_t)clampi(y - 1, 0, last) * size;
    const float *mid = patch + (size_t)y * size;
    const float *dn = patch + (size_t)clampi(y + 1, 0, last) * size;
    for (int x = 0; x < size; x++) {
      const int xl = clampi(x - 1, 0, last), xr = clampi(x + 1, 0, last);
      const float p = mid[x];
      const float n = up[x], s = dn[x], e = mid[xr], w = mid[xl];
      const float ne = 0.5f * up[xr] + 0.207f * (n + e) + 0.086f * p;
      const float nw = 0.5f * up[xl] + 0.207f * (n + w) + 0.086f * p;
      const float se = 0.5f * dn[xr] + 0.207f * (s + e) + 0.086f * p;
      const float sw = 0.5f * dn[xl] + 0.207f * (s + w) + 0.086f * p;
      /* A bit is set when the first value does NOT exceed the second by
       * more than T (a NaN difference sets it). Codebooks depend on this. */
      int code = 0;
      if (!(n - s > T)) code |= 8;
      if (!(ne - sw > T)) code |= 4;
      if (!(e - w > T)) code |= 2;
      if (!(se - nw > T)) code |= 1;
      tab[(size_t)y * size + x] = code;
    }
  }
}

void get_mean_var(local_desc_t *desc, image_t *patch) {
  const int w = patch->width, h = patch->height;
  const float count = (float)w * (float)h;
  float sum = 0.0f;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) sum += patch->data[(size_t)y * patch->stride + x];
  const float mean = sum / count;
  float sq = 0.0f;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const float d = patch->data[(size_t)y * patch->stride + x] - mean;
      sq += d * d;
    }
  desc->patch_mean = mean;
  desc->patch_var = sq / count;
}

int cslbp_describe_patch(float *values, image_t *patch, int index_size, float T, int Norm) {
  const int window_size = patch->width;
  if (patch->height != window_size || patch->stride != window_size ||
      !layout_supported(window_size, index_size)) {
    refuse_layout(window_size, index_size);
    return 0;
  }
  Work work(window_size);
  describe(work, values, patch->data, index_size, T, Norm, true);
  return 1;
}

void cslbp_sampled(local_desc_list_t *desc_list, patch_sampler_t sample, void *source,
                   int window_size, float scale_one, int index_size, float T, int Norm) {
  if (!layout_supported(window_size, index_size)) {
    refuse_layout(window_size, index_size);
    return;
  }
  if (desc_list->size == 0) return;
  Work work(window_size);
  image_t *patch = image_new(window_size, window_size);
  const float zoom = scale_one / (float)window_size;
  int kept = 0;
  for (int i = 0; i < desc_list->size; i++) {
    local_desc_t *d = desc_list->data[i];
    mat22_t m;
    local_desc_image_mapping(d, m);
    mat22_scalar_mul(m, m, zoom);
    if (!sample(patch, source, m, d->x, d->y)) {
      local_desc_delete(d);
      continue;
    }
    if (d->desc == nullptr) {
      d->desc = (float *)calloc(LOCAL_DESC_DIM, sizeof(float));
      if (d->desc == nullptr) quelt_log(2, "cslbp", __FILE__, __LINE__, "Not enough memory !");
    }
    describe(work, d->desc, patch->data, index_size, T, Norm, false);
    desc_list->data[kept++] = d;
  }
  for (int i = kept; i < desc_list->size; i++) desc_list->data[i] = nullptr;
  desc_list->size = kept;
  image_delete(patch);
}

void cslbp(local_desc_list_t *desc_list, image_pyramid_t *pyramid, int window_size, float scale_one,
           int index_size, float T, int Norm) {
  cslbp_sampled(desc_list, patch_sampler_pyramid, pyramid, window_size, scale_one, index_size, T,
                Norm);
}

void descriptor_cslbp(local_desc_list_t *desc_list, image_pyramid_t *pyramid, int window_size,
                      float scale_one, int index_size, float T, int norm) {
  cslbp(desc_list, pyramid, window_size, scale_one, index_size, T, norm);
}

}  // extern "C"
