// The windows the agent admitted, the metered names the service sent, and the waiting list;
// the rules that admit, refuse, hide and close applications.
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>

#include "platform/win/win32.h"
#include "protocol/wire_records.h"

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
  // A program that was running before this table knew it (a new session, a newly metered
  // name): requested like a new one and asked about when refused, but neither hidden nor
  // forced: it is only asked to close as its user would (it may save, or decline).
  BOOL AdmitRunning(HWND window, const std::string& path);
  // TRUE when the window had an entry and its application was released.
  virtual BOOL Withdraw(HWND window);
  // Returns (or reports the end of) every window held and forgets them; the programs go on.
  void ReleaseAll();
  // Requests again the first window admitted only because the service could not be reached;
  // false when the service still cannot be reached (the rest wait for a later call).
  bool RequestUnconfirmed();
  // Windows entered as not metered whose name the list now holds: their run as an unmetered
  // program is ended and they are requested as running programs.
  void MeterRunning();
  void JoinWaitingList(AppRecord& record);

  BOOL AddMeteredName(const std::string& name);
  BOOL RemoveMeteredName(const std::string& name);
  // Leaves name in the form of its last lookup, so the caller sends the form that matched.
  BOOL IsMetered(std::string& name) const;

  uint16_t RequestUse(AppRecord& record);
  uint16_t ReleaseUse(const std::string& path);

  const std::map<HWND, std::string>& Windows() const { return m_windows; }
  const std::set<HWND>& Unconfirmed() const { return m_unconfirmed; }
  const std::list<std::string>& MeteredNames() const { return m_meteredNames; }
  std::list<std::string>& WaitingList() { return m_waitingList; }

 private:
  bool OnWaitingList(const std::string& path) const;
  BOOL Judge(HWND window, const std::string& path, bool running);

  // Keyed by the whole handle: X window ids of different programs share their low 16 bits.
  std::map<HWND, std::string> m_windows;
  std::list<std::string> m_meteredNames;  // upper-case, without ".EXE"; newest first
  std::list<std::string> m_waitingList;   // paths as admitted; newest first
  std::set<HWND> m_unconfirmed;           // admitted because the request failed on the way
  std::set<HWND> m_reportedOnly;          // admitted as not metered: a start report went out
  MeterSession* m_owner;
};

constexpr const char* kHideProperty = "LShide";
