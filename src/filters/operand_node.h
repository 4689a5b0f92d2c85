/* Nodes and memory versions of the data-flow graph that planning builds: one
 * node per operand, and one version per write of a memory (plus one per input
 * image), linking the version's writer to its readers. */
#ifndef OPERAND_NODE_H
#define OPERAND_NODE_H

#include "src/filters/garbage_collector.h"
#include "src/filters/operand.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mem_s;
typedef struct operand_node_mem_s operand_node_mem_t;

typedef struct operand_node_s {
  char id[32];               /* "n%d" from the process-wide node counter */
  operand_t *operand;        /* not owned */
  operand_node_mem_t **src;  /* per source, the version it reads */
  operand_node_mem_t **dest; /* per destination, the version it writes */
  int order_x;               /* filter order of a horizontal convolution, else 0 */
  int order_y;               /* filter order of a vertical convolution, else 0 */
  int src_nb;
  int dest_nb;
} operand_node_t;

struct operand_node_mem_s {
  char id[32];              /* "m%d" from the process-wide version counter */
  float *mem;               /* the image pointer or buffer id */
  operand_node_t *ptr_1;    /* the writer; null for an input image */
  operand_node_t **ptr_2;   /* the readers, in link order */
  int ptr_2_idx;            /* readers recorded */
  int ptr_2_max;            /* capacity of ptr_2 (grows when full) */
};

/* A node for the operand, registered with the collector. */
operand_node_t *operand_node_new(operand_t *operand, garbage_collector_t *gc);
/* Binds the node's sources (first) and destinations to versions of mem. */
void operand_node_link(struct mem_s *mem, operand_node_t *node, garbage_collector_t *gc);
/* A version of memory mem written by ptr_1 (may be null), with room for
 * ptr_2_nb readers; a non-null ptr_2 becomes its first reader. Registered
 * with the collector. */
operand_node_mem_t *operand_node_mem_new(operand_node_t *ptr_1, operand_node_t *ptr_2,
                                         int ptr_2_nb, float *mem, garbage_collector_t *gc);
/* Records one more reader. */
void operand_node_mem_add_ptr_2(operand_node_mem_t *node_mem, operand_node_t *ptr_2);
/* Free arrays and record; null does nothing. */
void operand_node_delete(operand_node_t *node);
void operand_node_mem_delete(operand_node_mem_t *node_mem);

#ifdef __cplusplus
}
#endif

#endif
