// Binding, handshake and the recovery rules of the procedure wrappers.
#include "service/service_binding.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/win/win32.h"
#include "service/rpc_stubs.h"
#include "protocol/status_codes.h"
#include "service/vines_client.h"

namespace {

// The buffer starts zeroed and at most 512 characters are written into it, so it stays terminated.
std::string OwnProgramPath() {
  char path[513] = {};
  GetModuleFileNameA(nullptr, path, 512);
  return path;
}

}  // namespace

ServiceBinding::ServiceBinding(BindingHost* host) : m_host(host) {}

bool IsServiceVersionAccepted(const VersionRecord& v) {
  // Only major version 1 is accepted: minors 1 to 10 at any revision, or minor 0 from revision 4.
  // For example, 1.0.4 passes, while 1.0.3 and 1.11 are refused.
  return v.major == 1 && ((v.minor >= 1 && v.minor <= 10) || (v.minor == 0 && v.revision >= 4));
}

uint16_t ServiceBinding::Bind() {
  uint8_t scratch[64];
  // Binding writes the service's address into m_serviceAddress, which every procedure wrapper
  // passes to its stub.
  return Vines().BindService(m_serviceName.c_str(), m_serviceAddress, scratch);
}

// Tries up to attempts times, yielding with Sleep(0) between failures. It returns the last status,
// or 1 when attempts is 0 or less.
uint16_t ServiceBinding::Rebind(int attempts) {
  uint16_t status = 1;
  for (int i = 0; i < attempts; ++i) {
    status = Bind();
    if (status == 0) break;
    Sleep(0);
  }
  return status;
}

// Only a lost binding (151 or 157) starts a recovery: one rebind, then one repeat whose status is
// final. If the rebind fails, its status is returned and the call is not repeated.
uint16_t ServiceBinding::RuleA(const StubCall& call) {
  uint16_t status = call();
  if (!status::IsBindingLost(status)) return status;
  uint16_t rebound = Rebind(1);
  if (rebound != 0) return rebound;
  return call();
}

uint16_t ServiceBinding::RuleB(const StubCall& call) {
  uint16_t status = call();
  if (!status::IsBindingLost(status)) return status;
  uint16_t rebound = Rebind(1);
  status = rebound != 0 ? rebound : call();
  // The host hears the outcome only when a recovery was attempted, and that includes a failed
  // rebind.
  if (m_host) m_host->RecoveryEnded(status);
  return status;
}

uint16_t ServiceBinding::RuleC(const StubCall& call) {
  uint16_t status = call();
  if (!status::IsBindingLost(status)) return status;
  uint16_t rebound = Rebind(1);
  if (rebound != 0) {
    status = rebound;
  } else {
    // The status stays kReregistrationFailed when there is no host or Reregister fails. The call
    // is repeated only after a successful registration.
    status = status::kReregistrationFailed;
    bool registered = m_host && m_host->Reregister();
    // The registration may have shown the version refusal; a host closed meanwhile is over.
    if (m_host && m_host->IsClosed()) return status;
    if (registered) status = call();
  }
  if (m_host) m_host->RecoveryEnded(status);
  return status;
}

uint16_t ServiceBinding::Handshake(RegistrationRecord& registration) {
  VersionRecord version{};
  // The steps run in order: version, then info, then registration. A failure at any step skips the
  // rest.
  uint16_t status = GetServiceVersion(version);
  if (status != 0) return status;
  if (!IsServiceVersionAccepted(version)) {
    if (m_host) m_host->VersionRefused(version);
    return status::kVersionRefused;
  }
  ServiceInfoRecord info{};
  status = GetServiceInfo(info);
  if (status != 0) return status;
  // The service's 0 stands for the shortest interval.
  if (m_host) m_host->SetKeepAliveInterval(info.words[3] == 0 ? 1 : info.words[3]);
  // Registration runs under rule A, so a lost binding here is rebound and repeated without asking
  // the host to register again or telling it the outcome.
  return RuleA([&] { return rpcRegisterAgent(m_serviceAddress, registration); });
}

