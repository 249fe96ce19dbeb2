// The end of the desktop session as this layer sees it on Linux: SIGTERM, SIGHUP or SIGINT (a
// session manager, systemd, a shutdown, a terminal) or the loss of the display. Either is turned
// into what Windows does at the end of a session: WM_QUERYENDSESSION, then WM_ENDSESSION, sent
// to each top-level window of the process by the message loop (never from a signal handler).
#pragma once

namespace win {

// From now on the three signals end the session instead of the process (the programs' main).
void WatchSessionEndSignals();
// Asks the loop to end the session. Async-signal-safe; may be called from any thread.
void RequestSessionEnd();
// Readable when a request was made: backends wait on it beside their own sources, and clear it
// when it woke them (the request itself stays until the loop takes it).
int SessionEndFd();
void ClearSessionEndWake();
// True once for each request (then cleared); the loop calls it before taking a message.
bool TakeSessionEndRequest();
// Queries and ends the session of every top-level window of the process.
void DeliverSessionEnd();

}  // namespace win
