// The operand chains of the scale pyramid and of the three detectors, built
// on an image kernel for tests and benchmarks.
#ifndef TESTS_FILTER_CHAINS_H
#define TESTS_FILTER_CHAINS_H

#include "src/filters/kernel.h"

namespace filter_chains {

inline float* B(int k) { return KERNEL_BUFFER(k); }

// Level 0 of a pyramid: 5 x 5 separable Gaussian of scale 1.
inline void smooth(image_kernel_t* k, float* image, float* out) {
  image_kernel_append(k, OPERAND_CONV_H, B(0), image, 2, 1.0, 0);
  image_kernel_append(k, OPERAND_CONV_V, out, B(0), 2, 1.0, 0);
}

inline void harris(image_kernel_t* k, float* image, float* response) {
  image_kernel_append(k, OPERAND_CONV_V, B(0), image, 2, 0.7, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(1), image, 2, 0.7, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(2), B(0), 2, 0.7, 1);
  image_kernel_append(k, OPERAND_CONV_V, B(3), B(1), 2, 0.7, 1);
  image_kernel_append(k, OPERAND_HARRIS_1, B(0), B(1), B(4), B(2), B(3));
  image_kernel_append(k, OPERAND_CONV_V, B(2), B(0), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_V, B(3), B(1), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_V, B(5), B(4), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(0), B(2), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(1), B(3), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(4), B(5), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_HARRIS_2, response, B(0), B(1), B(4));
}

inline void hessian(image_kernel_t* k, float* image, float* trace, float* det) {
  image_kernel_append(k, OPERAND_CONV_H, B(0), image, 5, 2.0, -1);
  image_kernel_append(k, OPERAND_CONV_V, B(1), image, 4, 2.0, -2);
  image_kernel_append(k, OPERAND_CONV_V, B(2), image, 5, 2.0, -1);
  image_kernel_append(k, OPERAND_CONV_V, B(3), B(0), 4, 2.0, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(4), B(1), 4, 2.0, -2);
  image_kernel_append(k, OPERAND_CONV_H, B(5), B(2), 4, 2.0, 0);
  image_kernel_append(k, OPERAND_HESSIAN, trace, det, B(3), B(4), B(5));
}

inline void harris_laplace(image_kernel_t* k, float* image, float* scale, float* space) {
  image_kernel_append(k, OPERAND_CONV_V, B(0), image, 2, 0.7, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(1), image, 2, 0.7, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(3), B(0), 3, 0.7, 2);
  image_kernel_append(k, OPERAND_CONV_V, B(4), B(1), 3, 0.7, 2);
  image_kernel_append(k, OPERAND_HARRIS_LAPLACE_1, scale, B(3), B(4));
  image_kernel_append(k, OPERAND_CONV_H, B(2), B(0), 2, 0.7, 1);
  image_kernel_append(k, OPERAND_CONV_V, B(5), B(1), 2, 0.7, 1);
  image_kernel_append(k, OPERAND_HARRIS_LAPLACE_2, B(0), B(1), B(6), B(2), B(5));
  image_kernel_append(k, OPERAND_CONV_V, B(2), B(0), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_V, B(3), B(1), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_V, B(4), B(6), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(0), B(2), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(1), B(3), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(6), B(4), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_HARRIS_LAPLACE_3, space, B(0), B(1), B(6));
}

}  // namespace filter_chains

#endif
