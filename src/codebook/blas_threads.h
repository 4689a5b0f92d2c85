/* One BLAS thread per call.
 *
 * The library calls CBLAS from several threads at once (one per kernel, or
 * per k-means slice), so OpenBLAS must not add threads of its own inside a
 * call. Every library function that calls CBLAS calls blas_single_thread()
 * first; the first call pins OpenBLAS to one thread, later calls cost one
 * pthread_once check.
 */
#ifndef BLAS_THREADS_H
#define BLAS_THREADS_H

#ifdef __cplusplus
extern "C" {
#endif

void blas_single_thread(void);

#ifdef __cplusplus
}
#endif

#endif
