// The agent's handle on the meter service: its name, the address binding that name gives, and
// every procedure behind the recovery rule that rebinds (and registers again) after a lost
// binding. Also the handshake that precedes every registration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocol/wire_records.h"

class MeterSession;
class MainFrame;

class ServiceBinding {
 public:
  explicit ServiceBinding(MeterSession* owner);
  ~ServiceBinding() = default;
  ServiceBinding(const ServiceBinding&) = delete;
  ServiceBinding& operator=(const ServiceBinding&) = delete;

  // Finds the service's VINES name: the user's directory attribute, else the agent's profile.
  bool FindService();
  uint16_t Bind();
  uint16_t Rebind(int attempts);
  // Version test, keep-alive interval, registration. 102 when the version is refused.
  uint16_t Handshake(RegistrationRecord& registration);

  uint16_t GetServiceVersion(VersionRecord& version);
  uint16_t GetServiceInfo(ServiceInfoRecord& info);
  uint16_t ListApplications(AppListPage& page, uint32_t& cursor);
  uint16_t GetNotifyAddress(uint8_t address[16], uint32_t& value, uint8_t block[16]);
  uint16_t RegisterNotifyAddress(uint16_t agentNumber, const uint8_t channelAddress[16]);
  uint16_t KeepAlive(uint16_t agentNumber);
  uint16_t RequestApplication(AppRecord& record);
  uint16_t ReturnApplication(AppRecord& record);
  uint16_t RequestNotification(WaitRecord& record);

  // Tells the main frame whether a recovery left the agent connected.
  void AfterRecovery(uint16_t status);

  const std::string& ServiceName() const { return m_serviceName; }
  void SetServiceName(const std::string& name) { m_serviceName = name; }
  const uint8_t* ServiceAddress() const { return m_serviceAddress; }

 private:
  using StubCall = std::function<uint16_t()>;
  uint16_t RuleA(const StubCall& call);  // rebind and repeat
  uint16_t RuleB(const StubCall& call);  // rebind, repeat, report
  uint16_t RuleC(const StubCall& call);  // rebind, register again, repeat, report

  uint8_t m_serviceAddress[16] = {};
  std::string m_serviceName;
  MeterSession* m_owner;
  MainFrame* m_mainFrame;
  std::weak_ptr<int> m_mainFrameAlive;
};

// The versions the agent works with: 1.0 from revision 4, and 1.1 to 1.10.
bool IsServiceVersionAccepted(const VersionRecord& version);
