/*
 * Finds which candidates of a shortlist show the same points as a query in a consistent geometric
 * arrangement. Descriptor matching links point matches into one list per candidate, all drawn from
 * a shared unit allocator. The filter lets a candidate's matches vote in a four-dimensional Hough
 * table, walks the cells by decreasing vote, fits an affine map to a cell's matches and keeps the
 * map with the highest votes. Matches outside that map stay in the list with score 0. The query
 * must be set before matching, and matching must run before filtering; a new query or a new
 * matching run releases the earlier matches.
 */
#include "src/geomfilter/geomfilter.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "src/tools/cpu_members.h"
#include "src/tools/quelt_log.h"

namespace {

const int kDescDim = 128;
// Match pointers a new cell has room for. A full cell doubles, and since one insertion adds at
// most two pointers, a single doubling is enough.
const int kCellSlots = 8;
/* Visits of one position sum in the two-scale pair enumeration, and the
 * stride that spreads them. */
const int kPairVisits = 10;
const int kPairStride = 100003;

void out_of_memory(const char *section) {
  quelt_log(2, section, __FILE__, __LINE__, "Not enough memory !");
}

struct BitCountTable {
  unsigned char n[256];
  constexpr BitCountTable() : n() {
    // The bits of i are its low bit plus the bits of i / 2, whose count is already filled in: n[6]
    // = 0 + n[3] = 2. Entry 0 reads itself, which is why n() must zero the array first.
    for (int i = 0; i < 256; i++) n[i] = (unsigned char)((i & 1) + n[i / 2]);
  }
};
constexpr BitCountTable kBitCount;

// The differing bits are the ones set in a XOR b, counted a byte at a time through the table:
// eight lookups cover the 64 bits.
int hamming_distance(uint64_t a, uint64_t b) {
  uint64_t x = a ^ b;
  int h = 0;
  for (int k = 0; k < 8; k++, x >>= 8) h += kBitCount.n[x & 0xff];
  return h;
}

/* Resets the stage-3 results of every candidate. */
void clear_filter_result(shortlist_t *sl) {
  for (int i = 0; i < sl->nim; i++) {
    imagematch_t *m = &sl->matches[i];
    m->stage3_nmatch = 0;
    m->stage3_votes = 0;
    m->final_votes = 0;
    memset(m->affine, 0, sizeof m->affine);
  }
}

/* Resets every result and releases all point matches at once. */
void clear_match_points(shortlist_t *sl) {
  clear_filter_result(sl);
  for (int i = 0; i < sl->nim; i++) {
    imagematch_t *m = &sl->matches[i];
    // The list heads must go together with the units: all candidates share the allocator cleared
    // below, so a head left in place would point to released matches.
    m->ptmatches = NULL;
    m->stage1_nmatch = 0;
    m->stage2_nmatch = 0;
    m->stage2_votes = 0;
  }
  fa_clear(sl->fa_pointmatch);
}

// A cell is a fixed header followed by its match pointers in the same block, so its size depends
// on the capacity na.
size_t bin_bytes(int na) { return sizeof(hough_bin_t) + sizeof(pointmatch_t *) * (size_t)na; }

/* The cells of one candidate's vote, taken from large blocks and released
 * together once the candidate is done, instead of one allocation per cell. */
class CellArena {
 public:
  CellArena() = default;
  ~CellArena() {
    for (char *b : blocks_) free(b);
  }
  // A copy would hold the same block pointers, and both destructors would free them.
  CellArena(const CellArena &) = delete;
  CellArena &operator=(const CellArena &) = delete;
  void *take(size_t bytes) {
    // Rounding up to a multiple of 16 keeps the next cell aligned: 100 bytes take 112.
    bytes = (bytes + 15) & ~(size_t)15;
    if (bytes > left_) {
      // The rest of the current block is given up when a request does not fit. A request larger
      // than kBlock gets a block of exactly its own size.
      const size_t size = bytes > kBlock ? bytes : kBlock;
      char *b = (char *)malloc(size);
      if (b == NULL) out_of_memory("hough_table_insert");
      blocks_.push_back(b);
      next_ = b;
      left_ = size;
    }
    void *p = next_;
    next_ += bytes;
    left_ -= bytes;
    return p;
  }

