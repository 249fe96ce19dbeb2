/*
 * Each name is registered at static initialisation, and any process that registers the same string
 * gets the same message number.
 */
#include "agent/registered_messages.h"

const UINT ZX_CREATEWINDOW = RegisterWindowMessageA("ZX_CREATEWINDOW");
const UINT ZX_DESTROYWINDOW = RegisterWindowMessageA("ZX_DESTROYWINDOW");
const UINT VM_LOGINLOGOUT = RegisterWindowMessageA("VM_LOGINLOGOUT");
const UINT PLEASECLOSEME = RegisterWindowMessageA("PLEASECLOSEME");
