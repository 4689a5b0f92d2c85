#include "src/normalizers/grad_ori_multiple.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <emmintrin.h>
#include <immintrin.h>

#include "src/descriptors/local_desc.h"
#include "src/tools/cpu_members.h"
#include "src/tools/mat22.h"
#include "src/tools/quelt_log.h"

namespace {

constexpr int kBins = 64;
constexpr int kPatch = 32;

inline float &at(image_t *img, int x, int y) { return img->data[(size_t)y * img->stride + x]; }

/* atan on [0, 1]: above 0.66 as pi/4 + atan((t - 1) / (t + 1)), then
 * z + z^3 P(z^2) / Q(z^2), relative error about 2e-16. */
const double kP[5] = {-8.750608600031904122785E-1, -1.615753718733365076637E1,
                      -7.500855792314704667340E1, -1.228866684490136173410E2,
                      -6.485021904942025371773E1};
const double kQ[5] = {2.485846490142306297962E1, 1.650270098316988542046E2,
                      4.328810604912902668951E2, 4.853903996359136964868E2,
                      1.945506571482613964425E2};
const double kPi = 3.14159265358979323846, kPi2 = kPi / 2, kPi4 = kPi / 4;
/* The bound on the distance to the library's value that a kept result
 * must clear on both sides of a float rounding boundary. */
const double kSlack = 1e-14;

/* Two arctangents: the float results in the low half of *out, and a mask
 * (bits 0 and 1) of the lanes that are certain. */
inline int atan2_pd(__m128d y, __m128d x, __m128 *out) {
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d ax = _mm_andnot_pd(sign, x), ay = _mm_andnot_pd(sign, y);
  const __m128d swap = _mm_cmpgt_pd(ay, ax); /* |y| > |x|: pi/2 - atan(|x|/|y|) */
  const __m128d num = _mm_min_pd(ax, ay), den = _mm_max_pd(ax, ay);
  const __m128d t = _mm_div_pd(num, den);
  const __m128d big = _mm_cmpgt_pd(t, _mm_set1_pd(0.66));
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d reduced = _mm_div_pd(_mm_sub_pd(t, one), _mm_add_pd(t, one));
  const __m128d z = _mm_or_pd(_mm_and_pd(big, reduced), _mm_andnot_pd(big, t));
  const __m128d zz = _mm_mul_pd(z, z);
  __m128d p = _mm_set1_pd(kP[0]);
  for (int k = 1; k < 5; k++) p = _mm_add_pd(_mm_mul_pd(p, zz), _mm_set1_pd(kP[k]));
  __m128d q = _mm_add_pd(zz, _mm_set1_pd(kQ[0]));
  for (int k = 1; k < 5; k++) q = _mm_add_pd(_mm_mul_pd(q, zz), _mm_set1_pd(kQ[k]));
  const __m128d r = _mm_add_pd(_mm_mul_pd(z, _mm_div_pd(_mm_mul_pd(zz, p), q)), z);
  __m128d a = _mm_add_pd(_mm_and_pd(big, _mm_set1_pd(kPi4)), r);
  a = _mm_or_pd(_mm_and_pd(swap, _mm_sub_pd(_mm_set1_pd(kPi2), a)), _mm_andnot_pd(swap, a));
  const __m128d left = _mm_castsi128_pd(
      _mm_srai_epi32(_mm_shuffle_epi32(_mm_castpd_si128(x), _MM_SHUFFLE(3, 3, 1, 1)), 31));
  a = _mm_or_pd(_mm_and_pd(left, _mm_sub_pd(_mm_set1_pd(kPi), a)), _mm_andnot_pd(left, a));
  a = _mm_or_pd(a, _mm_and_pd(sign, y)); /* the sign of y, zeros included */
  a = _mm_or_pd(a, _mm_cmpunord_pd(x, y)); /* NaN where an input is NaN */
  const __m128d e = _mm_mul_pd(_mm_andnot_pd(sign, a), _mm_set1_pd(kSlack));
  const __m128 lo = _mm_cvtpd_ps(_mm_sub_pd(a, e)), hi = _mm_cvtpd_ps(_mm_add_pd(a, e));
  *out = _mm_cvtpd_ps(a);
  /* 0/0 and NaN give a NaN bound, which never compares equal */
  return _mm_movemask_ps(_mm_cmpeq_ps(lo, hi)) & 3;
}

/* One pixel's vote: magnitude above 1, shared between the two nearest of
 * the 64 circular bins of its orientation. */
inline void vote(float *hist, float magnitude, float orientation) {
  if (!(magnitude > 1.0f)) return;
  const float a = orientation + 3.1415926535;
  const float f = a * kBins / 6.2831853072;
  /* f lies in [0, 64] for an angle in -pi..pi, but float(-pi) falls just
   * below -pi and gives f < 0: the histogram is circular, so wrap. */
  if (!(f > -(float)kBins && f < 2.0f * kBins)) return;
  const float lower = floorf(f);
  const float d = f - lower;
  const int b = (((int)lower % kBins) + kBins) % kBins;
  hist[b] += (1.0f - d) * magnitude;
  hist[(b + 1) % kBins] += d * magnitude;
}

void hist_peaks(float *hist, angle_list_t *angles);

/* vote for n pixels of magnitude above 1 (magnitude[k], orientation[k]),
 * in that order: the bins and shares of four pixels at a time with the same
 * float and double steps, then the additions one by one. bin, lower and
 * upper are scratch of n + 4 values. */
void vote_all(float *hist, const float *magnitude, const float *orientation, int n, int *bin,
              float *lower, float *upper) {
  const __m128d pi = _mm_set1_pd(3.1415926535), two_pi = _mm_set1_pd(6.2831853072);
  const __m128 bins = _mm_set1_ps((float)kBins), one = _mm_set1_ps(1.0f);
  const __m128 low = _mm_set1_ps(-(float)kBins), high = _mm_set1_ps(2.0f * kBins);
  alignas(16) int valid[4];
  for (int i = 0; i < n; i += 4) {
    const __m128 o = _mm_loadu_ps(orientation + i), m = _mm_loadu_ps(magnitude + i);
    /* a = o + pi in double, kept in float */
    const __m128 a = _mm_movelh_ps(_mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(o), pi)),
                                   _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(o, o)), pi)));
    /* f = (a 64) / 2 pi: the product in float, the quotient in double */
    const __m128 a64 = _mm_mul_ps(a, bins);
    const __m128 f = _mm_movelh_ps(
        _mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(a64), two_pi)),
        _mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(a64, a64)), two_pi)));
    const __m128 ok = _mm_and_ps(_mm_cmpgt_ps(f, low), _mm_cmplt_ps(f, high));
    /* floor by truncation, one less where truncation went up */
    const __m128i t = _mm_cvttps_epi32(f);
    const __m128 up = _mm_cmpgt_ps(_mm_cvtepi32_ps(t), f);
    const __m128i li = _mm_add_epi32(t, _mm_castps_si128(up)); /* - 1 where up */
    const __m128 d = _mm_sub_ps(f, _mm_cvtepi32_ps(li));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(bin + i),
                     _mm_and_si128(li, _mm_set1_epi32(kBins - 1)));
    _mm_storeu_ps(lower + i, _mm_mul_ps(_mm_sub_ps(one, d), m));
    _mm_storeu_ps(upper + i, _mm_mul_ps(d, m));
    _mm_store_si128(reinterpret_cast<__m128i *>(valid), _mm_castps_si128(ok));
    const int count = n - i < 4 ? n - i : 4;
    for (int k = 0; k < count; k++) {
      if (!valid[k]) continue;
      const int b = bin[i + k];
      hist[b] += lower[i + k];
      hist[(b + 1) % kBins] += upper[i + k];
    }
  }
}

