#include "src/ivf/ivf_add.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "src/ivf/ivf_layer.h"
#include "src/ivf/ivf_opts.h"
#include "src/selectors/local_desc_selector.h"
#include "src/tools/quelt_log.h"

namespace {

const char kSection[] = "ivf_add";

void *checked_realloc(void *p, size_t bytes) {
  void *q = realloc(p, bytes == 0 ? 1 : bytes);
  if (q == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
  return q;
}

char *copy_or_null(const char *s) {
  if (s == NULL) return NULL;
  char *p = strdup(s);
  if (p == NULL) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
  return p;
}

/* Grows array *a of n elements to m, zeroing the new ones. */
template <typename T>
void grow(T **a, int n, int m) {
  *a = (T *)checked_realloc(*a, (size_t)m * sizeof(T));
  memset(*a + n, 0, (size_t)(m - n) * sizeof(T));
}

/* Every per-slot array, layer membership included, to (5n + 4) / 4 slots. */
void grow_slots(ivf_t *ivf) {
  int n = ivf->nbvec_max;
  int m = (int)std::min<int64_t>((5 * (int64_t)n + 4) / 4, IVF_MAX_SLOTS);
  if (m <= n) m = n + 1;
  grow(&ivf->norms, n, m);
  grow(&ivf->labels, n, m);
  grow(&ivf->ids, n, m);
  grow(&ivf->summaries, n, m);
  grow(&ivf->md5s, n, m);
  ivf->nbdesc = (int32_t *)realloc(ivf->nbdesc, (size_t)m * sizeof(int32_t));
  if (ivf->nbdesc == NULL)
    quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory (nbdesc array) !");
  memset(ivf->nbdesc + n, 0, (size_t)(m - n) * sizeof(int32_t));
  grow(&ivf->geo_image_w, n, m);
  grow(&ivf->geo_image_h, n, m);
  for (int i = 0; i < ivf->nblayers; i++) grow(&ivf->belongtolayer[i], n, m);
  ivf->nbvec_max = m;
}

/* The list of a descriptor: its word, or in the geo-cell layout the word in
 * the grid cell of its point (points outside the image go to the nearest
 * cell, an image without size to cell 0). */
int list_of(const ivf_t *ivf, const local_desc_t *d, int image_w, int image_h) {
  int gx, gy;
  if (!ivf_geo_grid(ivf, &gx, &gy)) return d->vw;
  int cx = 0, cy = 0;
  if (image_w > 0 && image_h > 0) {
    /* In 64 bits: sizes come from descriptor files too. */
    int cw = (int)(((int64_t)image_w + gx - 1) / gx), ch = (int)(((int64_t)image_h + gy - 1) / gy);
    double x = d->x, y = d->y;
    cx = x >= 0 && x < 2147483647.0 ? (int)x / cw : 0;
    cy = y >= 0 && y < 2147483647.0 ? (int)y / ch : 0;
    cx = std::min(cx, gx - 1);
    cy = std::min(cy, gy - 1);
  }
  return (cy * gx + cx) * ivf->nbvw + d->vw;
}

/* Why an addition must be refused before anything is logged or changed, or
 * null when it can go ahead. */
const char *refusal(const ivf_t *ivf, const local_desc_list_t *list) {
  if (ivf->nbvec >= IVF_MAX_SLOTS) return "No slot left in the index !";
  for (int i = 0; i < list->size; i++)
    if ((unsigned)list->data[i]->vw >= (unsigned)ivf->nbvw) return "Visual word does not exits !";
  if (ivf->norm_type < NORM_NONE || ivf->norm_type > NORM_TYPE_AS) return "Norm not allowed !";
  if (ivf->norm_type == NORM_TYPE_AS) return ivf_self_score_refusal(ivf);
  return NULL;
}

/* Adds the image to the next slot and returns it. Under the write lock,
 * once refusal() has let the list through: nothing here can refuse. */
int apply_add(ivf_t *ivf, local_desc_list_t *desc_list, int effective_label, const char *id,
              const char *summary, unsigned char *md5) {
  int s = ivf->nbvec;
  local_desc_selector(desc_list, 0);

  if (ivf->nbvec >= ivf->nbvec_max) grow_slots(ivf);

  switch (ivf->norm_type) {
    case NORM_NONE:
      ivf->norms[s] = 1.0f;
      break;
    case NORM_TYPE_1:
      ivf->norms[s] = (float)desc_list->size;
      break;
    case NORM_TYPE_2:
      ivf->norms[s] = (float)ivf_word_histogram_norm(desc_list, ivf->nbvw);
      break;
    default:
      ivf->norms[s] = (float)sqrt(ivf_self_wgc_score(ivf, desc_list));
      break;
  }

  ivf->labels[s] = effective_label;
  ivf->ids[s] = copy_or_null(id);
  ivf->summaries[s] = copy_or_null(summary);
  ivf_set_doc_layers(ivf, s, summary);
  ivf->md5s[s] = md5;
  int image_w = desc_list->data[0]->image_w, image_h = desc_list->data[0]->image_h;
  ivf->geo_image_w[s] = image_w;
  ivf->geo_image_h[s] = image_h;
  ivf->nbvec++;
  ivf->nbvec_real++;

  for (int i = 0; i < desc_list->size; i++) {
    local_desc_t *d = desc_list->data[i];
    int l = list_of(ivf, d, image_w, image_h);
    int count = ivf->nbelems[l];
    if (count + 1 >= ivf->segsize[l]) {
      int64_t cap = (5 * ((int64_t)count + 1) + 4) / 4;
      if (cap > INT32_MAX) quelt_log(2, kSection, __FILE__, __LINE__, "Not enough memory !");
      ivf->elems[l] = (ivf_elem_t *)checked_realloc(ivf->elems[l], (size_t)cap * sizeof(ivf_elem_t));
      ivf->segsize[l] = (int32_t)cap;
    } else if (ivf->elems[l] == NULL) {
      /* The list's first posting: its room is allocated now. */
      ivf->elems[l] =
          (ivf_elem_t *)checked_realloc(NULL, (size_t)ivf->segsize[l] * sizeof(ivf_elem_t));
    }
    ivf_elem_t *e = &ivf->elems[l][count];
    e->word = ivf_elem_pack(s, quantize_scale(d), quantize_angle(d));
    e->binsign = d->binsign;
    ivf->nbelems[l] = count + 1;
  }

  if (s % 100 == 0) {
    ivf_compute_tfidf(ivf);
    ivf_compute_norms(ivf);
  }

  ivf->nbdesc[s] = desc_list->size;
  ivf_save_local_desc_list(ivf, desc_list, s);
  return s;
}

/* Deletes the live image of slot idx. Under the write lock; nothing here
 * can refuse. */
void apply_del(ivf_t *ivf, int idx) {
  ivf->labels[idx] = -1;
  free(ivf->ids[idx]);
  ivf->ids[idx] = NULL;
  free(ivf->summaries[idx]);
  ivf->summaries[idx] = NULL;
  free(ivf->md5s[idx]);
  ivf->md5s[idx] = NULL;
  ivf->geo_image_w[idx] = -1;
  ivf->geo_image_h[idx] = -1;

  int nb = ivf_nb_lists(ivf);
  for (int l = 0; l < nb; l++) {
    ivf_elem_t *e = ivf->elems[l];
    for (int i = 0; i < ivf->nbelems[l]; i++)
      if (ivf_elem_id(&e[i]) == idx) ivf_elem_kill(&e[i]);
  }

  if (ivf->nbvec_real > 0) ivf->nbvec_real--;
  ivf_delete_local_desc_list(ivf, idx);
  ivf->nbdesc[idx] = -1;
}

/* A change whose record could not be written is not made: the lock is
 * released and the digest the index would have taken (if any) is freed,
 * errno kept. */
int refuse_unrecorded(ivf_t *ivf, unsigned char *md5) {
  int err = errno;
  ivf_unlock_rw(ivf);
  free(md5);
  errno = err;
  return IVF_NOT_RECORDED;
}

}  // namespace

int ivf_add(ivf_t *ivf, local_desc_list_t *desc_list, int label, const char *id,
            const char *summary, unsigned char *md5, int recovering) {
  if (!ivf_lock_rw(ivf)) {
    free(md5);
    return -1;
  }
  if (desc_list == NULL || desc_list->size == 0) {
    ivf_unlock_rw(ivf);
    free(md5);
    return -1;
  }
  const char *why = refusal(ivf, desc_list);
  if (why != NULL) {
    quelt_log(3, kSection, __FILE__, __LINE__, "%s", why);
    ivf_unlock_rw(ivf);
    free(md5);
    return -1;
  }

  int effective_label = label == -1 ? ivf->nbvec : label;
  /* The record carries the label the slot gets, so that no two recovery
   * copies share a name; replayed in order it yields the same slot. */
  if (!recovering && !ivf_recover_add2commitlog("add", ivf, desc_list, effective_label, id, summary, md5))
    return refuse_unrecorded(ivf, md5);
  int s = apply_add(ivf, desc_list, effective_label, id, summary, md5);
  ivf_unlock_rw(ivf);
  return s;
}

int ivf_del(ivf_t *ivf, int idx, int recovering) {
  if (!ivf_lock_rw(ivf)) return 0;
  if (idx < 0) {
    ivf_unlock_rw(ivf);
    return 1;
  }
  if (idx >= ivf->nbvec || ivf->labels[idx] == -1) {
    /* No such image: a second delete must not shrink the live count again. */
    quelt_log(4, kSection, __FILE__, __LINE__, "No image to delete in slot %d", idx);
    ivf_unlock_rw(ivf);
    return 0;
  }
  if (!recovering && !ivf_recover_add2commitlog("del", ivf, NULL, idx, NULL, NULL, NULL))
    return refuse_unrecorded(ivf, NULL);

  apply_del(ivf, idx);
  ivf_unlock_rw(ivf);
  return 1;
}

int ivf_update_summary(ivf_t *ivf, int vimoid, const char *summary, int recovering) {
  if (vimoid < 0 || vimoid >= ivf->nbvec || ivf->labels[vimoid] == -1) {
    quelt_log(4, kSection, __FILE__, __LINE__, "No image to update in slot %d", vimoid);
    return 0;
  }
  if (!recovering && !ivf_recover_add2commitlog("upd", ivf, NULL, vimoid, NULL, summary, NULL))
    return IVF_NOT_RECORDED;
  char *copy = copy_or_null(summary);
  free(ivf->summaries[vimoid]);
  ivf->summaries[vimoid] = copy;
  ivf_set_doc_layers(ivf, vimoid, summary);
  return 1;
}

int ivf_replace(ivf_t *ivf, local_desc_list_t *desc_list, int label, const char *id,
                const char *summary, unsigned char *md5, int old_slot) {
  if (!ivf_lock_rw(ivf)) {
    free(md5);
    return -1;
  }
  const char *why = desc_list == NULL || desc_list->size == 0 ? "" : refusal(ivf, desc_list);
  if (why == NULL && (old_slot < 0 || old_slot >= ivf->nbvec || ivf->labels[old_slot] == -1))
    why = "No image to replace !";
  if (why != NULL) {
    if (*why != '\0') quelt_log(3, kSection, __FILE__, __LINE__, "%s", why);
    ivf_unlock_rw(ivf);
    free(md5);
    return -1;
  }
  int effective_label = label == -1 ? ivf->nbvec : label;
  if (!ivf_recover_log_replacement(ivf, desc_list, effective_label, id, summary, md5, old_slot))
    return refuse_unrecorded(ivf, md5);
  /* Recorded, and certain: both steps are made under the same hold of the
   * lock, after every check, so the log never holds a replacement that the
   * index does not. */
  int s = apply_add(ivf, desc_list, effective_label, id, summary, md5);
  apply_del(ivf, old_slot);
  ivf_unlock_rw(ivf);
  return s;
}
