/*
 * Computes two responses per level in one kernel run, the Laplacian magnitude to select the scale
 * and the Harris response to select the position, then lets the maxima search combine them into
 * points.
 */
#include "src/detectors/harris_laplace.h"

#include "src/detectors/detector_frame.h"
#include "src/detectors/maxima_detector.h"

#define B(k) KERNEL_BUFFER(k)

void detector_harris_laplace_chain(image_kernel_t *k, float *image, float **responses) {
  image_kernel_append(k, OPERAND_CONV_V, B(0), image, 2, 0.7, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(1), image, 2, 0.7, 0);
  /* Scale response |Lxx + Lyy|. */
  image_kernel_append(k, OPERAND_CONV_H, B(3), B(0), 3, 0.7, 2);
  image_kernel_append(k, OPERAND_CONV_V, B(4), B(1), 3, 0.7, 2);
  image_kernel_append(k, OPERAND_HARRIS_LAPLACE_1, responses[0], B(3), B(4));
  /* Space response: the Harris response. */
  image_kernel_append(k, OPERAND_CONV_H, B(2), B(0), 2, 0.7, 1);
  image_kernel_append(k, OPERAND_CONV_V, B(5), B(1), 2, 0.7, 1);
  // Overwrites the smoothed images in B(0) and B(1) with gradient products, so it must follow all
  // four derivative operands that read them.
  image_kernel_append(k, OPERAND_HARRIS_LAPLACE_2, B(0), B(1), B(6), B(2), B(5));
  image_kernel_append(k, OPERAND_CONV_V, B(2), B(0), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_V, B(3), B(1), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_V, B(4), B(6), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(0), B(2), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(1), B(3), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(6), B(4), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_HARRIS_LAPLACE_3, responses[1], B(0), B(1), B(6));
}

local_desc_list_t *detector_harris_laplace(image_pyramid_t *pyramid, float threshold) {
  image_pyramid_t *responses[2]; /* scale, space */
  detector_responses(pyramid, detector_harris_laplace_chain, 2, responses);
  local_desc_list_t *list = local_desc_list_new();
  // A single level is searched in the space response alone and two levels give no points; with
  // five, levels 1 to 3 are searched, each compared with both neighbours.
  maxima_detector_old(list, responses[0], responses[1], threshold, 3.0f);
  image_pyramid_delete(responses[0]);
  image_pyramid_delete(responses[1]);
  return list;
}
