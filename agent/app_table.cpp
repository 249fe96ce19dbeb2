// The application table.
#include "agent/app_table.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "agent/meter_session.h"
#include "agent/show_agent_message.h"
#include "platform/appframe/afxwin.h"
#include "resources/agent_resources.h"
#include "service/memory.h"
#include "service/status_codes.h"

namespace {

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

HANDLE AgentInstance() {
  CWinApp* app = AfxGetApp();
  return app ? app->m_hInstance : reinterpret_cast<HANDLE>(1);
}

bool IsRefusal(uint16_t s) {
  return s >= status::kServiceCodes && s != status::kAdmittedQuietly && s != status::kAdmittedQuietlyToo;
}

}  // namespace

std::string StripExeSuffix(std::string name) {
  if (name.find(".EXE") != std::string::npos) name.resize(name.size() - 4);
  return name;
}

std::string StripDirectory(std::string name) {
  auto cut = name.rfind('\\');
  if (cut == std::string::npos) cut = name.rfind(':');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

AppTable::AppTable(MeterSession* owner) : m_owner(owner) {}

AppTable::~AppTable() {
  for (auto& [window, path] : m_windows) ReleaseUse(path);
}

BOOL AppTable::AddMeteredName(const std::string& name) {
  std::string normal = name;
  CharUpperA(normal.data());
  m_meteredNames.push_front(StripExeSuffix(normal));
  return TRUE;
}

BOOL AppTable::RemoveMeteredName(const std::string& name) {
  auto it = std::find(m_meteredNames.begin(), m_meteredNames.end(), name);
  if (it == m_meteredNames.end()) return FALSE;
  m_meteredNames.erase(it);
  return TRUE;
}

BOOL AppTable::IsMetered(std::string& name) const {
  if (m_meteredNames.empty()) return FALSE;
  auto listed = [this](const std::string& n) {
    return std::find(m_meteredNames.begin(), m_meteredNames.end(), n) != m_meteredNames.end();
  };
  name = StripExeSuffix(name);
  if (listed(name)) return TRUE;
  name = StripDirectory(name);
  return listed(name);
}

uint16_t AppTable::RequestUse(AppRecord& record) {
  std::string path = FieldText(record.application, sizeof record.application);
  std::string name = path;
  if (IsMetered(name)) return m_owner->RequestApplication(record);
  return m_owner->ReportStart(path);
}

uint16_t AppTable::ReleaseUse(const std::string& path) {
  std::string name = path;
  if (IsMetered(name)) return m_owner->ReturnApplication(name);
  return m_owner->ReportEnd(path);
}

bool AppTable::OnWaitingList(const std::string& path) const {
  return std::find(m_waitingList.begin(), m_waitingList.end(), path) != m_waitingList.end();
}

BOOL AppTable::Admit(HWND window, const std::string& path) {
  MeterSession::Use use(m_owner);  // a box below may close the session: it stays until we return
  auto* record = reinterpret_cast<AppRecord*>(MeterAlloc(sizeof(AppRecord)));
  if (!record) return FALSE;
  std::memcpy(record->application, path.data(), std::min(path.size(), sizeof record->application - 1));

  uint16_t status = RequestUse(*record);
  bool refused = IsRefusal(status);
  if (refused) {
    SetPropA(window, kHideProperty, AgentInstance());
    ShowWindow(window, SW_HIDE);
    if (status == status::kAllCopiesInUse) {
      int answer;
      if (OnWaitingList(path)) {
        ShowAgentMessage(agent_res::kIdsNotYetAvailable, MB_ICONINFORMATION);
        answer = IDYES;
      } else {
        answer = ShowAgentMessage(agent_res::kIdsAllCopiesInUse, MB_YESNO | MB_ICONQUESTION);
      }
      // A session closed while the box was up (logout, close) asks the service for nothing more.
      if (answer == IDYES && !m_owner->IsClosed()) JoinWaitingList(*record);
    } else {
      ShowAgentMessage(agent_res::kIdsRequestFailed, MB_OK, path.c_str(), static_cast<int>(status));
    }
  }
  MeterFree(record);

  if (!refused) {
    m_windows[window] = path;
    return TRUE;
  }
  // For the agent's own window this closes the session; nothing of the table is used after.
  SendMessageA(window, WM_QUERYENDSESSION, 0, 0);
  PostMessageA(window, WM_CLOSE, 0, 0);
  return FALSE;
}

BOOL AppTable::Withdraw(HWND window) {
  MeterSession::Use use(m_owner);
  auto it = m_windows.find(window);
  if (it == m_windows.end()) return FALSE;
  if (ReleaseUse(it->second) != 0) return FALSE;  // released again when the table goes
  m_windows.erase(window);
  return TRUE;
}

void AppTable::JoinWaitingList(AppRecord& record) {
  std::string path = FieldText(record.application, sizeof record.application);
  if (auto it = std::find(m_waitingList.begin(), m_waitingList.end(), path); it != m_waitingList.end())
    m_waitingList.erase(it);
  auto* wait = reinterpret_cast<WaitRecord*>(MeterAlloc(sizeof(WaitRecord)));
  if (!wait) return;
  wait->applicationNumber = record.applicationNumber;
  uint16_t status = m_owner->RequestNotification(*wait);
  if (status == 0 || status == status::kWaitingListAccepted) m_waitingList.push_front(path);
  MeterFree(wait);
}
