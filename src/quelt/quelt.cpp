/*
 * Runs the recognition pipeline on one image, from pyramid to CS-LBP descriptors and, with a
 * codebook, on to visual words and signatures. A context only joins a borrowed configuration to a
 * borrowed codebook, and both must outlive it. The image entry points share one descriptor stage,
 * which hands a single point list from step to step, each step changing it in place. The word
 * stage then works on that list, or on one the caller brings. Timing records are filled along the
 * way and can be added, scaled and summed through one table of their fields.
 */
#include "src/quelt/quelt.h"

#include <math.h>
#include <stdlib.h>

#include "src/codebook/codebook_assign.h"
#include "src/codebook/he_assign.h"
#include "src/descriptors/cslbp.h"
#include "src/detectors/harris.h"
#include "src/detectors/harris_laplace.h"
#include "src/detectors/hessian.h"
#include "src/images/image_pyramid.h"
#include "src/normalizers/grad_ori.h"
#include "src/normalizers/grad_ori_multiple.h"
#include "src/normalizers/second_moment.h"
#include "src/selectors/local_desc_selector.h"
#include "src/tools/quelt_log.h"
#include "src/tools/quelt_timer.h"

/* The fixed CS-LBP layout of the pipeline: 64 x 64 window, 4 x 4 cells,
 * counts. */
#define QUELT_CSLBP_WINDOW 64
#define QUELT_CSLBP_INDEX 4
#define QUELT_CSLBP_NORM 0

// Callers write through the result without testing it, so they depend on the level 2 line ending
// the process. The zero fill matters too: a new timing record must start at 0 to serve as a sum.
static void *checked_calloc(size_t n, size_t size, const char *section) {
  void *p = calloc(n, size);
  if (p == NULL) quelt_log(2, section, __FILE__, __LINE__, "Not enough memory !");
  return p;
}

/* The library's own defaults. The service's differ on purpose (Harris,
 * minimum size 20, threshold 0.002, scale one 16, ...) and are set by its
 * wrapper field by field. */
quelt_config_t *quelt_config_new(void) {
  quelt_config_t *c =
      (quelt_config_t *)checked_calloc(1, sizeof(quelt_config_t), "quelt_config_new");
  c->use_gpu = false;
  c->cuda_device_id = -1;
  c->pyr_scale_factor = 1.2f;
  c->pyr_min_size = 16;
  c->det_type = DET_TYPE_HESSIAN;
  c->det_threshold = 500.0f;
  c->max_desc = -1;
  c->norm_aff = NORM_AFF_NONE;
  c->norm_ori = NORM_ORI_MULTIPLE;
  c->desc_T = 0.0002f;
  c->desc_scale_one = 15.0f;
  c->codebook_type = 0;
  c->codebook_size1 = 1000;
  c->codebook_size2 = 0;
  c->codebook_iter_nb = 10;
  c->he_proj_nb = 64;
  return c;
}

void quelt_config_delete(quelt_config_t *config) { free(config); }

quelt_t *quelt_new(quelt_config_t *config, codebook_t *codebook) {
  quelt_t *q = (quelt_t *)checked_calloc(1, sizeof(quelt_t), "quelt_new");
  q->config = config;
  q->quelt_cuda = NULL;
  q->codebook = codebook;
  // The configuration is written here, not just read: a record shared by two contexts with
  // different codebooks holds the type and sizes of the one created last.
  if (codebook != NULL) {
    config->codebook_type = codebook->type;
    config->codebook_size1 = codebook->size1;
    config->codebook_size2 = codebook->size2;
  }
  // Clearing the flag is what lets the pipelines run, since can_run refuses a configuration that
  // has it set. Setting it again after this call makes the image calls return null.
  if (config->use_gpu) {
    config->cuda_device_id = -1;
    config->use_gpu = false;
  }
  return q;
}

void quelt_delete(quelt_t *quelt) { free(quelt); }

/* The pyramid factor actually used: see the header. */
static float effective_scale_factor(float f) {
  // This test comes first because a NaN fails both comparisons below and would otherwise be
  // returned as it is. Of the finite factors, 1.03 is logged and still used, while 1.0 and 1.05
  // pass without a line.
  if (!isfinite(f)) {
    quelt_log(4, "img2dsc", __FILE__, __LINE__, "pyramid scale factor %g is not finite, using 1.2",
              (double)f);
    return 1.2f;
  }
  if (f >= 1.001f && f < QUELT_PYR_SCALE_FACTOR_MIN)
    quelt_log(4, "img2dsc", __FILE__, __LINE__,
              "pyramid scale factor %g is below %g: many pyramid levels, each image costs "
              "several times more time and memory",
              (double)f, (double)QUELT_PYR_SCALE_FACTOR_MIN);
  return f;
}

