/*
 * Gives the agent its time in seconds from a function that can be swapped in, or from std::time
 * cut to 32 bits when none is set. The function is kept in one function-local static.
 */
#include "agent/agent_clock.h"

#include <ctime>

namespace {
std::function<uint32_t()>& Clock() {
  static std::function<uint32_t()> clock;
  return clock;
}
}  // namespace

uint32_t AgentNow() { return Clock() ? Clock()() : static_cast<uint32_t>(std::time(nullptr)); }
void SetAgentClock(std::function<uint32_t()> clock) { Clock() = std::move(clock); }
