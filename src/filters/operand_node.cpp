/*
 * Makes the nodes and memory versions of the planning graph and joins them. A node is created for
 * an operand with empty slots, and linking then asks the version table for the version behind each
 * source and destination. Both kinds of record go to the garbage collector as soon as they are
 * filled, so the pointers between them carry no ownership. A failed allocation is reported at
 * level 2, and that call must not return, because the code after it uses the pointer.
 */
#include "src/filters/operand_node.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "src/filters/mem.h"
#include "src/tools/quelt_log.h"

/* Process-wide name counters of nodes and versions; they only name them in
 * diagnostics. Wide and atomic: every planning run on every thread advances
 * them. */
static std::atomic<unsigned long long> node_id{0};
static std::atomic<unsigned long long> mem_id{0};

// The collector works with untyped pointers, so these two adapters restore the type before the
// matching delete runs.
static void node_destructor(void *ptr) { operand_node_delete((operand_node_t *)ptr); }
static void node_mem_destructor(void *ptr) { operand_node_mem_delete((operand_node_mem_t *)ptr); }

operand_node_t *operand_node_new(operand_t *operand, garbage_collector_t *gc) {
  operand_node_t *node = (operand_node_t *)calloc(1, sizeof(operand_node_t));
  if (node == NULL) quelt_log(2, "operand_node_new", __FILE__, __LINE__, "Not enough memory !");
  // One slot more than needed keeps the size above zero: calloc may return null for a zero size,
  // which the check below would take for exhausted memory.
  node->src = (operand_node_mem_t **)calloc((size_t)operand->src_nb + 1, sizeof(void *));
  node->dest = (operand_node_mem_t **)calloc((size_t)operand->dest_nb + 1, sizeof(void *));
  if (node->src == NULL || node->dest == NULL)
    quelt_log(2, "operand_node_new", __FILE__, __LINE__, "Not enough memory !");
  // fetch_add returns the value before the increment, so the first node is n1. Even a 20-digit
  // counter fits the 32 bytes.
  snprintf(node->id, sizeof(node->id), "n%llu", node_id.fetch_add(1) + 1);
  node->operand = operand;
  node->order_x = operand->type == OPERAND_CONV_H ? operand->op.filter->order : 0;
  node->order_y = operand->type == OPERAND_CONV_V ? operand->op.filter->order : 0;
  node->src_nb = operand->src_nb;
  node->dest_nb = operand->dest_nb;
  garbage_collector_add(gc, node, node_destructor);
  return node;
}

void operand_node_link(mem_t *mem, operand_node_t *node, garbage_collector_t *gc) {
  /* Sources first: an operand that reads and writes one memory reads its
   * previous version. */
  for (int i = 0; i < node->src_nb; i++) node->src[i] = mem_src_update(mem, node, i, gc);
  for (int i = 0; i < node->dest_nb; i++) node->dest[i] = mem_dest_update(mem, node, i, gc);
}

operand_node_mem_t *operand_node_mem_new(operand_node_t *ptr_1, operand_node_t *ptr_2,
                                         int ptr_2_nb, float *mem, garbage_collector_t *gc) {
  operand_node_mem_t *node_mem = (operand_node_mem_t *)calloc(1, sizeof(operand_node_mem_t));
  // At least one slot, since a full array grows by doubling and 0 doubled stays 0.
  if (ptr_2_nb < 1) ptr_2_nb = 1;
  if (node_mem != NULL)
    node_mem->ptr_2 = (operand_node_t **)calloc((size_t)ptr_2_nb, sizeof(operand_node_t *));
  if (node_mem == NULL || node_mem->ptr_2 == NULL)
    quelt_log(2, "operand_node_mem_new", __FILE__, __LINE__, "Not enough memory !");
  snprintf(node_mem->id, sizeof(node_mem->id), "m%llu", mem_id.fetch_add(1) + 1);
  node_mem->mem = mem;
  node_mem->ptr_1 = ptr_1;
  node_mem->ptr_2_max = ptr_2_nb;
  if (ptr_2 != NULL) node_mem->ptr_2[node_mem->ptr_2_idx++] = ptr_2;
  garbage_collector_add(gc, node_mem, node_mem_destructor);
  return node_mem;
}

void operand_node_mem_add_ptr_2(operand_node_mem_t *node_mem, operand_node_t *ptr_2) {
  // A full array doubles, say from 2 slots to 4, before the new reader is stored.
  if (node_mem->ptr_2_idx == node_mem->ptr_2_max) {
    int slots = node_mem->ptr_2_max * 2;
    operand_node_t **grown =
        (operand_node_t **)realloc(node_mem->ptr_2, (size_t)slots * sizeof(operand_node_t *));
    if (grown == NULL)
      quelt_log(2, "operand_node_mem_add_ptr_2", __FILE__, __LINE__, "Not enough memory !");
    node_mem->ptr_2 = grown;
    node_mem->ptr_2_max = slots;
  }
  node_mem->ptr_2[node_mem->ptr_2_idx++] = ptr_2;
}

void operand_node_delete(operand_node_t *node) {
  if (node == NULL) return;
  free(node->src);
  free(node->dest);
  free(node);
}

// Frees the reader array but neither the writer nor the readers, which are registered with the
// collector on their own.
void operand_node_mem_delete(operand_node_mem_t *node_mem) {
  if (node_mem == NULL) return;
  free(node_mem->ptr_2);
  free(node_mem);
}
