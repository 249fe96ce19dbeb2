// The client's handle on the meter service: its name, the address binding that name gives, and
// every procedure behind the recovery rule that rebinds (and registers again) after a lost
// binding. Also the handshake that precedes every registration.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/wire_records.h"

// What the binding needs of the program that uses it: the registration a recovery repeats, and
// where the outcomes of recoveries and handshakes go. The binding decides; the host shows.
class BindingHost {
 public:
  virtual ~BindingHost() = default;
  // Registers again after a rebind; false when that failed.
  virtual bool Reregister() = 0;
  // The host's registration is over (a box shown meanwhile may have ended it): nothing more is
  // repeated for it.
  virtual bool IsClosed() const = 0;
  // A recovery of rules B and C ended: 0 when the client is connected again, else its status.
  virtual void RecoveryEnded(uint16_t status) = 0;
  // The service's version is not one the client works with; the handshake fails after this.
  virtual void VersionRefused(const VersionRecord& version) = 0;
  // The service's keep-alive interval in seconds (never 0), learnt by each handshake.
  virtual void SetKeepAliveInterval(uint16_t seconds) = 0;
  // The program's own file: its profile, beside it, may name the service.
  virtual std::string ModulePath() const = 0;
};

class ServiceBinding {
 public:
  // The host may be null: recoveries then only rebind and repeat.
  explicit ServiceBinding(BindingHost* host);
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
  BindingHost* m_host;
};

// The versions the agent works with: 1.0 from revision 4, and 1.1 to 1.10.
bool IsServiceVersionAccepted(const VersionRecord& version);
