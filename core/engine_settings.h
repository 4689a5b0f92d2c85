// The configuration values a kernel needs for one task, read once per task so
// that a "/reload" or "/config" in the middle of a query cannot mix old and
// new values, with every bound the engine puts on operator-settable values in
// one place (a value out of bounds is clamped with one log line).
#ifndef VIMO_CORE_ENGINE_SETTINGS_H
#define VIMO_CORE_ENGINE_SETTINGS_H

#include <cstdint>

namespace vimo4 {

class Config2;

struct EngineSettings {
  static constexpr int32_t kMaxThreads = 64;
  int32_t nbThreads = 1;      // global_nb_threads, 1 to kMaxThreads
  int32_t inputScale = 1;     // kernel_image_in_scale: 1, 2, 4 or 8 (else 1)
  int32_t inputMaxWidth = 0;  // kernel_image_in_max_width; <= 0: no limit
  int32_t shortlistSize = 10; // kernel_shortlist_size; < 1: empty results

  // Reads the values from the configuration (fallbacks for keys it does not
  // answer) and clamps them.
  static EngineSettings read(const Config2* config);
};

}  // namespace vimo4

#endif
