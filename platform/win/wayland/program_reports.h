// One report per process, for the compositor adapters: a program's first native window
// starts it, the end of its last window ends it. Compositors do not say which toplevel is a
// dialog of another, and a program's dialog must not count as a second copy of the program.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/win/wayland/desktop_adapter.h"
#include "platform/win/wayland/handle_table.h"

namespace win::wayland {

class ProgramReports {
 public:
  explicit ProgramReports(HandleTable& handles) : m_handles(handles) {}

  // A native window `id` of process `pid` (0 when unknown: the window then stands alone) has
  // opened; `appHint` names the program when its process does not.
  void Opened(const std::string& id, long pid, const std::string& appHint, std::vector<WindowEvent>& events);
  void Closed(const std::string& id, std::vector<WindowEvent>& events);

  struct Listed {
    std::string id;
    long pid = 0;
    std::string appHint;
  };
  // The compositor's whole list of native program windows: those not known open, known ones
  // missing from it close. The first list is what was there before: its programs are reported
  // `before`.
  void Reconcile(const std::vector<Listed>& windows, std::vector<WindowEvent>& events);

 private:
  void Open(const std::string& id, long pid, const std::string& appHint, bool before, std::vector<WindowEvent>& events);

  HandleTable& m_handles;
  std::map<std::string, std::string> m_windows;  // open native windows: compositor id -> program
  std::map<std::string, HWND> m_programs;        // program -> the handle it was reported under
  bool m_listed = false;                         // the compositor's list has been read once
};

}  // namespace win::wayland
