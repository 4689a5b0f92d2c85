/* The data-flow graph of an image kernel's chain, and the borders (extra rows
 * and columns around a tile) that each operand must compute. */
#ifndef OPERAND_TREE_H
#define OPERAND_TREE_H

#include "src/filters/garbage_collector.h"
#include "src/filters/kernel.h"
#include "src/filters/mem.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct operand_tree_s {
  mem_t *mem;
} operand_tree_t;

/* A tree with an empty version table (mem_new(50)). */
operand_tree_t *operand_tree_new(void);
/* One node per operand of the kernel's chain, in order, each linked to the
 * versions it reads and writes; nodes and versions go to the collector. */
void operand_tree_build(operand_tree_t *tree, image_kernel_t *kernel, garbage_collector_t *gc);
/* Sets every operand's extra_width / extra_height to the largest sum, over
 * the paths from it to an image the chain writes, of the orders of the
 * horizontal / vertical convolutions that follow it on the path. */
void operand_tree_calcul_extra_size(operand_tree_t *tree);
/* Writes the graph to "graph.dot" in the working directory (diagnostic). */
void operand_tree_plot(operand_tree_t *tree);
/* Frees the table and the record, not the nodes; null does nothing. */
void operand_tree_delete(operand_tree_t *tree);

#ifdef __cplusplus
}
#endif

#endif
