/* Planning of an image kernel's chain. */
#ifndef OPERAND_PREPROCESS_H
#define OPERAND_PREPROCESS_H

#include "src/filters/kernel.h"
#include "src/filters/tile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the chain's data-flow graph, checks that every buffer is written
 * before it is read (else ends the process: "Buffer not present: %ld !"),
 * sets every operand's border and the kernel's two largest borders, and
 * returns a tile record sized for the chain's largest operand (the caller
 * deletes it). */
tile_t *operand_preprocess(image_kernel_t *kernel);

#ifdef __cplusplus
}
#endif

#endif
