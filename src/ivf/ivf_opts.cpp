/*
 * Computes the numbers that scoring rests on: quantised scales and angles, Hamming distances,
 * weight tables, image norms, and the reduction of a histogram of angle and scale differences to
 * one score. Tables and settings live in the index record, so a weight table has to be recomputed
 * after the setting it derives from changes. ivf_set_wgc_type in particular builds the prior table
 * in the layout of its kind, which ivf_wgc_synthesis then multiplies in bin by bin.
 * ivf_self_wgc_score fills such a histogram from an image paired with itself and passes it on to
 * the synthesis. No function here takes the index lock.
 */
#include "src/ivf/ivf_opts.h"

#include <immintrin.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "src/tools/cpu_members.h"
#include "src/tools/quelt_log.h"

namespace {

const char kSection[] = "ivf_opts";

void *checked_realloc(void *p, size_t bytes) {
  void *q = realloc(p, bytes == 0 ? 1 : bytes);
  if (q == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
  return q;
}

struct BitCounts {
  unsigned char n[256];
  BitCounts() {
    for (int i = 0; i < 256; i++) n[i] = (unsigned char)__builtin_popcount((unsigned)i);
  }
};
// Filled during static initialisation, so binsign_hamming must not be called from another file's
// static initialiser, which may run earlier.
const BitCounts kBits;

/* The largest of the box sums of width w over n bins of v (v is changed). */
float box_max(float *v, int n, int w) {
  // A window wider than the array becomes the whole array and leaves one sum, the total. Widths of
  // 1 or less mean no smoothing.
  if (w > n) w = n;
  float best;
  if (w > 1) {
    float *b = sum_blocks_1D(v, n, w);
    best = b[0];
    for (int i = 1; i < n - w + 1; i++) best = std::max(best, b[i]);
  } else {
    best = v[0];
    for (int i = 1; i < n; i++) best = std::max(best, v[i]);
  }
  return best;
}

/* The largest sum over a window of wa rows by ws columns of the 64 x 63
 * joint histogram, through a table of running sums. */
float window_max(const float *h, int wa, int ws) {
  const int rows = ivf_nb_angles, cols = 2 * ivf_nb_scales - 1;
  // Clamping guarantees that at least one window fits, so best never stays at its starting value.
  wa = std::min(std::max(wa, 1), rows);
  ws = std::min(std::max(ws, 1), cols);
  // Entry (a, t) holds the sum of the histogram rows before a and columns before t. The extra zero
  // row and column spare the windows at the edges a special case.
  std::vector<double> s((size_t)(rows + 1) * (cols + 1), 0.0);
  for (int a = 0; a < rows; a++)
    for (int t = 0; t < cols; t++)
      s[(size_t)(a + 1) * (cols + 1) + t + 1] = h[t + a * cols] + s[(size_t)a * (cols + 1) + t + 1] +
                                                 s[(size_t)(a + 1) * (cols + 1) + t] -
                                                 s[(size_t)a * (cols + 1) + t];
  double best = -HUGE_VAL;
  for (int a = wa; a <= rows; a++)
    for (int t = ws; t <= cols; t++) {
      // Takes the sum up to the window's far corner, removes the part above and the part to the
      // left, and adds back the corner removed twice. Four reads do, whatever the window size.
      double v = s[(size_t)a * (cols + 1) + t] - s[(size_t)(a - wa) * (cols + 1) + t] -
                 s[(size_t)a * (cols + 1) + t - ws] + s[(size_t)(a - wa) * (cols + 1) + t - ws];
      best = std::max(best, v);
    }
  return (float)best;
}

}  // namespace

int quantize_scale(local_desc_t *d) {
  // Adding 0.5 makes the cast round to the nearest bin: scale 1 gives 0.5, bin 0; scale 2 gives
  // about 4.3, bin 4. A scale of 0 gives minus infinity and a negative one NaN, and both end in
  // bin 0.
  double q = log((double)d->scale) / 0.1823215567939546 + 0.5;
  if (!(q > 0)) return 0; /* also NaN */
  if (q >= ivf_nb_scales - 1) return ivf_nb_scales - 1;
  return (int)q;
}

int quantize_angle(local_desc_t *d) {
  // The angle is in radians from -pi to pi: -pi falls in bin 0 and 0 in bin 32. Exactly pi would
  // give 64, which the cap below brings to 63 so that the bin fits the posting's 6 bits.
  double q = floor(((double)d->angle + M_PI) * 64 / (2 * M_PI));
  if (!(q > 0)) return 0; /* also NaN */
  if (q >= ivf_nb_angles - 1) return ivf_nb_angles - 1;
  return (int)q;
}

int binsign_hamming(uint64_t a, uint64_t b) {
  uint64_t x = a ^ b;
  int n = 0;
  for (int i = 0; i < 8; i++) n += kBits.n[(x >> (8 * i)) & 0xFF];
  return n;
}

void ivf_compute_tfidf(ivf_t *ivf) {
  // The counts include tombstones, so deletions change the weights only once the lists are
  // compacted. With 1000 postings in all, a list of 10 weighs log(100), about 4.61; an empty list
  // weighs as much as a list of one, about 6.91.
  int nb = ivf_nb_lists(ivf);
  int64_t total = 0;
  for (int l = 0; l < nb; l++) total += ivf->nbelems[l];
  for (int l = 0; l < nb; l++) {
    if (total == 0)
      ivf->tfidf_weights[l] = 1.0f; /* no posting at all: log(0) would poison every score */
    else if (ivf->nbelems[l] == 0)
      ivf->tfidf_weights[l] = logf((float)total);
    else
      ivf->tfidf_weights[l] = logf((float)total / (float)ivf->nbelems[l]);
  }
}

void ivf_compute_norms(ivf_t *ivf) {
  int nbvec = ivf->nbvec;
  if (ivf->norm_type == NORM_NONE) {
    for (int s = 0; s < nbvec; s++) ivf->norms[s] = 1.0f;
    return;
  }
  if (ivf->norm_type == NORM_TYPE_AS) {
    const char *why = ivf_self_score_refusal(ivf);
    if (why != NULL) {
      quelt_log(3, kSection, __FILE__, __LINE__, "%s", why);
      return;
    }
    /* The self-score of every live slot, from its descriptor summary file; a
     * slot whose file cannot be read keeps its norm. */
    for (int s = 0; s < nbvec; s++) {
      if (ivf->labels[s] == -1) {
        ivf->norms[s] = 0.0f;
        continue;
      }
      local_desc_list_t *list = ivf_get_local_desc_list(ivf, s);
      // apply_add calls this before it writes the new slot's summary file, so that slot normally
      // has nothing to read and keeps the norm it was just given.
      if (list == NULL) continue;
      ivf->norms[s] = (float)sqrt(ivf_self_wgc_score(ivf, list));
      local_desc_list_delete(list);
    }
    return;
  }
  if (ivf->norm_type != NORM_TYPE_1 && ivf->norm_type != NORM_TYPE_2) return;
  for (int s = 0; s < nbvec; s++) ivf->norms[s] = 0.0f;
  std::vector<int> count((size_t)nbvec, 0);
  // Holds the slots seen in the current list, so that only their counters are added up and reset.
  // Clearing the whole count array would cost nbvec steps per list.
  std::vector<int> touched;
  int nb = ivf_nb_lists(ivf);
  for (int l = 0; l < nb; l++) {
    const ivf_elem_t *e = ivf->elems[l];
    for (int i = 0; i < ivf->nbelems[l]; i++) {
      if (!ivf_elem_live(&e[i])) continue;
      int id = ivf_elem_id(&e[i]);
      // Guards the count array, which has one entry per used slot.
      if (id >= nbvec) continue;
      if (count[id]++ == 0) touched.push_back(id);
    }
    for (int id : touched) {
      float c = (float)count[id];
      // A slot with three live postings in this list gains 3 under NORM_TYPE_1 and 9 under
      // NORM_TYPE_2, whose square root is taken once all lists are summed.
      ivf->norms[id] += ivf->norm_type == NORM_TYPE_1 ? c : c * c;
      count[id] = 0;
    }
    touched.clear();
  }
  if (ivf->norm_type == NORM_TYPE_2)
    for (int s = 0; s < nbvec; s++) ivf->norms[s] = sqrtf(ivf->norms[s]);
}

double ivf_word_histogram_norm(const local_desc_list_t *desc_list, int nbvw) {
  std::vector<int> vws;
  for (int i = 0; i < desc_list->size; i++)
    if ((unsigned)desc_list->data[i]->vw < (unsigned)nbvw) vws.push_back(desc_list->data[i]->vw);
  // Sorting puts equal words side by side, so the length of each run is a word's count and no
  // array of nbvw counters is needed. Words 3, 3 and 5 give 4 + 1, and the norm is the square root
  // of 5.
  std::sort(vws.begin(), vws.end());
  double sum = 0;
  for (size_t i = 0; i < vws.size();) {
    size_t j = i;
    while (j < vws.size() && vws[j] == vws[i]) j++;
    sum += (double)(j - i) * (double)(j - i);
    i = j;
  }
  return sqrt(sum);
}

void ivf_compute_scale_weights(ivf_t *ivf) {
  if (ivf->scale_weights == NULL)
    ivf->scale_weights = (double *)checked_realloc(NULL, ivf_nb_scales * sizeof(double));
  // A scale_w of 0 gives each bin the weight 1; a positive one favours the higher scale bins.
  for (int q = 0; q < ivf_nb_scales; q++) ivf->scale_weights[q] = exp(q * ivf->scale_w);
}

void ivf_compute_he_weights(ivf_t *ivf) {
  if (ivf->he_dis_weights == NULL)
    ivf->he_dis_weights = (double *)checked_realloc(NULL, IVF_NB_HE_WEIGHTS * sizeof(double));
  double *w = ivf->he_dis_weights;
  if (ivf->he_dist_w == 1) {
    /* The cumulative count of signatures within distance d reaches 2^64 at
     * d = 64: it needs more than 64 bits. */
    unsigned __int128 sum = 0;
    uint64_t c = 1; /* C(64, d) */
    for (int d = 0; d < IVF_NB_HE_WEIGHTS; d++) {
      sum += c;
      // The weight falls as more signatures lie within the distance: 64 at d = 0, 64 - log2(65) or
      // about 57.98 at d = 1, and 0 at d = 64.
      w[d] = 64.0 - log2((double)sum);
      // Steps from C(64, d) to C(64, d + 1): 1, 64, 64 * 63 / 2 = 2016 and so on. Multiplying
      // first keeps the division exact, and near d = 32 the product no longer fits in 64 bits.
      if (d < 64) c = (uint64_t)(((unsigned __int128)c * (uint64_t)(64 - d)) / (uint64_t)(d + 1));
    }
  } else if (ivf->he_dist_w == 2) {
    double var = ivf->he_dist_var;
    // he_dist_var is squared here, with no factor 2 in the exponent: at d equal to he_dist_var the
    // weight is 64 / e, about 23.5.
    for (int d = 0; d < IVF_NB_HE_WEIGHTS; d++) {
      if (var == 0) /* the limit of a vanishing spread */
        w[d] = d == 0 ? 64.0 : 0.0;
      else
        w[d] = 64.0 * exp(-(double)(d * d) / (var * var));
    }
  } else {
    for (int d = 0; d < IVF_NB_HE_WEIGHTS; d++) w[d] = 1.0;
  }
}

void ivf_compute_geo_weights(ivf_t *ivf) {
  if (ivf->geo_type != 0) {
    /* Only type 0 exists; a configured other value must not stop the index. */
    quelt_log(3, kSection, __FILE__, __LINE__, "Geo type not valid !");
    ivf->geo_type = 0;
  }
  free(ivf->geo_weights);
  // Null is the valid state for an index without a grid, and for a grid refused below; the old
  // table must not outlive a change of grid.
  ivf->geo_weights = NULL;
  if (ivf->geo_div_x <= 0 || ivf->geo_div_y <= 0) return;
  // Multiplied in 64 bits, since 65536 by 65536 would overflow an int and could slip under the
  // limit.
  int64_t n = (int64_t)ivf->geo_div_x * ivf->geo_div_y;
  if (n > IVF_MAX_GEO_CELLS) {
    /* A grid set from outside must neither exhaust memory nor end the
     * process; no score reads these weights. */
    quelt_log(3, kSection, __FILE__, __LINE__, "Geo grid %d x %d not allowed !", ivf->geo_div_x,
              ivf->geo_div_y);
    return;
  }
  ivf->geo_weights = (double *)checked_realloc(NULL, (size_t)n * sizeof(double));
  for (int64_t i = 0; i < n; i++) ivf->geo_weights[i] = 1.0;
}

void ivf_set_wgc_type(ivf_t *ivf, int wgc_type) {
  ivf->wgc_type = wgc_type;
  free(ivf->wgc_weights);
  // Without a prior, or for a kind that has no histogram, the table stays null and the synthesis
  // multiplies by nothing.
  ivf->wgc_weights = NULL;
  int prior = IVF_WGC_PRIOR(wgc_type), kind = IVF_WGC_KIND(wgc_type);
  if (prior == 0 || (kind != 5 && kind != 6)) return;
  const int rows = ivf_nb_angles, cols = 2 * ivf_nb_scales - 1;
  std::vector<float> t((size_t)rows * cols);
  for (int a = 0; a < rows; a++) {
    double b = 0;
    // Adds small bumps around angle differences of a quarter turn (bins 16 and 48) and a larger
    // one at a half turn (bin 32).
    if (prior == 0x40)
      b = (double)0.2f * (exp(-(a - 16.0) * (a - 16.0) / 5) + exp(-(a - 48.0) * (a - 48.0) / 5)) +
          (double)0.4f * exp(-(a - 32.0) * (a - 32.0) / 5);
    for (int c = 0; c < cols; c++) {
      // Column 31 stands for equal scales. The angle term peaks at both 0 and 64 because the bins
      // wrap round. With no bump, a = 0 and c = 31 give 4 + 1 + 1 = 6, while a = 32 in the same
      // column gives about 2.
      double s = c - 31.0;
      double v = 4 * (exp(-(double)(a * a) / 5) + exp(-(a - 64.0) * (a - 64.0) / 5)) + 1 + b +
                 exp(-s * s / 40);
      t[(size_t)c + (size_t)a * cols] = (float)v;
    }
  }
  if (kind == 6) {
    ivf->wgc_weights = (float *)checked_realloc(NULL, t.size() * sizeof(float));
    memcpy(ivf->wgc_weights, t.data(), t.size() * sizeof(float));
    return;
  }
  float *w = (float *)checked_realloc(NULL, IVF_WGC_BINS_SEPARATE * sizeof(float));
  // The separate kind keeps two histograms in one array, 64 angle bins and then 63 scale bins, so
  // its prior is the joint table summed along rows and then along columns.
  for (int a = 0; a < rows; a++) {
    double sum = 0;
    for (int c = 0; c < cols; c++) sum += t[(size_t)c + (size_t)a * cols];
    w[a] = (float)sum;
  }
  for (int c = 0; c < cols; c++) {
    double sum = 0;
    for (int a = 0; a < rows; a++) sum += t[(size_t)c + (size_t)a * cols];
    w[rows + c] = (float)sum;
  }
  ivf->wgc_weights = w;
}

// Works in place and needs m from 1 to n. The second loop runs downwards so that tab[i - m] is
// still a running sum when it is subtracted. For 1, 2, 3, 4 and m = 2 the running sums 1, 3, 6, 10
// become 1, 3, 5, 7, and the result points at 3, the first of n - m + 1 full windows.
float *sum_blocks_1D(float *tab, int n, int m) {
  for (int i = 1; i < n; i++) tab[i] += tab[i - 1];
  for (int i = n - 1; i >= m; i--) tab[i] -= tab[i - m];
  return tab + m - 1;
}

float ivf_wgc_synthesis(ivf_t *ivf, float *h) {
  int type = ivf->wgc_type, kind = IVF_WGC_KIND(type);
  int bins;
  if (kind == 5)
    bins = IVF_WGC_BINS_SEPARATE;
  else if (kind == 6)
    bins = IVF_WGC_BINS_JOINT;
  else
    return 0.0f;
  // Overwrites h with weighted values and running sums, so the caller must refill it before
  // another call.
  bool any = false;
  for (int i = 0; i < bins && !any; i++) any = h[i] != 0.0f;
  if (!any) return 0.0f;
  if (IVF_WGC_PRIOR(type) != 0 && ivf->wgc_weights != NULL)
    for (int i = 0; i < bins; i++) h[i] *= ivf->wgc_weights[i];
  int wa = IVF_WGC_BOX_ANGLE(type), ws = IVF_WGC_BOX_SCALE(type);
  if (kind == 5) {
    float ma = box_max(h, ivf_nb_angles, wa);
    float ms = box_max(h + ivf_nb_angles, 2 * ivf_nb_scales - 1, ws);
    // The smaller peak counts, so a score needs agreement in angle and in scale: peaks of 12 and 9
    // give 9.
    return std::min(ma, ms);
  }
  if (wa > 1 || ws > 1) return window_max(h, wa, ws);
  float best = h[0];
  for (int i = 1; i < bins; i++) best = std::max(best, h[i]);
  return best;
}

namespace {

/* box_max on eight interleaved histograms: the same sums, the same order. */
__attribute__((target("avx2"))) __m256 box_max8(float *v, int n, int w) {
  if (w > n) w = n;
  __m256 best;
  if (w > 1) {
    // Bin i of histogram j sits at v[8 * i + j], so one load takes the same bin of all eight.
    for (int i = 1; i < n; i++)
      _mm256_storeu_ps(v + 8 * i, _mm256_add_ps(_mm256_loadu_ps(v + 8 * i), _mm256_loadu_ps(v + 8 * (i - 1))));
    // Downwards, as in sum_blocks_1D, so that the value subtracted is still a running sum.
    for (int i = n - 1; i >= w; i--)
      _mm256_storeu_ps(v + 8 * i, _mm256_sub_ps(_mm256_loadu_ps(v + 8 * i), _mm256_loadu_ps(v + 8 * (i - w))));
    const float *b = v + 8 * (w - 1);
    best = _mm256_loadu_ps(b);
    /* std::max(best, x): x when best < x, else best. */
    for (int i = 1; i < n - w + 1; i++) best = _mm256_max_ps(_mm256_loadu_ps(b + 8 * i), best);
  } else {
    best = _mm256_loadu_ps(v);
    for (int i = 1; i < n; i++) best = _mm256_max_ps(_mm256_loadu_ps(v + 8 * i), best);
  }
  return best;
}

/* The synthesis of kind 5 on eight interleaved histograms. */
__attribute__((target("avx2"))) void synthesis8_separate_avx2(const ivf_t *ivf, float *g,
                                                               float *out) {
  const int type = ivf->wgc_type;
  const int bins = IVF_WGC_BINS_SEPARATE;
  // Becomes a mask with all bits set for each histogram that has a non-zero bin. It is taken
  // before g is changed, and stands in for the early return of ivf_wgc_synthesis, which eight
  // histograms handled together cannot make one by one.
  __m256 any = _mm256_setzero_ps();
  for (int i = 0; i < bins; i++)
    any = _mm256_or_ps(any, _mm256_cmp_ps(_mm256_loadu_ps(g + 8 * i), _mm256_setzero_ps(), _CMP_NEQ_UQ));
  if (IVF_WGC_PRIOR(type) != 0 && ivf->wgc_weights != NULL)
    for (int i = 0; i < bins; i++)
      _mm256_storeu_ps(g + 8 * i, _mm256_mul_ps(_mm256_loadu_ps(g + 8 * i), _mm256_set1_ps(ivf->wgc_weights[i])));
  const __m256 ma = box_max8(g, ivf_nb_angles, IVF_WGC_BOX_ANGLE(type));
  const __m256 ms = box_max8(g + 8 * ivf_nb_angles, 2 * ivf_nb_scales - 1, IVF_WGC_BOX_SCALE(type));
  /* std::min(ma, ms): ms when ms < ma, else ma; 0 for an all-zero histogram. */
  _mm256_storeu_ps(out, _mm256_and_ps(_mm256_min_ps(ms, ma), any));
}

}  // namespace

void ivf_wgc_synthesis8(ivf_t *ivf, float *g, float *out) {
  const int kind = IVF_WGC_KIND(ivf->wgc_type);
  // The AVX2 routine may run only on a processor that has those instructions. It overwrites g,
  // while the path below works on copies, so callers must count on g being lost.
  if (kind == 5 && cpu_members() >= CPU_MEMBERS_AVX2) {
    synthesis8_separate_avx2(ivf, g, out);
    return;
  }
  const int bins = kind == 6 ? IVF_WGC_BINS_JOINT : IVF_WGC_BINS_SEPARATE;
  std::vector<float> h((size_t)bins);
  for (int j = 0; j < 8; j++) {
    for (int b = 0; b < bins; b++) h[(size_t)b] = g[(size_t)b * 8 + j];
    out[j] = ivf_wgc_synthesis(ivf, h.data());
  }
}

const char *ivf_self_score_refusal(const ivf_t *ivf) {
  int type = ivf->wgc_type, kind = IVF_WGC_KIND(type);
  if (type == 0) return NULL;
  if (kind != 5 && kind != 6) return "Wrong algorithm !";
  // The limits apply to the joint kind once either width exceeds 1, and then the other must be at
  // least 1: widths 5 and 0 are refused, 0 and 0 pass as no smoothing.
  int wa = IVF_WGC_BOX_ANGLE(type), ws = IVF_WGC_BOX_SCALE(type);
  if (kind == 6 && (wa > 1 || ws > 1) && (wa < 1 || wa > 63 || ws < 1 || ws > 62))
    return "Wrong values !";
  return NULL;
}

double ivf_self_wgc_score(ivf_t *ivf, local_desc_list_t *desc_list) {
  int type = ivf->wgc_type, kind = IVF_WGC_KIND(type);
  const char *why = ivf_self_score_refusal(ivf);
  if (why != NULL) {
    /* Settings come from outside: refused, never the end of the process. */
    quelt_log(3, kSection, __FILE__, __LINE__, "%s", why);
    return 0.0;
  }
  int n = desc_list->size;
  /* Group the descriptors by word so that only pairs of one word meet. */
  std::vector<int> order((size_t)n);
  for (int i = 0; i < n; i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [desc_list](int a, int b) {
    return desc_list->data[a]->vw < desc_list->data[b]->vw;
  });
  std::vector<float> hist;
  if (type != 0) hist.assign(kind == 6 ? IVF_WGC_BINS_JOINT : IVF_WGC_BINS_SEPARATE, 0.0f);
  std::vector<int> sb((size_t)n), ab((size_t)n);
  for (int i = 0; i < n; i++) {
    // Binned once per descriptor, since the pair loops below read each bin many times.
    sb[i] = quantize_scale(desc_list->data[i]);
    ab[i] = quantize_angle(desc_list->data[i]);
  }
  double pairs = 0;
  for (int g = 0; g < n;) {
    int e = g;
    int vw = desc_list->data[order[g]]->vw;
    while (e < n && desc_list->data[order[e]]->vw == vw) e++;
    // Pairs are ordered and include each descriptor with itself, so a word held by three
    // descriptors adds up to nine pairs.
    for (int x = g; x < e; x++)
      for (int y = g; y < e; y++) {
        local_desc_t *di = desc_list->data[order[x]], *dj = desc_list->data[order[y]];
        if (binsign_hamming(di->binsign, dj->binsign) > ivf->he_thres) continue;
        if (type == 0) {
          pairs += 1;
          continue;
        }
        // The mask takes the difference modulo 64: bins 60 and 2 differ by -58, which becomes 6.
        int da = (ab[order[y]] - ab[order[x]]) & 63;
        // Scale differences of -31 to 31 are shifted to 0 to 62, the columns of the histogram.
        int ds = sb[order[y]] - sb[order[x]] + 31;
        if (kind == 6) {
          hist[(size_t)ds + (size_t)da * 63] += 1.0f;
        } else {
          hist[(size_t)da] += 1.0f;
          hist[(size_t)64 + ds] += 1.0f;
        }
      }
    g = e;
  }
  if (type == 0) return pairs;
  return ivf_wgc_synthesis(ivf, hist.data());
}
