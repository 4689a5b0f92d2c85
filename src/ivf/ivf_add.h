/* Changing an inverted file: adding an image, deleting one, replacing a
 * summary. Each change is appended to the commit log of the instance
 * directory unless it is itself being replayed from that log (recovering).
 */
#ifndef IVF_ADD_H
#define IVF_ADD_H

#include "src/ivf/ivf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds one image under the write lock and returns its slot, or -1 when
 * nothing was added: deleted index, empty list, a visual word outside 0 to
 * nbvw - 1 (level 3), all slots used (level 3), or a norm type the index
 * cannot compute (level 3). label -1 stores the slot number as label. id and
 * summary are copied (null allowed); the 16-byte digest md5 is taken over
 * (null allowed) and freed on every refusal. The caller's list is reordered
 * by decreasing cornerness but stays the caller's. */
int ivf_add(ivf_t *ivf, local_desc_list_t *desc_list, int label, const char *id,
            const char *summary, unsigned char *md5, int recovering);

/* Deletes the image of slot idx under the write lock: its postings become
 * tombstones, its strings, digest and summary file go. 1 when done or when
 * idx is negative; 0 for a deleted index, or a slot at or above nbvec or
 * already deleted (nothing changes, nothing is logged). */
int ivf_del(ivf_t *ivf, int idx, int recovering);

/* Replaces the summary of slot vimoid by a copy of summary and reassigns the
 * slot's layers. Takes no lock: the caller holds the write lock or is the
 * index's only user. A slot outside 0 to nbvec - 1 or deleted is left alone. */
void ivf_update_summary(ivf_t *ivf, int vimoid, const char *summary, int recovering);

/* The commit-log writer, defined by the commit-log module: appends one
 * record ("add", "del" or "upd"; label is the record's number) and, for
 * "add", writes the recovery copy of desc_list. */
void ivf_recover_add2commitlog(const char *operation, ivf_t *ivf, local_desc_list_t *desc_list,
                               int label, const char *id, const char *summary,
                               const unsigned char *md5);

#ifdef __cplusplus
}
#endif

#endif
