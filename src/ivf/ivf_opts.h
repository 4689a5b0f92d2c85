/* Scoring weights of the inverted file: quantisation of scale and angle,
 * Hamming distance, list (tf-idf) weights, image norms, scale and Hamming
 * weights, the packed weak-geometric-consistency (WGC) settings with their
 * prior table, the WGC synthesis of a histogram and the image self-score.
 *
 * wgc_type, packed in one int32:
 *   bits 0..5 (0x3F)      histogram kind: 0 none (plain sum), 5 separate
 *                         angle and scale histograms (64 + 63 bins), 6 joint
 *                         histogram (64 x 63 bins); other kinds score 0;
 *   bits 6..7 (0xC0)      prior: 0 none, 0x40 table with extra peaks at
 *                         quarter and half turns, 0x80/0xC0 table without;
 *   bits 8..15 (0xFF00)   angle box width in bins (0 or 1: no box sum);
 *   bits 16..23           scale box width in bins (0 or 1: no box sum).
 * Histogram layout: kind 5 puts angle difference da (0..63) in bin da and
 * scale difference ds (0..62) in bin 64 + ds; kind 6 puts them in bin
 * ds + da * 63.
 */
#ifndef IVF_OPTS_H
#define IVF_OPTS_H

#include <stdint.h>

#include "src/ivf/ivf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IVF_WGC_KIND(t) ((t) & 0x3F)
#define IVF_WGC_PRIOR(t) ((t) & 0xC0)
#define IVF_WGC_BOX_ANGLE(t) (((t) >> 8) & 0xFF)
#define IVF_WGC_BOX_SCALE(t) (((t) >> 16) & 0xFF)
/* Bins of the two histogram kinds. */
#define IVF_WGC_BINS_SEPARATE 127
#define IVF_WGC_BINS_JOINT 4032

/* Scale bin 0..31: trunc(ln(scale) / ln 1.2 + 0.5), limited to 0..31 (a
 * NaN gives 0). */
int quantize_scale(local_desc_t *d);
/* Angle bin 0..63: floor((angle + pi) * 64 / (2 pi)), limited to 0..63 (NaN
 * gives 0). */
int quantize_angle(local_desc_t *d);
/* Number of differing bits. */
int binsign_hamming(uint64_t a, uint64_t b);

/* List weights: logf(total / n) per list (n its postings, tombstones
 * included; total their sum over all lists), logf(total) for an empty list,
 * and 1.0 everywhere when the index holds no posting at all. */
void ivf_compute_tfidf(ivf_t *ivf);
/* Image norms for the current norm type: 0 all 1.0; 1 live postings; 2 the
 * length of the visual-word histogram; 3 the square root of the self-score,
 * recomputed from each live slot's descriptor summary file (settings that
 * give no self-score are logged at level 3 and leave the norms as they
 * are). */
void ivf_compute_norms(ivf_t *ivf);
/* The length (square root of the sum of squared counts) of the visual-word
 * histogram of the list's descriptors whose word lies in 0 to nbvw - 1: the
 * image and query norm of type 2. */
double ivf_word_histogram_norm(const local_desc_list_t *desc_list, int nbvw);
/* scale_weights[q] = exp(q * scale_w). */
void ivf_compute_scale_weights(ivf_t *ivf);
/* Hamming weights by distance d: kind 1 64 - log2(sum of C(64, i), i <= d);
 * kind 2 64 exp(-d^2 / var^2) (var 0: 64 at d = 0, else 0); other 1.0. */
void ivf_compute_he_weights(ivf_t *ivf);
/* One weight 1.0 per geo cell (none without a grid). */
void ivf_compute_geo_weights(ivf_t *ivf);
/* Stores the settings and builds the prior table (none without prior bits
 * or for kinds other than 5 and 6). */
void ivf_set_wgc_type(ivf_t *ivf, int wgc_type);

/* The WGC synthesis of histogram h (the layout of wgc_type's kind; it is
 * changed in place): 0 for an all-zero histogram; the prior applied; kind 5
 * the smaller of the largest angle box sum and the largest scale box sum;
 * kind 6 the largest window sum; other kinds 0. Box widths wider than their
 * axis are read as the axis length. */
float ivf_wgc_synthesis(ivf_t *ivf, float *h);

/* The WGC synthesis of eight histograms stored interleaved, bin b of
 * histogram j at g[b * 8 + j] (g is changed): out[j] is
 * ivf_wgc_synthesis of histogram j, bit for bit. */
void ivf_wgc_synthesis8(ivf_t *ivf, float *g, float *out);

/* Why the index's settings give no self-score (a histogram kind other than
 * 5 and 6, or box widths outside 1..63 by 1..62 for kind 6), or null when
 * they do. */
const char *ivf_self_score_refusal(const ivf_t *ivf);

/* The image's self-score (the squared norm of norm type 3). Settings that
 * give none (ivf_self_score_refusal) are logged at level 3 and give 0. */
double ivf_self_wgc_score(ivf_t *ivf, local_desc_list_t *desc_list);

/* In-place box sums of width m (1 <= m <= n) over n bins; returns &tab[m-1],
 * from where n - m + 1 box sums follow. */
float *sum_blocks_1D(float *tab, int n, int m);

#ifdef __cplusplus
}
#endif

#endif
