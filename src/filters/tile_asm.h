/* SSE response operators: the same formulas as their scalar twins (tile.h),
 * the aligned middle of every row four pixels at a time and the pixels
 * before and after it one at a time with the scalar formulas. The vector
 * loop forms (tr tr) 0.05 and (fxy fxy) 110 where the scalar code forms
 * (tr 0.05) tr and (fxy 110) fxy, so the two may differ in the last bit. Rows too short for an aligned group
 * are computed one pixel at a time. */
#ifndef TILE_ASM_H
#define TILE_ASM_H

#include "src/filters/tile.h"

#ifdef __cplusplus
extern "C" {
#endif

void tile_harris_1_asm(tile_t *tile); /* d1 = fx fx, d2 = fx fy, d3 = fy fy */
void tile_harris_2_asm(tile_t *tile); /* d = (fyy fxx - fxy fxy) - (tr tr) 0.05 */
void tile_hessian_asm(tile_t *tile);  /* d1 = fxx + fyy, d2 = fyy fxx - (fxy fxy) 110 */

#ifdef __cplusplus
}
#endif

#endif
