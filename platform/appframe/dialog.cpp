// Modal dialogs and the framework's message box.
#include "platform/appframe/dialog.h"

#include "platform/appframe/app.h"
#include "platform/appframe/resources.h"

// Looks the template up in the resource table and shows its lines, joined by newlines, in an OK
// message box under the resource's caption. It returns -1 for an unknown template and IDOK in
// every other case.
int CDialog::DoModal() {
  auto& dialogs = appframe::Resources().dialogs;
  auto it = dialogs.find(m_templateId);
  if (it == dialogs.end()) return -1;
  std::string text;
  for (auto& line : it->second.texts) text += (text.empty() ? "" : "\n") + line;
  CWnd* owner = m_parent ? m_parent : AfxGetMainWnd();
  ::MessageBoxA(owner ? owner->m_hWnd : 0, text.c_str(), it->second.caption.c_str(), MB_OK);
  return IDOK;
}

int AfxMessageBox(const char* text, UINT type, UINT) {
  CWinApp* app = AfxGetApp();
  // With no application object the caption is empty. The help id is not used.
  std::string caption = app ? app->AppTitle() : std::string();
  CWnd* main = AfxGetMainWnd();
  return ::MessageBoxA(main ? main->m_hWnd : 0, text, caption.c_str(), type);
}

// Loads the string resource, which is left as loaded if the id is missing, and passes it to the
// text overload.
int AfxMessageBox(UINT stringId, UINT type, UINT helpId) {
  std::string text;
  appframe::LoadResourceString(stringId, text);
  return AfxMessageBox(text.c_str(), type, helpId);
}
