/* Loading an inverted file from an index file (versions 1, 2 and 3; the
 * layouts are described in ivf_save.h; version 1 is version 2 without the
 * marker, whose first value is nbvw, and without digests).
 *
 * The stream is read strictly in sequence (a pipe will do). Nothing read is
 * trusted: every count, length, slot and word is checked before use and
 * memory grows only with the bytes actually read. A file that ends early,
 * holds a value out of range or a wrong tag gives null, a level-3 line, and
 * no index (what was built is released; no commit-log replay happens).
 *
 * A loaded index gets: the file's slots, strings, digests (16 zero bytes per
 * live slot for version 1), norms, image sizes and postings (each list with
 * room for (int)(count * 1.2) + 1 postings); nbdesc from each slot's
 * descriptor count, -1 for deleted slots (label -1); one descriptor summary
 * file "%s/%d.bin" per slot holding descriptors, rewritten from the file
 * once the whole file has been read (a failed load leaves the descriptor
 * directory's files as they were);
 * query_type 0 and the default scoring settings, list weights 1.0, the layer
 * "primary" holding every live slot, default verification parameters; for
 * version 3 the word probabilities of "probs.txt" in the instance directory
 * when that file exists and holds nbvw numbers. A file laid out in geo cells
 * (query_type 2 with a grid) has the postings of each word's cells joined
 * into the word's list, cell by cell, so that every posting stays reachable.
 * Finally the commit log is replayed (ivf_recover.h).
 */
#ifndef IVF_READ_H
#define IVF_READ_H

#include <stdio.h>

#include "src/ivf/ivf.h"
#include "src/ivf/read_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Limits of what a reader accepts. */
#define IVF_READ_MAX_WORDS (1 << 24)
#define IVF_READ_MAX_LISTS IVF_MAX_LISTS
/* Any length an index can hold: a string's memory follows the bytes read. */
#define IVF_READ_MAX_TEXT 0x7FFFFFFF

/* Loads an index file of version 1, 2 or 3 from read_struct (a
 * read_file_t*: the open stream and the descriptor directory of the new
 * index). Returns the new index (an ivf_t*, owned by the caller) or null.
 * Shaped as a thread body. */
void *ivf_read_from_file(void *read_struct);

/* The same without the replay of the commit log: the index as the file
 * holds it. */
void *ivf_read_from_file_noreplay(void *read_struct);

/* Loads a version 3 body (the stream just after the -3 marker) into ivf, an
 * index record prepared by the caller (ivf_new): the record keeps its mutex,
 * its lock state and its descriptor directory, and everything else it held
 * is replaced by the loaded index. Returns ivf, or null with ivf unchanged.
 * Does not replay the commit log. */
ivf_t *ivf_read_from_file_v3(ivf_t *ivf, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif
