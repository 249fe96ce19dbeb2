// The test's own Xvfb.
#include "tests/support/xvfb_server.h"

#include <X11/Xlib.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/eventually.h"

namespace testsupport {

bool XvfbServer::Start() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return false;
  }
  m_pid = pid;
  char number[32] = {};
  size_t got = 0;
  while (got < sizeof number - 1 && !std::strchr(number, '\n')) {
    ssize_t n = ::read(fds[0], number + got, sizeof number - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  if (got == 0) {
    Stop(SIGKILL);
    return false;
  }
  m_display = ":" + std::string(number, std::strcspn(number, "\n"));
  // The number is written when the server listens; a first client confirms it. (-noreset: a
  // server that resets when its last client leaves refuses the next one for a moment.)
  bool accepted = Eventually(
      [&] {
        ::Display* d = XOpenDisplay(m_display.c_str());
        if (d) XCloseDisplay(d);
        return d != nullptr;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  if (!accepted) Stop(SIGKILL);
  return accepted;
}

bool XvfbServer::StartWindowManager(const std::string& program) {
  if (m_pid <= 0 || m_manager > 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DISPLAY", m_display.c_str(), 1);
    // Its own empty configuration folders: no user's settings or autostart.
    std::string home = "/tmp/wm-home-" + std::to_string(::getpid());
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", home.c_str(), 1);
    // twm reads $HOME/.twmrc only, and by default waits for the user to place each new window.
    ::setenv("HOME", home.c_str(), 1);
    ::mkdir(home.c_str(), 0700);
    if (FILE* rc = std::fopen((home + "/.twmrc").c_str(), "w")) {
      std::fputs("RandomPlacement\n", rc);
      std::fclose(rc);
    }
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return false;
  m_manager = pid;
  // A window manager announces itself on the root (EWMH) once it has taken the display over.
  ::Display* d = XOpenDisplay(m_display.c_str());
  if (!d) return false;
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  auto has = [d](Window window, Atom property) {
    Atom type = None;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, window, property, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    return type != None;
  };
  // One that keeps no EWMH properties (twm) has at least taken the root's redirection.
  auto redirected = [d] {
    XWindowAttributes root{};
    return XGetWindowAttributes(d, DefaultRootWindow(d), &root) && (root.all_event_masks & SubstructureRedirectMask);
  };
  bool up = false;
  // Announced, or ended (it found another at work): whichever comes first.
  Eventually(
      [&] {
        if ((up = has(DefaultRootWindow(d), check) || redirected())) return true;
        if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
        m_manager = -1;
        return true;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  // Announced is not yet at work: a window of ours is managed (it gets WM_STATE) once it is. A
  // window mapped while it still starts up may be left alone: each probe gets a second.
  if (up) {
    Atom state = XInternAtom(d, "WM_STATE", False);
    up = false;
    for (int probes = 0; probes < 10 && !up; ++probes) {
      Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
      XMapWindow(d, probe);
      up = Eventually([&] { return has(probe, state); }, std::chrono::seconds(1), std::chrono::milliseconds(50));
      XDestroyWindow(d, probe);
      XSync(d, False);
    }
  }
  XCloseDisplay(d);
  std::error_code ignored;
  std::filesystem::remove_all("/tmp/wm-home-" + std::to_string(pid), ignored);  // read by now, or never
  return up;
}

void XvfbServer::Stop(int signal) {
  if (m_manager > 0) {
    ::kill(m_manager, SIGTERM);
    while (::waitpid(m_manager, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_manager = -1;
  }
  if (m_pid <= 0) return;
  ::kill(m_pid, signal);
  while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

}  // namespace testsupport
