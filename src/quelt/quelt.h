/* The library's front door for recognition: its configuration, a context
 * that joins a configuration to a codebook, the per-request phase timings,
 * and three pipelines: image to descriptors, image to visual words with
 * signatures, descriptors to visual words.
 *
 * Image to descriptors runs, each stage timed into its own field:
 *   pyramid     scale pyramid of the image (factor, minimum size);
 *   detector    Harris, Harris-Laplace or Hessian points with a threshold;
 *   selector    keep the max_desc strongest (a negative count keeps all);
 *   aff_norm    second-moment shape adaptation, when asked for (the field is
 *               written even when the stage does not run);
 *   ori_norm    one orientation, or several followed by the selector again;
 *   descriptor  CS-LBP, window 64, 4 x 4 cells, threshold desc_T, patch
 *               scale desc_scale_one at scale 1, counts (no normalisation).
 * Visual words add the codebook assignment and the Hamming signatures,
 * timed together as assign. Descriptors whose two-level codebook cell links
 * no word get no word at all: they are removed from the list there, so no
 * list the facade returns holds a negative visual word.
 *
 * Values read from the configuration are checked where they are read, not
 * in the record: a pyramid factor is used as given (the pyramid stops where
 * a level no longer shrinks, and at the minimum size), with a level-4 line
 * about its cost on every run when it lies between 1.001 and
 * QUELT_PYR_SCALE_FACTOR_MIN; one that is not a finite number counts as the
 * library default, a minimum size below 1 as 1.
 *
 * The library's defaults (quelt_config_new) differ on purpose from those of
 * the service, which fills every field from its own settings.
 */
#ifndef QUELT_H
#define QUELT_H

#include <stdbool.h>
#include <stdint.h>

#include "src/codebook/codebook.h"
#include "src/descriptors/local_desc_list.h"
#include "src/images/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The three setting enumerations are 32-bit integers in C and C++ alike, so
 * that a value outside the named ones, which a caller may store, is still a
 * value of the type. */
#ifdef __cplusplus
#define QUELT_ENUM_BASE : int32_t
#else
#define QUELT_ENUM_BASE
#endif

/* Interest point detectors. */
typedef enum det_type_e QUELT_ENUM_BASE {
  DET_TYPE_HARRIS = 0,
  DET_TYPE_HARRIS_LAPLACE = 1,
  DET_TYPE_HESSIAN = 2
} det_type_t;

/* Affine shape normalisation. */
typedef enum norm_aff_e QUELT_ENUM_BASE { NORM_AFF_NONE = 0, NORM_AFF_SECOND_MOMENT = 1 } norm_aff_t;

/* Orientation normalisation. */
typedef enum norm_ori_e QUELT_ENUM_BASE {
  NORM_ORI_NONE = 0,
  NORM_ORI_SINGLE = 1,
  NORM_ORI_MULTIPLE = 2
} norm_ori_t;

/* Pyramid scale factors from 1.001 up to this one give many levels and are
 * logged as costly (below 1.001 the pyramid has one level). */
#define QUELT_PYR_SCALE_FACTOR_MIN 1.05f

/* The library's configuration; quelt_config_new's default after each field. */
typedef struct quelt_config_s {
  bool use_gpu;            /* false; no GPU support: quelt_new turns it off */
  int32_t cuda_device_id;  /* -1 (none) */
  float pyr_scale_factor;  /* 1.2: size ratio of two pyramid levels */
  int32_t pyr_min_size;    /* 16: smallest side of a pyramid level, pixels */
  det_type_t det_type;     /* DET_TYPE_HESSIAN */
  float det_threshold;     /* 500: detector response threshold */
  int32_t max_desc;        /* -1: most descriptors kept; negative (or 0) keeps all */
  norm_aff_t norm_aff;     /* NORM_AFF_NONE */
  norm_ori_t norm_ori;     /* NORM_ORI_MULTIPLE */
  float desc_T;            /* 0.0002f: CS-LBP threshold */
  float desc_scale_one;    /* 15: CS-LBP patch scale at scale 1 */
  int32_t codebook_type;   /* 0: flat; 1: two-level */
  int32_t codebook_size1;  /* 1000: visual words */
  int32_t codebook_size2;  /* 0: coarse cells of a two-level codebook */
  int32_t codebook_iter_nb; /* 10: k-means iterations of codebook training */
  int32_t he_proj_nb;      /* 64: Hamming-embedding projections */
} quelt_config_t;

