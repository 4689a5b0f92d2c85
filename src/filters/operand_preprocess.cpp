/*
 * Plans a kernel's chain: sizes a tile record, builds a temporary graph, lets it raise the
 * operands' borders from zero, and folds these into the kernel's two maxima. The borders stay in
 * the operands and the kernel after the graph is gone.
 */
#include "src/filters/operand_preprocess.h"

#include "src/filters/garbage_collector.h"
#include "src/filters/operand_tree.h"

tile_t *operand_preprocess(image_kernel_t *kernel) {
  garbage_collector_t *gc = garbage_collector_new();
  operand_list_t *list = kernel->operand_list;
  int dest_nb = 0, src_nb = 0;
  for (int i = 0; i < list->size; i++) {
    operand_t *operand = list->operands[i];
    if (operand->dest_nb > dest_nb) dest_nb = operand->dest_nb;
    if (operand->src_nb > src_nb) src_nb = operand->src_nb;
    /* Planning again yields the same borders. */
    operand->extra_width = 0;
    operand->extra_height = 0;
  }
  tile_t *tile = tile_new(dest_nb, src_nb);
  operand_tree_t *tree = operand_tree_new();
  operand_tree_build(tree, kernel, gc);
  // The graph must be complete here, because borders are worked out backwards from the chain's
  // outputs.
  operand_tree_calcul_extra_size(tree);
  kernel->tile_max_extra_width = 0;
  kernel->tile_max_extra_height = 0;
  for (int i = 0; i < list->size; i++) {
    operand_t *operand = list->operands[i];
    if (operand->extra_width > kernel->tile_max_extra_width)
      kernel->tile_max_extra_width = operand->extra_width;
    if (operand->extra_height > kernel->tile_max_extra_height)
      kernel->tile_max_extra_height = operand->extra_height;
  }
  // The table goes first, then the collector with the nodes and versions it referred to.
  operand_tree_delete(tree);
  garbage_collector_delete(gc);
  return tile;
}
