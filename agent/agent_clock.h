// The agent's calendar time in seconds, read through one function so tests can set it.
#pragma once

#include <cstdint>
#include <functional>

uint32_t AgentNow();
void SetAgentClock(std::function<uint32_t()> clock);  // null: the real clock
