// The hook on the in-process desktop: no other programs' windows exist, so there is nothing to
// watch; the exports succeed and do nothing.
#include "platform/shellhook/shellhook.h"

extern "C" {
int ShellHook_Start(void) { return 1; }
int ShellHook_InitDll(uint32_t) { return 1; }
int ShellHook_Stop(void) { return 1; }
}
