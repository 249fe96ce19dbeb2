// How the binding's recoveries and handshakes show in the agent.
#include "agent/binding_host.h"

#include <cstdio>

#include "agent/agent_app.h"
#include "agent/main_frame.h"
#include "agent/meter_session.h"
#include "resources/agent_resources.h"

AgentBindingHost::AgentBindingHost(MeterSession* session) : m_session(session) {
  CWinThread* thread = AfxGetThread();
  m_mainFrame = thread ? dynamic_cast<MainFrame*>(thread->GetMainWnd()) : nullptr;
  if (m_mainFrame) m_mainFrameAlive = m_mainFrame->Lifetime();
}

bool AgentBindingHost::Reregister() { return m_session && m_session->Register(); }

bool AgentBindingHost::IsClosed() const { return m_session && m_session->IsClosed(); }

void AgentBindingHost::RecoveryEnded(uint16_t status) {
  if (!m_mainFrame || m_mainFrameAlive.expired()) return;
  // A session the frame has closed or replaced speaks for nothing: its releases may fail
  // without bringing back the retry that the close ended.
  if (m_mainFrame->m_meterSession != m_session || IsClosed()) return;
  if (status != 0) {
    m_mainFrame->m_active = FALSE;
    m_mainFrame->m_retry = TRUE;
  } else {
    m_mainFrame->ReportAgentStart();
  }
}

void AgentBindingHost::VersionRefused(const VersionRecord& version) {
  std::string format;
  appframe::LoadResourceString(agent_res::kIdsVersionRefused, format);
  char text[512];
  std::snprintf(text, sizeof text, format.c_str(), version.major, version.minor);
  AfxMessageBox(text, MB_OK, 0);
  // The box ran the loop: only the thread's main window, looked up afresh, is touched now.
  if (CWnd* main = AfxGetMainWnd()) PostMessageA(main->m_hWnd, WM_CLOSE, 0, 0);
}

void AgentBindingHost::SetKeepAliveInterval(uint16_t seconds) {
  if (AgentApp* app = GetAgentApp()) app->m_keepAliveInterval = seconds;
}

std::string AgentBindingHost::ModulePath() const {
  char modulePath[513] = {};
  CWinApp* app = AfxGetApp();
  GetModuleFileNameA(app ? app->m_hInstance : nullptr, modulePath, 512);
  return modulePath;
}