uint16_t ServiceBinding::GetServiceVersion(VersionRecord& version) {
  return RuleA([&] { return rpcGetVersion(m_serviceAddress, version); });
}

uint16_t ServiceBinding::GetServiceInfo(ServiceInfoRecord& info) {
  return RuleA([&] { return rpcGetServiceInfo(m_serviceAddress, info); });
}

uint16_t ServiceBinding::ListApplications(AppListPage& page, uint32_t& cursor) {
  // Listing, keep-alive and the application and waiting-list requests all use rule C: after a lost
  // binding the host registers again before the call is repeated.
  return RuleC([&] { return rpcListApplications(m_serviceAddress, 0, page, cursor); });
}

uint16_t ServiceBinding::GetNotifyAddress(uint8_t address[16], uint32_t& value, uint8_t block[16]) {
  // The notification-address calls use rule B: rebind and repeat, then report to the host, without
  // registering again.
  return RuleB([&] { return rpcGetNotifyAddress(m_serviceAddress, address, value, block); });
}

uint16_t ServiceBinding::RegisterNotifyAddress(uint16_t agentNumber, const uint8_t channelAddress[16]) {
  return RuleB([&] { return rpcRegisterNotifyAddress(m_serviceAddress, agentNumber, channelAddress); });
}

uint16_t ServiceBinding::KeepAlive(uint16_t agentNumber) {
  return RuleC([&] { return rpcKeepAlive(m_serviceAddress, agentNumber); });
}

uint16_t ServiceBinding::RequestApplication(AppRecord& record) {
  uint16_t status = RuleC([&] { return rpcRequestApplication(m_serviceAddress, record); });
  // A successful call can still carry the service's refusal in record.verdict, which then becomes
  // the status, for example 11008.
  if (status == 0 && record.verdict != 0) status = record.verdict;
  return status;
}

uint16_t ServiceBinding::ReturnApplication(AppRecord& record) {
  return RuleC([&] { return rpcReturnApplication(m_serviceAddress, record); });
}

uint16_t ServiceBinding::RequestNotification(WaitRecord& record) {
  return RuleC([&] { return rpcJoinWaitingList(m_serviceAddress, record); });
}

bool ServiceBinding::FindService() {
  char user[68] = {};
  if (Vines().GetLoginName(user) == 0) {
    // Terminated by hand in case the library fills all 68 bytes.
    user[67] = '\0';
    char value[68] = {};
    char second[68] = {};
    if (Vines().ReadAttribute(user, "!setstlegal", value, second) == 0) {
      value[67] = '\0';
      std::string name = value;
      // A quoted value loses its first character and its last, whatever that is.
      if (!name.empty() && name[0] == '"') name = name.size() >= 2 ? name.substr(1, name.size() - 2) : "";
      m_serviceName = name;
      // Any attribute that is read wins, even an empty one, and the profile is not consulted.
      return true;
    }
  }

  // The profile beside the agent: its path with "EXE" turned into "INI". The last occurrence
  // is taken, so a folder such as LIBEXEC does not stand in for the file's own extension.
  std::string profile = m_host ? m_host->ModulePath() : OwnProgramPath();
  // The path is upper-cased so that EXE matches in any case, and the whole path stays upper-case.
  // For example, /opt/app/zentorix.exe becomes /OPT/APP/ZENTORIX.INI.
  for (auto& c : profile) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto exe = profile.rfind("EXE");
  if (exe == std::string::npos) return false;
  profile.replace(exe, 3, "INI");

  char name[64] = {};
  // With an empty default, a missing profile, section or key leaves the name empty, and the search
  // then fails.
  GetPrivateProfileStringA("Main", "MainService", "", name, sizeof name, profile.c_str());
  m_serviceName = name;
  if (m_serviceName.empty()) return false;
  char completed[65] = {};
  std::strncpy(completed, name, 64);
  // The name is completed in a 65-byte copy and terminated again after the library call.
  Vines().CompleteName(completed);
  completed[64] = '\0';
  m_serviceName = completed;
  return true;
}