 private:
  static constexpr size_t kBlock = 256 * 1024;
  std::vector<char *> blocks_;
  char *next_ = nullptr;
  size_t left_ = 0;
};

/* The arena of the vote in progress on this thread, or null: cells then
 * come from malloc, one by one, and their owner frees them. */
thread_local CellArena *t_cells = nullptr;

// A cell must be released under the same t_cells state it was allocated in: a pointer into an
// arena block must never reach free().
void *cell_alloc(size_t bytes) {
  return t_cells != nullptr ? t_cells->take(bytes) : malloc(bytes);
}
void cell_release(void *p) {
  if (t_cells == nullptr) free(p);
}

/* Adds a share of a vote and its match(es) to cell hi, creating the cell or
 * moving it to a larger one as needed. */
void hough_cell_add(hash_table_t *ht, const int *hi, double share, pointmatch_t *m1,
                    pointmatch_t *m2) {
  hough_bin_t *bin = (hough_bin_t *)hash_table_lookup(ht, hi);
  const int add = m2 != NULL ? 2 : 1;
  if (bin == NULL) {
    bin = (hough_bin_t *)cell_alloc(bin_bytes(kCellSlots));
    if (bin == NULL) out_of_memory("hough_table_insert");
    memcpy(bin->hi, hi, sizeof bin->hi);
    bin->vote = 0;
    bin->n = 0;
    bin->na = kCellSlots;
    // The key is the copy inside the cell, not the caller's hi, which is a local array that the
    // recursion keeps overwriting.
    hash_table_insert(ht, bin->hi, bin);
  } else if (bin->n + add > bin->na) {
    // Keeps the doubled capacity within int.
    if (bin->na > INT_MAX / 2) out_of_memory("hough_table_insert");
    hough_bin_t *bigger = (hough_bin_t *)cell_alloc(bin_bytes(2 * bin->na));
    if (bigger == NULL) out_of_memory("hough_table_insert");
    // Copies the header and the n pointers in use; the new capacity has to be set afterwards
    // because the copied header still holds the old one.
    memcpy(bigger, bin, bin_bytes(bin->n));
    bigger->na = 2 * bin->na;
    /* The key is the cell's own hi: re-key the entry before the old cell
     * goes, since the table compares against the stored key. */
    hash_table_insert(ht, bigger->hi, bigger);
    cell_release(bin);
    bin = bigger;
  }
  bin->vote = (float)((double)bin->vote + share);
  bin->matches[bin->n++] = m1;
  if (m2 != NULL) bin->matches[bin->n++] = m2;
}

// Spreads a vote linearly over the two nearest cells of dimension d and recurses, so one vote
// reaches up to 16 cells whose shares add up to it. With h[d] = 2.25 and vote 0.8, index 2 gets
// 0.6 and index 3 gets 0.2. At d == 4 all four indices are set and the share is stored.
void hough_insert_dim(hash_table_t *ht, const double *h, int d, int *hi, double vote,
                      pointmatch_t *m1, pointmatch_t *m2) {
  if (d == 4) {
    hough_cell_add(ht, hi, vote, m1, m2);
    return;
  }
  const double f = floor(h[d]);
  const double r = h[d] - f;
  const double lower = vote * (1 - r);
  const double upper = vote * r;
  // A zero share creates no cell: a whole-number coordinate uses its lower cell alone, and a vote
  // of 0 leaves no trace in the table.
  if (lower != 0) {
    hi[d] = (int)f;
    hough_insert_dim(ht, h, d + 1, hi, lower, m1, m2);
  }
  if (upper != 0) {
    // Deeper levels write only the indices after d, so the one array hi serves both branches. The
    // + 1 cannot overflow because hough_table_insert bounds the floor.
    hi[d] = (int)f + 1;
    hough_insert_dim(ht, h, d + 1, hi, upper, m1, m2);
  }
}

/* The acceptance test of a fitted map: 1, or the negative code of the first
 * failing check (-1 determinant, -4 singular values, -2 aspect ratio, -3 the
 * translation strays from the cell). */
int affine_acceptable(const double *a, const hough_bin_t *bin, const lowehough_parameters_t *p) {
  const double det = a[0] * a[4] - a[1] * a[3];
  // The area change is limited both ways: with max_det 10000 the determinant's size must lie
  // between 0.0001 and 10000. This also keeps singular maps away from the division by smax.
  if (fabs(det) > p->max_det) return -1;
  if (fabs(det) < 1 / p->max_det) return -1;
  // P, Q and R are the entries of the 2x2 linear part times its transpose; the eigenvalues of that
  // product are the squared singular values. For a0 = 2, a4 = 0.5 and a1 = a3 = 0: P = 4, Q =
  // 0.25, root = 3.75, giving 4 and 0.25, so smax = 2, smin = 0.5. Their ratio 0.25 is below the
  // default min_ar, and the result is -2.
  const double P = a[0] * a[0] + a[1] * a[1];
  const double Q = a[3] * a[3] + a[4] * a[4];
  const double R = a[0] * a[3] + a[1] * a[4];
  const double root = sqrt((P - Q) * (P - Q) + 4 * R * R);
  const double lplus = ((P + Q) + root) / 2;
  const double lminus = ((P + Q) - root) / 2;
  // Rounding can push the smaller eigenvalue just below zero, where sqrt would give NaN.
  if (lplus < 0 || lminus < 0) return -4;
  const double smax = sqrt(lplus), smin = sqrt(lminus);
  if (smin / smax < p->min_ar) return -2;
  // The distance between the fitted translation and the cell, in cell widths. With a size of 80,
  // a[2] = 200 is 2.5 widths, which is 0.5 away from index 2.
  double dev_x, dev_y;
  if (p->use_2aff_model) {
    /* The two-scale cell holds the offsets in its second and fourth index. */
    dev_x = fabs(bin->hi[1] - a[2] / p->bin_sizes_2aff[1]);
    dev_y = fabs(bin->hi[3] - a[5] / p->bin_sizes_2aff[3]);
  } else {
    dev_x = fabs(bin->hi[2] - a[2] / p->bin_sizes[2]);
    dev_y = fabs(bin->hi[3] - a[5] / p->bin_sizes[3]);
  }
  if (dev_x >= p->max_bin_deviation || dev_y >= p->max_bin_deviation) return -3;
  return 1;
}

/* The plausibility of a map, from its scale, aspect ratio, principal angle
 * and skew; 0 for a degenerate map (also when a step gives NaN). */
double deformation_weight(const double *a, const lowehough_parameters_t *p) {
  const double a0 = a[0], a1 = a[1], a3 = a[3], a4 = a[4];
  // The map is read as a0 = ar S cos(theta1), a3 = S sin(theta1), a1 = -ar S sin(theta2), a4 = S
  // cos(theta2). Eliminating S and the angles leaves t = ar squared. For a0 = 2, a4 = 0.5 and the
  // others 0: t = -4 / -0.25 = 16, ar = 4, S = 0.5 and scale = 0.5 * 2 = 1.
  const double t = (a1 * a1 - a0 * a0) / (a3 * a3 - a4 * a4);
  // The negated form also catches NaN. A negative t passes here, but its square root makes ar and
  // then scale NaN, which the same kind of test on scale rejects.
  if (!(1e-10 < fabs(t) && fabs(t) < 1e10)) return 0;
  deformation_t def;
  def.ar = sqrt(t);
  const double S = sqrt(a0 * a0 / t + a3 * a3);
  def.scale = S * sqrt(def.ar);
  if (!(1e-10 < fabs(def.scale) && fabs(def.scale) < 1e10)) return 0;
  if ((a3 == 0 && a0 == 0) || (a1 == 0 && a4 == 0)) return 0;
  double theta1 = atan2(a3 / S, a0 / (def.ar * S));
  const double theta2 = atan2(-a1 / (def.ar * S), a4 / S);
  // Taken before theta1 is shifted below, so the portrait option changes the angle term but not
  // the skew term.
  def.a12 = theta2 - theta1;
  if (p->weight_portrait) {
    if (fabs(theta1) > fabs(theta1 - M_PI / 2)) {
      if (fabs(theta1) >= fabs(theta1 - M_PI)) theta1 -= M_PI / 2;
    } else if (fabs(theta1 + M_PI / 2) < fabs(theta1)) {
      theta1 += M_PI / 2;
    }
  }
  def.a1 = theta1;
  // Logarithms make a factor and its inverse count alike, so doubling costs as much as halving. A
  // term at one sigma contributes exp(-1), about 0.37, and a negative sigma switches its term off.
  const double w = gaussian_weight(p->sigma_logscale, log(def.scale)) *
                   gaussian_weight(p->sigma_logar, log(def.ar)) *
                   gaussian_weight(p->sigma_a1, def.a1) * gaussian_weight(p->sigma_a12, def.a12);
  return w == w ? w : 0;
}

/* Zero or non-finite cell sizes would put every vote at infinity. */
void sanitize_bin_sizes(double *sizes, const double *defaults) {
  for (int d = 0; d < 4; d++)
    if (!isfinite(sizes[d]) || sizes[d] == 0) sizes[d] = defaults[d];
}

// One match is enough to fix a similarity, because both points carry a scale and an angle: their
// ratio and difference give scale and rotation, and the translation is what then remains.
void vote_similarity(hash_table_t *ht, local_desc_t **qpts, local_desc_t **dbpts,
                     pointmatch_t *list, const double *bs) {
  for (pointmatch_t *pm = list; pm != NULL; pm = pm->next) {
    const local_desc_t *qp = qpts[pm->qpt];
    const local_desc_t *cp = dbpts[pm->dbpt];
    const float s = cp->scale / qp->scale;
    /* Not wrapped: 179 and -179 degrees differ by -358 degrees here. */
    const float da = cp->angle - qp->angle;
    const double c = cos((double)da), sn = sin((double)da);
    double h[4];
    // A zero scale on either side makes this non-finite, and the insertion drops the vote.
    h[0] = log((double)s) / bs[0];
    h[1] = (double)da / bs[1];
    // The candidate point minus the scaled and rotated query point. With s = 2, da = 0, query (10,
    // 20), candidate (100, 100) and sizes of 80, the offsets 80 and 60 give 1 and 0.75.
    h[2] = (cp->x - s * (c * qp->x - sn * qp->y)) / bs[2];
    h[3] = (cp->y - s * (sn * qp->x + c * qp->y)) / bs[3];
    // A match whose score an earlier filter run set to 0 votes for nothing here.
    hough_table_insert(ht, h, pm->score, pm, NULL);
  }
}

// Two matches together fix a map with separate x and y scales and no rotation. Pairs are taken by
// the sum of their positions in score order, at most kPairVisits per sum, so the work grows
// linearly with nmatch instead of with its square.
void vote_two_scale(hash_table_t *ht, local_desc_t **qpts, local_desc_t **dbpts,
                    pointmatch_t *list, int nmatch, const lowehough_parameters_t *p) {
  pointmatch_t **sorted = (pointmatch_t **)malloc(sizeof(pointmatch_t *) * (size_t)nmatch);
  if (sorted == NULL) out_of_memory("match_lowehough");
  int n = 0;
  for (pointmatch_t *pm = list; pm != NULL; pm = pm->next) sorted[n++] = pm;
  qsort(sorted, (size_t)nmatch, sizeof(pointmatch_t *), cmp_pointmatch);
  const double tol2 = p->distinct_tolerance * p->distinct_tolerance;
  const double *bs = p->bin_sizes_2aff;
  // k is the position sum i + j with i > j, and m counts such pairs: k = 5 gives i0 = 3, m = 3 and
  // the pairs (3,2), (4,1), (5,0). The largest sum joins the last two positions; below two matches
  // the loop does not run.
  for (long k = 1; k <= 2L * nmatch - 3; k++) {
    const long i0 = k / 2 + 1;
    const long m = k - i0 + 1;
    const long visits = m < kPairVisits ? m : kPairVisits;
    long i = i0;
    for (long v = 0; v < visits; v++) {
      // The stride is prime, so it shares no factor with a smaller m and the visits to one sum
      // differ. For m = 3 it moves by 100003 % 3 = 1, giving i = i0 + 1, i0 + 2, i0.
      i = i0 + (i - i0 + kPairStride) % m;
      const long j = k - i;
      // For large sums i can lie past the end of the array. The visit still counts, and j needs no
      // test of its own because it is below i.
      if (i >= nmatch) continue;
      const pointmatch_t *mi = sorted[i], *mj = sorted[j];
      const local_desc_t *qi = qpts[mi->qpt], *qj = qpts[mj->qpt];
      const local_desc_t *ci = dbpts[mi->dbpt], *cj = dbpts[mj->dbpt];
      const double qdx = (double)qj->x - qi->x, qdy = (double)qj->y - qi->y;
      const double cdx = (double)cj->x - ci->x, cdy = (double)cj->y - ci->y;
      // Points this close together on either side would make the scale ratio mostly position
      // noise.
      if (qdx * qdx + qdy * qdy < tol2 || cdx * cdx + cdy * cdy < tol2) continue;
      const double sx = cdx / qdx, sy = cdy / qdy;
      if (isinf(sx) || isinf(sy)) continue;
      /* A mirrored or flat pair (sx or sy not positive) gives no finite cell
       * and is dropped by the insertion. */
      double h[4];
      h[0] = log(sx) / bs[0];
      h[1] = (ci->x - sx * qi->x) / bs[1];
      h[2] = log(sy) / bs[2];
      h[3] = (ci->y - sy * qi->y) / bs[3];
      // Both matches go into the cells, so a match that takes part in several pairs can stand in
      // one cell more than once.
      hough_table_insert(ht, h, (double)mi->score + mj->score, sorted[i], sorted[j]);
    }
  }
  free(sorted);
}

/* The points of a candidate's matches in list order, read once (as
 * doubles, one array per coordinate), so that testing every hypothesis
 * walks four small arrays instead of the list and the point records. */
struct MatchPoints {
  std::vector<double> qx, qy, cx, cy;
  std::vector<pointmatch_t *> list;
  int n = 0;

