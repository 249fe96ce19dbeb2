// Loop helpers for tests.
#include "tests/support/local_desktop.h"

#include <chrono>

namespace testsupport {

// Checks done() before each 5 ms slice of the loop, so a condition already true returns at once;
// false only once the deadline has passed.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    win::PumpFor(5);
  }
  return true;
}

}  // namespace testsupport