static float elapsed(quelt_timer_t *timer) { return (float)quelt_timer_get_time(timer); }

/* The descriptor pipeline shared by quelt_img2dsc and quelt_img2vws. */
static local_desc_list_t *img2dsc(quelt_t *q, image_t *src, quelt_timing_t *t) {
  // The settings are read afresh on every run, so a change to the record between two calls takes
  // effect at the next one.
  const quelt_config_t *c = q->config;
  quelt_timer_t *timer = quelt_timer_new();

  quelt_timer_start(timer);
  const int min_size = c->pyr_min_size < 1 ? 1 : c->pyr_min_size;
  // The normalisers and the descriptor all cut their patches from this pyramid, so it is deleted
  // only after the last stage.
  image_pyramid_t *pyramid =
      image_pyramid_build(src, effective_scale_factor(c->pyr_scale_factor), min_size, 1);
  quelt_timer_stop(timer);
  t->pyramid = elapsed(timer);

  quelt_timer_start(timer);
  local_desc_list_t *list;
  switch (c->det_type) {
    case DET_TYPE_HARRIS:
      list = detector_harris(pyramid, c->det_threshold);
      break;
    case DET_TYPE_HARRIS_LAPLACE:
      list = detector_harris_laplace(pyramid, c->det_threshold);
      break;
    case DET_TYPE_HESSIAN:
      list = detector_hessian(pyramid, c->det_threshold);
      break;
    // The enumeration can hold any 32-bit value, so this case can be reached. An empty list,
    // rather than null, lets the remaining stages run and write their timings.
    default:
      quelt_log(3, "img2dsc", __FILE__, __LINE__, "unknown detector type %d: no descriptor",
                (int)c->det_type);
      list = local_desc_list_new();
      break;
  }
  quelt_timer_stop(timer);
  t->detector = elapsed(timer);

  quelt_timer_start(timer);
  // Cutting the list here spares the per-point stages below the work on points that would be
  // dropped anyway.
  local_desc_selector(list, c->max_desc);
  quelt_timer_stop(timer);
  t->selector = elapsed(timer);

  quelt_timer_start(timer);
  // Shape goes before orientation because the gradient patches are cut through scale * mi, so
  // angles must be measured in the adapted frame. Points that fail to adapt are deleted and not
  // replaced, so the list can end below max_desc.
  if (c->norm_aff == NORM_AFF_SECOND_MOMENT) normalizer_second_moment(list, pyramid);
  quelt_timer_stop(timer);
  t->aff_norm = elapsed(timer);

  quelt_timer_start(timer);
  if (c->norm_ori == NORM_ORI_SINGLE) {
    normalizer_grad_ori(list, pyramid);
  } else if (c->norm_ori == NORM_ORI_MULTIPLE) {
    // With max_desc 100, 100 points may become 130 here, and the second selection brings them back
    // to 100.
    normalizer_grad_ori_multiple(list, pyramid);
    /* The copies it adds for secondary orientations can pass the cap. */
    local_desc_selector(list, c->max_desc);
  }
  quelt_timer_stop(timer);
  t->ori_norm = elapsed(timer);

  quelt_timer_start(timer);
  // Descriptors come last, when mi and the angles are final and each extra orientation already has
  // its own point to describe.
  descriptor_cslbp(list, pyramid, QUELT_CSLBP_WINDOW, c->desc_scale_one, QUELT_CSLBP_INDEX,
                   c->desc_T, QUELT_CSLBP_NORM);
  quelt_timer_stop(timer);
  t->descriptor = elapsed(timer);

  image_pyramid_delete(pyramid);
  quelt_timer_delete(timer);
  return list;
}

/* Deletes the descriptors that got no visual word; the others keep their
 * order. Nothing downstream (signatures, index, queries) can take them. */
static void drop_without_word(local_desc_list_t *list) {
  // kept never passes i, so the compaction can work in place. Words 5, -1, 7 leave the third
  // descriptor in slot 1 and a size of 2.
  int kept = 0;
  for (int i = 0; i < list->size; i++) {
    local_desc_t *d = list->data[i];
    if (d != NULL && d->vw < 0) {
      local_desc_delete(d);
      continue;
    }
    list->data[kept++] = d;
  }
  list->size = kept;
}

