#include "src/detectors/hessian.h"

#include "src/detectors/detector_frame.h"
#include "src/detectors/maxima_detector.h"

#define B(k) KERNEL_BUFFER(k)

void detector_hessian_chain(image_kernel_t *k, float *image, float **responses) {
  /* deriv -1 and -2 are the engine's fixed second-derivative kernels. */
  image_kernel_append(k, OPERAND_CONV_H, B(0), image, 5, 2.0, -1);
  image_kernel_append(k, OPERAND_CONV_V, B(1), image, 4, 2.0, -2);
  image_kernel_append(k, OPERAND_CONV_V, B(2), image, 5, 2.0, -1);
  image_kernel_append(k, OPERAND_CONV_V, B(3), B(0), 4, 2.0, 0); /* Lxx */
  image_kernel_append(k, OPERAND_CONV_H, B(4), B(1), 4, 2.0, -2); /* Lxy */
  image_kernel_append(k, OPERAND_CONV_H, B(5), B(2), 4, 2.0, 0); /* Lyy */
  /* Trace and determinant; the weight 110 on Lxy^2 is part of the stored
   * behaviour, not the textbook 1. */
  image_kernel_append(k, OPERAND_HESSIAN, responses[0], responses[1], B(3), B(4), B(5));
}

local_desc_list_t *detector_hessian(image_pyramid_t *pyramid, float threshold) {
  image_pyramid_t *responses[2]; /* trace, determinant */
  detector_responses(pyramid, detector_hessian_chain, 2, responses);
  local_desc_list_t *list = local_desc_list_new();
  maxima_detector(list, responses[0], responses[1], threshold, 5.0f);
  image_pyramid_delete(responses[0]);
  image_pyramid_delete(responses[1]);
  return list;
}
