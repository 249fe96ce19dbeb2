// A deterministic stream of malformed calls and datagrams of every shape through a real meterd
// on loopback: it must stay up, and seats, registrations, waiters, holds and usage must not move.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "protocol/big_endian.h"
#include "service/rpc_transport.h"
#include "protocol/wire_records.h"
#include "tests/support/eventually.h"
#include "tests/support/meterd_process.h"
#include "protocol/wire_records.h"
#include "tests/meterd/simulated_agent.h"

namespace {

using testsupport::MeterdProcess;
using testsupport::SimulatedAgent;

sockaddr_in SocketAddress(const std::array<uint8_t, 16>& a) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr.s_addr, a.data(), 4);
  std::memcpy(&in.sin_port, a.data() + 4, 2);
  return in;
}

// Row counts of every table an agent's call or report could change, read beside meterd (WAL).
std::vector<int64_t> Rows(const std::string& database) {
  sqlite3* db = nullptr;
  std::vector<int64_t> counts;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    for (const char* table : {"registrations", "aliases", "seats", "waiters", "holds", "usage"}) {
      sqlite3_stmt* s = nullptr;
      std::string sql = std::string("SELECT COUNT(*), COALESCE(SUM(ended), 0) FROM ") + table;
      if (std::string(table) != "usage") sql = std::string("SELECT COUNT(*), 0 FROM ") + table;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
      if (s && sqlite3_step(s) == SQLITE_ROW) {
        counts.push_back(sqlite3_column_int64(s, 0));
        counts.push_back(sqlite3_column_int64(s, 1));
      }
      sqlite3_finalize(s);
    }
  }
  sqlite3_close(db);
  return counts;
}

// Bytes waiting in the receive queue of the local UDP port (IPv4).
long Queued(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    return static_cast<long>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return 0;
}

class FuzzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini", 1);
    rpc::ResetTransport();
    ASSERT_TRUE(meterd.Start());
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      sockets.push_back(fd);
    }
  }
  void TearDown() override {
    for (int fd : sockets) ::close(fd);
    if (rpc::CachedSocket() != rpc::kNoSocket) VnsCloseSocket(rpc::CachedSocket());
    rpc::ResetTransport();
  }
  // A version call answered: every call sent before it from this socket has been handled.
  bool Ping(int fd) {
    std::vector<uint8_t> call(12 + kVersionRecordWire, 0);
    be::Store16(&call[8], 1);
    be::Store16(&call[10], 1);
    sockaddr_in to = SocketAddress(meterd.Rpc());
    ::sendto(fd, call.data(), call.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<uint8_t> reply(4096);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      if (n == 4 + static_cast<ssize_t>(kVersionRecordWire) && reply[1] == 2) return true;
    }
    return false;
  }

  MeterdProcess meterd;
  std::vector<int> sockets;
};

TEST_F(FuzzTest, MalformedTrafficChangesNothingAndEndsNothing) {
  const uint8_t* service = meterd.Rpc().data();
  ASSERT_EQ(0, meterd.Ctl("apps add edit --seats 1"));
  ASSERT_EQ(0, meterd.Ctl("apps add xterm --report-only"));
  SimulatedAgent holder, waiter;
  ASSERT_EQ(0, holder.Register(service, "holder@Sales@Acme"));
  ASSERT_EQ(0, waiter.Register(service, "waiter@Sales@Acme"));
  AppRecord held = holder.Record("C:\\APPS\\EDIT.EXE"), refused = waiter.Record("C:\\APPS\\EDIT.EXE");
  ASSERT_EQ(0, rpcRequestApplication(service, held));
  ASSERT_EQ(0, rpcRequestApplication(service, refused));
  ASSERT_EQ(11008, refused.verdict);
  WaitRecord wait = waiter.Wait(refused.applicationNumber);
  ASSERT_EQ(0, rpcJoinWaitingList(service, wait));
  std::string database = meterd.Folder() + "/data/meterd.db";
  auto before = Rows(database);
  ASSERT_EQ(12u, before.size());

  std::mt19937 random(20261213);
  auto byte = [&] { return static_cast<uint8_t>(random()); };
  auto garbage = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = byte();
    return v;
  };
  const uint16_t procedures[] = {1, 4, 5, 6, 21, 22, 30, 31, 32, 38, 0, 2, 99, 0xFFFF};
  const sockaddr_in rpcPort = SocketAddress(meterd.Rpc()), datagramPort = SocketAddress(meterd.Datagram());
  const int kMessages = 20000;
  for (int i = 0; i < kMessages; ++i) {
    std::vector<uint8_t> m;
    const sockaddr_in* to = &rpcPort;
    switch (random() % 6) {
      case 0:  // anything at all
        m = garbage(random() % 1600);
        break;
      case 1:  // a wrong header
        m = garbage(12 + random() % 200);
        m[8] = byte();
        break;
      case 2:  // a reply sent to the service
        m = garbage(4 + random() % 900);
        m[0] = 0;
        m[1] = static_cast<uint8_t>(1 + random() % 3);
        break;
      case 3:
      case 4: {  // a right header, any procedure, arguments of any size and content
        uint16_t procedure = procedures[random() % std::size(procedures)];
        m = garbage(12 + random() % 1000);
        std::fill(m.begin(), m.begin() + 8, 0);
        be::Store16(&m[8], 1);
        be::Store16(&m[10], procedure);
        // A registration with a user name would be a real registration, not a malformed one.
        if (procedure == 32 && m.size() >= 12 + 8 + 64) std::fill(m.begin() + 12 + 8, m.begin() + 12 + 8 + 64, 0);
        break;
      }
      default:  // event reports of every size, with numbers nobody has
        m = garbage(random() % 2 ? 430 : random() % 700);
        to = &datagramPort;
        break;
    }
    int fd = sockets[random() % sockets.size()];
    ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
    if (i % 200 == 199) {
      ASSERT_TRUE(Ping(fd)) << "no answer after message " << i;
    }
  }
  testsupport::Eventually([&] { return Queued(meterd.Datagram()[4] << 8 | meterd.Datagram()[5]) == 0; },
                          std::chrono::seconds(20));
  for (int fd : sockets) ASSERT_TRUE(Ping(fd));

  ASSERT_EQ(0, ::kill(meterd.Pid(), 0));
  EXPECT_EQ(before, Rows(database));
  // The agents it knew are served as before. A loaded machine may let a reply miss the
  // agent's 0.75 s allowance (that too reads 151): try again until a deadline.
  auto served = [](auto call) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint16_t status;
    while ((status = call()) == 151 && std::chrono::steady_clock::now() < deadline) {
    }
    return status;
  };
  EXPECT_EQ(0, served([&] { return rpcKeepAlive(service, holder.registration.agentNumber); }));
  AppRecord back = holder.Record("EDIT");
  ASSERT_EQ(0, served([&] { return rpcReturnApplication(service, back); }));
  auto note = waiter.Notification();
  ASSERT_FALSE(note.empty());
  EXPECT_EQ(7u, testsupport::Word(note, 0));
}

}  // namespace