inline float atan2_reference(float y, float x) { return (float)atan2((double)y, (double)x); }

/* The AVX2 form of atan2_pd: four lanes, bits 0 to 3 of the mask. */
__attribute__((target("avx2"))) int atan2_pd4(__m256d y, __m256d x, __m128 *out) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d ax = _mm256_andnot_pd(sign, x), ay = _mm256_andnot_pd(sign, y);
  const __m256d swap = _mm256_cmp_pd(ay, ax, _CMP_GT_OQ);
  const __m256d num = _mm256_min_pd(ax, ay), den = _mm256_max_pd(ax, ay);
  const __m256d t = _mm256_div_pd(num, den);
  const __m256d big = _mm256_cmp_pd(t, _mm256_set1_pd(0.66), _CMP_GT_OQ);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d reduced = _mm256_div_pd(_mm256_sub_pd(t, one), _mm256_add_pd(t, one));
  const __m256d z = _mm256_blendv_pd(t, reduced, big);
  const __m256d zz = _mm256_mul_pd(z, z);
  __m256d p = _mm256_set1_pd(kP[0]);
  for (int k = 1; k < 5; k++) p = _mm256_add_pd(_mm256_mul_pd(p, zz), _mm256_set1_pd(kP[k]));
  __m256d q = _mm256_add_pd(zz, _mm256_set1_pd(kQ[0]));
  for (int k = 1; k < 5; k++) q = _mm256_add_pd(_mm256_mul_pd(q, zz), _mm256_set1_pd(kQ[k]));
  const __m256d r = _mm256_add_pd(_mm256_mul_pd(z, _mm256_div_pd(_mm256_mul_pd(zz, p), q)), z);
  __m256d a = _mm256_add_pd(_mm256_and_pd(big, _mm256_set1_pd(kPi4)), r);
  a = _mm256_blendv_pd(a, _mm256_sub_pd(_mm256_set1_pd(kPi2), a), swap);
  a = _mm256_blendv_pd(a, _mm256_sub_pd(_mm256_set1_pd(kPi), a), x); /* by the sign bit of x */
  a = _mm256_or_pd(a, _mm256_and_pd(sign, y));
  a = _mm256_or_pd(a, _mm256_cmp_pd(x, y, _CMP_UNORD_Q));
  const __m256d e = _mm256_mul_pd(_mm256_andnot_pd(sign, a), _mm256_set1_pd(kSlack));
  const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(a, e)), hi = _mm256_cvtpd_ps(_mm256_add_pd(a, e));
  *out = _mm256_cvtpd_ps(a);
  return _mm_movemask_ps(_mm_cmpeq_ps(lo, hi));
}

