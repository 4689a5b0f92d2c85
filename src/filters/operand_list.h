/* The growable list of operands that an image kernel runs, in append order. */
#ifndef OPERAND_LIST_H
#define OPERAND_LIST_H

#include <stdarg.h>

#include "src/filters/operand.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct operand_list_s {
  int size;             /* operands held */
  int alloc_size;       /* slots of operands */
  operand_t **operands; /* owned, in append order */
} operand_list_t;

/* An empty list. */
operand_list_t *operand_list_new(void);

/* Takes the arguments of the kind from ap (memory references as pointers,
 * order and deriv as int, sigma as double), makes the operand and appends it.
 * The array grows to 5 slots, then by half. A kind outside 0 to 9 ends the
 * process ("Operand not supported !"). */
void operand_list_append(operand_list_t *list, operand_type_t operand, va_list ap);

/* Deletes every operand in order, then the array and the record; null does
 * nothing. */
void operand_list_delete(operand_list_t *list);

#ifdef __cplusplus
}
#endif

#endif
