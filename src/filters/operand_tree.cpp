/*
 * Builds the graph of a chain by linking one node after another to a shared version table, then
 * walks it in either direction. Borders are found backwards, from the written images through each
 * version's writer to the operands before it. The plot goes forwards, from the input images
 * through each version's readers. The build must come before both walks.
 */
#include "src/filters/operand_tree.h"

#include <stdio.h>
#include <stdlib.h>

#include "src/tools/quelt_log.h"

operand_tree_t *operand_tree_new(void) {
  operand_tree_t *tree = (operand_tree_t *)malloc(sizeof(operand_tree_t));
  if (tree == NULL) quelt_log(2, "operand_tree_new", __FILE__, __LINE__, "Not enough memory !");
  tree->mem = mem_new(50);
  return tree;
}

void operand_tree_build(operand_tree_t *tree, image_kernel_t *kernel, garbage_collector_t *gc) {
  operand_list_t *list = kernel->operand_list;
  for (int i = 0; i < list->size; i++) {
    // Chain order matters: a source binds to the version that the operands before it have left.
    operand_node_t *node = operand_node_new(list->operands[i], gc);
    operand_node_link(tree->mem, node, gc);
  }
}

// Raises the operand's border to what this path needs, then passes the need plus the node's own
// order to the writers of its sources. If a horizontal convolution of order 2 feeds one of order 3
// that writes the image, the last gets border 0, the one before it 3, and whatever feeds that one
// 5. An operand reached by several paths keeps the largest value.
static void process_dest(operand_node_t *node, int x, int y) {
  // An input image has no writer, so the path ends here.
  if (node == NULL) return;
  operand_t *operand = node->operand;
  if (x > operand->extra_width) operand->extra_width = x;
  if (y > operand->extra_height) operand->extra_height = y;
  for (int i = 0; i < node->src_nb; i++)
    process_dest(node->src[i]->ptr_1, x + node->order_x, y + node->order_y);
}

void operand_tree_calcul_extra_size(operand_tree_t *tree) {
  mem_t *mem = tree->mem;
  for (int i = 0; i < mem->dest_idx; i++) process_dest(mem->dest[i]->ptr_1, 0, 0);
}

static void node_plot(FILE *file, operand_node_t *node);

// Prints a version and its readers, and calls node_plot for what each reader writes; the two
// recurse until a version has no readers.
static void version_plot(FILE *file, operand_node_mem_t *version) {
  fprintf(file, "node [shape = ellipse]; _%lx_%s;\n", (unsigned long)(uintptr_t)version->mem,
          version->id);
  for (int i = 0; i < version->ptr_2_idx; i++) {
    operand_node_t *reader = version->ptr_2[i];
    fprintf(file, "node [shape = box]; _%s_%s;\n", reader->operand->name, reader->id);
    fprintf(file, "    _%lx_%s->_%s_%s\n", (unsigned long)(uintptr_t)version->mem, version->id,
            reader->operand->name, reader->id);
    node_plot(file, reader);
  }
}

static void node_plot(FILE *file, operand_node_t *node) {
  for (int i = 0; i < node->dest_nb; i++) {
    operand_node_mem_t *version = node->dest[i];
    fprintf(file, "    _%s_%s->_%lx_%s\n", node->operand->name, node->id,
            (unsigned long)(uintptr_t)version->mem, version->id);
    version_plot(file, version);
  }
}

void operand_tree_plot(operand_tree_t *tree) {
  FILE *file = fopen("graph.dot", "w");
  if (file == NULL) quelt_log(2, "operand_tree_plot", __FILE__, __LINE__, "Can not open file !");
  fprintf(file, "digraph G\n");
  fprintf(file, "{\n");
  for (int i = 0; i < tree->mem->src_idx; i++) version_plot(file, tree->mem->src[i]);
  fprintf(file, "}\n");
  fclose(file);
}

void operand_tree_delete(operand_tree_t *tree) {
  if (tree == NULL) return;
  mem_delete(tree->mem);
  free(tree);
}
