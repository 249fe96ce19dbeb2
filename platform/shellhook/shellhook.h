/* The shell-hook library (libtivosh32.so): tells a window of every top-level window created
 * ("ZX_CREATEWINDOW", wParam the window, lParam an atom naming its executable) and destroyed
 * ("ZX_DESTROYWINDOW", wParam the window). */
#ifndef SHELLHOOK_H
#define SHELLHOOK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int ShellHook_Start(void);
int ShellHook_InitDll(uint32_t hwnd);
int ShellHook_Stop(void);

/* Not called by the agent: the X11 backend of the same process finds it by name to name the path
 * atoms this library interned without asking the server. Returns the name's length, 0 when the
 * atom is not one of them or the name does not fit with its terminating zero. */
int ShellHook_AtomName(unsigned long atom, char* buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
