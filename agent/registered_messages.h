// The four registered window messages, numbered by name before the application object runs.
#pragma once

#include "platform/win/win32.h"

extern const UINT ZX_CREATEWINDOW;   // from the hook library: wParam window, lParam path atom
extern const UINT ZX_DESTROYWINDOW;  // from the hook library: wParam window
extern const UINT VM_LOGINLOGOUT;    // from the VINES environment: wParam 0 = logout
extern const UINT PLEASECLOSEME;     // from any program: wParam must be 3210

constexpr WPARAM kPleaseCloseMeKey = 3210;