  MatchPoints(local_desc_t **qpts, local_desc_t **dbpts, pointmatch_t *first, int nmatch) {
    if (nmatch <= 0) return;
    qx.reserve((size_t)nmatch);
    qy.reserve((size_t)nmatch);
    cx.reserve((size_t)nmatch);
    cy.reserve((size_t)nmatch);
    list.reserve((size_t)nmatch);
    for (pointmatch_t *pm = first; pm != NULL && n < nmatch; pm = pm->next, n++) {
      const local_desc_t *qp = qpts[pm->qpt], *cp = dbpts[pm->dbpt];
      qx.push_back(qp->x);
      qy.push_back(qp->y);
      cx.push_back(cp->x);
      cy.push_back(cp->y);
      list.push_back(pm);
    }
  }

  /* find_agreeing_matches over the arrays: the same sums, the same order. */
  int agreeing(const double *aff, double thresh, pointmatch_t **out) const {
    // The AVX2 variant must be reached only through this test, since a processor without those
    // instructions cannot run it. Both variants give the same matches in the same order.
    return cpu_members() >= CPU_MEMBERS_AVX2 ? agreeing_avx2(aff, thresh, out)
                                              : agreeing_from(0, 0, aff, thresh, out);
  }

 private:
  /* The matches from i on, appended to out after its first k. */
  int agreeing_from(int i, int k, const double *aff, double thresh, pointmatch_t **out) const {
    const double thresh2 = thresh * thresh;
    for (; i < n; i++) {
      const double dx = aff[0] * qx[(size_t)i] + aff[1] * qy[(size_t)i] + aff[2] - cx[(size_t)i];
      const double dy = aff[3] * qx[(size_t)i] + aff[4] * qy[(size_t)i] + aff[5] - cy[(size_t)i];
      if (dx * dx + dy * dy < thresh2) out[k++] = list[(size_t)i];
    }
    return k;
  }

