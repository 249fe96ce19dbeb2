// The agent's standing registration with the meter service. It owns the application table,
// the binding and the notification channel, holds the agent's identity and the numbers the
// service gave it, and fills the records of requests, returns, waiting-list requests and
// event reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocol/event_record.h"
#include "protocol/wire_records.h"

class AgentBindingHost;
class AppTable;
class ServiceBinding;
class NotifyChannel;

class MeterSession {
 public:
  MeterSession();
  virtual ~MeterSession();
  MeterSession(const MeterSession&) = delete;
  MeterSession& operator=(const MeterSession&) = delete;

  // Message boxes run the loop, and a handler inside one may close this session (a logout, a
  // close request, a restart). While a Use is alive the session is only marked closed; it is
  // deleted when the last Use ends. Code that opened a box checks IsClosed() afterwards.
  class Use {
   public:
    explicit Use(MeterSession* session);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    MeterSession* m_session;
  };
  static void Destroy(MeterSession* session);
  bool IsClosed() const { return m_closed; }

  virtual bool Start();
  bool BindService();
  bool ReadIdentity();
  virtual bool Register();
  bool LoadMeteredNames(AppTable& table);
  virtual void CheckKeepAlive();
  virtual bool ReceiveNotification();

  uint16_t RequestApplication(AppRecord& record);
  uint16_t ReturnApplication(const std::string& name);
  uint16_t RequestNotification(WaitRecord& record);
  uint16_t ReportStart(const std::string& modulePath);
  uint16_t ReportEnd(const std::string& modulePath);
  uint16_t SendEventReport(EventRecord& record);

  AppTable* GetAppTable() const { return m_appTable; }
  ServiceBinding* GetBinding() const { return m_binding; }
  NotifyChannel* GetChannel() const { return m_channel; }
  const std::string& UserName() const { return m_userName; }
  uint32_t RegistrationNumber() const { return m_registrationNumber; }
  uint16_t AgentNumber() const { return m_agentNumber; }
  const NonceBlock& Nonce() const { return m_nonce; }
  const StationBlock& Station() const { return m_station; }
  uint32_t LastContactTime() const { return m_lastContact; }

 protected:
  void ReplaceAppTable(AppTable* table);

 private:
  std::string m_userName;
  uint32_t m_registrationNumber = 0;
  uint16_t m_agentNumber = 0;
  NonceBlock m_nonce{};
  StationBlock m_station{};
  uint32_t m_lastContact = 0;
  uint32_t m_checkTime = 0;
  NotifyChannel* m_channel = nullptr;
  AppTable* m_appTable = nullptr;
  ServiceBinding* m_binding = nullptr;
  AgentBindingHost* m_bindingHost = nullptr;  // the binding's way back to the agent
  int m_uses = 0;
  bool m_closed = false;
};

// How the main frame makes its sessions; tests install their own. Null when none can be made.
using MeterSessionFactory = std::function<MeterSession*()>;
void SetMeterSessionFactory(MeterSessionFactory factory);
MeterSession* CreateMeterSession();
