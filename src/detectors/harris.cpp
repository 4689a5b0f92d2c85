#include "src/detectors/harris.h"

#include "src/detectors/detector_frame.h"
#include "src/detectors/maxima_detector.h"

#define B(k) KERNEL_BUFFER(k)

void detector_harris_chain(image_kernel_t *k, float *image, float **responses) {
  /* Gradient: Ix from the vertically smoothed image, Iy from the
   * horizontally smoothed one. */
  image_kernel_append(k, OPERAND_CONV_V, B(0), image, 2, 0.7, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(1), image, 2, 0.7, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(2), B(0), 2, 0.7, 1);
  image_kernel_append(k, OPERAND_CONV_V, B(3), B(1), 2, 0.7, 1);
  /* Ix^2, Ix Iy, Iy^2, each smoothed with an 11-tap Gaussian. */
  image_kernel_append(k, OPERAND_HARRIS_1, B(0), B(1), B(4), B(2), B(3));
  image_kernel_append(k, OPERAND_CONV_V, B(2), B(0), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_V, B(3), B(1), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_V, B(5), B(4), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(0), B(2), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(1), B(3), 5, 1.8, 0);
  image_kernel_append(k, OPERAND_CONV_H, B(4), B(5), 5, 1.8, 0);
  /* Sxx Syy - Sxy^2 - 0.05 (Sxx + Syy)^2. */
  image_kernel_append(k, OPERAND_HARRIS_2, responses[0], B(0), B(1), B(4));
}

local_desc_list_t *detector_harris(image_pyramid_t *pyramid, float threshold) {
  image_pyramid_t *response;
  detector_responses(pyramid, detector_harris_chain, 1, &response);
  local_desc_list_t *list = local_desc_list_new();
  /* The response is both the space and the scale response. */
  maxima_detector_old(list, response, response, threshold, 3.0f);
  image_pyramid_delete(response);
  return list;
}
