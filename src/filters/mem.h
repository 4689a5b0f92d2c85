/* The table of memory versions used while a chain is planned. */
#ifndef MEM_H
#define MEM_H

#include "src/filters/operand_node.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mem_s {
  operand_node_mem_t **src;  /* input images, in order of first reading */
  operand_node_mem_t **tmp;  /* current version of every memory seen so far */
  operand_node_mem_t **dest; /* for every image written, its last writer's version */
  int src_idx;
  int tmp_idx;
  int dest_idx;
  int nb_max; /* capacity given to mem_new; also each version's first reader capacity */
} mem_t;

/* A table whose arrays start with (size + 8) * 8 entries (and grow when a
 * chain needs more) and whose versions start with room for size readers. */
mem_t *mem_new(int size);
/* Binds source src_idx of the node: the current version of that memory, or a
 * new version for an image read first here. A buffer that nothing wrote ends
 * the process ("Buffer not present: %ld !"). */
operand_node_mem_t *mem_src_update(mem_t *mem, operand_node_t *node, int src_idx,
                                   garbage_collector_t *gc);
/* Makes the new version written by destination dest_idx of the node and makes
 * it current (and, for an image, its last written version). */
operand_node_mem_t *mem_dest_update(mem_t *mem, operand_node_t *node, int dest_idx,
                                    garbage_collector_t *gc);
/* Writes the three arrays to standard output (diagnostic). */
void mem_print(mem_t *mem);
/* Frees the arrays and the record, not the versions; null does nothing. */
void mem_delete(mem_t *mem);

#ifdef __cplusplus
}
#endif

#endif
