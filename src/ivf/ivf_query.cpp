#include "src/ivf/ivf_query.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "src/ivf/ivf_layer.h"
#include "src/ivf/ivf_opts.h"
#include "src/selectors/local_desc_selector.h"
#include "src/tools/cpu_members.h"
#include "src/tools/quelt_log.h"

namespace {

const char kSection[] = "ivf_query";

void *checked_realloc(void *p, size_t bytes) {
  void *q = realloc(p, bytes == 0 ? 1 : bytes);
  if (q == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
  return q;
}

/* The order of scores; NaN counts as the lowest value so that the order
 * stays total. */
inline float rank_key(float v) { return v != v ? -HUGE_VALF : v; }

bool word_ok(const ivf_t *ivf, const local_desc_t *d) {
  return (unsigned)d->vw < (unsigned)ivf->nbvw;
}

/* The query norm of norm type 1: the descriptors with a valid word. */
double query_count(const ivf_t *ivf, const local_desc_list_t *list) {
  int n = 0;
  for (int i = 0; i < list->size; i++) n += word_ok(ivf, list->data[i]);
  return (double)n;
}

/* The query's self-score norm over its descriptors with a valid word. */
double query_self_norm(ivf_t *ivf, local_desc_list_t *list) {
  local_desc_list_t valid = {0, 0, NULL};
  std::vector<local_desc_t *> kept;
  for (int i = 0; i < list->size; i++)
    if (word_ok(ivf, list->data[i])) kept.push_back(list->data[i]);
  valid.size = valid.alloc_size = (int)kept.size();
  valid.data = kept.data();
  return sqrt(ivf_self_wgc_score(ivf, &valid));
}

/* A usable divisor: 0 or non-finite gives 1. */
double divisor(double v) { return v > 0 && v < HUGE_VAL ? v : 1.0; }

void append_result(ivf_result_list_t *list, const ivf_t *ivf, int s, float score) {
  ivf_result_list_append(list,
                         ivf_result_new(ivf->labels[s], ivf->ids[s], ivf->summaries[s], score, 0, 0));
}

/* The order of a query's results: higher score first, exactly equal scores
 * by ascending slot. A total order, so the results never depend on how the
 * selection met them. */
inline bool better(float x, int a, float y, int b) {
  bool nx = x != x, ny = y != y;
  if (nx != ny) return ny; /* NaN below every number */
  if (!nx && x != y) return x > y;
  return a < b;
}

struct BetterSlot {
  const float *val;
  bool operator()(int a, int b) const { return better(val[a], a, val[b], b); }
};

/* The at most k best of the n scores in that order, among the slots whose
 * score is not 0 (a slot without any match never comes out). The scan is
 * linear; only the slots that scored are selected and sorted. */
std::vector<int> select_best(const float *val, int n, int k) {
  std::vector<int> out;
  if (k <= 0) return out;
  for (int s = 0; s < n; s++)
    if (val[s] != 0.0f) out.push_back(s);
  BetterSlot first{val};
  if ((int)out.size() > k) {
    std::nth_element(out.begin(), out.begin() + k, out.end(), first);
    out.resize((size_t)k);
  }
  std::sort(out.begin(), out.end(), first);
  return out;
}

/* The query norm of the plain query by norm type: 0 -> 1; 1 -> the
 * descriptors; 2 and 4 -> the length of the word histogram; any other -> the
 * square root of the self-score. */
double plain_query_norm(ivf_t *ivf, local_desc_list_t *list) {
  switch (ivf->norm_type) {
    case NORM_NONE:
      return 1;
    case NORM_TYPE_1:
      return query_count(ivf, list);
    case NORM_TYPE_2:
    case NORM_TYPE_CDM:
      return ivf_word_histogram_norm(list, ivf->nbvw);
    default:
      return query_self_norm(ivf, list);
  }
}

/* Whether the plain query's norm type asks for a self-score. */
bool plain_needs_self_score(const ivf_t *ivf) {
  return ivf->norm_type != NORM_NONE && ivf->norm_type != NORM_TYPE_1 &&
         ivf->norm_type != NORM_TYPE_2 && ivf->norm_type != NORM_TYPE_CDM;
}

/* A query that runs out of memory is refused; the service goes on. */
void log_no_memory() {
  quelt_log(3, kSection, __FILE__, __LINE__, "Not enough memory for the query, no result !");
}

/* Empties the list (a refused query answers no result). */
void clear_results(ivf_result_list_t *list) {
  for (int i = 0; i < list->size; i++) ivf_result_delete(list->data[i]);
  list->size = 0;
}

}  // namespace

/* A radix sort of 11-bit digits; a digit that all words share is skipped. */
void ivf_sort_by_word(local_desc_list_t *list) {
  const size_t n = list->size > 1 ? (size_t)list->size : 0;
  if (n == 0) return;
  std::vector<uint32_t> key(n), key2(n);
  std::vector<local_desc_t *> tmp(n);
  for (size_t i = 0; i < n; i++) key[i] = (uint32_t)list->data[i]->vw ^ 0x80000000u;
  local_desc_t **src = list->data, **dst = tmp.data();
  uint32_t *ksrc = key.data(), *kdst = key2.data();
  for (int shift = 0; shift < 32; shift += 11) {
    const uint32_t digits = 1u << 11;
    size_t count[(1u << 11) + 1] = {0};
    for (size_t i = 0; i < n; i++) count[((ksrc[i] >> shift) & (digits - 1)) + 1]++;
    if (count[((ksrc[0] >> shift) & (digits - 1)) + 1] == n) continue;
    for (uint32_t d = 0; d < digits; d++) count[d + 1] += count[d];
    for (size_t i = 0; i < n; i++) {
      const size_t at = count[(ksrc[i] >> shift) & (digits - 1)]++;
      dst[at] = src[i];
      kdst[at] = ksrc[i];
    }
    std::swap(src, dst);
    std::swap(ksrc, kdst);
  }
  if (src != list->data) std::copy(src, src + n, list->data);
}

int ivf_select_best(const float *val, int n, int k, int *out) {
  try {
    std::vector<int> sel = select_best(val, n, k);
    std::copy(sel.begin(), sel.end(), out);
    return (int)sel.size();
  } catch (const std::bad_alloc &) {
    log_no_memory();
    return 0;
  }
}

int *find_k_max(float *val, int n, int k) {
  if (k > n) k = n;
  if (k < 0) k = 0;
  int *out = (int *)checked_realloc(NULL, (size_t)(k > 0 ? k : 1) * sizeof(int));
  if (k == 0) return out;
  std::vector<int> p((size_t)n);
  for (int i = 0; i < n; i++) p[i] = i;
  auto v = [val](int i) { return rank_key(val[i]); };
  int t = n - k;
  if (n > k) {
    int lo = 0, hi = n;
    for (;;) {
      float pivot = v(p[lo]);
      int i = lo + 1, j = hi;
      while (i < j) {
        if (v(p[i]) > pivot) {
          do {
            j--;
          } while (j > i && v(p[j]) > pivot);
          if (j == i) break;
          std::swap(p[i], p[j]);
        }
        i++;
      }
      int b = j;
      if (b == hi) { /* nothing greater: the pivot is the largest */
        std::swap(p[lo], p[hi - 1]);
        b = hi - 1;
      }
      if (b == t) break;
      if (t < b)
        hi = b;
      else
        lo = b;
    }
  }
  std::stable_sort(p.begin() + t, p.end(), [&v](int a, int b) { return v(a) < v(b); });
  for (int j = 0; j < k; j++) {
    int s = p[(size_t)n - 1 - j];
    out[j] = val[s] == 0.0f ? -1 : s;
  }
  return out;
}

ivf_result_t *ivf_result_new(int vimoid, const char *id, const char *summary, float score,
                             float dx, float dy) {
  ivf_result_t *r = (ivf_result_t *)checked_realloc(NULL, sizeof(ivf_result_t));
  r->vimoid = vimoid;
  r->id = id != NULL ? strdup(id) : NULL;
  r->summary = summary != NULL ? strdup(summary) : NULL;
  if ((id != NULL && r->id == NULL) || (summary != NULL && r->summary == NULL))
    quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
  r->score = score;
  r->dx = dx;
  r->dy = dy;
  return r;
}

void ivf_result_delete(ivf_result_t *result) {
  if (result == NULL) return;
  free(result->id);
  free(result->summary);
  free(result);
}

ivf_result_list_t *ivf_result_list_new(void) {
  ivf_result_list_t *l = (ivf_result_list_t *)checked_realloc(NULL, sizeof(ivf_result_list_t));
  l->size = 0;
  l->alloc_size = 0;
  l->data = NULL;
  l->is_result_valid = 1;
  return l;
}

void ivf_result_list_append(ivf_result_list_t *list, ivf_result_t *result) {
  if (list->size >= list->alloc_size) {
    int n = list->alloc_size == 0 ? 10 : list->size + list->size / 2;
    if (n <= list->size) n = list->size + 1;
    list->data = (ivf_result_t **)checked_realloc(list->data, (size_t)n * sizeof(ivf_result_t *));
    list->alloc_size = n;
  }
  list->data[list->size++] = result;
}

void ivf_result_list_delete(ivf_result_list_t *list) {
  if (list == NULL) return;
  for (int i = 0; i < list->size; i++) ivf_result_delete(list->data[i]);
  free(list->data);
  free(list);
}

void score_sort(score_t *scores, int score_nb) {
  std::stable_sort(scores, scores + score_nb, [](const score_t &a, const score_t &b) {
    return rank_key(a.score) > rank_key(b.score);
  });
}

namespace {

/* The number of differing bits, without the processor's popcount. */
inline int hamming_reference(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return (int)((x * 0x0101010101010101ull) >> 56);
}

/* The number of differing bits: the processor's popcount once inlined into
 * a function built for it, else the reference count. */
template <bool kPopcnt>
__attribute__((always_inline)) inline int hamming(uint64_t x) {
  return kPopcnt ? __builtin_popcountll(x) : hamming_reference(x);
}

/* The packed fields of a posting, read once. */
inline uint32_t elem_word(const ivf_elem_t *e) {
  uint32_t w;
  memcpy(&w, &e->word, sizeof w);
  return w;
}
inline uint64_t elem_sign(const ivf_elem_t *e) {
  uint64_t b;
  memcpy(&b, &e->binsign, sizeof b);
  return b;
}

/* Asks for the posting 64 places ahead, which may lie past the list (a
 * prefetch never faults; the address is formed as an integer). */
inline void prefetch_ahead(const ivf_elem_t *e, int i) {
  __builtin_prefetch(
      reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(e) + (uintptr_t)(i + 64) * sizeof *e));
}

/* Per query descriptor, the product tf-idf(w)^2 * scale weight for every
 * posting scale bin, taken in the order the score takes it. */
void scale_products(const ivf_t *ivf, double tw2, int qs, double *out) {
  for (int s = 0; s < ivf_nb_scales; s++) out[s] = tw2 * ivf->scale_weights[std::min(qs, s)];
}

/* The plain query's sums over the postings, slot by slot, in query then list
 * order. */
template <bool kPopcnt>
__attribute__((always_inline)) inline void plain_sums_body(const ivf_t *ivf,
                                                           const local_desc_list_t *desc_list,
                                                           float *scores) {
  const uint32_t nbvec = (uint32_t)ivf->nbvec;
  const int thres = ivf->he_thres;
  const double *hw = ivf->he_dis_weights;
  double tsw[ivf_nb_scales];
  for (int q = 0; q < desc_list->size; q++) {
    local_desc_t *d = desc_list->data[q];
    if (!word_ok(ivf, d)) continue;
    const int w = d->vw;
    const uint64_t b = d->binsign;
    const float tw = ivf->tfidf_weights[w];
    scale_products(ivf, (double)(tw * tw), quantize_scale(d), tsw);
    const ivf_elem_t *e = ivf->elems[w];
    const int n = ivf->nbelems[w];
    for (int i = 0; i < n; i++) {
      prefetch_ahead(e, i);
      const uint32_t word = elem_word(&e[i]);
      const uint32_t id = word & 0x1FFFFFu;
      if (id >= nbvec) continue; /* also a tombstone: bit 20 set */
      const int h = hamming<kPopcnt>(b ^ elem_sign(&e[i]));
      if (h > thres) continue;
      const double add = tsw[(word >> 21) & 31u] * hw[h];
      scores[id] = (float)((double)scores[id] + add);
    }
  }
}

void plain_sums_reference(const ivf_t *ivf, const local_desc_list_t *l, float *scores) {
  plain_sums_body<false>(ivf, l, scores);
}
__attribute__((target("popcnt,avx2"))) void plain_sums_avx2(const ivf_t *ivf,
                                                            const local_desc_list_t *l,
                                                            float *scores) {
  plain_sums_body<true>(ivf, l, scores);
}

void plain_query(ivf_t *ivf, local_desc_list_t *desc_list, int n, ivf_result_list_t *res) {
  int nbvec = ivf->nbvec;
  int k = std::max(0, std::min(n, ivf->nbvec_real));
  std::vector<float> scores((size_t)nbvec, 0.0f);

  if (cpu_members() >= CPU_MEMBERS_AVX2)
    plain_sums_avx2(ivf, desc_list, scores.data());
  else
    plain_sums_reference(ivf, desc_list, scores.data());
  for (int s = 0; s < nbvec; s++) scores[s] = ivf->norms[s] != 0 ? scores[s] / ivf->norms[s] : 0;

  std::vector<int> sel = select_best(scores.data(), nbvec, k);
  double qnorm = divisor(plain_query_norm(ivf, desc_list));
  for (int s : sel) append_result(res, ivf, s, (float)(scores[s] / qnorm));
}

}  // namespace