__attribute__((target("avx2"))) void atan2_to_float_avx2(float *out, const float *y,
                                                          const float *x, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 v;
    const int certain = atan2_pd4(_mm256_cvtps_pd(_mm_loadu_ps(y + i)),
                                  _mm256_cvtps_pd(_mm_loadu_ps(x + i)), &v);
    _mm_storeu_ps(out + i, v);
    if (certain != 0xf)
      for (int k = 0; k < 4; k++)
        if (!((certain >> k) & 1)) out[i + k] = atan2_reference(y[i + k], x[i + k]);
  }
  for (; i < n; i++) out[i] = atan2_reference(y[i], x[i]);
}

}  // namespace

extern "C" {

angle_list_t *angle_list_new(void) {
  angle_list_t *angles = (angle_list_t *)calloc(1, sizeof(angle_list_t));
  if (angles == nullptr) quelt_log(2, "angle_list_new", __FILE__, __LINE__, "Not enough memory !");
  return angles;
}

void angle_list_append(angle_list_t *angles, float angle) {
  if (angles->size >= angles->alloc_size) {
    int grown = angles->alloc_size == 0 ? 10 : angles->size + angles->size / 2;
    if (grown <= angles->size) grown = angles->size + 1;
    float *data = (float *)realloc(angles->data, (size_t)grown * sizeof(float));
    if (data == nullptr)
      quelt_log(2, "angle_list_append", __FILE__, __LINE__, "Not enough memory !");
    angles->data = data;
    angles->alloc_size = grown;
  }
  angles->data[angles->size++] = angle;
}

void angle_list_delete(angle_list_t *angles) {
  if (angles == nullptr) return;
  free(angles->data);
  free(angles);
}

void compute_hist_angle(image_t *grad, image_t *ori, angle_list_t *angles) {
  float hist[kBins] = {0};
  for (int y = 0; y < grad->height; y++)
    for (int x = 0; x < grad->width; x++) vote(hist, at(grad, x, y), at(ori, x, y));
  hist_peaks(hist, angles);
}

}  // extern "C"

