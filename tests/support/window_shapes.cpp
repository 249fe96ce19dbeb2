// A program with each shape of windows the shell hook meets on a desktop, for the tests that
// drive the hook and the agent through a real X server:
//   window_shapes SHAPE [--ignore-delete|--ask-on-delete] [--no-delete]
// SHAPE: one, two (two top-level windows), late-transient (a second window marked transient
// for the first 200 ms after it maps), dialog (a second window typed as a dialog, no transient
// hint), splash (a splash, then the main window in its place), fork (the process that connects
// forks and ends; its child maps the window), fork-pid (the same, the child names itself in
// _NET_WM_PID), inner (a toolkit's window inside a wrapper of its own, as Tk makes),
// second-when-hidden (a second window shown 500 ms after the main one was hidden by someone else).
// It prints "shown" once its main window is mapped, "second" once its second window is, "hidden <microseconds since it read the map>
// <microseconds since it asked for the map>" when that window is unmapped by someone else (the
// first may be short when both events are read at once, the second counts the window manager's
// turn too), and ends with 0 on WM_DELETE_WINDOW (unless told to
// ignore it, or --ask-on-delete: to show a window asking about unsaved work, "asking", and stay);
// --no-delete leaves WM_DELETE_WINDOW out of its protocols.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

Display* g_d;
Atom g_protocols, g_delete;
bool g_polite = true, g_obeys = true, g_asks = false;
Window Make(const char* title, int x);
void Wait(int ms);

Window Make(const char* title, int x) {
  Window w = XCreateSimpleWindow(g_d, DefaultRootWindow(g_d), x, 40, 200, 120, 0, 0, 0xE0E0E0);
  XStoreName(g_d, w, title);
  XClassHint hint{const_cast<char*>("window_shapes"), const_cast<char*>("WindowShapes")};
  XSetClassHint(g_d, w, &hint);
  if (g_polite) XSetWMProtocols(g_d, w, &g_delete, 1);
  XSelectInput(g_d, w, StructureNotifyMask);
  return w;
}

