// The Win32 subset the agent and the starter call: our own declarations of only what they use.
// Everything here runs on the backend chosen at start-up (see backend.h).
#pragma once

#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using ATOM = std::uint16_t;
using HANDLE = void*;
using HINSTANCE = void*;
using HMODULE = void*;
using FARPROC = void (*)();
using LPSTR = char*;
using LPCSTR = const char*;

// Window handles are 32-bit values that are never 0 (on X11, the X window id).
using HWND = std::uint32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr int MAX_PATH = 260;

constexpr HWND HWND_BROADCAST = 0xFFFF;

enum : UINT {
  WM_NULL = 0x0000,
  WM_CREATE = 0x0001,
  WM_DESTROY = 0x0002,
  WM_CLOSE = 0x0010,
  WM_QUERYENDSESSION = 0x0011,
  WM_QUIT = 0x0012,
  WM_ENDSESSION = 0x0016,
  WM_SHOWWINDOW = 0x0018,
  WM_NCDESTROY = 0x0082,
  WM_COMMAND = 0x0111,
  WM_SYSCOMMAND = 0x0112,
  WM_TIMER = 0x0113,
  WM_USER = 0x0400,
};

// Show commands.
enum : int {
  SW_HIDE = 0,
  SW_SHOWNORMAL = 1,
  SW_SHOWMINIMIZED = 2,
  SW_SHOWMAXIMIZED = 3,
  SW_SHOWNOACTIVATE = 4,
  SW_SHOW = 5,
};

// Message box styles and answers.
enum : UINT {
  MB_OK = 0x00,
  MB_OKCANCEL = 0x01,
  MB_YESNOCANCEL = 0x03,
  MB_YESNO = 0x04,
  MB_ICONSTOP = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONEXCLAMATION = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_TYPEMASK = 0x0F,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };
// What MessageBoxTimeoutA returns when its time ran out before an answer.
constexpr int MB_TIMEDOUT = 32000;

// WM_SYSCOMMAND's wParam for the user's own close (the title bar's button): a program may ask
// to save, or decline.
constexpr WPARAM SC_CLOSE = 0xF060;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct CREATESTRUCTA {
  void* lpCreateParams;
  HINSTANCE hInstance;
  HWND hwndParent;
  LONG style;
  int cy;
  int cx;
  int y;
  int x;
  LPCSTR lpszName;
};
using CREATESTRUCT = CREATESTRUCTA;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, std::uintptr_t, DWORD);
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);

// Windows and messages.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
UINT RegisterWindowMessageA(LPCSTR name);
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL ShowWindow(HWND hwnd, int cmdShow);
BOOL IsWindow(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);
BOOL DestroyWindow(HWND hwnd);
BOOL SetForegroundWindow(HWND hwnd);
// The top-level windows of the other programs on the desktop, as the shell hook reports them:
// one per program, under the window the hook reports it by, dialogs and secondary windows left
// out; this process's windows are not listed (a refused one may be: its refuser has marked it).
// Stops when proc returns FALSE.
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam);
// The executable of the program behind any window of the desktop, as the hook names it.
UINT GetWindowModuleFileNameA(HWND hwnd, LPSTR buffer, UINT size);
BOOL GetMessageA(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
LRESULT DispatchMessageA(const MSG* msg);
void PostQuitMessage(int exitCode);

// Timers: WM_TIMER arrives through the message loop when no other message waits.
std::uintptr_t SetTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, std::uintptr_t id);

// Window properties.
BOOL SetPropA(HWND hwnd, LPCSTR name, HANDLE data);
HANDLE GetPropA(HWND hwnd, LPCSTR name);
HANDLE RemovePropA(HWND hwnd, LPCSTR name);

// Global atoms.
ATOM GlobalAddAtomA(LPCSTR name);
ATOM GlobalFindAtomA(LPCSTR name);
UINT GlobalGetAtomNameA(ATOM atom, LPSTR buffer, int size);
ATOM GlobalDeleteAtom(ATOM atom);

// Message boxes: a nested message loop runs until the user answers.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
// The same, ended with MB_TIMEDOUT when nobody answered within the time.
int MessageBoxTimeoutA(HWND owner, LPCSTR text, LPCSTR caption, UINT type, WORD languageId, DWORD milliseconds);
BOOL MessageBeep(UINT type);

// Programs, modules, profiles, libraries.
UINT WinExec(LPCSTR cmdLine, UINT cmdShow);
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName);
HMODULE LoadLibraryA(LPCSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
void Sleep(DWORD milliseconds);
int lstrcmpiA(LPCSTR a, LPCSTR b);
// Upper-cases in place in the ANSI code page (Windows-1252): ASCII and the accented letters.
LPSTR CharUpperA(LPSTR text);
