// The application table.
#include "agent/app_table.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "agent/meter_session.h"
#include "agent/show_agent_message.h"
#include "common/debug_log.h"
#include "platform/appframe/afxwin.h"
#include "resources/agent_resources.h"
#include "service/memory.h"
#include "protocol/program_name.h"
#include "protocol/status_codes.h"

namespace {

// Reads up to the first NUL or the whole field, so a field that fills its size without a
// terminator still gives at most size characters.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

HANDLE AgentInstance() {
  CWinApp* app = AfxGetApp();
  // Without an application object the property still gets a non-null value, because readers of
  // kHideProperty test only for non-null.
  return app ? app->m_hInstance : reinterpret_cast<HANDLE>(1);
}

bool IsRefusal(uint16_t s) {
  // A status below kServiceCodes counts as admitted, because the request did not reach the
  // service. Every status from kServiceCodes up is a refusal, except the two quiet admissions.
  return s >= status::kServiceCodes && s != status::kAdmittedQuietly && s != status::kAdmittedQuietlyToo;
}

}  // namespace

AppTable::AppTable(MeterSession* owner) : m_owner(owner) {}

AppTable::~AppTable() { ReleaseAll(); }

void AppTable::ReleaseAll() {
  std::map<HWND, std::string> windows;
  // The map is swapped out first, so a release that re-enters the table finds it empty and no
  // window is released twice.
  windows.swap(m_windows);
  m_unconfirmed.clear();
  m_reportedOnly.clear();
  for (auto& [window, path] : windows) ReleaseUse(path);
}

BOOL AppTable::AddMeteredName(const std::string& name) {
  std::string normal = name;
  CharUpperA(normal.data());
  // Stored upper-case with ".EXE" stripped, in the same form IsMetered compares. Duplicates are
  // not checked; the newest name goes first.
  m_meteredNames.push_front(protocol::StripExeAnywhere(normal));
  return TRUE;
}

BOOL AppTable::RemoveMeteredName(const std::string& name) {
  auto it = std::find(m_meteredNames.begin(), m_meteredNames.end(), name);
  // The comparison is exact, so name must already be in the stored form; only the first match is
  // removed.
  if (it == m_meteredNames.end()) return FALSE;
  m_meteredNames.erase(it);
  return TRUE;
}

BOOL AppTable::IsMetered(std::string& name) const {
  if (m_meteredNames.empty()) return FALSE;
  auto listed = [this](const std::string& n) {
    return std::find(m_meteredNames.begin(), m_meteredNames.end(), n) != m_meteredNames.end();
  };
  // The whole path is tried first, then the form after StripDirectory; name keeps whichever form
  // was tried last.
  name = protocol::StripExeAnywhere(name);
  if (listed(name)) return TRUE;
  name = protocol::StripDirectory(name);
  return listed(name);
}

uint16_t AppTable::RequestUse(AppRecord& record) {
  std::string path = FieldText(record.application, sizeof record.application);
  std::string name = path;
  // A metered name goes to the service as a request; any other name only gets a start report. The
  // caller receives that call's status.
  if (IsMetered(name)) return m_owner->RequestApplication(record);
  return m_owner->ReportStart(path);
}

uint16_t AppTable::ReleaseUse(const std::string& path) {
  std::string name = path;
  // name now holds the form that matched, and that form is what ReturnApplication sends.
  if (IsMetered(name)) return m_owner->ReturnApplication(name);
  return m_owner->ReportEnd(path);
}

bool AppTable::OnWaitingList(const std::string& path) const {
  return std::find(m_waitingList.begin(), m_waitingList.end(), path) != m_waitingList.end();
}

BOOL AppTable::Admit(HWND window, const std::string& path) { return Judge(window, path, false); }

BOOL AppTable::AdmitRunning(HWND window, const std::string& path) { return Judge(window, path, true); }

