/*
 * Tracks which version of each memory is current while a chain is planned, so that a reader is
 * linked to the latest earlier writer. Reading looks the memory up among the current versions and
 * adds the node as a reader; writing makes a fresh version that replaces the current one. Images
 * read before being written are also listed as inputs, and written images as outputs. The versions
 * outlive the table, which frees only its own arrays.
 */
#include "src/filters/mem.h"

#include <stdio.h>
#include <stdlib.h>

#include "src/tools/quelt_log.h"

namespace {

/* Entries an array holds when made. */
int mem_base(const mem_t *mem) { return (mem->nb_max + 8) * 8; }

/* Appends to one of the three arrays, doubling it whenever its count reaches
 * the first capacity times a power of two. */
void mem_push(operand_node_mem_t ***array, int *idx, int base, operand_node_mem_t *version) {
  int n = *idx;
  // No capacity is stored; it is inferred from the count, so base must stay the same for the
  // table's life. With base 96 the array grows at 96, 192 and 384 entries, but not at 288, where
  // the quotient 3 is no power of two.
  if (n >= base && n % base == 0 && (((n / base) & (n / base - 1)) == 0)) {
    operand_node_mem_t **grown =
        (operand_node_mem_t **)realloc(*array, (size_t)n * 2 * sizeof(operand_node_mem_t *));
    if (grown == NULL) quelt_log(2, "mem_push", __FILE__, __LINE__, "Not enough memory !");
    *array = grown;
  }
  (*array)[(*idx)++] = version;
}

/* Replaces the entry of the same memory, or appends. */
void mem_put(operand_node_mem_t ***array, int *idx, int base, operand_node_mem_t *version) {
  // Keeps at most one entry per memory. A replaced version leaves the table, but nodes already
  // bound to it keep their link.
  for (int i = 0; i < *idx; i++) {
    if ((*array)[i]->mem == version->mem) {
      (*array)[i] = version;
      return;
    }
  }
  mem_push(array, idx, base, version);
}

}  // namespace

mem_t *mem_new(int size) {
  if (size < 1) size = 1;
  mem_t *mem = (mem_t *)calloc(1, sizeof(mem_t));
  if (mem == NULL) quelt_log(2, "mem_new", __FILE__, __LINE__, "Not enough memory !");
  mem->nb_max = size;
  size_t entries = (size_t)mem_base(mem);
  mem->src = (operand_node_mem_t **)calloc(entries, sizeof(operand_node_mem_t *));
  mem->tmp = (operand_node_mem_t **)calloc(entries, sizeof(operand_node_mem_t *));
  mem->dest = (operand_node_mem_t **)calloc(entries, sizeof(operand_node_mem_t *));
  if (mem->src == NULL || mem->tmp == NULL || mem->dest == NULL)
    quelt_log(2, "mem_new", __FILE__, __LINE__, "Not enough memory !");
  return mem;
}

// Bind a node's sources before its destinations: an operand that reads and writes the same memory
// would otherwise find its own output as its source.
operand_node_mem_t *mem_src_update(mem_t *mem, operand_node_t *node, int src_idx,
                                   garbage_collector_t *gc) {
  float *m = node->operand->src[src_idx];
  for (int i = 0; i < mem->tmp_idx; i++) {
    if (mem->tmp[i]->mem == m) {
      operand_node_mem_add_ptr_2(mem->tmp[i], node);
      return mem->tmp[i];
    }
  }
  if (KERNEL_IS_BUFFER(m))
    quelt_log(2, "mem_src_update", __FILE__, __LINE__, "Buffer not present: %ld !",
              (long)(uintptr_t)m);
  // No writer is given, which marks the version as coming from outside the chain. Entering it in
  // tmp as well makes later reads find it there, so src lists an image once.
  operand_node_mem_t *version = operand_node_mem_new(NULL, node, mem->nb_max, m, gc);
  mem_push(&mem->src, &mem->src_idx, mem_base(mem), version);
  mem_push(&mem->tmp, &mem->tmp_idx, mem_base(mem), version);
  return version;
}

operand_node_mem_t *mem_dest_update(mem_t *mem, operand_node_t *node, int dest_idx,
                                    garbage_collector_t *gc) {
  float *m = node->operand->dest[dest_idx];
  operand_node_mem_t *version = operand_node_mem_new(node, NULL, mem->nb_max, m, gc);
  mem_put(&mem->tmp, &mem->tmp_idx, mem_base(mem), version);
  // Buffers hold only intermediates, so they never count as outputs of the chain.
  if (!KERNEL_IS_BUFFER(m)) mem_put(&mem->dest, &mem->dest_idx, mem_base(mem), version);
  return version;
}

// A tile buffer prints as its id, 0 to 7, and an image as its address in hexadecimal.
void mem_print(mem_t *mem) {
  printf("MEM: \n");
  printf("  SRCs: %d\n", mem->src_idx);
  for (int i = 0; i < mem->src_idx; i++)
    printf("    src[%d]  = %lx\n", i, (unsigned long)(uintptr_t)mem->src[i]->mem);
  printf("  TMPs: %d\n", mem->tmp_idx);
  for (int i = 0; i < mem->tmp_idx; i++)
    printf("    tmp[%d]  = %lx\n", i, (unsigned long)(uintptr_t)mem->tmp[i]->mem);
  printf("  DESTs: %d\n", mem->dest_idx);
  for (int i = 0; i < mem->dest_idx; i++)
    printf("    dest[%d] = %lx\n", i, (unsigned long)(uintptr_t)mem->dest[i]->mem);
  printf("\n");
}

void mem_delete(mem_t *mem) {
  if (mem == NULL) return;
  free(mem->src);
  free(mem->tmp);
  free(mem->dest);
  free(mem);
}
