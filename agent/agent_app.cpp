// Start-up and exit of the agent.
#include "agent/agent_app.h"

#include "agent/main_frame.h"
#include "agent/meter_doc.h"
#include "agent/meter_view.h"
#include "platform/shellhook/shellhook.h"
#include "resources/agent_resources.h"

AgentApp* GetAgentApp() { return dynamic_cast<AgentApp*>(AfxGetApp()); }

AgentApp::AgentApp() { appframe::SetResources(&agent_res::Resources()); }

BOOL AgentApp::InitInstance() {
  // A window with the agent's title means another agent is already running, so this one ends
  // before the hook library is started.
  if (FindWindowA(nullptr, kAgentWindowTitle)) return FALSE;
  ShellHook_Start();
  Enable3dControls();
  LoadStdProfileSettings(0);
  // Set before ProcessShellCommand creates the frame, so the agent's frame is created hidden and
  // stays hidden.
  m_nCmdShow = SW_HIDE;
  AddDocTemplate(new CSingleDocTemplate(agent_res::kIdrMainFrame, &MeterDoc::kRuntimeClass,
                                        &MainFrame::kRuntimeClass, &MeterView::kRuntimeClass));
  CCommandLineInfo commandLine;
  ParseCommandLine(commandLine);
  if (!ProcessShellCommand(commandLine)) return FALSE;

  // The hook library receives the frame's window handle, or 0 when no frame was created.
  ShellHook_InitDll(m_pMainWnd ? m_pMainWnd->m_hWnd : 0);
  char path[MAX_PATH];
  // The buffer is terminated first, so a failed GetModuleFileNameA leaves m_modulePath empty.
  path[0] = '\0';
  GetModuleFileNameA(m_hInstance, path, MAX_PATH);
  m_modulePath = path;

  // A FALSE start report (a refusal, or a failed record allocation) closes the agent. An inactive
  // frame returns TRUE, so the agent stays up and waits for its timer to retry.
  if (auto* frame = AgentMainFrame(); frame && !frame->ReportAgentStart())
    if (m_pMainWnd) PostMessageA(m_pMainWnd->m_hWnd, WM_CLOSE, 0, 0);
  return TRUE;
}

int AgentApp::ExitInstance() {
  ShellHook_Stop();
  return CWinApp::ExitInstance();
}

BOOL AgentApp::OnCmdMsg(UINT id) {
  if (id == ID_APP_ABOUT) {
    CDialog(agent_res::kIddAboutBox).DoModal();
    return TRUE;
  }
  return CWinApp::OnCmdMsg(id);
}
