// The application object: start-up, command line, shell commands, message loop and exit.
#include "platform/appframe/app.h"

#include "platform/appframe/dialog.h"
#include "platform/appframe/resources.h"
#include "platform/win/session_end.h"

namespace {
CWinApp*& CurrentApp() {
  static CWinApp* app = nullptr;
  return app;
}
// Any non-null value serves: it names this program's one instance.
HINSTANCE const kInstance = reinterpret_cast<HINSTANCE>(0x00400000);
}  // namespace

CWinApp* AfxGetApp() { return CurrentApp(); }
CWinThread* AfxGetThread() { return CurrentApp(); }
CWnd* AfxGetMainWnd() { return CurrentApp() ? CurrentApp()->m_pMainWnd : nullptr; }

int CWinThread::Run() {
  MSG msg;
  while (::GetMessageA(&msg, 0, 0, 0)) ::DispatchMessageA(&msg);
  m_exitCode = static_cast<int>(msg.wParam);
  return ExitInstance();
}

CWinApp::CWinApp(const char* appName) : m_hInstance(kInstance), m_pszAppName(appName) { CurrentApp() = this; }

CWinApp::~CWinApp() {
  for (CDocTemplate* t : m_templates) delete t;
  if (CurrentApp() == this) CurrentApp() = nullptr;
}

std::string CWinApp::AppTitle() const {
  if (m_pszAppName) return m_pszAppName;
  std::string title;
  appframe::LoadResourceString(AFX_IDS_APP_TITLE, title);
  return title;
}

void CWinApp::AddDocTemplate(CDocTemplate* docTemplate) {
  if (docTemplate) m_templates.push_back(docTemplate);
}

void CWinApp::ParseCommandLine(CCommandLineInfo& info) {
  for (auto& arg : m_arguments) {
    if (arg.empty() || arg[0] == '/' || arg[0] == '-') continue;  // flags: nothing here uses them
    if (info.m_strFileName.empty()) {
      info.m_strFileName = arg;
      info.m_nShellCommand = CCommandLineInfo::FileOpen;
    }
  }
}

BOOL CWinApp::ProcessShellCommand(CCommandLineInfo& info) {
  switch (info.m_nShellCommand) {
    case CCommandLineInfo::FileNew:
      OnCmdMsg(ID_FILE_NEW);
      return m_pMainWnd != nullptr;
    case CCommandLineInfo::FileOpen:
      if (m_templates.empty()) return FALSE;
      return m_templates.front()->OpenDocumentFile(info.m_strFileName.c_str()) != nullptr;
    case CCommandLineInfo::FileNothing:
      return TRUE;
  }
  return FALSE;
}

void CWinApp::CloseAllDocuments() {
  for (CDocTemplate* t : m_templates) t->CloseAllDocuments();
}

void CWinApp::OnFileNew() {
  if (!m_templates.empty()) m_templates.front()->OpenDocumentFile(nullptr);
}

void CWinApp::OnFileOpen() {
  // There is no file dialog on a hidden program; the command exists but opens nothing.
}

BOOL CWinApp::OnCmdMsg(UINT id) {
  switch (id) {
    case ID_FILE_NEW:
      OnFileNew();
      return TRUE;
    case ID_FILE_OPEN:
      OnFileOpen();
      return TRUE;
    case ID_APP_EXIT:
      if (m_pMainWnd) m_pMainWnd->PostMessage(WM_CLOSE);
      return TRUE;
    default:
      return FALSE;
  }
}

int CWinApp::ExitInstance() { return m_exitCode; }

int AfxWinMain(int argc, char** argv) {
  CWinApp* app = AfxGetApp();
  if (!app) return -1;
  for (int i = 1; i < argc; ++i) app->m_arguments.emplace_back(argv[i]);
  // A session manager's SIGTERM, a hang-up or an interrupt ends the session, not the process.
  win::WatchSessionEndSignals();
  if (!app->InitInstance()) {
    if (app->m_pMainWnd) app->m_pMainWnd->DestroyWindow();
    return app->ExitInstance();
  }
  return app->Run();
}
