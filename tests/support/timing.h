// Time limits of the tests. A test never sleeps to let something happen: it
// waits for the condition it needs, with a deadline generous enough for a
// loaded machine and a sanitizer build. Deadlines scale with
// VIMO_TEST_TIME_SCALE (a factor of at least 1) when it is set, else with a
// factor chosen for the build (10 under ThreadSanitizer, 4 under
// AddressSanitizer, 1 otherwise).
#ifndef VIMO_TESTS_SUPPORT_TIMING_H
#define VIMO_TESTS_SUPPORT_TIMING_H

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define VIMO_TEST_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define VIMO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VIMO_TEST_TSAN 1
#elif __has_feature(address_sanitizer)
#define VIMO_TEST_ASAN 1
#endif
#endif

namespace vimo4_test {

inline double timeScale() {
  const char* set = std::getenv("VIMO_TEST_TIME_SCALE");
  if (set != nullptr) {
    double factor = std::atof(set);
    if (factor >= 1) return factor;
  }
#if defined(VIMO_TEST_TSAN)
  return 10;
#elif defined(VIMO_TEST_ASAN)
  return 4;
#else
  return 1;
#endif
}

// seconds, scaled, rounded up.
inline int scaledSeconds(double seconds) { return static_cast<int>(std::ceil(seconds * timeScale())); }

inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(limit.count() * timeScale())));
}

// Polls done() every few milliseconds until it holds or the scaled deadline
// passes; whether it held.
template <class Condition>
bool waitUntil(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vimo4_test

#endif
