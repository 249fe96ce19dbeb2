// The desktop behind the Win32 subset: one interface, one backend per process, chosen at start-up.
// Timers and the queue of this process's own windows are common code (message_loop.cpp); all
// that touches windows of the desktop (own or foreign) goes through the backend.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win/win32.h"

namespace win {

struct BoxRequest {
  HWND owner = 0;
  std::string text;
  std::string caption;
  UINT type = MB_OK;
  int timeoutMs = -1;  // -1: until answered; else MB_TIMEDOUT once it has passed
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;

  // Windows of this process (the framework creates them; the common layer keeps their procs).
  virtual HWND CreateOwnWindow(const std::string& title, HWND parent) = 0;
  virtual void DestroyOwnWindow(HWND hwnd) = 0;
  virtual void SetTitle(HWND hwnd, const std::string& title) = 0;

  // Any window of the desktop.
  virtual bool Exists(HWND hwnd) = 0;
  virtual HWND FindTopLevel(const std::string& title) = 0;  // hidden windows included
  virtual bool Show(HWND hwnd, bool visible) = 0;           // returns whether it was visible
  virtual bool IsVisible(HWND hwnd) = 0;
  virtual bool SetProp(HWND hwnd, const std::string& name, HANDLE value) = 0;
  virtual HANDLE GetProp(HWND hwnd, const std::string& name) = 0;
  virtual HANDLE RemoveProp(HWND hwnd, const std::string& name) = 0;
  virtual void SetForeground(HWND hwnd) = 0;
  // Other programs' top-level windows as the hook would report them (one per program), oldest
  // first, and the executable behind a window ("Z:\usr\bin\xclock"; empty when unknown).
  virtual std::vector<HWND> ProgramWindows() = 0;
  virtual std::string ProgramPath(HWND hwnd) = 0;

  // Names shared by every process of the desktop.
  virtual UINT RegisterMessage(const std::string& name) = 0;
  virtual ATOM AddAtom(const std::string& name) = 0;
  virtual ATOM FindAtom(const std::string& name) = 0;
  virtual bool AtomName(ATOM atom, std::string& name) = 0;
  virtual bool DeleteAtom(ATOM atom) = 0;

  // Messages to windows that belong to other processes.
  virtual bool PostForeign(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  virtual LRESULT SendForeign(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  virtual void BroadcastForeign(UINT msg, WPARAM wParam, LPARAM lParam) = 0;

  // A modal box: returns the button pressed. The backend spins the common loop while it waits.
  // Destroying the owner's window ends its boxes as cancelled (the last button).
  virtual int MessageBox(const BoxRequest& box) = 0;
  virtual void Beep() = 0;

  // Block until something arrives for the loop or timeoutMs passes (-1: no limit). Messages
  // from outside are handed to EnqueueMessage. Wake may be called from any thread.
  virtual void WaitForEvents(int timeoutMs) = 0;
  virtual void Wake() = 0;
};

// The backend in force; the first use installs the default one (X11 when a display can be
// opened, else the in-process one).
Backend& CurrentBackend();
// Replaces the backend (in main, or a test fixture) and forgets every window, timer and
// queued message of the previous one.
void InstallBackend(std::unique_ptr<Backend> backend);
std::unique_ptr<Backend> CreateDefaultBackend();

}  // namespace win
