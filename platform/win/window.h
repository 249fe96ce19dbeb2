// Windows of this process and the message loop's extensions beyond the Win32 names: what the
// framework needs to create windows, and what modal loops and tests need to pump.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/win/win32.h"

namespace win {

using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

HWND CreateOwnWindow(const std::string& title, HWND parent, WindowProc proc);
bool IsOwnWindow(HWND hwnd);
// This process's windows without a parent, in creation order of their handles.
std::vector<HWND> TopLevelOwnWindows();
void SetWindowTitle(HWND hwnd, const std::string& title);

// Puts a message on the queue of this process (thread-safe; backends use it for incoming ones).
void EnqueueMessage(const MSG& msg);

// Pumps the one loop until done() holds; a WM_QUIT seen meanwhile is put back and ends the spin.
// Returns false when it ended on WM_QUIT.
bool SpinUntil(const std::function<bool()>& done);
// Dispatches every message waiting and every timer due, without blocking.
void PumpPending();
// Pumps for a while (tests and demos): waits for events until the time has passed.
void PumpFor(int milliseconds);

// Forget all windows, timers and queued messages (used when a backend is installed).
void ResetLoopState();

}  // namespace win

namespace win {
// Drops a window without sending it any message (its object is already going away).
void ReleaseOwnWindow(HWND hwnd);
}  // namespace win