ivf_result_list_t *ivf_query(ivf_t *ivf, local_desc_list_t *desc_list, int n) {
  ivf_result_list_t *res = ivf_result_list_new();
  if (!ivf_lock_ro(ivf)) return res;
  if (desc_list == NULL || desc_list->size == 0 || ivf->nbvec == 0) {
    ivf_unlock_ro(ivf);
    return res;
  }
  const char *why = plain_needs_self_score(ivf) ? ivf_self_score_refusal(ivf) : NULL;
  if (why != NULL) {
    quelt_log(3, kSection, __FILE__, __LINE__, "%s", why);
  } else {
    try {
      plain_query(ivf, desc_list, n, res);
    } catch (const std::bad_alloc &) {
      log_no_memory();
      clear_results(res);
    }
  }
  ivf_unlock_ro(ivf);
  return res;
}

namespace {

/* The layer set of a WGC query: the layers named in params->layers (split
 * in place at "|"), or layer 0 when none is found. */
std::vector<int> query_layers(ivf_t *ivf, additional_params_t *params) {
  std::vector<int> set;
  if (params != NULL && params->layers != NULL) {
    char *tok = params->layers;
    for (;;) {
      char *bar = strchr(tok, '|');
      if (bar != NULL) *bar = '\0';
      int l = ivf_get_layer(ivf, tok);
      if (l >= 0 && std::find(set.begin(), set.end(), l) == set.end()) set.push_back(l);
      if (bar == NULL) break;
      tok = bar + 1;
    }
  }
  if (set.empty()) set.push_back(0);
  return set;
}


/* The candidates' descriptor lists for verification: each candidate's
 * summary records in one block, a list of pointers to them, all freed
 * whatever happens. */
struct Candidates {
  std::vector<local_desc_t *> blocks;
  std::vector<std::vector<local_desc_t *>> pointers;
  std::vector<local_desc_list_t> lists;
  std::vector<local_desc_list_t *> list_ptrs;

