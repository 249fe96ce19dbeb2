// The one way the agent speaks to the user: a string-table text, formatted printf-style, in a
// box in front of all windows, with a beep.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/win/win32.h"

// Returns the button pressed (IDYES is the only answer callers test).
int ShowAgentMessage(UINT messageId, UINT boxStyle, ...);
// The same box, closed by itself after timeLimitMs (then MB_TIMEDOUT); kNoTimeLimit: never.
constexpr DWORD kNoTimeLimit = 0xFFFFFFFF;
int ShowAgentMessageFor(DWORD timeLimitMs, UINT messageId, UINT boxStyle, ...);

// The formatting step alone: at most 256 characters (the rest is cut). The size prefixes F and
// N of the string table's formats ("%Fs") have no effect.
std::string FormatAgentText(const char* format, va_list args);
