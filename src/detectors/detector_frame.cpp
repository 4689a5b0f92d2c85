/*
 * Runs a detector's operand chain once per pyramid level and collects each output image at the
 * index of its source level.
 */
#include "src/detectors/detector_frame.h"

void detector_responses(image_pyramid_t *pyramid, detector_chain_fn chain, int nb_responses,
                        image_pyramid_t **responses) {
  for (int r = 0; r < nb_responses; r++) {
    responses[r] = image_pyramid_new();
    responses[r]->scale_factor = pyramid->scale_factor;
    responses[r]->min_size = pyramid->min_size;
  }
  for (int l = 0; l < pyramid->images->size; l++) {
    image_t *level = pyramid->images->data[l];
    // Holds two pointers, so nb_responses must not exceed DETECTOR_MAX_RESPONSES.
    float *outputs[DETECTOR_MAX_RESPONSES];
    for (int r = 0; r < nb_responses; r++) {
      image_t *response = image_new(level->width, level->height);
      image_list_append(responses[r]->images, response);
      outputs[r] = response->data;
    }
    image_kernel_t *kernel = image_kernel_new(level->width, level->stride, level->height);
    // The chain only queues operands; image_kernel_run then writes through outputs into the images
    // already appended.
    chain(kernel, level->data, outputs);
    image_kernel_run(kernel);
    image_kernel_delete(kernel);
  }
}
