#include "core/engine_settings.h"

#include "core/config2.h"
#include "tools/log.h"

namespace vimo4 {

namespace {
const char* const kSection = "vimo4::EngineSettings::read";
}

EngineSettings EngineSettings::read(const Config2* config) {
  EngineSettings s;
  if (config == nullptr) return s;
  if (!config->getParam("global_nb_threads", s.nbThreads)) s.nbThreads = 1;
  if (!config->getParam("kernel_image_in_scale", s.inputScale)) s.inputScale = 1;
  if (!config->getParam("kernel_image_in_max_width", s.inputMaxWidth)) s.inputMaxWidth = 0;
  if (!config->getParam("kernel_shortlist_size", s.shortlistSize)) s.shortlistSize = 10;

  // A loaded configuration document is not range-checked: bound here what
  // would otherwise stop the engine.
  if (s.nbThreads < 1) {
    vimo4_log(4, kSection, __FILE__, __LINE__, "global_nb_threads %d is below 1, 1 is used",
              s.nbThreads);
    s.nbThreads = 1;
  }
  if (s.nbThreads > kMaxThreads) {
    vimo4_log(4, kSection, __FILE__, __LINE__, "global_nb_threads %d is above %d, %d is used",
              s.nbThreads, kMaxThreads, kMaxThreads);
    s.nbThreads = kMaxThreads;
  }
  if (s.inputScale != 1 && s.inputScale != 2 && s.inputScale != 4 && s.inputScale != 8) {
    vimo4_log(3, kSection, __FILE__, __LINE__, "Input scale not valid ! (%d, 1 is used)",
              s.inputScale);
    s.inputScale = 1;
  }
  if (s.inputMaxWidth < 0) s.inputMaxWidth = 0;
  if (s.shortlistSize < 1) {
    vimo4_log(4, kSection, __FILE__, __LINE__,
              "kernel_shortlist_size %d is below 1: searches answer no result", s.shortlistSize);
  }
  return s;
}

}  // namespace vimo4