  /* Four matches at a time, each lane computing what agreeing_from computes
   * (the same operations in the same order, no fused multiply-add). */
  __attribute__((target("avx2"))) int agreeing_avx2(const double *aff, double thresh,
                                                    pointmatch_t **out) const {
    const __m256d a0 = _mm256_set1_pd(aff[0]), a1 = _mm256_set1_pd(aff[1]),
                  a2 = _mm256_set1_pd(aff[2]), a3 = _mm256_set1_pd(aff[3]),
                  a4 = _mm256_set1_pd(aff[4]), a5 = _mm256_set1_pd(aff[5]);
    const __m256d t2 = _mm256_set1_pd(thresh * thresh);
    int k = 0, i = 0;
    for (; i + 4 <= n; i += 4) {
      const __m256d x = _mm256_loadu_pd(&qx[(size_t)i]), y = _mm256_loadu_pd(&qy[(size_t)i]);
      const __m256d dx = _mm256_sub_pd(
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a0, x), _mm256_mul_pd(a1, y)), a2),
          _mm256_loadu_pd(&cx[(size_t)i]));
      const __m256d dy = _mm256_sub_pd(
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a3, x), _mm256_mul_pd(a4, y)), a5),
          _mm256_loadu_pd(&cy[(size_t)i]));
      const __m256d d2 = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
      // One bit per lane. The ordered comparison is false for NaN, just like the scalar <.
      unsigned m = (unsigned)_mm256_movemask_pd(_mm256_cmp_pd(d2, t2, _CMP_LT_OQ));
      // Takes the lowest set bit first and then clears it, which keeps list order: m = 0b1010
      // stores matches i + 1 and i + 3. match_lowehough relies on this order when it rejects the
      // rest.
      for (; m != 0; m &= m - 1) out[k++] = list[(size_t)i + (size_t)__builtin_ctz(m)];
    }
    // The up to three matches left over: with n = 10 the loop handles 0 to 7, and 8 and 9 are done
    // here.
    return agreeing_from(i, k, aff, thresh, out);
  }
};

