/* SSE cores of the separable convolutions: the aligned middle of a row or of
 * a four-column strip, four pixels per step. Both pointers 16-byte aligned;
 * taps128 holds every tap four times (filter_t.data_128).
 *
 * Horizontal cores: count floats (a positive multiple of 4) of one row; they
 * read the aligned group before the first computed group and the one after
 * the last (two before and two after for N = 5).
 * Vertical cores: one strip of four columns for rows output rows; they read
 * rows -N .. rows + N - 1 of the strip. */
#ifndef TILE_FILTER_ASM1_H
#define TILE_FILTER_ASM1_H

#ifdef __cplusplus
extern "C" {
#endif

void core_1h_asm(const float *src, float *dest, int count, const float *taps128);
void core_2h_asm(const float *src, float *dest, int count, const float *taps128);
void core_3h_asm(const float *src, float *dest, int count, const float *taps128);
void core_4h_asm(const float *src, float *dest, int count, const float *taps128);
void core_5h_asm(const float *src, float *dest, int count, const float *taps128);
void core_1v_asm(const float *src, float *dest, int src_pitch, int dest_pitch, int rows,
                 const float *taps128);
void core_2v_asm(const float *src, float *dest, int src_pitch, int dest_pitch, int rows,
                 const float *taps128);
void core_3v_asm(const float *src, float *dest, int src_pitch, int dest_pitch, int rows,
                 const float *taps128);
void core_4v_asm(const float *src, float *dest, int src_pitch, int dest_pitch, int rows,
                 const float *taps128);
void core_5v_asm(const float *src, float *dest, int src_pitch, int dest_pitch, int rows,
                 const float *taps128);

#ifdef __cplusplus
}
#endif

#endif