BOOL AppTable::Judge(HWND window, const std::string& path, bool running) {
  MeterSession::Use use(m_owner);  // a box below may close the session: it stays until we return
  // The copy stops one byte short of the field, so a long path is cut and the field's last byte is
  // not written.
  auto* record = reinterpret_cast<AppRecord*>(MeterAlloc(sizeof(AppRecord)));
  if (!record) return FALSE;
  std::memcpy(record->application, path.data(), std::min(path.size(), sizeof record->application - 1));

  std::string name = path;
  bool metered = IsMetered(name);
  uint16_t status = RequestUse(*record);
  bool refused = IsRefusal(status);
  // A refused new window is marked and hidden. OnDestroyWindow later sees the mark and only
  // removes it, so nothing is released for a window the table never held.
  if (refused && !running) {
    SetPropA(window, kHideProperty, AgentInstance());
    ShowWindow(window, SW_HIDE);
  }
  if (refused) {
    if (status == status::kAllCopiesInUse) {
      int answer;
      // A path already on the waiting list gets only a notice, and its wait is renewed as if the
      // user had answered yes.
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
    // A session closed meanwhile has already given back what it held: nothing more is kept.
    if (m_owner->IsClosed()) {
      // Status 0 means the service granted a copy, which is given back at once. A lower nonzero
      // status never reached the service, so nothing is returned.
      if (status == 0) ReleaseUse(path);
      return TRUE;
    }
    m_windows[window] = path;
    // Admitted without the service's word: asked again once the service answers.
    if (metered && status != 0 && status < status::kServiceCodes) {
      DebugLog("request for %s did not reach the service (%u): let through until it answers", path.c_str(), status);
      m_unconfirmed.insert(window);
    } else
      m_unconfirmed.erase(window);
    // A window admitted as not metered is remembered, so MeterRunning can request it if its name
    // becomes metered later.
    if (metered)
      m_reportedOnly.erase(window);
    else
      m_reportedOnly.insert(window);
    return TRUE;
  }
  // A program that ran before is asked as its user would ask it: it may want to save.
  if (running) {
    PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    return FALSE;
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
  // On a failed release the entry stays, and ReleaseAll tries again when the table is destroyed.
  if (ReleaseUse(it->second) != 0) return FALSE;  // released again when the table goes
  m_windows.erase(window);
  m_unconfirmed.erase(window);
  m_reportedOnly.erase(window);
  return TRUE;
}

bool AppTable::RequestUnconfirmed() {
  MeterSession::Use use(m_owner);
  while (!m_unconfirmed.empty() && !m_owner->IsClosed()) {
    HWND window = *m_unconfirmed.begin();
    m_unconfirmed.erase(m_unconfirmed.begin());
    auto it = m_windows.find(window);
    // The window was withdrawn while an earlier Judge showed a box.
    if (it == m_windows.end()) continue;
    std::string path = it->second;
    // The entry is removed before Judge, which enters the window again only if it is admitted. A
    // refused window is asked to close and is not kept.
    m_windows.erase(it);
    Judge(window, path, true);
    if (m_unconfirmed.count(window)) return false;  // still out of reach
  }
  return true;
}

void AppTable::MeterRunning() {
  MeterSession::Use use(m_owner);
  std::vector<HWND> named;
  // The windows are collected first, because Judge changes m_reportedOnly and m_windows.
  for (HWND window : m_reportedOnly) {
    auto it = m_windows.find(window);
    std::string name = it == m_windows.end() ? std::string() : it->second;
    if (!name.empty() && IsMetered(name)) named.push_back(window);
  }
  // Each may show a box, in which the table changes: every window is looked up afresh.
  for (HWND window : named) {
    if (m_owner->IsClosed()) return;
    auto it = m_windows.find(window);
    if (it == m_windows.end() || !m_reportedOnly.count(window)) continue;
    std::string path = it->second;
    m_windows.erase(it);
    m_reportedOnly.erase(window);
    // The unmetered run is ended before the metered request, so every start report has its end.
    m_owner->ReportEnd(path);
    Judge(window, path, true);
  }
}

void AppTable::JoinWaitingList(AppRecord& record) {
  std::string path = FieldText(record.application, sizeof record.application);
  // An existing entry is dropped and re-added at the front only if the service accepts the wait.
  if (auto it = std::find(m_waitingList.begin(), m_waitingList.end(), path); it != m_waitingList.end())
    m_waitingList.erase(it);
  auto* wait = reinterpret_cast<WaitRecord*>(MeterAlloc(sizeof(WaitRecord)));
  if (!wait) return;
  wait->applicationNumber = record.applicationNumber;
  uint16_t status = m_owner->RequestNotification(*wait);
  // The path stays listed when the service accepts or reports it already waiting; on any other
  // status it is left off the list.
  if (status == 0 || status == status::kAlreadyWaiting) m_waitingList.push_front(path);
  MeterFree(wait);
}
