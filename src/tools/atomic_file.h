/* Files replaced in one step: written through a temporary file of their own
 * beside them, then renamed over them, so that a reader (or a process
 * started after a crash) finds either the old content or the complete new
 * one, never a part.
 *
 * The temporary of PATH is "PATH.XXXXXX" (six letters or digits chosen by
 * mkstemp), created with mode 0600 whatever the umask; it is removed on
 * every failure. A temporary left by a process killed before its rename is
 * removed by atomic_file_remove_stale.
 */
#ifndef ATOMIC_FILE_H
#define ATOMIC_FILE_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the whole content to fp: 1 when all of it was written, 0
 * otherwise (errno set when known). arg is the caller's. */
typedef int (*atomic_file_writer_t)(FILE *fp, void *arg);

/* Flags of atomic_file_write. */
#define ATOMIC_FILE_SYNC_DIR 1 /* sync path's directory after the rename */

/* Writes path through its own temporary: writer fills it, then it is
 * flushed, synced (fsync) and renamed over path; with ATOMIC_FILE_SYNC_DIR
 * the directory is synced afterwards, so that the rename itself outlives a
 * crash. Returns 1 when path holds the complete new content; 0 when it does
 * not, with errno saying why (EIO when the writer did not say): the
 * temporary is then removed and path is as it was; -1 (errno set) when the
 * new content is in place but the directory could not be synced. */
int atomic_file_write(const char *path, atomic_file_writer_t writer, void *arg, int flags);

/* atomic_file_write of the size bytes at data. */
int atomic_file_write_bytes(const char *path, const void *data, size_t size, int flags);

/* Removes the temporaries of path that a process killed before its rename
 * left: entries of path's directory named "<name of path>." followed by
 * exactly six ASCII letters or digits, that are regular files (a symbolic
 * link is never followed nor removed) owned by this process's user. The
 * caller holds the directory (no writer of path runs meanwhile). Returns
 * how many were removed; *bytes (when not null) receives their total size. */
int atomic_file_remove_stale(const char *path, long long *bytes);

#ifdef __cplusplus
}
#endif

#endif
