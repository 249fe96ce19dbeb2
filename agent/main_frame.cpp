// The agent's main frame and its handlers.
#include "agent/main_frame.h"

#include <cctype>
#include <vector>

#include "agent/agent_app.h"
#include "agent/app_table.h"
#include "agent/meter_session.h"
#include "agent/registered_messages.h"
#include "agent/show_agent_message.h"
#include "common/program_path.h"
#include "resources/agent_resources.h"
#include "service/vines_client.h"

const CRuntimeClass MainFrame::kRuntimeClass = MakeRuntimeClass<MainFrame>("MainFrame");

namespace {
constexpr UINT kTimerId = 1;
constexpr UINT kTimerPeriodMs = 15000;
constexpr const char* kStarterFile = "VELDRN32.EXE";
}  // namespace

int& RestartTickCounter() {
  static int counter = 0;
  return counter;
}

MainFrame* AgentMainFrame() { return dynamic_cast<MainFrame*>(AfxGetMainWnd()); }

const MessageMap* MainFrame::GetMessageMap() const {
  static const MessageMap map{CFrameWnd::GetMessageMap(),
                              {
                                  OnTimerMessage(&MainFrame::OnTimer),
                                  OnRegisteredMessage(PLEASECLOSEME, &MainFrame::OnPleaseCloseMe),
                                  OnRegisteredMessage(ZX_CREATEWINDOW, &MainFrame::OnCreateWindow),
                                  OnRegisteredMessage(ZX_DESTROYWINDOW, &MainFrame::OnDestroyWindow),
                                  OnRegisteredMessage(VM_LOGINLOGOUT, &MainFrame::OnLoginLogout),
                                  OnQueryEndSessionMessage(&MainFrame::OnQueryEndSession),
                                  OnDefaultProcessing(WM_SHOWWINDOW),
                              }};
  return &map;
}

MainFrame::~MainFrame() {
  // The table's releases and end reports need the library's sockets: they go out before the
  // agent's use of VINES ends.
  DropSession();
  Vines().EndUse();
}

void MainFrame::DropSession() {
  MeterSession* session = m_meterSession;
  m_meterSession = nullptr;
  ++m_sessionGeneration;
  MeterSession::Destroy(session);
}

BOOL MainFrame::PreCreateWindow(CREATESTRUCT& cs) {
  cs.cy = 30;
  cs.cx = 30;
  cs.y = 240;
  cs.x = 320;
  return CFrameWnd::PreCreateWindow(cs);
}

BOOL MainFrame::DestroyWindow() {
  StopTimer();
  return CFrameWnd::DestroyWindow();
}

BOOL MainFrame::StartTimer() {
  m_timerId = ::SetTimer(m_hWnd, kTimerId, kTimerPeriodMs, nullptr);
  return m_timerId != 0;
}

BOOL MainFrame::StopTimer() { return m_timerId != 0 && ::KillTimer(m_hWnd, kTimerId); }

BOOL MainFrame::OpenMeterSession() {
  m_retry = FALSE;
  m_active = FALSE;
  std::weak_ptr<int> alive = m_lifetime;
  DropSession();
  // The old table's releases may have shown a box in which the agent was closed.
  if (alive.expired()) return FALSE;
  MeterSession* session = CreateMeterSession();
  m_meterSession = session;
  unsigned generation = ++m_sessionGeneration;
  BOOL started = FALSE;
  if (session) {
    started = session->Start() ? TRUE : FALSE;
    // A box during the start may have ended the agent or closed this session: their state stands.
    if (alive.expired() || generation != m_sessionGeneration) return FALSE;
  }
  m_active = started;
  if (m_active)
    m_appTable = session->GetAppTable();
  else
    m_retry = TRUE;
  if (m_active) {
    AdmitOpenWindows();
    // A box on the way may have closed the agent or this session.
    if (alive.expired() || generation != m_sessionGeneration) return FALSE;
  }
  return m_active;
}

