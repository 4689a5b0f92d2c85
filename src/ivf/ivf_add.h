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
 * cannot compute (level 3); or IVF_NOT_RECORDED when the commit-log record
 * could not be written (nothing was added, errno says why). label -1 stores the slot number as label. id and
 * summary are copied (null allowed); the 16-byte digest md5 is taken over
 * (null allowed) and freed on every refusal. The caller's list is reordered
 * by decreasing cornerness but stays the caller's. */
int ivf_add(ivf_t *ivf, local_desc_list_t *desc_list, int label, const char *id,
            const char *summary, unsigned char *md5, int recovering);

/* What a change returns when its commit-log record could not be written. */
#define IVF_NOT_RECORDED (-2)

/* Replaces the image of old_slot by a new one as one change: adds the new
 * image as ivf_add does, then deletes old_slot, both records written to the
 * commit log in one step first, once every check has passed, and both steps
 * made under the same hold of the write lock (a recorded replacement is
 * always made). Returns the new slot, -1 as ivf_add (nothing changes,
 * nothing recorded), or IVF_NOT_RECORDED (nothing changes, errno set). */
int ivf_replace(ivf_t *ivf, local_desc_list_t *desc_list, int label, const char *id,
                const char *summary, unsigned char *md5, int old_slot);

/* Deletes the image of slot idx under the write lock: its postings become
 * tombstones, its strings, digest and summary file go. 1 when done or when
 * idx is negative; 0 for a deleted index, or a slot at or above nbvec or
 * already deleted (nothing changes, nothing is logged); IVF_NOT_RECORDED
 * when the commit-log record could not be written (nothing changes). */
int ivf_del(ivf_t *ivf, int idx, int recovering);

/* Replaces the summary of slot vimoid by a copy of summary and reassigns the
 * slot's layers. Takes no lock: the caller holds the write lock or is the
 * index's only user. A slot outside 0 to nbvec - 1 or deleted is left alone
 * (0). 1 when done; IVF_NOT_RECORDED when the commit-log record could not be
 * written (nothing changes). */
int ivf_update_summary(ivf_t *ivf, int vimoid, const char *summary, int recovering);

/* The commit-log writers, defined by the commit-log module (ivf_recover.h):
 * 1 when the records are written, 0 (nothing written, errno set) otherwise. */
int ivf_recover_add2commitlog(const char *operation, ivf_t *ivf, local_desc_list_t *desc_list,
                              int label, const char *id, const char *summary,
                              const unsigned char *md5);
int ivf_recover_log_replacement(ivf_t *ivf, local_desc_list_t *desc_list, int label, const char *id,
                                const char *summary, const unsigned char *md5, int old_slot);

#ifdef __cplusplus
}
#endif

#endif
