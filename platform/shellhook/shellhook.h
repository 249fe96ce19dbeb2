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

#ifdef __cplusplus
}
#endif

#endif
