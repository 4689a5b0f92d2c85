/* The commit log of an inverted file and its replay.
 *
 * Between two saves an index lives only in memory. Every change (addition,
 * deletion, summary update) is appended to "ivfCommitlog.txt" in the
 * instance directory (the index's commitlogpath), two text lines per change:
 *
 *   "<escaped id length>,<escaped summary length>\n"
 *   "<op>,<number>,<escaped id>,<escaped summary>,<digest>\n"
 *
 *   op "add": number = the label, the id, the summary, the 16 digest bytes
 *             as "%x" joined by ":" (or "*" without digest);
 *   op "del": number = the slot, "*", "*", "*";
 *   op "upd": number = the slot, "*", the new summary, "*".
 * Escaping: "$" -> "$$", "," -> "$C", newline -> "$L".
 *
 * Every addition also keeps a recovery copy of its descriptors (a
 * descriptor list file, 576-byte records, in the caller's order) in
 * "<descpath>/temp/<n>.tmp".
 *
 * Which index a log belongs to. A log started by this module opens with a
 * "base" record ("base,<slots>,*,*,<fingerprint>") naming the index it was
 * written against: its slot count and a 16-byte fingerprint of its slot
 * table (labels, ids, summaries). Its recovery copies are named by the slot
 * the addition received, which never repeats within one log. The replay
 * applies such a log only to an index with the same slot count and
 * fingerprint. A log that belongs to another index is never applied: it is
 * moved, with its copies, to a directory "<descpath>/temp/aside-<time>-<pid>"
 * and the next change starts a new log. A log is never removed because it
 * cannot be moved aside (no aside directory can be made, a full disk): it
 * stays where it is, and a change that needs it aside is refused. A new log is also started by the
 * first addition to an index that holds no slot (a new index), unless the
 * log is the bare "base" record a clear started (ivf_recover_start_log).
 * Logs without a "base" record (older logs) are replayed as they stand, their
 * copies named by the record's number, and are continued in that form.
 *
 * The log is removed only by ivf_recover_clean, which the caller runs once a
 * save of the index is confirmed, while it still keeps changes out.
 *
 * Files are created with mode 0600 and directories with 0700.
 */
#ifndef IVF_RECOVER_H
#define IVF_RECOVER_H

#include "src/ivf/ivf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the commit log in the instance directory. */
#define IVF_COMMITLOG_NAME "ivfCommitlog.txt"

/* Appends one record ("add", "del" or "upd"; label is the record's number)
 * and, for "add", writes the recovery copy of desc_list first. A null id or
 * summary is logged as an empty text. Returns 1 once the record is written
 * and the log closed; 0 when any of it fails (log that cannot be opened,
 * disk full, I/O error): the log and the copies are then as they were, errno
 * says why, and the caller must not make the change. Called by the store
 * under the index's write lock (or its caller's exclusion). */
int ivf_recover_add2commitlog(const char *operation, ivf_t *ivf, local_desc_list_t *desc_list,
                              int label, const char *id, const char *summary,
                              const unsigned char *md5);

/* The records of a replacement in one step: the addition (as above), then
 * the deletion of old_slot. Both are written, or neither (0, errno set). */
int ivf_recover_log_replacement(ivf_t *ivf, local_desc_list_t *desc_list, int label, const char *id,
                                const char *summary, const unsigned char *md5, int old_slot);

/* Starts a new log written against ivf (a cleared index): a log holding only
 * ivf's "base" record takes the place of the current log, which is moved
 * aside with its copies once the new log is in place. 1 when done; 0 (errno
 * set) when the new log cannot be written or the current one cannot be kept
 * aside (no aside directory can be made): the current log and its copies
 * are then as they were. */
int ivf_recover_start_log(ivf_t *ivf);

/* Keeping the log aside around a step that replaces the index it belongs to
 * (a build's upload), so that the step is refused before it begins when the
 * log could not be kept aside. ivf_recover_aside_begin links the log of the
 * instance directory commitlogpath and the recovery copies it names into a
 * new aside directory, whose path dir (IVF_PATH_MAX bytes) receives ("" when
 * there is no log); the log and the copies stay where they are. 1 when done
 * or when there is no log; 0 (errno set, level 3) when they cannot be linked
 * there: nothing of the attempt is left. ivf_recover_aside_end then, once the
 * step is done (commit 1), removes the log and those copies from their places
 * (level 3 naming dir); when the step failed (commit 0), removes dir and its
 * links, the log as it was. It answers 1 when the log left its place for
 * dir, else 0 (no log, commit 0, or the log could not be removed: it then
 * stays where it is, level 3). The caller keeps changes out of the log
 * between the two. */
int ivf_recover_aside_begin(const char *descpath, const char *commitlogpath, char *dir);
int ivf_recover_aside_end(const char *descpath, const char *commitlogpath, const char *dir, int commit);

/* Which index the log of the instance directory commitlogpath was written
 * against: 0 no log (or an empty one), 1 a log opened by a "base" record
 * (*slots and fingerprint receive its slot count and fingerprint), 2 a log
 * of the older form, which does not say. */
int ivf_recover_log_base(const char *commitlogpath, int *slots, unsigned char fingerprint[16]);

/* Replays the commit log onto ivf (an index that no other thread can reach
 * yet), each change applied with recovering set. The replay stops at the
 * first record it cannot read or apply in order (damaged line, missing
 * recovery copy, refused addition); the records before it stay applied, the
 * log is kept aside and a new log holding only the applied records takes its
 * place. A log written against another index is not applied and is moved
 * aside. Returns 1 when the log left in place (if any) continues ivf's
 * history; 0 when a log that was not applied in full cannot be kept aside
 * and stays as it is (level 3): ivf must then not take changes of its own
 * in that log, and the caller should not serve it. Nothing here ends the
 * process. */
int ivf_recover_recover_ivf(ivf_t *ivf);

/* Removes the recovery copies named by the log, then the log itself. For the
 * caller of a save, once the save is confirmed. */
void ivf_recover_clean(const char *descpath, const char *commitlogpath);

/* Escapes str2esc into out (room for twice its length plus 1). */
void ivf_recover_escape_character(char *out, const char *str2esc);
/* Unescapes str2esc into out (room for its length plus 1): "$L" newline,
 * "$C" ",", "$" and any other character that character; a lone "$" at the
 * end is dropped. str2esc is not changed. */
void ivf_recover_unescape_character(char *out, char *str2esc);

/* Splits line at each occurrence of delimiter into at most size new strings
 * (malloc): field i is the text between separators i - 1 and i, the last
 * field filled ends at the next separator or the end of the line (a
 * trailing newline stays in it), the remaining fields are null. Returns the
 * number of fields filled. */
int csv_decode(char *line, const char *delimiter, char **out, int size);
/* Frees the size fields (null allowed) and sets them to null. */
void csv_delete(char **out, int size);

/* The 16-byte fingerprint of the index's slot table (slot count, live count,
 * every slot's label, id and summary) that a "base" record carries. */
void ivf_recover_fingerprint(const ivf_t *ivf, unsigned char out[16]);

#ifdef __cplusplus
}
#endif

#endif
