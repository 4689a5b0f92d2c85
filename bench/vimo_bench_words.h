// Shared by the vimo_bench sub-commands that run the library facade.
#ifndef VIMO_BENCH_WORDS_H
#define VIMO_BENCH_WORDS_H

#include "src/quelt/quelt.h"

// A new library configuration with the service's default settings: Harris
// detector (threshold 500), pyramid factor 1.2 and minimum side 20, no cap on
// descriptors, no affine shape, multiple orientations, CS-LBP threshold 0.002
// and scale one 16 (the facade's window, 64, and 4 x 4 cells are fixed).
// Freed with quelt_config_delete.
quelt_config_t* ServiceDefaultsConfig();

#endif
