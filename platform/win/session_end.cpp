// Signals and a lost display become the end of the session through a self-pipe: the handler
// only sets a flag and writes a byte; the loop, woken by the byte, does the rest.
#include "platform/win/session_end.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/win/window.h"

namespace win {
namespace {

volatile sig_atomic_t g_requested = 0;

struct SelfPipe {
  int fds[2] = {-1, -1};
  SelfPipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
};

SelfPipe& Pipe() {
  static SelfPipe pipe;
  return pipe;
}
// Made before main: a signal handler must never be the first to reach it.
[[maybe_unused]] const SelfPipe& g_madeEarly = Pipe();

void OnSignal(int) {
  int saved = errno;
  RequestSessionEnd();
  errno = saved;
}

}  // namespace

void WatchSessionEndSignals() {
  Pipe();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &action, nullptr);
}

void RequestSessionEnd() {
  g_requested = 1;
  int fd = Pipe().fds[1];
  if (fd >= 0) (void)!::write(fd, "e", 1);
}

int SessionEndFd() { return Pipe().fds[0]; }

bool TakeSessionEndRequest() {
  if (!g_requested) return false;
  g_requested = 0;
  return true;
}

void ClearSessionEndWake() {
  char drain[64];
  while (Pipe().fds[0] >= 0 && ::read(Pipe().fds[0], drain, sizeof drain) > 0) {
  }
}

void DeliverSessionEnd() {
  // A signal or a lost display cannot be refused as a Windows shutdown can: every window
  // hears the query, then that the session ends, whatever it answered.
  std::vector<HWND> tops = TopLevelOwnWindows();
  // Before the program has a window (or after its last one) nothing would end it: the loop does.
  if (tops.empty()) PostQuitMessage(0);
  for (HWND h : tops)
    if (IsOwnWindow(h)) SendMessageA(h, WM_QUERYENDSESSION, 0, 0);
  for (HWND h : tops)
    if (IsOwnWindow(h)) SendMessageA(h, WM_ENDSESSION, TRUE, 0);
}

}  // namespace win
