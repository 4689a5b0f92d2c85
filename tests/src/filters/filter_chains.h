// The operand chains of the scale pyramid and of the three detectors, built
// on an image kernel for tests and benchmarks (the detectors' chains are
// their own).
#ifndef TESTS_FILTER_CHAINS_H
#define TESTS_FILTER_CHAINS_H

#include "src/detectors/harris.h"
#include "src/detectors/harris_laplace.h"
#include "src/detectors/hessian.h"
#include "src/filters/kernel.h"

namespace filter_chains {

inline float* B(int k) { return KERNEL_BUFFER(k); }

// Level 0 of a pyramid: 5 x 5 separable Gaussian of scale 1.
inline void smooth(image_kernel_t* k, float* image, float* out) {
  image_kernel_append(k, OPERAND_CONV_H, B(0), image, 2, 1.0, 0);
  image_kernel_append(k, OPERAND_CONV_V, out, B(0), 2, 1.0, 0);
}

// The detectors' own chains.
inline void harris(image_kernel_t* k, float* image, float* response) {
  float* out[] = {response};
  detector_harris_chain(k, image, out);
}

inline void hessian(image_kernel_t* k, float* image, float* trace, float* det) {
  float* out[] = {trace, det};
  detector_hessian_chain(k, image, out);
}

inline void harris_laplace(image_kernel_t* k, float* image, float* scale, float* space) {
  float* out[] = {scale, space};
  detector_harris_laplace_chain(k, image, out);
}

}  // namespace filter_chains

#endif
