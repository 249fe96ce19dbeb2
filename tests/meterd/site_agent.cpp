// A stand-in agent for the multi-host tests, run on a workstation: the agent's calls through the
// real library and stubs, and its recovery (a lost call binds the service name again, registers
// the same identity again, announces its channel and repeats the call). It says what happens on
// standard output, one line each, and takes "return" and "quit" on standard input.
//
//   site_agent --service NAME --user USER [--program PATH] [--wait] [--cycle-ms N] [--keepalive-ms N]
//
// --cycle-ms: request and return the program again and again, a seat held N ms each time (load);
// the counts are printed at the end. Otherwise the program is requested once and held.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/vines/address.h"
#include "platform/vines/vnsapi.h"
#include "service/rpc_stubs.h"

namespace {

using Clock = std::chrono::steady_clock;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool Lost(uint16_t status) { return status == 151 || status == 157; }

class StandIn {
 public:
  StandIn(std::string service, const std::string& user) : m_service(std::move(service)) {
    std::strncpy(m_registration.userName, user.c_str(), 63);
    // The identity the service knows it by stays the same through every registration.
    for (size_t i = 0; i < user.size(); ++i) m_registration.nonce.bytes[i % 6] ^= static_cast<uint8_t>(user[i] + i);
  }
  ~StandIn() {
    if (m_channel) VnsCloseSocket(m_channel);
  }

  // Binds and registers until it works; says where it is served.
  void Connect(bool moved) {
    for (;;) {
      uint8_t scratch[64] = {};
      if (VnsBindService(m_service.c_str(), m_destination, scratch) == 0 && Register() == 0) break;
      // An agent's pace of tries: no service answers yet, so there is nothing to wait on.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string line = "served " + vines::FormatAddress(m_destination);
    if (moved) {
      char after[64];
      std::snprintf(after, sizeof after, " after %.3f", std::chrono::duration<double>(Clock::now() - m_lostAt).count());
      line += after;
    }
    Say(line);
  }

  // One call with the agent's recovery: once lost, bind, register and repeat it once.
  uint16_t Call(const std::function<uint16_t()>& call) {
    uint16_t status = call();
    if (!Lost(status)) return status;
    m_lostAt = Clock::now();
    Say("lost " + std::to_string(status));
    Connect(true);
    return call();
  }

  AppRecord Record(const std::string& path) const {
    AppRecord r{};
    std::strncpy(r.application, path.c_str(), 259);
    std::memcpy(r.userName, m_registration.userName, 64);
    r.nonce = m_registration.nonce;
    r.applicationNumber = kAnyApplication;
    r.registrationNumber = m_registration.registrationNumber;
    r.agentNumber = m_registration.agentNumber;
    return r;
  }
  // The verdict, or the status when the call failed (0x10000 added).
  uint32_t Request(const std::string& path, uint16_t* application = nullptr) {
    AppRecord r{};
    uint16_t status = Call([&] {
      r = Record(path);
      return rpcRequestApplication(m_destination, r);
    });
    if (application) *application = r.applicationNumber;
    return status ? 0x10000u + status : r.verdict;
  }
  uint16_t Return(const std::string& path) {
    return Call([&] {
      AppRecord r = Record(path);
      return rpcReturnApplication(m_destination, r);
    });
  }
  uint16_t Wait(uint16_t application) {
    return Call([&] {
      WaitRecord w{};
      std::memcpy(w.userName, m_registration.userName, 64);
      w.applicationNumber = application;
      w.registrationNumber = m_registration.registrationNumber;
      w.agentNumber = m_registration.agentNumber;
      return rpcJoinWaitingList(m_destination, w);
    });
  }
  uint16_t KeepAlive() {
    return Call([&] { return rpcKeepAlive(m_destination, m_registration.agentNumber); });
  }
  // Reports every availability notification waiting on the channel.
  void Drain() {
    for (;;) {
      uint8_t buffer[520] = {};
      IoDescriptor io{};
      io.socket = m_channel;
      io.buffer = buffer;
      io.length = sizeof buffer;
      io.word12 = 4;
      if (VnsReceive(&io) != 0 || io.completionStatus != 0) return;
      uint32_t type;
      std::memcpy(&type, buffer, 4);
      if (type == 7) Say("available " + std::string(reinterpret_cast<const char*>(buffer + 76), strnlen(reinterpret_cast<const char*>(buffer + 76), 444)));
    }
  }

 private:
  uint16_t Register() {
    RegistrationRecord record = m_registration;
    record.registrationNumber = 0;
    record.agentNumber = 0;
    if (uint16_t status = rpcRegisterAgent(m_destination, record)) return status;
    m_registration = record;
    if (!m_channel && VnsOpenSocket(&m_channel, 3, 1, -1, m_channelAddress, 0) != 0) return 1;
    uint8_t serviceAddress[16], block[16];
    uint32_t value;
    if (uint16_t status = rpcGetNotifyAddress(m_destination, serviceAddress, value, block)) return status;
    return rpcRegisterNotifyAddress(m_destination, m_registration.agentNumber, m_channelAddress);
  }

  std::string m_service;
  RegistrationRecord m_registration{};
  uint8_t m_destination[16] = {};
  uint32_t m_channel = 0;
  uint8_t m_channelAddress[16] = {};
  Clock::time_point m_lostAt;
};

bool Admitted(uint32_t verdict) { return verdict == 0 || verdict == 11006 || verdict == 11019; }

// A line from standard input when one is waiting; "quit" at its end.
std::string Command() {
  static std::string pending;
  pollfd p{0, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0) {
    char chunk[256];
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) return "quit";
    pending.append(chunk, static_cast<size_t>(n));
  }
  auto nl = pending.find('\n');
  if (nl == std::string::npos) return "";
  std::string line = pending.substr(0, nl);
  pending.erase(0, nl + 1);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"site_agent: a stand-in agent for the multi-host tests"};
  std::string service, user, program;
  bool wait = false;
  int cycleMs = 0, keepAliveMs = 1000;
  app.add_option("--service", service)->required();
  app.add_option("--user", user)->required();
  app.add_option("--program", program);
  app.add_flag("--wait", wait);
  app.add_option("--cycle-ms", cycleMs);
  app.add_option("--keepalive-ms", keepAliveMs);
  CLI11_PARSE(app, argc, argv);

