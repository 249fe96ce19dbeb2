#include "platform/win/wayland/program_reports.h"

#include "platform/win/wayland/program_path.h"

#include <set>

namespace win::wayland {

void ProgramReports::Opened(const std::string& id, long pid, const std::string& appHint,
                            std::vector<WindowEvent>& events) {
  Open(id, pid, appHint, false, events);
}

void ProgramReports::Open(const std::string& id, long pid, const std::string& appHint, bool before,
                          std::vector<WindowEvent>& events) {
  if (m_windows.count(id)) return;
  std::string program = pid > 0 ? "pid " + std::to_string(pid) : "window " + id;
  m_windows[id] = program;
  if (m_programs.count(program)) return;
  HWND handle = m_handles.HandleFor(id);
  if (!handle) return;  // every handle taken: nothing to report it under
  m_programs[program] = handle;
  events.push_back({true, handle, ProgramPath(pid, appHint), before});
}

void ProgramReports::Reconcile(const std::vector<Listed>& windows, std::vector<WindowEvent>& events) {
  std::set<std::string> listed;
  for (const Listed& w : windows) listed.insert(w.id);
  std::vector<std::string> gone;
  for (const auto& [id, program] : m_windows)
    if (!listed.count(id)) gone.push_back(id);
  for (const std::string& id : gone) Closed(id, events);
  for (const Listed& w : windows) Open(w.id, w.pid, w.appHint, !m_listed, events);
  m_listed = true;
}

void ProgramReports::Closed(const std::string& id, std::vector<WindowEvent>& events) {
  HWND own = m_handles.Find(id);
  auto window = m_windows.find(id);
  if (window == m_windows.end()) {
    if (own) m_handles.Forget(own);  // a window met only by a search
    return;
  }
  std::string program = window->second;
  m_windows.erase(window);
  auto reported = m_programs.find(program);
  if (own && (reported == m_programs.end() || reported->second != own)) m_handles.Forget(own);
  for (const auto& [other, owner] : m_windows)
    if (owner == program) return;  // the program still shows a window
  if (reported == m_programs.end()) return;
  events.push_back({false, reported->second, ""});
  // Compositors never give a window id twice, and the handle count goes on past this one.
  m_handles.Forget(reported->second);
  m_programs.erase(reported);
}

}  // namespace win::wayland