/* The GPU context: never created (no GPU support). */
typedef struct quelt_cuda_s quelt_cuda_t;

/* One library context, used by one thread at a time. */
typedef struct quelt_s {
  quelt_config_t *config; /* borrowed */
  quelt_cuda_t *quelt_cuda; /* always null */
  codebook_t *codebook;   /* borrowed and only read; may be null */
} quelt_t;

/* The phase times of one image, milliseconds, in this order. The pipelines
 * set pyramid to assign; the service sets decompress, resize and ivf; the
 * two copies stay 0. */
typedef struct quelt_timing_s {
  float decompress;
  float resize;
  float copy_cpu_to_gpu;
  float pyramid;
  float detector;
  float copy_gpu_to_cpu;
  float selector;
  float aff_norm;
  float ori_norm;
  float descriptor;
  float assign;
  float ivf;
} quelt_timing_t;

/* A new configuration with the defaults above. Out of memory ends the
 * process. */
quelt_config_t *quelt_config_new(void);
/* Frees it; null does nothing. */
void quelt_config_delete(quelt_config_t *config);

/* A new context keeping both pointers (the codebook may be null). With a
 * codebook, its type, size1 and size2 are copied into the configuration's
 * codebook_type, codebook_size1 and codebook_size2. use_gpu is turned off
 * (and cuda_device_id set to -1). Out of memory ends the process. */
quelt_t *quelt_new(quelt_config_t *config, codebook_t *codebook);
/* Frees the context, not its configuration or codebook; null does nothing. */
void quelt_delete(quelt_t *quelt);

/* The descriptors of src (not changed), ordered by decreasing cornerness
 * (to within 1, the selector's comparison); the caller owns the list. The
 * timing fields pyramid to descriptor are overwritten. An unknown detector
 * type gives an empty list (level-3 line). Null when use_gpu is set, and
 * for a null image (level-3 "No image !"). */
local_desc_list_t *quelt_img2dsc(quelt_t *quelt, image_t *src, quelt_timing_t *timing);

/* The descriptors of src with visual word and signature, in the order the
 * last stage left them (not sorted again); descriptors without a word are
 * removed. The caller owns the list. The timing fields pyramid to assign
 * are overwritten. A context without a codebook ends the process ("No
 * Codebook !", level 2). Null when use_gpu is set, and for a null image
 * (level-3 "No image !"). */
local_desc_list_t *quelt_img2vws(quelt_t *quelt, image_t *src, quelt_timing_t *timing);

/* Sets visual word and signature of every descriptor of desc_list in place,
 * removes those without a word, times both as assign; then, in every case,
 * orders the list by decreasing cornerness. With use_gpu set it only sorts;
 * without a codebook it only sorts, after a level-3 "No Codebook !". A null
 * list is left alone. */
void quelt_desc2vws(quelt_t *quelt, local_desc_list_t *desc_list, quelt_timing_t *timing);

/* A new timing record, all twelve fields 0. Out of memory ends the
 * process. */
quelt_timing_t *quelt_timing_new(void);
/* dest += src, field by field. */
void quelt_timing_add(quelt_timing_t *dest, quelt_timing_t *src);
/* Every field times scal. */
void quelt_timing_scal_mul(quelt_timing_t *timing, float scal);
/* The sum of the twelve fields, added in field order from 0. */
float quelt_timing_get_global_time(quelt_timing_t *timing);
/* Frees it; null does nothing. */
void quelt_timing_delete(quelt_timing_t *timing);

/* The GPU context constructor: always null. */
quelt_cuda_t *quelt_cuda_new(int device_id, codebook_t *cb);

#ifdef __cplusplus
}
#endif

#endif
