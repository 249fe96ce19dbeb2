// Base objects of the framework: dynamic creation by runtime class and command routing.
#pragma once

#include "platform/win/win32.h"

class CObject;

struct CRuntimeClass {
  const char* m_lpszClassName;
  CObject* (*m_pfnCreateObject)();
  CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
};

template <class T>
CRuntimeClass MakeRuntimeClass(const char* name) {
  return CRuntimeClass{name, []() -> CObject* { return new T; }};
}

class CObject {
 public:
  virtual ~CObject() = default;
  virtual const CRuntimeClass* GetRuntimeClass() const { return nullptr; }
};

class CCmdTarget : public CObject {
 public:
  // Handles a menu or accelerator command; FALSE when this target has no handler for it.
  virtual BOOL OnCmdMsg(UINT id) {
    (void)id;
    return FALSE;
  }
};

// Command ids of the framework.
enum : UINT {
  ID_FILE_NEW = 0xE100,
  ID_FILE_OPEN = 0xE101,
  ID_FILE_SAVE = 0xE103,
  ID_FILE_SAVE_AS = 0xE104,
  ID_EDIT_COPY = 0xE122,
  ID_EDIT_CUT = 0xE123,
  ID_EDIT_PASTE = 0xE125,
  ID_EDIT_UNDO = 0xE12B,
  ID_APP_ABOUT = 0xE140,
  ID_APP_EXIT = 0xE141,
  AFX_IDS_APP_TITLE = 0xE000,
  IDOK_BUTTON = 1,
};