/* Assignment and signatures of the list, timed together as assign. */
static void assign(quelt_t *q, local_desc_list_t *list, quelt_timing_t *t) {
  quelt_timer_t *timer = quelt_timer_new();
  quelt_timer_start(timer);
  // The removal comes before he_assign, so that signatures are computed only for descriptors that
  // have a word.
  if (codebook_assign(list, q->codebook) > 0) drop_without_word(list);
  he_assign(list, q->codebook);
  quelt_timer_stop(timer);
  t->assign = elapsed(timer);
  quelt_timer_delete(timer);
}

/* Whether the pipeline can run on src. */
static bool can_run(quelt_t *quelt, image_t *src, const char *section) {
  if (quelt->config->use_gpu) return false;
  if (src == NULL) {
    quelt_log(3, section, __FILE__, __LINE__, "No image !");
    return false;
  }
  return true;
}

local_desc_list_t *quelt_img2dsc(quelt_t *quelt, image_t *src, quelt_timing_t *timing) {
  if (!can_run(quelt, src, "quelt_img2dsc")) return NULL;
  local_desc_list_t *list = img2dsc(quelt, src, timing);
  // A count of 0 removes nothing, so this call only sorts.
  local_desc_selector(list, 0);
  return list;
}

local_desc_list_t *quelt_img2vws(quelt_t *quelt, image_t *src, quelt_timing_t *timing) {
  if (!can_run(quelt, src, "quelt_img2vws")) return NULL;
  // Level 2 ends the process, so assign below is not reached with a null codebook, and no time is
  // spent on the image first.
  if (quelt->codebook == NULL) quelt_log(2, "quelt_img2vws", __FILE__, __LINE__, "No Codebook !");
  local_desc_list_t *list = img2dsc(quelt, src, timing);
  assign(quelt, list, timing);
  return list;
}

void quelt_desc2vws(quelt_t *quelt, local_desc_list_t *desc_list, quelt_timing_t *timing) {
  if (desc_list == NULL) return;
  if (!quelt->config->use_gpu) {
    // Unlike in quelt_img2vws, the line is level 3 and the call goes on to the sort, leaving words
    // and signatures as they came.
    if (quelt->codebook == NULL)
      quelt_log(3, "quelt_desc2vws", __FILE__, __LINE__, "No Codebook !");
    else
      assign(quelt, desc_list, timing);
  }
  local_desc_selector(desc_list, 0);
}

quelt_timing_t *quelt_timing_new(void) {
  return (quelt_timing_t *)checked_calloc(1, sizeof(quelt_timing_t), "quelt_timing_new");
}

/* The twelve fields, in declaration order. */
static float quelt_timing_t::*const kFields[] = {
    &quelt_timing_t::decompress, &quelt_timing_t::resize,     &quelt_timing_t::copy_cpu_to_gpu,
    &quelt_timing_t::pyramid,    &quelt_timing_t::detector,   &quelt_timing_t::copy_gpu_to_cpu,
    &quelt_timing_t::selector,   &quelt_timing_t::aff_norm,   &quelt_timing_t::ori_norm,
    &quelt_timing_t::descriptor, &quelt_timing_t::assign,     &quelt_timing_t::ivf};
// A field added to the record but not to the table changes only one side, so the build stops
// instead of the sums silently missing it.
static_assert(sizeof(kFields) / sizeof(kFields[0]) * sizeof(float) == sizeof(quelt_timing_t),
              "every timing field is listed");

void quelt_timing_add(quelt_timing_t *dest, quelt_timing_t *src) {
  for (float quelt_timing_t::*f : kFields) dest->*f += src->*f;
}

// Together with quelt_timing_add this gives averages: pyramid times 10 and 14 add up to 24, and a
// factor of 0.5 makes 12.
void quelt_timing_scal_mul(quelt_timing_t *timing, float scal) {
  for (float quelt_timing_t::*f : kFields) timing->*f *= scal;
}

float quelt_timing_get_global_time(quelt_timing_t *timing) {
  float sum = 0.0f;
  for (float quelt_timing_t::*f : kFields) sum += timing->*f;
  return sum;
}

void quelt_timing_delete(quelt_timing_t *timing) { free(timing); }

quelt_cuda_t *quelt_cuda_new(int device_id, codebook_t *cb) {
  (void)device_id;
  (void)cb;
  return NULL;
}
