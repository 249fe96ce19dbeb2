// The agent's standing registration with the meter service; owns the application table.
#pragma once

#include <functional>
#include <string>

#include "platform/win/win32.h"

class AppTable;

class MeterSession {
 public:
  MeterSession();
  virtual ~MeterSession();
  MeterSession(const MeterSession&) = delete;
  MeterSession& operator=(const MeterSession&) = delete;

  // True when the agent is registered and ready.
  virtual bool Start();
  // Registers (again): handshake, numbers, channel announcement.
  virtual bool Register();
  virtual void CheckKeepAlive();
  // Fetches and handles one notification; false when none was waiting.
  virtual bool ReceiveNotification();

  AppTable* GetAppTable() const { return m_appTable; }

 protected:
  void ReplaceAppTable(AppTable* table);

 private:
  std::string m_userName;
  AppTable* m_appTable;
};

// How the main frame makes its sessions; tests install their own. Null when none can be made.
using MeterSessionFactory = std::function<MeterSession*()>;
void SetMeterSessionFactory(MeterSessionFactory factory);
MeterSession* CreateMeterSession();
