/*
 * Sets OpenBLAS to one thread on the first call, whichever thread makes it.
 */
#include "src/codebook/blas_threads.h"

#include <cblas.h>
#include <pthread.h>

// Shared by all callers; a concurrent first caller waits until the pinning has finished.
static pthread_once_t blas_once = PTHREAD_ONCE_INIT;

static void pin_one_thread(void) { openblas_set_num_threads(1); }

void blas_single_thread(void) { pthread_once(&blas_once, pin_one_thread); }
