// A simulated agent for meterd's tests: its calls go through the agent's own stubs and the
// real VINES library; it has a notification socket of its own.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/vines/vnsapi.h"
#include "service/rpc_stubs.h"

namespace testsupport {

// One simulated agent: a registration and a notification socket.
struct SimulatedAgent {
  RegistrationRecord registration{};
  uint32_t channel = 0;
  uint8_t channelAddress[16] = {};

  ~SimulatedAgent() {
    if (channel) VnsCloseSocket(channel);
  }
  uint16_t Register(const uint8_t* service, const std::string& user) {
    std::strncpy(registration.userName, user.c_str(), 63);
    registration.nonce.bytes[0] = static_cast<uint8_t>(user[0]);
    uint16_t status = rpcRegisterAgent(service, registration);
    if (status) return status;
    VnsOpenSocket(&channel, 3, 1, -1, channelAddress, 0);
    return rpcRegisterNotifyAddress(service, registration.agentNumber, channelAddress);
  }
  WaitRecord Wait(uint16_t applicationNumber) const {
    WaitRecord w{};
    w.applicationNumber = applicationNumber;
    w.registrationNumber = registration.registrationNumber;
    w.agentNumber = registration.agentNumber;
    return w;
  }
  AppRecord Record(const std::string& path) const {
    AppRecord r{};
    std::strncpy(r.application, path.c_str(), 259);
    std::memcpy(r.userName, registration.userName, 64);
    r.applicationNumber = kAnyApplication;
    r.registrationNumber = registration.registrationNumber;
    r.agentNumber = registration.agentNumber;
    return r;
  }
  // The next notification, or an empty vector; sender gets who sent it.
  std::vector<uint8_t> Notification(std::vector<uint8_t>* sender = nullptr) const {
    std::vector<uint8_t> buffer(520);
    IoDescriptor io{};
    io.socket = channel;
    io.buffer = buffer.data();
    io.length = 520;
    io.timeLimit = 100;
    io.word12 = 4;
    if (VnsReceive(&io) != 0) return {};
    buffer.resize(io.transferCount);
    if (sender) sender->assign(io.address, io.address + 16);
    return buffer;
  }
};

inline uint32_t Word(const std::vector<uint8_t>& d, size_t at) {
  uint32_t v;
  std::memcpy(&v, d.data() + at, 4);
  return v;
}

}  // namespace testsupport
