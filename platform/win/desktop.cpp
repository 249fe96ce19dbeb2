// The Win32 calls that act on the desktop, forwarded to the backend in force.
#include <algorithm>
#include <cstring>

#include "platform/win/backend.h"
#include "platform/win/local/local_backend.h"
#include "platform/win/wayland/adapter_backend.h"
#include "platform/win/x11/x11_backend.h"

#include <cstdlib>
#include <cstring>
#include "platform/win/window.h"

namespace win {
namespace {
std::unique_ptr<Backend>& Slot() {
  static std::unique_ptr<Backend> backend;
  return backend;
}
}  // namespace

Backend& CurrentBackend() {
  auto& slot = Slot();
  if (!slot) slot = CreateDefaultBackend();
  return *slot;
}

void InstallBackend(std::unique_ptr<Backend> backend) {
  ResetLoopState();
  Slot() = std::move(backend);
}

std::unique_ptr<Backend> CreateDefaultBackend() {
  // METER_BACKEND=local keeps a process off the desktop even when a display is there (tests).
  const char* forced = std::getenv("METER_BACKEND");
  if (!(forced && std::strcmp(forced, "local") == 0))
    if (auto x11 = CreateX11Backend()) return WithDesktopAdapter(std::move(x11));
  return std::make_unique<LocalBackend>();
}

}  // namespace win

using win::CurrentBackend;

HWND FindWindowA(LPCSTR, LPCSTR windowName) {
  if (windowName == nullptr) return 0;
  return CurrentBackend().FindTopLevel(windowName);
}

UINT RegisterWindowMessageA(LPCSTR name) {
  if (name == nullptr || *name == '\0') return 0;
  return CurrentBackend().RegisterMessage(name);
}

BOOL ShowWindow(HWND hwnd, int cmdShow) {
  // A window that is not there was not visible: Show's own query answers both (on X, one round
  // trip fewer before a refused program disappears).
  if (hwnd == 0) return FALSE;
  bool was = CurrentBackend().Show(hwnd, cmdShow != SW_HIDE);
  if (win::IsOwnWindow(hwnd) && was != (cmdShow != SW_HIDE))
    SendMessageA(hwnd, WM_SHOWWINDOW, cmdShow != SW_HIDE, 0);
  return was ? TRUE : FALSE;
}

BOOL IsWindow(HWND hwnd) { return hwnd != 0 && CurrentBackend().Exists(hwnd) ? TRUE : FALSE; }

BOOL IsWindowVisible(HWND hwnd) { return IsWindow(hwnd) && CurrentBackend().IsVisible(hwnd) ? TRUE : FALSE; }

BOOL SetForegroundWindow(HWND hwnd) {
  if (!IsWindow(hwnd)) return FALSE;
  CurrentBackend().SetForeground(hwnd);
  return TRUE;
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam) {
  if (proc == nullptr) return FALSE;
  // Taken first: the callback may run the loop (a box), and the desktop change meanwhile.
  for (HWND hwnd : CurrentBackend().ProgramWindows())
    if (!proc(hwnd, lParam)) break;
  return TRUE;
}

UINT GetWindowModuleFileNameA(HWND hwnd, LPSTR buffer, UINT size) {
  if (buffer == nullptr || size == 0) return 0;
  std::string path = hwnd ? CurrentBackend().ProgramPath(hwnd) : std::string();
  size_t n = std::min<size_t>(path.size(), size - 1);
  std::memcpy(buffer, path.data(), n);
  buffer[n] = '\0';
  return static_cast<UINT>(n);
}

BOOL SetPropA(HWND hwnd, LPCSTR name, HANDLE data) {
  if (name == nullptr || !IsWindow(hwnd)) return FALSE;
  return CurrentBackend().SetProp(hwnd, name, data) ? TRUE : FALSE;
}

// A property stays readable after its window is gone: the hook reports a destruction after it
// happened, and the mark on a refused window is read then.
HANDLE GetPropA(HWND hwnd, LPCSTR name) {
  if (name == nullptr || hwnd == 0) return nullptr;
  return CurrentBackend().GetProp(hwnd, name);
}

HANDLE RemovePropA(HWND hwnd, LPCSTR name) {
  if (name == nullptr || hwnd == 0) return nullptr;
  return CurrentBackend().RemoveProp(hwnd, name);
}

ATOM GlobalAddAtomA(LPCSTR name) {
  if (name == nullptr || *name == '\0' || std::strlen(name) > 255) return 0;
  return CurrentBackend().AddAtom(name);
}

ATOM GlobalFindAtomA(LPCSTR name) {
  if (name == nullptr || *name == '\0') return 0;
  return CurrentBackend().FindAtom(name);
}

UINT GlobalGetAtomNameA(ATOM atom, LPSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  std::string name;
  if (!CurrentBackend().AtomName(atom, name)) {
    buffer[0] = '\0';
    return 0;
  }
  // Cut to the buffer, terminator included, as Windows does.
  size_t n = std::min<size_t>(name.size(), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return static_cast<UINT>(n);
}

ATOM GlobalDeleteAtom(ATOM atom) { return CurrentBackend().DeleteAtom(atom) ? 0 : atom; }

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  win::BoxRequest box{owner, text ? text : "", caption ? caption : "Error", type};
  return CurrentBackend().MessageBox(box);
}

int MessageBoxTimeoutA(HWND owner, LPCSTR text, LPCSTR caption, UINT type, WORD, DWORD milliseconds) {
  win::BoxRequest box{owner, text ? text : "", caption ? caption : "Error", type};
  box.timeoutMs = static_cast<int>(std::min<DWORD>(milliseconds, 0x7FFFFFFF));
  return CurrentBackend().MessageBox(box);
}

BOOL MessageBeep(UINT) {
  CurrentBackend().Beep();
  return TRUE;
}