  explicit Candidates(size_t n) {
    blocks.reserve(n);
    pointers.reserve(n);
  }
  ~Candidates() {
    for (local_desc_t *b : blocks) free(b);
  }
  Candidates(const Candidates &) = delete;
  Candidates &operator=(const Candidates &) = delete;

  /* Appends the slot's records (none when they cannot be read), ordered by
   * word. */
  void add(ivf_t *ivf, int slot) {
    int n = 0;
    local_desc_t *recs = ivf_get_summary_records(ivf, slot, &n);
    blocks.push_back(recs);
    pointers.emplace_back((size_t)n);
    for (int i = 0; i < n; i++) pointers.back()[(size_t)i] = &recs[i];
  }
  /* The lists, once every candidate is in. */
  local_desc_list_t **finish() {
    lists.resize(pointers.size());
    for (size_t i = 0; i < pointers.size(); i++) {
      lists[i].size = lists[i].alloc_size = (int)pointers[i].size();
      lists[i].data = pointers[i].data();
      ivf_sort_by_word(&lists[i]);
      list_ptrs.push_back(&lists[i]);
    }
    return list_ptrs.data();
  }
};

/* One match of the WGC query in 64 bits: the bits of its score (high half),
 * its slot's row within the slot's block (bits 12..31) and its bin code
 * (bits 0..11: da + 64 ds for separate histograms, ds + 63 da for the joint
 * one). Built in a register, stored at once. */
typedef uint64_t Match;

inline Match make_match(uint32_t key, float score) {
  uint32_t bits;
  memcpy(&bits, &score, sizeof bits);
  return (uint64_t)bits << 32 | key;
}
inline uint32_t match_key(Match m) { return (uint32_t)m; }
inline float match_score(Match m) {
  const uint32_t bits = (uint32_t)(m >> 32);
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

constexpr int kCodeBits = 12;

/* Histograms are built for a block of 2^block_shift consecutive slots at a
 * time, small enough to stay in cache. */
int block_shift(int bins) {
  return bins == IVF_WGC_BINS_JOINT ? 4 : 7; /* 16 x 15.75 KiB, 128 x 508 bytes */
}

/* The blocks of slots of the walk along lists in slot order: larger for
 * separate histograms, since every query descriptor visits every block; the
 * joint histograms keep to the cache. */
int walk_shift(int bins) {
  return bins == IVF_WGC_BINS_JOINT ? 4 : 8; /* 16 x 15.75 KiB, 256 x 508 bytes */
}

/* What the scan of the posting lists needs. */
struct WgcScan {
  const ivf_t *ivf;
  const local_desc_list_t *desc_list;
  const bool *member;  /* the slots of the query's layers */
  bool joint;          /* one joint histogram, else separate ones */
  int shift;           /* block_shift */
  float *scores;       /* per slot: the plain sum when there are no histograms */
  std::vector<Match> *blocks; /* per block of slots: its matches in the order found;
                                 null when there are no histograms */
};

/* The scan over the posting lists in query then list order: a plain sum per
 * slot without histograms, else one match per matching posting, appended
 * to its slot's block. */
template <bool kPopcnt, bool kHist>
__attribute__((always_inline)) inline void wgc_scan_body(const WgcScan &a) {
  const ivf_t *ivf = a.ivf;
  const uint32_t nbvec = (uint32_t)ivf->nbvec;
  const int thres = ivf->he_thres;
  const double *hw = ivf->he_dis_weights;
  const bool *member = a.member;
  const bool joint = a.joint;
  const int shift = a.shift;
  const uint32_t low = (1u << shift) - 1;
  float *scores = a.scores;
  std::vector<Match> *blocks = a.blocks;
  double tsw[ivf_nb_scales];
  for (int q = 0; q < a.desc_list->size; q++) {
    local_desc_t *d = a.desc_list->data[q];
    if (!word_ok(ivf, d)) continue;
    const int w = d->vw, qs = quantize_scale(d), qa = quantize_angle(d);
    const uint64_t b = d->binsign;
    const float tw = ivf->tfidf_weights[w];
    scale_products(ivf, (double)(tw * tw), qs, tsw);
    const ivf_elem_t *e = ivf->elems[w];
    const int n = ivf->nbelems[w];
    for (int i = 0; i < n; i++) {
      prefetch_ahead(e, i);
      const uint32_t word = elem_word(&e[i]);
      const uint32_t id = word & 0x1FFFFFu;
      if (id >= nbvec) continue; /* also a tombstone: bit 20 set */
      if (!member[id]) continue;
      const int h = hamming<kPopcnt>(b ^ elem_sign(&e[i]));
      if (h > thres) continue;
      const int ps = (int)((word >> 21) & 31u);
      const float score = (float)(tsw[ps] * hw[h]) * 0.25f;
      if (!kHist) {
        scores[id] += score;
        continue;
      }
      const int ds = ps - qs + 31;
      const int da = (int)((word >> 26) - (uint32_t)qa) & 63;
      const uint32_t code = joint ? (uint32_t)(ds + da * 63) : (uint32_t)(da | ds << 6);
      blocks[id >> shift].push_back(make_match((id & low) << kCodeBits | code, score));
    }
  }
}

void wgc_scan_reference(const WgcScan &a) {
  if (a.blocks != nullptr)
    wgc_scan_body<false, true>(a);
  else
    wgc_scan_body<false, false>(a);
}
__attribute__((target("popcnt,avx2"))) void wgc_scan_avx2(const WgcScan &a) {
  if (a.blocks != nullptr)
    wgc_scan_body<true, true>(a);
  else
    wgc_scan_body<true, false>(a);
}

/* The histograms of one block of slots and their synthesis. With the vector
 * synthesis (separate histograms), the histograms of eight consecutive
 * slots are stored interleaved (bin b of slot j at b * 8 + j) and
 * synthesised together; otherwise each slot's histogram is one row. Only
 * the groups of rows that received a match are cleared and synthesised. */
struct BlockHistograms {
  ivf_t *ivf;
  bool joint;
  size_t lanes, lane_shift, per_block, groups, group_floats;
  std::vector<float> hist;
  std::vector<unsigned char> group_used;

  BlockHistograms(ivf_t *ivf_, int bins, int shift)
      : ivf(ivf_),
        joint(bins == IVF_WGC_BINS_JOINT),
        lanes(IVF_WGC_KIND(ivf_->wgc_type) == 5 && cpu_members() >= CPU_MEMBERS_AVX2 ? 8 : 1),
        lane_shift(lanes == 8 ? 3 : 0),
        per_block((size_t)1 << shift),
        groups(per_block / lanes),
        group_floats((size_t)bins * lanes),
        hist(per_block * (size_t)bins),
        group_used(groups, 0) {}

  /* Adds a match of row r (the slot's place in its block) to its bins. */
  inline void add(uint32_t r, uint32_t code, float score) {
    const size_t gi = r >> lane_shift;
    float *g = hist.data() + gi * group_floats;
    if (!group_used[gi]) {
      group_used[gi] = 1;
      std::fill(g, g + group_floats, 0.0f);
    }
    float *h = g + (r & (lanes - 1));
    if (joint) {
      h[code * lanes] += score;
    } else {
      h[(code & 63) * lanes] += score;
      h[(64 + (code >> 6)) * lanes] += score;
    }
  }

  /* The synthesis of every group of rows that received a match, written to
   * the scores of the block's slots (slots base to end - 1); the rows are
   * then free for the next block. */
  void finish(float *scores, size_t base, size_t end) {
    float out[8];
    for (size_t gi = 0; gi < groups; gi++) {
      if (!group_used[gi]) continue;
      group_used[gi] = 0;
      float *g = hist.data() + gi * group_floats;
      if (lanes == 8)
        ivf_wgc_synthesis8(ivf, g, out);
      else
        out[0] = ivf_wgc_synthesis(ivf, g);
      /* A row without a match synthesises to +0, the score it has. */
      for (size_t j = 0, s = base + gi * lanes; j < lanes && s < end; j++, s++) scores[s] = out[j];
    }
  }
};

/* The WGC synthesis of every slot that matched, a block of slots at a time:
 * each block's matches are in the order they were found, so each bin adds
 * the same values in the same order as one histogram per slot filled
 * during the scan would. A block's matches are freed once used. */
void wgc_histograms(ivf_t *ivf, int bins, int shift, std::vector<std::vector<Match>> &blocks,
                    float *scores, size_t nbvec) {
  BlockHistograms bh(ivf, bins, shift);
  for (size_t blk = 0; blk < blocks.size(); blk++) {
    std::vector<Match> &v = blocks[blk];
    if (v.empty()) continue;
    for (const Match m : v) {
      const uint32_t key = match_key(m);
      bh.add(key >> kCodeBits, key & ((1u << kCodeBits) - 1), match_score(m));
    }
    std::vector<Match>().swap(v);
    bh.finish(scores, blk << shift, nbvec);
  }
}

/* A query descriptor's walk along its posting list, a block of slots at a
 * time. */
struct ListCursor {
  const ivf_elem_t *e;
  int i, n;
  uint32_t last; /* the highest slot met so far */
  int qs, qa;
  uint64_t b;
  double tw2; /* tf-idf(w)^2 */
};

/* Asks for the part of a list the cursor reads next (about a block's worth). */
inline void prefetch_cursor(const ListCursor &c) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(c.e + c.i);
  for (uintptr_t ahead = 0; ahead < 256; ahead += 64)
    __builtin_prefetch(reinterpret_cast<const void *>(at + ahead));
}

/* The WGC histograms without keeping the matches, for posting lists in
 * slot order (as entries are appended): the slots are taken a block at a
 * time, and for each block every query descriptor, in query order, reads
 * the part of its list that falls in the block, in list order. Each bin of
 * a slot thus adds the same values in the same order as the scan in query
 * then list order. Returns false, leaving scores to be cleared, as soon as
 * a list is found out of slot order. */
template <bool kPopcnt>
__attribute__((always_inline)) inline bool wgc_blocks_body(ivf_t *ivf,
                                                           const local_desc_list_t *desc_list,
                                                           const bool *member, int bins,
                                                           int shift, float *scores) {
  const uint32_t nbvec = (uint32_t)ivf->nbvec;
  const int thres = ivf->he_thres;
  const double *hw = ivf->he_dis_weights;
  const double *sw = ivf->scale_weights;
  const bool joint = bins == IVF_WGC_BINS_JOINT;
  std::vector<ListCursor> cur;
  cur.reserve((size_t)desc_list->size);
  for (int q = 0; q < desc_list->size; q++) {
    local_desc_t *d = desc_list->data[q];
    if (!word_ok(ivf, d) || ivf->nbelems[d->vw] <= 0) continue;
    ListCursor c;
    c.e = ivf->elems[d->vw];
    c.i = 0;
    c.n = ivf->nbelems[d->vw];
    c.last = 0;
    c.qs = quantize_scale(d);
    c.qa = quantize_angle(d);
    c.b = d->binsign;
    const float tw = ivf->tfidf_weights[d->vw];
    c.tw2 = (double)(tw * tw);
    cur.push_back(c);
  }
  BlockHistograms bh(ivf, bins, shift);
  const uint32_t width = 1u << shift;
  for (uint32_t lo = 0; lo < nbvec; lo += width) {
    const uint32_t hi = std::min(nbvec, lo + width);
    /* Each cursor's part is asked for a few cursors before its turn. */
    constexpr size_t kAhead = 8;
    const size_t ncur = cur.size();
    for (size_t j = 0; j < kAhead && j < ncur; j++) prefetch_cursor(cur[j]);
    for (size_t j = 0; j < ncur; j++) {
      if (j + kAhead < ncur) prefetch_cursor(cur[j + kAhead]);
      ListCursor &c = cur[j];
      const ivf_elem_t *e = c.e;
      const int n = c.n;
      int i = c.i;
      uint32_t last = std::max(c.last, lo);
      for (; i < n; i++) {
        const uint32_t word = elem_word(&e[i]);
        const uint32_t id = word & 0x1FFFFFu;
        if (id >= nbvec) continue; /* also a tombstone: bit 20 set */
        if (id >= hi) break;
        if (id < last) return false;
        last = id;
        if (!member[id]) continue;
        const int h = hamming<kPopcnt>(c.b ^ elem_sign(&e[i]));
        if (h > thres) continue;
        const int ps = (int)((word >> 21) & 31u);
        /* tf-idf(w)^2 * scale weight, the product scale_products takes. */
        const double tsw = c.tw2 * sw[std::min(c.qs, ps)];
        const float score = (float)(tsw * hw[h]) * 0.25f;
        const int ds = ps - c.qs + 31;
        const int da = (int)((word >> 26) - (uint32_t)c.qa) & 63;
        const uint32_t code = joint ? (uint32_t)(ds + da * 63) : (uint32_t)(da | ds << 6);
        bh.add(id - lo, code, score);
      }
      c.i = i;
      c.last = last;
    }
    bh.finish(scores, lo, hi);
  }
  return true;
}

bool wgc_blocks_reference(ivf_t *ivf, const local_desc_list_t *l, const bool *member, int bins,
                          int shift, float *scores) {
  return wgc_blocks_body<false>(ivf, l, member, bins, shift, scores);
}
__attribute__((target("popcnt,avx2"))) bool wgc_blocks_avx2(ivf_t *ivf,
                                                            const local_desc_list_t *l,
                                                            const bool *member, int bins,
                                                            int shift, float *scores) {
  return wgc_blocks_body<true>(ivf, l, member, bins, shift, scores);
}

/* The WGC query under the read lock, for an index with slots and a query
 * with descriptors. The histograms are built for one block of slots at a
 * time; with lists in slot order nothing else grows with the query, and
 * otherwise memory follows the matches, not the slots: every match is kept
 * (8 bytes) in its block of slots. */
void wgc_query(ivf_t *ivf, local_desc_list_t *desc_list, int n, int use_geom,
               const std::vector<int> &layer_set, float text_filter_var,
               ivf_result_list_t *res) {
  int norm_type = ivf->norm_type;
  int nbvec = ivf->nbvec;
  int type = ivf->wgc_type;
  int bins = type == 0 ? 0 : (IVF_WGC_KIND(type) == 6 ? IVF_WGC_BINS_JOINT : IVF_WGC_BINS_SEPARATE);
  int k = std::max(0, std::min(n, ivf->nbvec_real));

  std::vector<float> scores((size_t)nbvec, 0.0f);
  const int shift = bins != 0 ? block_shift(bins) : 0;
  /* The slots of the layer set: the layer's flags, or their union. */
  std::vector<unsigned char> any_layer;
  const bool *member = ivf->belongtolayer[layer_set[0]];
  if (layer_set.size() > 1) {
    any_layer.assign((size_t)nbvec, 0);
    for (int l : layer_set)
      for (int s = 0; s < nbvec; s++) any_layer[(size_t)s] |= ivf->belongtolayer[l][s] ? 1 : 0;
    static_assert(sizeof(bool) == 1, "flags are bytes");
    member = reinterpret_cast<const bool *>(any_layer.data());
  }

  /* Lists in slot order need no match kept; otherwise the matches are kept
   * by block of slots. */
  bool done = bins == 0;
  if (bins != 0) {
    done = cpu_members() >= CPU_MEMBERS_AVX2
               ? wgc_blocks_avx2(ivf, desc_list, member, bins, walk_shift(bins), scores.data())
               : wgc_blocks_reference(ivf, desc_list, member, bins, walk_shift(bins),
                                                    scores.data());
    if (!done) std::fill(scores.begin(), scores.end(), 0.0f);
  }
  std::vector<std::vector<Match>> blocks;
  if (!done) {
    blocks.resize(((size_t)nbvec + ((size_t)1 << shift) - 1) >> shift);
    size_t most = 0;
    for (int q = 0; q < desc_list->size; q++)
      if (word_ok(ivf, desc_list->data[q])) most += (size_t)ivf->nbelems[desc_list->data[q]->vw];
    /* Reserved up front at most 48 MiB; beyond, the lists grow as matches come. */
    most = std::min(most, ((size_t)48 << 20) / sizeof(Match));
    size_t each = most / blocks.size();
    for (auto &b : blocks) b.reserve(each + each / 4);
  }
  if (bins == 0 || !done) {
    WgcScan scan{ivf,   desc_list,     member, bins == IVF_WGC_BINS_JOINT,
                 shift, scores.data(), bins != 0 ? blocks.data() : nullptr};
    if (cpu_members() >= CPU_MEMBERS_AVX2)
      wgc_scan_avx2(scan);
    else
      wgc_scan_reference(scan);
    if (bins != 0) wgc_histograms(ivf, bins, shift, blocks, scores.data(), (size_t)nbvec);
  }

  double qnorm = 1;
  if (norm_type == NORM_TYPE_1)
    qnorm = query_count(ivf, desc_list);
  else if (norm_type == NORM_TYPE_2)
    qnorm = ivf_word_histogram_norm(desc_list, ivf->nbvw);
  else if (norm_type == NORM_TYPE_AS)
    qnorm = query_self_norm(ivf, desc_list);
  /* A slot's score divided by its norm and the query norm. */
  auto normalised = [&](int s) {
    if (norm_type == NORM_NONE) return scores[s];
    double den = (double)ivf->norms[s] * qnorm;
    return den != 0 && std::isfinite(den) ? (float)(scores[s] / den) : 0.0f;
  };

  /* Without verification the candidates are the best raw scores, ranked by
   * their normalised scores. Verification takes its candidates on the
   * normalised scores, those the results are ranked by: on raw scores, large
   * entries and chance matches near the upright angle crowd the true image
   * out before its geometry is looked at. */
  bool geom = use_geom == 1 || (use_geom != 0 && use_geom != 1 && ivf->gf_enable);
  std::vector<int> sel;
  if (geom) {
    std::vector<float> norm_scores((size_t)nbvec);
    for (int s = 0; s < nbvec; s++) norm_scores[(size_t)s] = normalised(s);
    sel = select_best(norm_scores.data(), nbvec, k);
  } else {
    sel = select_best(scores.data(), nbvec, k);
  }

  std::vector<score_t> cands;
  Candidates lists(geom ? sel.size() : 0);
  for (int s : sel) {
    cands.push_back({s, normalised(s)});
    /* A candidate without descriptors keeps its place with an empty list. */
    if (geom) lists.add(ivf, s);
  }

  if (geom && !cands.empty()) {
    ivf_sort_by_word(desc_list);
    local_desc_list_t **cand_lists = lists.finish();
    shortlist_t *sl = shortlist_new(cand_lists, (int)cands.size());
    if (sl != NULL) {
      shortlist_set_query(sl, desc_list);
      shortlist_match_points_vw(sl, ivf->gf_pos_thresh_hamming, text_filter_var, ivf->text_probs);
      shortlist_filter_lowehough(sl, &ivf->gf_params);
      for (size_t i = 0; i < cands.size(); i++)
        cands[i].score = (float)shortlist_get_imagematch(sl, (int)i)->stage3_votes;
      shortlist_delete(sl);
    }
  }

  /* Final order: higher score first, exactly equal scores by ascending slot. */
  std::sort(cands.begin(), cands.end(), [](const score_t &a, const score_t &b) {
    return better(a.score, a.idx, b.score, b.idx);
  });
  for (const score_t &c : cands)
    if (c.score > 0) append_result(res, ivf, c.idx, c.score);
}

}  // namespace