void SetPid(Window w) {
  long pid = ::getpid();
  XChangeProperty(g_d, w, XInternAtom(g_d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
}

// Events until `done` or `ms` pass (-1: for ever); the main window's map and unmap are told.
Window g_main = 0, g_second = 0;
Clock::time_point g_mappedAt, g_askedAt;
bool g_mapped = false, g_secondMapped = false, g_secondWhenHidden = false;
template <typename Done>
void Run(int ms, Done done) {
  auto end = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  while (!done()) {
    while (XPending(g_d)) {
      XEvent e;
      XNextEvent(g_d, &e);
      if (e.type == MapNotify && e.xmap.window == g_main && !g_mapped) {
        g_mapped = true;
        g_mappedAt = Clock::now();
        std::printf("shown\n");
      } else if (e.type == UnmapNotify && e.xunmap.window == g_main && g_mapped) {
        g_mapped = false;
        auto now = Clock::now();
        auto us = [&](Clock::time_point since) {
          return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now - since).count());
        };
        std::printf("hidden %lld %lld\n", us(g_mappedAt), us(g_askedAt));
        if (g_secondWhenHidden && !g_second) {
          // Not at once: the one who hid the main window has done with it by then.
          g_secondWhenHidden = false;
          Wait(500);
          g_secondWhenHidden = true;
          g_second = Make("second when hidden", 300);
          XMapWindow(g_d, g_second);
          XFlush(g_d);
        }
      } else if (e.type == MapNotify && e.xmap.window == g_second && g_second) {
        g_secondMapped = true;
        if (g_secondWhenHidden) std::printf("second\n");
      } else if (e.type == UnmapNotify && e.xunmap.window == g_second && g_second) {
        std::printf("second hidden\n");
      } else if (e.type == ClientMessage && e.xclient.message_type == g_protocols &&
                 static_cast<Atom>(e.xclient.data.l[0]) == g_delete) {
        std::printf("deleted\n");
        std::fflush(stdout);
        if (g_asks) {
          g_asks = false;
          XMapWindow(g_d, Make("save changes?", 400));
          XFlush(g_d);
          std::printf("asking\n");
        } else if (g_obeys) {
          XCloseDisplay(g_d);
          std::_Exit(0);
        }
      }
      std::fflush(stdout);
    }
    if (done()) return;
    int left = ms < 0 ? -1 : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (ms >= 0 && left <= 0) return;
    pollfd fd{ConnectionNumber(g_d), POLLIN, 0};
    ::poll(&fd, 1, left);
  }
}
void Wait(int ms) {
  Run(ms, [] { return false; });
}
void UntilMapped() {
  Run(5000, [] { return g_mapped; });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_shapes SHAPE [--ignore-delete|--ask-on-delete] [--no-delete]\n");
    return 2;
  }
  std::string shape = argv[1];
  g_secondWhenHidden = shape == "second-when-hidden";
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--ignore-delete")) g_obeys = false;
    if (!std::strcmp(argv[i], "--no-delete")) g_polite = false;
    if (!std::strcmp(argv[i], "--ask-on-delete")) g_obeys = !(g_asks = true);
  }
  g_d = XOpenDisplay(nullptr);
  if (!g_d) return 1;
  g_protocols = XInternAtom(g_d, "WM_PROTOCOLS", False);
  g_delete = XInternAtom(g_d, "WM_DELETE_WINDOW", False);

  if (shape == "fork" || shape == "fork-pid") {
    // The connection passes to the child; the process that made it ends before any window.
    int gone[2];
    if (::pipe(gone) != 0) return 1;
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) std::_Exit(0);
    ::close(gone[1]);
    char byte;
    while (::read(gone[0], &byte, 1) > 0) {
    }
    ::close(gone[0]);
  }
  std::printf("pid %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  // A toolkit's hidden leader window: the program stays connected between its windows.
  XCreateSimpleWindow(g_d, DefaultRootWindow(g_d), 0, 0, 1, 1, 0, 0, 0);

  if (shape == "splash") {
    Window splash = Make("splash", 300);
    XMapWindow(g_d, splash);
    XFlush(g_d);
    Wait(300);
    XDestroyWindow(g_d, splash);
    XFlush(g_d);
    Wait(100);
  }
  if (shape == "inner") {
    // The toolkit's window is made first, then moved into its wrapper, which carries the
    // program's name and protocols and is the one a window manager shows.
    Window inner = XCreateSimpleWindow(g_d, DefaultRootWindow(g_d), 0, 0, 200, 120, 0, 0, 0x808080);
    g_main = Make("inner shape", 40);
    XReparentWindow(g_d, inner, g_main, 0, 0);
    XMapWindow(g_d, inner);
  } else {
    g_main = Make(shape.c_str(), 40);
  }
  if (shape == "fork-pid") SetPid(g_main);
  XMapWindow(g_d, g_main);
  XFlush(g_d);
  g_askedAt = Clock::now();
  UntilMapped();

  if (shape == "two" || shape == "dialog" || shape == "late-transient") {
    Window second = g_second = Make((shape + " second").c_str(), 300);
    if (shape == "dialog") {
      Atom type = XInternAtom(g_d, "_NET_WM_WINDOW_TYPE", False);
      Atom dialog = XInternAtom(g_d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
      XChangeProperty(g_d, second, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dialog), 1);
    }
    XMapWindow(g_d, second);
    XFlush(g_d);
    if (shape == "late-transient") {
      Wait(200);
      XSetTransientForHint(g_d, second, g_main);
      XFlush(g_d);
    }
    Run(5000, [] { return g_secondMapped; });
    std::printf("second\n");
    std::fflush(stdout);
  }
  Run(-1, [] { return false; });
}
