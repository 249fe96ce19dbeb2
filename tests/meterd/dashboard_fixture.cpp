// The browser test's helper: writes the history into a data folder, takes a seat as a user
// through the real VINES library and holds it until its standard input closes, or registers
// agents through it.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "service/rpc_stubs.h"
#include "protocol/wire_records.h"
#include "tests/meterd/dashboard_history.h"

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "history" && argc == 3) {
    testsupport::WriteHistory(argv[2], static_cast<int64_t>(std::time(nullptr)));
    return 0;
  }
  if ((command == "take" && argc == 5) || (command == "register" && argc == 4)) {
    // take HOST:PORT odd|plain PROGRAM, or register HOST:PORT N (agents pager-0 to pager-N-1)
    std::string service = argv[2];
    uint8_t address[16] = {};
    size_t colon = service.rfind(':');
    in_addr host{};
    if (colon == std::string::npos || inet_pton(AF_INET, service.substr(0, colon).c_str(), &host) != 1) return 2;
    unsigned port = static_cast<unsigned>(std::stoul(service.substr(colon + 1)));
    std::memcpy(address, &host.s_addr, 4);
    address[4] = static_cast<uint8_t>(port >> 8);
    address[5] = static_cast<uint8_t>(port);
    if (command == "register") {
      int count = std::stoi(argv[3]);
      for (int i = 0; i < count; ++i) {
        RegistrationRecord r{};
        std::snprintf(r.userName, sizeof r.userName, "pager-%d@Sales@Acme", i);
        r.nonce.bytes[0] = 0x33;
        if (uint16_t status = rpcRegisterAgent(address, r)) {
          std::cout << "register " << status << std::endl;
          return 1;
        }
      }
      std::cout << "registered " << count << std::endl;
      return 0;
    }
    const char* user = std::string(argv[3]) == "odd" ? testsupport::kOddUser : testsupport::kPlainUser;
    RegistrationRecord registration{};
    std::strncpy(registration.userName, user, 63);
    registration.nonce.bytes[0] = 0x5A;
    if (uint16_t status = rpcRegisterAgent(address, registration)) {
      std::cout << "register " << status << std::endl;
      return 1;
    }
    AppRecord record{};
    std::strncpy(record.application, argv[4], 259);
    std::memcpy(record.userName, registration.userName, 64);
    record.applicationNumber = kAnyApplication;
    record.registrationNumber = registration.registrationNumber;
    record.agentNumber = registration.agentNumber;
    uint16_t status = rpcRequestApplication(address, record);
    std::cout << "verdict " << (status ? status : record.verdict) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    rpcReturnApplication(address, record);
    return 0;
  }
  std::cerr << "usage: meterd_dashboard_fixture history DATA | take HOST:PORT odd|plain PROGRAM | register HOST:PORT N\n";
  return 2;
}