ivf_result_list_t *ivf_query_wgc(ivf_t *ivf, local_desc_list_t *desc_list, int n, int use_geom,
                                 additional_params_t *additional_params) {
  float text_filter_var = additional_params != NULL ? additional_params->text_filter_var : 0.0f;
  if (!std::isfinite(text_filter_var)) text_filter_var = 0.0f;
  std::vector<int> layer_set = query_layers(ivf, additional_params);
  if (desc_list != NULL) local_desc_selector(desc_list, 0);

  ivf_result_list_t *res = ivf_result_list_new();
  if (!ivf_lock_ro(ivf)) return res;
  if (ivf->nbvec == 0 || desc_list == NULL || desc_list->size == 0) {
    ivf_unlock_ro(ivf);
    return res;
  }
  const char *why = NULL;
  if (ivf->norm_type < NORM_NONE || ivf->norm_type > NORM_TYPE_AS)
    why = "Norm not allowed !";
  else if (ivf->norm_type == NORM_TYPE_AS)
    why = ivf_self_score_refusal(ivf);
  if (why != NULL) {
    quelt_log(3, kSection, __FILE__, __LINE__, "%s", why);
  } else {
    try {
      wgc_query(ivf, desc_list, n, use_geom, layer_set, text_filter_var, res);
    } catch (const std::bad_alloc &) {
      log_no_memory();
      clear_results(res);
    }
  }
  ivf_unlock_ro(ivf);
  return res;
}
