// The windows the agent admitted, the metered names and the waiting list.
#pragma once

#include <string>

#include "platform/win/win32.h"

class MeterSession;

class AppTable {
 public:
  explicit AppTable(MeterSession* owner);
  virtual ~AppTable();
  AppTable(const AppTable&) = delete;
  AppTable& operator=(const AppTable&) = delete;

  // TRUE when the window is admitted; FALSE when refused (and asked to close).
  virtual BOOL Admit(HWND window, const std::string& path);
  // TRUE when the window had an entry and its application was released.
  virtual BOOL Withdraw(HWND window);

 private:
  MeterSession* m_owner;
};
