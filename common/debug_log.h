// Lines for whoever debugs a running program: written to standard error only when the
// environment variable METER_DEBUG is set and not empty. Nothing else is ever logged.
#pragma once

void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