namespace {

/* The peaks of a histogram of votes: six circular [1 1 1] / 3 passes, then
 * every strict local maximum above 0.8 times the highest bin, refined by a
 * parabola, in bin order. */
void hist_peaks(float *hist, angle_list_t *angles) {
  for (int pass = 0; pass < 6; pass++) {
    float prev[kBins];
    memcpy(prev, hist, sizeof(prev));
    for (int i = 0; i < kBins; i++)
      hist[i] = (prev[(i + kBins - 1) % kBins] + prev[i] + prev[(i + 1) % kBins]) / 3.0f;
  }

  float max = 0.0f;
  for (int i = 0; i < kBins; i++)
    if (hist[i] > max) max = hist[i];

  for (int i = 0; i < kBins; i++) {
    const float hp = hist[(i + kBins - 1) % kBins], h = hist[i], hn = hist[(i + 1) % kBins];
    if (!(h > hp && h > hn && (double)h / (double)max > 0.8)) continue;
    const float delta = 0.5f * (hp - hn) / (hp - 2.0f * h + hn);
    /* The bin centre (i + 0.5) rather than its start: a half-bin offset that
     * stored codebooks depend on. */
    angle_list_append(angles, (float)((i + 0.5 + delta) * 6.2831853072 * 0.015625 - 3.1415926535));
  }
}

}  // namespace

extern "C" {

void atan2_to_float(float *out, const float *y, const float *x, int n) {
  if (cpu_members() >= CPU_MEMBERS_AVX2) {
    atan2_to_float_avx2(out, y, x, n);
    return;
  }
  if (cpu_members() < CPU_MEMBERS_SSE2) {
    for (int i = 0; i < n; i++) out[i] = atan2_reference(y[i], x[i]);
    return;
  }
  int i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m128d yd =
        _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u *>(y + i))));
    const __m128d xd =
        _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u *>(x + i))));
    __m128 v;
    const int certain = atan2_pd(yd, xd, &v);
    out[i] = (certain & 1) ? _mm_cvtss_f32(v) : atan2_reference(y[i], x[i]);
    out[i + 1] = (certain & 2) ? _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)))
                               : atan2_reference(y[i + 1], x[i + 1]);
  }
  for (; i < n; i++) out[i] = atan2_reference(y[i], x[i]);
}

