// The windows the agent admitted, the metered names the service sent, and the waiting list;
// the rules that admit, refuse, hide and close applications.
#pragma once

#include <list>
#include <map>
#include <string>

#include "platform/win/win32.h"
#include "service/wire_records.h"

class MeterSession;

class AppTable {
 public:
  explicit AppTable(MeterSession* owner);
  // Releases every window still held (their applications keep running).
  virtual ~AppTable();
  AppTable(const AppTable&) = delete;
  AppTable& operator=(const AppTable&) = delete;

  // TRUE when the window is admitted; FALSE when refused (and asked to close) or when the
  // request record cannot be allocated.
  virtual BOOL Admit(HWND window, const std::string& path);
  // TRUE when the window had an entry and its application was released.
  virtual BOOL Withdraw(HWND window);
  void JoinWaitingList(AppRecord& record);

  BOOL AddMeteredName(const std::string& name);
  BOOL RemoveMeteredName(const std::string& name);
  // Leaves name in the form of its last lookup, so the caller sends the form that matched.
  BOOL IsMetered(std::string& name) const;

  uint16_t RequestUse(AppRecord& record);
  uint16_t ReleaseUse(const std::string& path);

  const std::map<HWND, std::string>& Windows() const { return m_windows; }
  const std::list<std::string>& MeteredNames() const { return m_meteredNames; }
  std::list<std::string>& WaitingList() { return m_waitingList; }

 private:
  bool OnWaitingList(const std::string& path) const;

  // Keyed by the whole handle: X window ids of different programs share their low 16 bits.
  std::map<HWND, std::string> m_windows;
  std::list<std::string> m_meteredNames;  // upper-case, without ".EXE"; newest first
  std::list<std::string> m_waitingList;   // paths as admitted; newest first
  MeterSession* m_owner;
};

// When the name contains ".EXE" anywhere, its last four characters go.
std::string StripExeSuffix(std::string name);
// Everything after the last backslash, else after the last colon.
std::string StripDirectory(std::string name);

constexpr const char* kHideProperty = "LShide";