void print_affine(const char *prefix, const double *a) {
  printf("%saffine=[%g %g %g ; %g %g %g]\n", prefix, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // namespace

extern "C" {

// The key is four consecutive ints. The multiplier changes after each one, so the same values in
// another order usually hash differently; unsigned arithmetic makes negative indices and
// wrap-around well defined.
long hash_lh_cell(const void *key) {
  const int *w = (const int *)key;
  uint32_t hash = 0, a = 63689;
  for (int d = 0; d < 4; d++) {
    hash = hash * a + (uint32_t)w[d];
    a = a * 378551u;
  }
  return (long)hash;
}

// The table only tests for 0; the sign follows the bytes in memory, not the numeric order of the
// indices.
int cmp_lh_cell(const void *a, const void *b) { return memcmp(a, b, 4 * sizeof(int)); }

// All four coordinates are checked before anything is stored, so a vote is either spread
// completely or dropped without touching the table.
void hough_table_insert(hash_table_t *ht, const double *h, double vote, pointmatch_t *m1,
                        pointmatch_t *m2) {
  if (!isfinite(vote)) return;
  for (int d = 0; d < 4; d++) {
    if (!isfinite(h[d])) return;
    const double f = floor(h[d]);
    // Both f and f + 1 must fit in an int, as converting a larger double is undefined.
    if (f < (double)INT_MIN + 1 || f > (double)INT_MAX - 1) return;
  }
  int hi[4];
  hough_insert_dim(ht, h, 0, hi, vote, m1, m2);
}

// The caller frees the array, but its elements are still the table's cells. The iteration runs to
// its end, which also frees the iterator.
hough_bin_t **hough_table_to_array(hash_table_t *ht, int *n) {
  int count = 0;
  hash_table_stats(ht, NULL, &count);
  hough_bin_t **bins = (hough_bin_t **)malloc(sizeof(hough_bin_t *) * (size_t)(count > 0 ? count : 1));
  if (bins == NULL) out_of_memory("hough_table_to_array");
  int k = 0;
  for (hash_table_it_t *it = hash_table_iterate(ht, NULL); it != NULL; it = hash_table_iterate(ht, it))
    bins[k++] = (hough_bin_t *)it->val;
  *n = k;
  return bins;
}

int cmp_pointmatch(const void *a, const void *b) {
  const float sa = (*(pointmatch_t *const *)a)->score;
  const float sb = (*(pointmatch_t *const *)b)->score;
  // Gives descending order: 0.9 against 0.5 yields 0 - 1 = -1, so the higher score comes first.
  // Subtracting the floats and converting to int would turn such differences into 0.
  return (sa < sb) - (sa > sb);
}

int cmp_bins(const void *a, const void *b) {
  const float va = (*(hough_bin_t *const *)a)->vote;
  const float vb = (*(hough_bin_t *const *)b)->vote;
  return (va < vb) - (va > vb);
}

void lowehough_parameters_default(lowehough_parameters_t *p) {
  p->use_2aff_model = 0;
  p->bin_sizes[0] = 1.791759469228055;   /* ln 6 */
  p->bin_sizes[1] = 0.17453292519943295; /* pi / 18 */
  p->bin_sizes[2] = 80;
  p->bin_sizes[3] = 80;
  p->bin_sizes_2aff[0] = 0.4054651081081644; /* ln 1.5 */
  p->bin_sizes_2aff[1] = 13;
  p->bin_sizes_2aff[2] = 0.4054651081081644;
  p->bin_sizes_2aff[3] = 13;
  p->max_nbin = 1024;
  // An affine map has six unknowns and each match gives two equations, so three is the least that
  // can determine it.
  p->min_match_before_affine = 3;
  p->pos_error_in_affine = 25;
  p->min_match_after_affine = 3;
  p->distinct_tolerance = 15;
  p->verbose = 0;
  // With 0, affine_acceptable accepts or rejects a map outright. Otherwise that test is skipped
  // and deformation_weight scales the votes, using the sigmas and min_weight.
  p->weight_deformation = 0;
  p->sigma_logscale = 1.0;
  p->sigma_logar = 0.4;
  p->sigma_a1 = 0.4;
  p->sigma_a12 = 0.1;
  p->weight_portrait = 1;
  p->min_weight = 0.05;
  p->max_det = 10000;
  p->min_ar = 0.3872983346207417; /* sqrt(0.15) */
  p->max_bin_deviation = 3.0;
}

// Keeps the imdescs pointer itself, so the array and its lists must outlive the shortlist. Null or
// empty candidates keep their index with zero points; if no candidate has points the result is
// null.
shortlist_t *shortlist_new(imdesc_t **imdescs, int nim) {
  if (nim < 1) return NULL;
  long total = 0;
  for (int i = 0; i < nim; i++)
    if (imdescs[i] != NULL && imdescs[i]->size > 0) total += imdescs[i]->size;
  // Point offsets are ints, so the total has to fit in one.
  if (total == 0 || total > INT_MAX) return NULL;
  shortlist_t *sl = (shortlist_t *)malloc(sizeof(shortlist_t));
  if (sl == NULL) out_of_memory("shortlist_new");
  sl->imdescs = imdescs;
  sl->nim = nim;
  sl->npt = (int)total;
  sl->d = kDescDim;
  sl->fa_pointmatch = fa_alloc(sizeof(pointmatch_t), 1024);
  sl->query = NULL;
  sl->matches = (imagematch_t *)calloc((size_t)nim, sizeof(imagematch_t));
  sl->map_pt_to_im = (int *)malloc(sizeof(int) * (size_t)total);
  if (sl->fa_pointmatch == NULL || sl->matches == NULL || sl->map_pt_to_im == NULL)
    out_of_memory("shortlist_new");
  int ofs = 0;
  for (int i = 0; i < nim; i++) {
    const int n = imdescs[i] != NULL && imdescs[i]->size > 0 ? imdescs[i]->size : 0;
    imagematch_t *m = &sl->matches[i];
    m->npt = n;
    m->ptofs = ofs;
    m->fa_pointmatch = sl->fa_pointmatch;
    // Sizes 3, 0, 2 give offsets 0, 3, 3 and the map 0, 0, 0, 2, 2.
    for (int k = 0; k < n; k++) sl->map_pt_to_im[ofs + k] = i;
    ofs += n;
  }
  return sl;
}

void shortlist_set_query(shortlist_t *sl, local_desc_list_t *query) {
  // Matches hold indices into the query list, which would mean nothing in another query.
  if (sl->query != NULL) clear_match_points(sl);
  sl->query = query;
}

// Walks both lists in step like a merge, so the query and every candidate must be sorted by
// ascending vw. Within a shared word each query descriptor is compared with each candidate
// descriptor.
void shortlist_match_points_vw(shortlist_t *sl, int hamming_thresh, float text_filter_var,
                               double *probs) {
  clear_match_points(sl);
  const local_desc_list_t *query = sl->query;
  if (query == NULL || query->size <= 0) return;
  const bool text_filter = probs != NULL && (double)text_filter_var > 0.01;
  for (int i = 0; i < sl->nim; i++) {
    const local_desc_list_t *cand = sl->imdescs[i];
    if (cand == NULL || cand->size <= 0) continue;
    imagematch_t *match = &sl->matches[i];
    local_desc_t **cd = cand->data;
    const int n = cand->size;
    int c = 0;
    for (int qi = 0; qi < query->size; qi++) {
      const local_desc_t *q = query->data[qi];
      while (c < n && cd[c]->vw < q->vw) c++;
      if (c == n) break;
      if (cd[c]->vw != q->vw) continue;
      // k scans the run while c stays at its start, so the next query descriptor with the same
      // word meets the whole run again.
      for (int k = c; k < n && cd[k]->vw == q->vw; k++) {
        const int h = hamming_distance(q->binsign, cd[k]->binsign);
        if (h > hamming_thresh) continue;
        // vw indexes probs, so a negative word must not get this far.
        if (text_filter && q->vw >= 0) {
          /* For x >= 0, thresh < trunc(x) is x >= thresh + 1; a non-finite
           * variance or probability turns the filter off for the match. */
          const double p = probs[q->vw];
          const double v = (double)text_filter_var + p;
          // Frequent words need a closer signature. With threshold 20, variance 0.2 and
          // probability 1, v * v = 1.44: h = 15 gives 21.6 and is dropped, h = 14 gives 20.16 and
          // stays.
          const double x = h * v * v;
          if (isfinite(p) && isfinite(text_filter_var) && x >= (double)hamming_thresh + 1) continue;
        }
        pointmatch_t *pm = (pointmatch_t *)fa_allocunit(sl->fa_pointmatch);
        // Runs from 1 for identical signatures down to just above 0: at threshold 20, h = 20 still
        // scores 1 - 20/21, about 0.048. A fresh match therefore differs from a rejected one,
        // whose score is 0.
        pm->score = (float)(1.0 - (double)h / (hamming_thresh + 1.0));
        pm->qpt = qi;
        pm->dbpt = k;
        pm->next = match->ptmatches;
        match->ptmatches = pm;
        match->stage2_nmatch++;
        match->stage2_votes += pm->score;
      }
    }
  }
}

void shortlist_filter_lowehough(shortlist_t *sl, lowehough_parameters_t *params) {
  lowehough_parameters_t defaults;
  if (params == NULL) {
    lowehough_parameters_default(&defaults);
    params = &defaults;
  }
  // Match scores are not restored here, so matches rejected by an earlier run remain at 0 until
  // the points are matched again.
  clear_filter_result(sl);
  if (params->verbose > 0)
    printf("shortlist_filter_lowehough: query image (%d pts), %d db images\n",
           sl->query != NULL ? sl->query->size : 0, sl->nim);
  for (int i = 0; i < sl->nim; i++) {
    if (params->verbose > 1) printf("image %d\n", i);
    if (sl->query == NULL || sl->imdescs[i] == NULL) continue;
    match_lowehough(sl->query, sl->imdescs[i], &sl->matches[i], params);
  }
}

// imno is not range-checked. The result points into the shortlist and is valid until the shortlist
// is deleted.
imagematch_t *shortlist_get_imagematch(shortlist_t *sl, int imno) { return &sl->matches[imno]; }

// The descriptor lists and the query remain the caller's.
void shortlist_delete(shortlist_t *sl) {
  if (sl == NULL) return;
  if (sl->query != NULL) clear_match_points(sl);
  free(sl->map_pt_to_im);
  fa_free(sl->fa_pointmatch);
  free(sl->matches);
  free(sl);
}

void match_lowehough(local_desc_list_t *qimdesc, local_desc_list_t *dbimdesc,
                     imagematch_t *match, lowehough_parameters_t *params) {
  lowehough_parameters_t p, defaults;
  lowehough_parameters_default(&defaults);
  // Works on a copy, so replacing unusable cell sizes does not alter the caller's parameters.
  p = params != NULL ? *params : defaults;
  sanitize_bin_sizes(p.bin_sizes, defaults.bin_sizes);
  sanitize_bin_sizes(p.bin_sizes_2aff, defaults.bin_sizes_2aff);
  const int verbose = p.verbose;
  if (qimdesc == NULL || dbimdesc == NULL) {
    match->stage3_nmatch = 0;
    return;
  }

  int nmatch = 0;
  for (pointmatch_t *pm = match->ptmatches; pm != NULL; pm = pm->next) nmatch++;
  local_desc_t **qpts = qimdesc->data;
  local_desc_t **dbpts = dbimdesc->data;

  hash_table_t *ht = hash_table_init(hash_lh_cell, cmp_lh_cell);
  // Declared at function level because bins points into it until the last hypothesis is tested.
  // t_cells is cleared right after voting so that it never outlives the arena.
  CellArena cells;
  t_cells = &cells;
  if (p.use_2aff_model)
    vote_two_scale(ht, qpts, dbpts, match->ptmatches, nmatch, &p);
  else
    vote_similarity(ht, qpts, dbpts, match->ptmatches, p.bin_sizes);
  t_cells = nullptr;
  int nbin = 0;
  hough_bin_t **bins = hough_table_to_array(ht, &nbin);
  // Frees only the slots; the cells belong to the arena and stay usable through bins.
  hash_table_delete(ht);
  /* By decreasing vote, equal votes keeping the table's order: the order
   * of a stable sort with cmp_bins, without a call per comparison. */
  std::stable_sort(bins, bins + nbin,
                   [](const hough_bin_t *a, const hough_bin_t *b) { return a->vote > b->vote; });
  if (verbose > 1)
    printf("\tdb image of %d pts -> %d matches -> %d Hough bins\n", dbimdesc->size, nmatch, nbin);

  aff_hypothesis_t best;
  memset(&best, 0, sizeof best);
  // One buffer holds the matches of the best hypothesis while the next hypothesis fills the other.
  // Keeping a hypothesis just swaps their roles, without copying.
  pointmatch_t **buffers[2] = {NULL, NULL};
  if (nmatch > 0) {
    buffers[0] = (pointmatch_t **)malloc(sizeof(pointmatch_t *) * (size_t)nmatch);
    buffers[1] = (pointmatch_t **)malloc(sizeof(pointmatch_t *) * (size_t)nmatch);
    if (buffers[0] == NULL || buffers[1] == NULL) out_of_memory("match_lowehough");
  }
  int best_buffer = 1; /* the hypothesis uses the other one */
  const MatchPoints points(qpts, dbpts, match->ptmatches, nmatch);
  // A max_nbin of zero or less examines no cell.
  const int nexamine = nbin < p.max_nbin ? nbin : (p.max_nbin > 0 ? p.max_nbin : 0);
  for (int b = 0; b < nexamine; b++) {
    const hough_bin_t *bin = bins[b];
    if (verbose > 2)
      printf("    Bin %d [%d %d %d %d] (%d/%d pts, vote=%g)\n", b, bin->hi[0], bin->hi[1],
             bin->hi[2], bin->hi[3], bin->n, nmatch, bin->vote);
    if (bin->n < p.min_match_before_affine) continue;
    aff_hypothesis_t hyp;
    memset(&hyp, 0, sizeof hyp);
    hyp.agreeing_matches = buffers[1 - best_buffer];
    const int ret =
        estimate_affine_transform(qpts, dbpts, (pointmatch_t **)bin->matches, bin->n, hyp.aff);
    if (verbose > 2) printf("    affine estimation returns %d\n", ret);
    if (ret < 0) continue;
    if (verbose > 2) print_affine("\t\t\t", hyp.aff);
    // Tests all matches of the candidate, not just those in the cell, so n_agree may exceed
    // bin->n.
    hyp.n_agree = points.agreeing(hyp.aff, p.pos_error_in_affine, hyp.agreeing_matches);
    if (verbose > 2) printf("\t\t\tn_agree=%d/%d (best so far=%d)\n", hyp.n_agree, nmatch, best.n_agree);
    if (hyp.n_agree < p.min_match_after_affine) continue;
    if (!p.weight_deformation) {
      const int acceptable = affine_acceptable(hyp.aff, bin, &p);
      if (verbose > 2) printf("      acceptable=%d\n", acceptable);
      if (acceptable < 1) continue;
    }
    // Several matches can share one point, so the agreement must also rest on enough separate
    // points on each side. Counting stops at the required number.
    const int nq = count_distinct_points(qpts, hyp.agreeing_matches, hyp.n_agree, 1,
                                         p.min_match_after_affine, p.distinct_tolerance);
    const int ndb = count_distinct_points(dbpts, hyp.agreeing_matches, hyp.n_agree, 0,
                                          p.min_match_after_affine, p.distinct_tolerance);
    if (verbose > 2) printf("      n_distinct=%d,%d/%d\n", nq, ndb, p.min_match_after_affine);
    if (nq < p.min_match_after_affine || ndb < p.min_match_after_affine) continue;
    hyp.raw_votes = 0;
    for (int k = 0; k < hyp.n_agree; k++) hyp.raw_votes += hyp.agreeing_matches[k]->score;
    double weight = 1;
    if (p.weight_deformation) {
      weight = deformation_weight(hyp.aff, &p);
      if (verbose > 2) printf("      deformation weight %g\n", weight);
    }
    if (weight < p.min_weight) weight = 0;
    hyp.votes = weight * hyp.raw_votes;
    if (verbose > 2) printf("\t\t\tvotes=%g (best=%g)\n", hyp.votes, best.votes);
    // On equal votes the later hypothesis wins.
    if (best.votes > hyp.votes) continue;
    best = hyp;
    best_buffer = 1 - best_buffer;
    if (verbose > 2) printf("\t\t\tkeep\n");
  }
  free(bins); /* the cells go with the arena */

  match->stage3_nmatch = best.n_agree;
  if (best.n_agree == 0) {
    for (pointmatch_t *pm = match->ptmatches; pm != NULL; pm = pm->next) pm->score = 0;
  } else {
    memcpy(match->affine, best.aff, sizeof match->affine);
    match->stage3_votes = best.votes;
    /* The agreeing matches are in list order. */
    int k = 0;
    // The agreeing matches are a subsequence of the list, so one pass with a single index
    // separates them: for A, B, C, D with A and C agreeing, B and D get score 0.
    for (pointmatch_t *pm = match->ptmatches; pm != NULL; pm = pm->next) {
      if (k < best.n_agree && best.agreeing_matches[k] == pm)
        k++;
      else
        pm->score = 0;
    }
  }
  if (verbose > 1) {
    printf("  Result: best n_agree=%d ", best.n_agree);
    if (best.n_agree > 0)
      printf("votes=%g affine=[%g %g %g ; %g %g %g]\n", best.votes, best.aff[0], best.aff[1],
             best.aff[2], best.aff[3], best.aff[4], best.aff[5]);
    else
      printf(" (no image match)\n");
  }
  // Freed last because best.agreeing_matches points into one of them.
  free(buffers[0]);
  free(buffers[1]);
}

}  // extern "C"