  StandIn agent(service, user);
  agent.Connect(false);
  bool held = false;
  long granted = 0, refused = 0, failed = 0;
  if (!program.empty() && cycleMs == 0) {
    uint16_t application = kAnyApplication;
    uint32_t verdict = agent.Request(program, &application);
    held = Admitted(verdict);
    Say(held ? "granted" : "refused " + std::to_string(verdict));
    if (!held && wait && verdict == 11008) Say(agent.Wait(application) == 0 ? "waiting" : "not waiting");
  }
  auto nextKeepAlive = Clock::now() + std::chrono::milliseconds(keepAliveMs);
  for (;;) {
    std::string command = Command();
    if (command == "quit") break;
    if (command == "return" && held) {
      uint16_t status = agent.Return(program);
      held = status != 0;
      Say(status == 0 ? "returned" : "return failed " + std::to_string(status));
    }
    if (cycleMs > 0) {
      // A user's cycle: the seat is held (or the refusal taken) for a while on purpose.
      uint32_t verdict = agent.Request(program);
      if (Admitted(verdict)) {
        ++granted;
        std::this_thread::sleep_for(std::chrono::milliseconds(cycleMs));
        if (agent.Return(program) != 0) ++failed;
      } else if (verdict > 0xFFFF) {
        ++failed;
      } else {
        ++refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(cycleMs));
      }
    } else {
      // The next command, or the next look at the notifications, whichever comes first.
      pollfd in{0, POLLIN, 0};
      ::poll(&in, 1, 20);
    }
    agent.Drain();
    if (Clock::now() >= nextKeepAlive) {
      agent.KeepAlive();
      nextKeepAlive = Clock::now() + std::chrono::milliseconds(keepAliveMs);
    }
  }
  if (cycleMs > 0)
    Say("cycles granted " + std::to_string(granted) + " refused " + std::to_string(refused) + " failed " +
        std::to_string(failed));
  return 0;
}
