// Debug lines on standard error, on request.
#include "common/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void DebugLog(const char* format, ...) {
  const char* wanted = std::getenv("METER_DEBUG");
  if (!wanted || !*wanted) return;
  char line[512];
  va_list args;
  va_start(args, format);
  // The line is cut at 511 characters by vsnprintf, which always ends the buffer with its
  // terminator, so longer messages are truncated.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "%s\n", line);
}
