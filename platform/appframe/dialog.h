// Modal dialogs and the framework's message box; both run the one message loop, nested.
#pragma once

#include <string>

#include "platform/appframe/wnd.h"

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT templateId, CWnd* parent = nullptr) : m_templateId(templateId), m_parent(parent) {}
  // Shows the dialog resource modally and returns the button that closed it.
  virtual int DoModal();

 private:
  UINT m_templateId;
  CWnd* m_parent;
};

// Caption: the application title; owner: the main window.
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(UINT stringId, UINT type = MB_OK, UINT helpId = 0);