void normalizer_grad_ori_multiple_sampled(local_desc_list_t *desc_list, patch_sampler_t sample,
                                          void *source) {
  const int count = desc_list->size;
  if (count == 0) return;
  image_t *patch = image_new(kPatch, kPatch);
  image_t *dx = image_new(kPatch, kPatch);
  image_t *dy = image_new(kPatch, kPatch);
  image_t *grad = image_new(kPatch, kPatch);
  image_t *ori = image_new(kPatch, kPatch);
  const size_t block = (size_t)dx->stride * kPatch * sizeof(float);
  memset(dx->data, 0, block); /* the borders stay 0 */
  memset(dy->data, 0, block);
  angle_list_t *angles = angle_list_new();
  const bool fast = cpu_members() >= CPU_MEMBERS_SSE2;
  /* the voting pixels' magnitudes, gradients and orientations, in row order
   * (four floats of slack for the packing) */
  float vm[kPatch * kPatch + 4], vx[kPatch * kPatch + 4], vy[kPatch * kPatch + 4],
      vo[kPatch * kPatch + 4];
  int vb[kPatch * kPatch + 4];

  for (int i = 0; i < count; i++) {
    local_desc_t *d = desc_list->data[i];
    mat22_t m;
    mat22_scalar_mul(m, d->mi, d->scale);
    sample(patch, source, m, d->x, d->y);
    angles->size = 0;
    if (fast) {
      /* The border pixels' differences are 0 and only pixels of magnitude
       * above 1 vote, so only the inner pixels are worked out, four at a
       * time (columns 1 to 32, the last two dropped), and only the voters'
       * orientations, in the same (row) order. */
      const __m128 one = _mm_set1_ps(1.0f);
      int n = 0;
      for (int y = 1; y < kPatch - 1; y++)
        for (int x = 1; x < kPatch - 1; x += 4) {
          const float *p = &at(patch, x, y);
          const __m128 gx = _mm_sub_ps(_mm_loadu_ps(p + 1), _mm_loadu_ps(p - 1));
          const __m128 gy =
              _mm_sub_ps(_mm_loadu_ps(p + patch->stride), _mm_loadu_ps(p - patch->stride));
          const __m128 magnitude =
              _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(gx, gx), _mm_mul_ps(gy, gy)));
          int mask = _mm_movemask_ps(_mm_cmpgt_ps(magnitude, one));
          if (x + 4 > kPatch - 1) mask &= (1 << (kPatch - 1 - x)) - 1;
          /* all four stored at n, then the voters moved down over the others */
          const int base = n;
          _mm_storeu_ps(vm + base, magnitude);
          _mm_storeu_ps(vx + base, gx);
          _mm_storeu_ps(vy + base, gy);
          for (; mask != 0; mask &= mask - 1) {
            const int k = __builtin_ctz(mask);
            vm[n] = vm[base + k];
            vx[n] = vx[base + k];
            vy[n] = vy[base + k];
            n++;
          }
        }
      atan2_to_float(vo, vy, vx, n);
      float hist[kBins] = {0};
      vote_all(hist, vm, vo, n, vb, vx, vy);
      hist_peaks(hist, angles);
    } else {
      for (int y = 1; y < kPatch - 1; y++)
        for (int x = 1; x < kPatch - 1; x++) {
          at(dx, x, y) = at(patch, x + 1, y) - at(patch, x - 1, y);
          at(dy, x, y) = at(patch, x, y + 1) - at(patch, x, y - 1);
        }
      for (int y = 0; y < kPatch; y++)
        for (int x = 0; x < kPatch; x++) {
          const float gx = at(dx, x, y), gy = at(dy, x, y);
          at(grad, x, y) = sqrtf(gx * gx + gy * gy);
          at(ori, x, y) = (float)atan2((double)gy, (double)gx);
        }
      compute_hist_angle(grad, ori, angles);
    }

    if (angles->size == 0) continue;
    d->angle = angles->data[0];
    for (int k = 1; k < angles->size; k++) {
      local_desc_t *copy = local_desc_copy(d, true);
      copy->angle = angles->data[k];
      local_desc_list_append(desc_list, copy);
    }
  }

  angle_list_delete(angles);
  image_delete(patch);
  image_delete(dx);
  image_delete(dy);
  image_delete(grad);
  image_delete(ori);
}

void normalizer_grad_ori_multiple(local_desc_list_t *desc_list, image_pyramid_t *pyramid) {
  normalizer_grad_ori_multiple_sampled(desc_list, patch_sampler_pyramid, pyramid);
}

}  // extern "C"
