// VELDRN32.EXE: waits, hidden, for a VINES login and starts the agent beside it.
#pragma once

#include "platform/appframe/afxwin.h"

namespace starter {

class StarterApp : public CWinApp {
 public:
  StarterApp();
  BOOL InitInstance() override;
  BOOL OnCmdMsg(UINT id) override;
};

class MainFrame : public CFrameWnd {
 public:
  static const CRuntimeClass kRuntimeClass;
  const CRuntimeClass* GetRuntimeClass() const override { return &kRuntimeClass; }
  const MessageMap* GetMessageMap() const override;
  LRESULT OnLoginLogout(WPARAM wParam, LPARAM lParam);
};

class VeldrinDoc : public CDocument {
 public:
  static const CRuntimeClass kRuntimeClass;
  BOOL OnNewDocument() override;
};

class VeldrinView : public CView {
 public:
  static const CRuntimeClass kRuntimeClass;
};

// TRUE when VINES names a logged-in user; a missing library or export means nobody is.
BOOL IsUserLoggedIn();
// Starts ZENTORIX.EXE from the starter's folder, hidden; on success asks window to close.
void StartAgent(CWnd* window);

extern const UINT VM_LOGINLOGOUT;
constexpr const char* kStarterWindowTitle = " - Veldrin Windows Application";

}  // namespace starter
