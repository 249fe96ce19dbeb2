// The starter program.
#include "starter/starter_app.h"

#include "common/program_path.h"
#include "resources/starter_resources.h"

namespace starter {

// Every program that registers this same name gets the same message id. The frame's message map
// routes it to OnLoginLogout.
const UINT VM_LOGINLOGOUT = RegisterWindowMessageA("VM_LOGINLOGOUT");

const CRuntimeClass MainFrame::kRuntimeClass = MakeRuntimeClass<MainFrame>("MainFrame");
const CRuntimeClass VeldrinDoc::kRuntimeClass = MakeRuntimeClass<VeldrinDoc>("VeldrinDoc");
const CRuntimeClass VeldrinView::kRuntimeClass = MakeRuntimeClass<VeldrinView>("VeldrinView");

namespace {
using GetUserNameFn = uint16_t (*)(char*);
using DoneFn = void (*)();
constexpr const char* kAgentFile = "ZENTORIX.EXE";
}  // namespace

StarterApp::StarterApp() { appframe::SetResources(&starter_res::Resources()); }

BOOL StarterApp::InitInstance() {
  // A window already carrying the starter's title means another instance is running, so this one
  // shows a message and ends.
  if (FindWindowA(nullptr, kStarterWindowTitle)) {
    AfxMessageBox(starter_res::kIdsOneInstanceOnly, MB_OK);
    return FALSE;
  }
  // The main window stays hidden, since the starter only waits for login messages.
  m_nCmdShow = SW_HIDE;
  AddDocTemplate(new CSingleDocTemplate(starter_res::kIdrMainFrame, &VeldrinDoc::kRuntimeClass,
                                        &MainFrame::kRuntimeClass, &VeldrinView::kRuntimeClass));
  CCommandLineInfo commandLine;
  ParseCommandLine(commandLine);
  if (!ProcessShellCommand(commandLine)) return FALSE;
  // If a user is already logged in at start, the agent is started at once and the hidden frame is
  // asked to close.
  if (IsUserLoggedIn()) StartAgent(m_pMainWnd);
  return TRUE;
}

BOOL StarterApp::OnCmdMsg(UINT id) {
  if (id == ID_APP_ABOUT) {
    CDialog(starter_res::kIddAboutBox).DoModal();
    return TRUE;
  }
  return CWinApp::OnCmdMsg(id);
}

const MessageMap* MainFrame::GetMessageMap() const {
  static const MessageMap map{CFrameWnd::GetMessageMap(),
                              {OnRegisteredMessage(VM_LOGINLOGOUT, &MainFrame::OnLoginLogout)}};
  return &map;
}

LRESULT MainFrame::OnLoginLogout(WPARAM wParam, LPARAM) {
  // Only a nonzero wParam starts the agent; a zero one is ignored.
  if (wParam != 0) StartAgent(this);
  return 0;
}

BOOL VeldrinDoc::OnNewDocument() {
  if (!CDocument::OnNewDocument()) return FALSE;
  SetTitle("");
  return TRUE;
}

BOOL IsUserLoggedIn() {
  char name[64];
  name[0] = '\0';
  // The library is loaded just for this check and freed afterwards. Without it or either export,
  // name stays empty and the result is FALSE.
  if (HMODULE library = LoadLibraryA("vnsapi32.dll")) {
    auto getUserName = reinterpret_cast<GetUserNameFn>(GetProcAddress(library, "VnsGetUserName"));
    auto done = reinterpret_cast<DoneFn>(GetProcAddress(library, "VnsDone"));
    if (getUserName && done) {
      getUserName(name);
      done();
    }
    FreeLibrary(library);
  }
  return name[0] != '\0';
}

void StartAgent(CWnd* window) {
  char modulePath[MAX_PATH];
  modulePath[0] = '\0';
  CWinApp* app = AfxGetApp();
  GetModuleFileNameA(app ? app->m_hInstance : nullptr, modulePath, MAX_PATH);
  std::string command = SiblingProgram(modulePath, kAgentFile);
  UINT result = WinExec(command.c_str(), SW_HIDE);
  // A result of 32 or more in its low 16 bits counts as a successful start. Only then is the
  // window asked to close, so a failed start leaves the starter waiting.
  if (static_cast<uint16_t>(result) >= 32 && window) PostMessageA(window->m_hWnd, WM_CLOSE, 0, 0);
}

}  // namespace starter
