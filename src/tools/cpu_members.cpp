/*
 * Keeps a process-wide cap in an atomic and answers queries with the lower of that cap and the
 * detected processor level.
 */
#include "src/tools/cpu_members.h"

#include <atomic>

namespace {

std::atomic<int> g_cap{CPU_MEMBERS_AVX2};

}  // namespace

extern "C" {

cpu_members_t cpu_members_available(void) {
  // Detected once; C++ makes this initialisation thread-safe.
  static const cpu_members_t level =
      __builtin_cpu_supports("avx2") ? CPU_MEMBERS_AVX2 : CPU_MEMBERS_SSE2;
  return level;
}

cpu_members_t cpu_members(void) {
  const int cap = g_cap.load(std::memory_order_relaxed);
  const cpu_members_t best = cpu_members_available();
  return cap < (int)best ? (cpu_members_t)cap : best;
}

cpu_members_t cpu_members_limit(cpu_members_t cap) {
  return (cpu_members_t)g_cap.exchange((int)cap, std::memory_order_relaxed);
}

}  // extern "C"