void MainFrame::AdmitOpenWindows() {
  std::vector<HWND> windows;
  EnumWindows(
      [](HWND w, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  std::weak_ptr<int> alive = m_lifetime;
  unsigned generation = m_sessionGeneration;
  MeterSession::Use use(m_meterSession);
  for (HWND window : windows) {
    if (alive.expired() || generation != m_sessionGeneration || !m_active) return;
    // Refused ones are on their way out; held ones were reported by the hook meanwhile.
    if (GetPropA(window, kHideProperty) != nullptr || m_appTable->Windows().count(window)) continue;
    char path[MAX_PATH];
    if (GetWindowModuleFileNameA(window, path, MAX_PATH) == 0) continue;
    CharUpperA(path);  // as the hook's reports are
    m_appTable->AdmitRunning(window, path);
  }
}

BOOL MainFrame::CloseMeterSession() {
  m_retry = FALSE;
  m_active = FALSE;
  DropSession();
  return TRUE;
}

BOOL MainFrame::ReportAgentStart() {
  if (!m_active) return TRUE;
  return m_appTable->Admit(m_hWnd, GetAgentApp()->m_modulePath);
}

BOOL MainFrame::ReportAgentEnd() {
  if (!m_active) return TRUE;
  return m_appTable->Withdraw(m_hWnd);
}

void MainFrame::OnTimer(std::uintptr_t) {
  std::weak_ptr<int> alive = m_lifetime;
  if (m_active) {
    if (MeterSession* session = m_meterSession) {
      MeterSession::Use use(session);
      session->CheckKeepAlive();
      // Programs let through while the service could not be reached are asked for now.
      if (m_active && !session->IsClosed() && !alive.expired()) session->GetAppTable()->RequestUnconfirmed();
      // A box opened on the way may have closed the session, or the agent.
      while (!alive.expired() && !session->IsClosed() && session->ReceiveNotification()) {
      }
    }
  } else if (RestartTickCounter() == 4) {
    if (m_retry) {
      BOOL active = OpenMeterSession();
      // The start may have shown a box in which the agent was closed: nothing of it is touched.
      if (alive.expired()) return;
      m_active = active;
      // A restarted session reports the agent's own start, so every reported end has a start.
      if (m_active) ReportAgentStart();
      if (alive.expired()) return;
    }
    RestartTickCounter() = 0;
  } else {
    ++RestartTickCounter();
  }
  if (!alive.expired()) Default();
}

LRESULT MainFrame::OnCreateWindow(WPARAM wParam, LPARAM lParam) {
  if (!m_active) return 0;
  // Already held: the session's start found it running before the hook's report was read.
  if (m_appTable->Windows().count(static_cast<HWND>(wParam))) return 0;
  MeterSession::Use use(m_meterSession);
  char path[MAX_PATH];
  path[0] = '\0';
  GlobalGetAtomNameA(static_cast<ATOM>(lParam), path, MAX_PATH);
  CharUpperA(path);  // the code page's letters too: the service's names are upper-cased so
  return m_appTable->Admit(static_cast<HWND>(wParam), path) ? 0 : 1;
}

LRESULT MainFrame::OnDestroyWindow(WPARAM wParam, LPARAM) {
  if (!m_active) return 0;
  HWND window = static_cast<HWND>(wParam);
  if (GetPropA(window, kHideProperty) != nullptr) {
    RemovePropA(window, kHideProperty);
    return 0;
  }
  MeterSession::Use use(m_meterSession);
  m_appTable->Withdraw(window);
  return 0;
}

LRESULT MainFrame::OnLoginLogout(WPARAM wParam, LPARAM) {
  if (wParam != 0) return 0;
  char modulePath[MAX_PATH];
  modulePath[0] = '\0';
  GetModuleFileNameA(GetAgentApp()->m_hInstance, modulePath, MAX_PATH);
  std::string command = SiblingProgram(modulePath, kStarterFile);

  std::weak_ptr<int> alive = m_lifetime;
  ReportAgentEnd();
  // A release that had to register again may have shown a box in which the agent was closed.
  if (alive.expired()) return 0;
  CloseMeterSession();
  if (alive.expired()) return 0;
  UINT result = WinExec(command.c_str(), SW_HIDE);
  if (static_cast<uint16_t>(result) >= 32)
    PostMessage(WM_CLOSE);
  else
    ShowAgentMessage(agent_res::kIdsStarterFailed, MB_ICONSTOP, kStarterFile, static_cast<int>(result));
  return 0;
}

LRESULT MainFrame::OnPleaseCloseMe(WPARAM wParam, LPARAM) {
  if (wParam != kPleaseCloseMeKey) return 1;
  std::weak_ptr<int> alive = m_lifetime;
  ReportAgentEnd();
  if (alive.expired()) return 0;
  CloseMeterSession();
  if (alive.expired()) return 0;
  return SendMessage(WM_CLOSE);  // the frame is gone when this returns
}

BOOL MainFrame::OnQueryEndSession() {
  if (!CFrameWnd::OnQueryEndSession()) return FALSE;
  // Releases and end reports first: ending the use of VINES closes every socket.
  CloseMeterSession();
  Vines().EndUse();
  return TRUE;
}
