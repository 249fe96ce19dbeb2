// What the backend and the hook library (which has no backend of its own) share on an X
// display: how registered messages are numbered, and how a message travels.
#pragma once

#include <X11/Xlib.h>

#include <cctype>
#include <string>

namespace win {

inline std::string RegisteredMessageAtomName(const std::string& name) {
  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "_METER_MSG_" + upper;
}

// Registered messages live in 0xC000-0xFFFF; distinct atoms below 0x4000 give distinct numbers.
inline unsigned RegisteredMessageNumber(unsigned long atom) { return 0xC000u | static_cast<unsigned>(atom & 0x3FFF); }

// A message to a window of this layer in any process: message, wParam, lParam.
inline XEvent LayerMessage(Window to, Atom messageAtom, long message, long wParam, long lParam) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = to;
  e.xclient.message_type = messageAtom;
  e.xclient.format = 32;
  e.xclient.data.l[0] = message;
  e.xclient.data.l[1] = wParam;
  e.xclient.data.l[2] = lParam;
  return e;
}

// The hook library, when loaded into this process, names the atoms it interned from memory: the
// agent reads each path atom as the hook library reports a window, right when the server is busy
// with that program's first drawing.
constexpr const char* kHookAtomNameExport = "ShellHook_AtomName";
using HookAtomName = int (*)(unsigned long atom, char* buffer, int size);  // the name's length; 0: unknown

// And it hands its reports straight to this process's message loop, when the backend gives it
// the way: a message sent through the X server costs the server's turn and a second wake-up.
// `post` may be called from the hook's thread; `owns` only from the loop's.
constexpr const char* kHookSetPosterExport = "ShellHook_SetLoopPoster";
using LoopPoster = void (*)(uint32_t hwnd, unsigned message, unsigned long wParam, long lParam);
using LoopOwns = int (*)(uint32_t hwnd);
using HookSetPoster = void (*)(LoopPoster post, LoopOwns owns);

// The programs the hook knows on the desktop, each under the window it reports it by, and their
// paths: what EnumWindows lists when the hook runs in this process.
constexpr const char* kHookProgramWindowsExport = "ShellHook_ProgramWindows";
using HookProgramWindows = int (*)(uint32_t* windows, int size);  // how many; -1: no watcher
constexpr const char* kHookProgramPathExport = "ShellHook_ProgramPath";
using HookProgramPath = int (*)(uint32_t window, char* buffer, int size);  // the path's length; 0: unknown
// A program hidden by this process (a refused copy) has the windows it shows later hidden too;
// and a program's windows alive now, when the one it is listed by has gone (a splash).
constexpr const char* kHookHideProgramExport = "ShellHook_HideProgram";
using HookHideProgram = int (*)(uint32_t window, int hidden);  // 0: not a program listed
constexpr const char* kHookWindowsOfProgramExport = "ShellHook_WindowsOfProgram";
using HookWindowsOfProgram = int (*)(uint32_t window, uint32_t* windows, int size);  // how many; -1: unknown

}  // namespace win
