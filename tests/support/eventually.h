// Waits on a condition that another process or thread makes true, where nothing can be waited
// on directly: polls it until it holds or the limit passes. The limit is a watchdog that fails
// the test, never a measure. A loop of our own is waited on with PumpUntil instead.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace testsupport {

template <typename Done>
bool Eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked once more after the limit: a slow machine that made it true meanwhile passes.
    bool late = std::chrono::steady_clock::now() >= deadline;
    if (done()) return true;
    if (late) return false;
    std::this_thread::sleep_for(every);
  }
}

// Reaps the child `pid` once it has ended by itself; false if it still runs after `limit`.
inline bool Reaped(pid_t pid, int* status, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  return Eventually([&] { return ::waitpid(pid, status, WNOHANG) == pid; }, limit);
}

}  // namespace testsupport
