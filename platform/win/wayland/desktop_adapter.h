// Operations on other programs' windows of a Wayland desktop, through the compositor's own
// interface: one adapter per compositor, chosen once per process. X11 programs (XWayland
// included) stay with the X11 side; an adapter deals with native Wayland windows only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win/win32.h"

namespace win::wayland {

// Handles of adapter windows carry the top bit. The X protocol keeps the top three bits of
// every resource id clear, so they never meet an X window's handle, and they are never 0.
constexpr HWND kAdapterHandleBit = 0x80000000u;
inline bool IsAdapterHandle(HWND hwnd) { return (hwnd & kAdapterHandleBit) != 0; }

struct WindowEvent {
  bool created = false;    // else destroyed
  HWND window = 0;
  std::string executable;  // DOS form, on creation; empty when the process is unknown
  bool before = false;     // created: there before the watch began (listed, not told as new)
};

// A connection of its own to the compositor's window events, read on the hook's thread.
class WindowWatch {
 public:
  virtual ~WindowWatch() = default;
  virtual int Fd() const = 0;
  // Takes what is waiting on Fd(). False once the compositor has gone: the watch is over.
  virtual bool Read(std::vector<WindowEvent>& events) = 0;
  // Compares what the watch knows with the compositor's own list of windows, after what was
  // sent before it: a window it did not hear of opens (the first time, as there `before` the
  // watch), one that went unheard ends. Events cannot all be trusted to come: a compositor
  // drops a client that reads too slowly, a bus drops messages. False once the compositor has
  // gone.
  virtual bool Reconcile(std::vector<WindowEvent>& events) = 0;
};

class DesktopAdapter {
 public:
  virtual ~DesktopAdapter() = default;
  virtual const char* Name() const = 0;
  // Windows created from now on, reported once each, and their ends.
  virtual std::unique_ptr<WindowWatch> Watch() = 0;

  virtual bool Exists(HWND hwnd) = 0;
  virtual bool IsVisible(HWND hwnd) = 0;
  virtual bool Show(HWND hwnd, bool visible) = 0;  // returns whether it was visible
  virtual bool Close(HWND hwnd) = 0;               // asks the program to close the window
  virtual bool Activate(HWND hwnd) = 0;
  virtual HWND FindByTitle(const std::string& title) = 0;
};

// The adapter of this desktop, chosen on first use: null on X11, in-process or unsupported
// desktops (the last said once in the log).
DesktopAdapter* ActiveAdapter();
// The choice itself, without keeping it (tests).
std::unique_ptr<DesktopAdapter> ChooseAdapter();

std::unique_ptr<DesktopAdapter> CreateSwayAdapter(const std::string& socketPath);
// KWin over the session bus: null when KWin is not on it or its window script is missing.
std::unique_ptr<DesktopAdapter> CreateKWinAdapter();
// GNOME Shell on the session bus with our extension enabled; null when either is missing.
std::unique_ptr<DesktopAdapter> CreateGnomeAdapter();
// Any compositor with the wlroots foreign-toplevel protocol, at a Wayland display (a name in
// $XDG_RUNTIME_DIR or a path): null when it cannot be reached or lacks the protocol.
std::unique_ptr<DesktopAdapter> CreateWlrAdapter(const std::string& display);

// One line to the program's log (standard error: the journal or the session log takes it).
void Log(const std::string& line);

}  // namespace win::wayland
