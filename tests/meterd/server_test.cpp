// meterd over loopback, driven by the agent's own stubs through the real VINES library: every
// procedure, seat counting with the waiter's notification, malformed calls, restarts and
// SIGKILL, and meterctl.
#include <gtest/gtest.h>
#include <poll.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "platform/vines/vnsapi.h"
#include "protocol/big_endian.h"
#include "service/rpc_stubs.h"
#include "service/rpc_transport.h"
#include "tests/support/meterd_process.h"
#include "tests/meterd/simulated_agent.h"

namespace {

using testsupport::MeterdProcess;
using testsupport::SimulatedAgent;
using testsupport::Word;

class MeterdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini", 1);
    rpc::ResetTransport();
    ASSERT_TRUE(meterd.Start());
    service = meterd.Rpc().data();
  }
  void TearDown() override {
    if (rpc::CachedSocket() != rpc::kNoSocket) VnsCloseSocket(rpc::CachedSocket());
    rpc::ResetTransport();
  }
  // A raw call from a socket of its own; returns the reply (empty on silence).
  std::vector<uint8_t> Raw(const std::vector<uint8_t>& message, const std::array<uint8_t, 16>& to) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    std::memcpy(&peer.sin_addr.s_addr, to.data(), 4);
    std::memcpy(&peer.sin_port, to.data() + 4, 2);
    ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    timeval timeout{0, 300000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::vector<uint8_t> reply(4096);
    ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    ::close(fd);
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return reply;
  }
  static std::vector<uint8_t> Call(uint16_t procedure, size_t argLength, uint16_t headerWord = 1) {
    std::vector<uint8_t> m(12 + argLength, 0);
    be::Store16(&m[8], headerWord);
    be::Store16(&m[10], procedure);
    return m;
  }
  nlohmann::json Json(const std::string& args) {
    std::string out;
    EXPECT_EQ(0, meterd.Ctl("--json " + args, &out)) << out;
    return nlohmann::json::parse(out, nullptr, false);
  }

  int meterctl(const std::string& args, std::string& out) { return meterd.Ctl(args, &out); }

  MeterdProcess meterd;
  const uint8_t* service = nullptr;
};

TEST_F(MeterdTest, EveryProcedureAnswers) {
  ASSERT_EQ(0, meterd.Ctl("apps add xclock --seats 1"));
  VersionRecord version{};
  ASSERT_EQ(0, rpcGetVersion(service, version));
  EXPECT_EQ(1, version.major);
  EXPECT_EQ(10, version.minor);
  ServiceInfoRecord info{};
  ASSERT_EQ(0, rpcGetServiceInfo(service, info));
  EXPECT_EQ(150, info.words[3]);
  SimulatedAgent agent;
  ASSERT_EQ(0, agent.Register(service, "alice@Sales@Acme"));
  EXPECT_NE(0u, agent.registration.registrationNumber);
  EXPECT_NE(0, agent.registration.agentNumber);
  uint8_t address[16], block[16];
  uint32_t value;
  ASSERT_EQ(0, rpcGetNotifyAddress(service, address, value, block));
  EXPECT_EQ(0, std::memcmp(address, meterd.Datagram().data(), 16));
  AppListPage page{};
  uint32_t cursor = 0;
  ASSERT_EQ(0, rpcListApplications(service, 0, page, cursor));
  ASSERT_EQ(1, page.count);
  EXPECT_STREQ("XCLOCK", page.entries[0].name);
  EXPECT_EQ(0u, cursor);
  EXPECT_EQ(0, rpcKeepAlive(service, agent.registration.agentNumber));
  AppRecord request = agent.Record("Z:\\USR\\BIN\\XCLOCK");
  ASSERT_EQ(0, rpcRequestApplication(service, request));
  EXPECT_EQ(0, request.verdict);
  EXPECT_NE(kAnyApplication, request.applicationNumber);
  WaitRecord wait = agent.Wait(request.applicationNumber);
  EXPECT_EQ(0, rpcJoinWaitingList(service, wait));
  EXPECT_EQ(11018, rpcJoinWaitingList(service, wait));
  AppRecord back = agent.Record("XCLOCK");
  EXPECT_EQ(0, rpcReturnApplication(service, back));
}

TEST_F(MeterdTest, TwoSeatsThreeRequestsAndTheWaiterIsTold) {
  ASSERT_EQ(0, meterd.Ctl("apps add xclock --seats 2"));
  SimulatedAgent a, b, c;
  ASSERT_EQ(0, a.Register(service, "a@Sales@Acme"));
  ASSERT_EQ(0, b.Register(service, "b@Sales@Acme"));
  ASSERT_EQ(0, c.Register(service, "c@Sales@Acme"));
  AppRecord ra = a.Record("Z:\\USR\\BIN\\XCLOCK"), rb = b.Record("Z:\\USR\\BIN\\XCLOCK"),
            rc = c.Record("Z:\\USR\\BIN\\XCLOCK");
  EXPECT_EQ(0, rpcRequestApplication(service, ra));
  EXPECT_EQ(0, rpcRequestApplication(service, rb));
  ASSERT_EQ(0, rpcRequestApplication(service, rc));
  EXPECT_EQ(11008, rc.verdict);
  WaitRecord wait = c.Wait(rc.applicationNumber);
  ASSERT_EQ(0, rpcJoinWaitingList(service, wait));
  auto status = Json("status");
  EXPECT_EQ(2u, status[0]["holders"].size());
  EXPECT_EQ("c@Sales@Acme", status[0]["waiters"][0]["user"]);

  AppRecord back = a.Record("XCLOCK");
  ASSERT_EQ(0, rpcReturnApplication(service, back));
  std::vector<uint8_t> sender;
  auto note = c.Notification(&sender);
  ASSERT_GE(note.size(), 77u);
  EXPECT_EQ(7u, Word(note, 0));
  EXPECT_EQ("Meter Service@Servers@Acme", std::string(reinterpret_cast<const char*>(&note[4])));
  EXPECT_EQ("XCLOCK", std::string(reinterpret_cast<const char*>(&note[76])));
  EXPECT_EQ(std::vector<uint8_t>(meterd.Datagram().begin(), meterd.Datagram().end()), sender);
  EXPECT_TRUE(a.Notification().empty());
}

TEST_F(MeterdTest, MalformedCallsAreRefusedAndChangeNothing) {
  ASSERT_EQ(0, meterd.Ctl("apps add edit --seats 1"));
  auto before = Json("status");
  auto code = [](const std::vector<uint8_t>& reply) { return reply.size() >= 6 && reply[1] == 1 ? be::Load16(&reply[4]) : -1; };
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    int code;
  };
  auto unknownCaller = Call(4, 856);
  std::memcpy(&unknownCaller[12 + 380], "EDIT", 4);
  be::Store32(&unknownCaller[12 + 836], 999);
  const Case cases[] = {
      {"too short for a header", {0, 0, 0, 0, 0}, 11030},
      {"wrong header word", Call(1, 20, 2), 11030},
      {"nonzero leading bytes", [] { auto m = Call(1, 20); m[0] = 1; return m; }(), 11030},
      {"unknown procedure", Call(99, 0), 11031},
      {"request too short", Call(4, 100), 11030},
      {"registration too short", Call(32, 20), 11030},
      {"unknown registration", unknownCaller, 151},
      {"keep-alive of nobody", Call(38, 2), 151},
      {"list to a socket that never registered", Call(31, 6), 151},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, code(Raw(c.message, meterd.Rpc())));
  }
  std::vector<uint8_t> garbage(300, 0xAB);
  EXPECT_TRUE(Raw(garbage, meterd.Datagram()).empty());  // reports get no reply
  EXPECT_EQ(before, Json("status"));
  EXPECT_TRUE(Json("agents").empty());
}

// More calls at once than one batch takes, from as many sockets, and one call longer than any
// record: every caller gets its own answer.
TEST_F(MeterdTest, ABurstOfCallsIsAnsweredEachToItsOwnSender) {
  const int kCallers = 300;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  std::memcpy(&peer.sin_addr.s_addr, meterd.Rpc().data(), 4);
  std::memcpy(&peer.sin_port, meterd.Rpc().data() + 4, 2);
  std::vector<pollfd> callers;
  for (int i = 0; i < kCallers; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    callers.push_back({fd, POLLIN, 0});
  }
  for (int i = 0; i < kCallers; ++i) {
    // Every third call is a malformed one, so that the answers differ by sender.
    auto message = i == 0 ? Call(1, 10000) : i % 3 ? Call(1, 20) : Call(99, 0);
    ::sendto(callers[i].fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
  std::vector<std::vector<uint8_t>> replies(kCallers);
  int answered = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answered < kCallers && std::chrono::steady_clock::now() < deadline) {
    if (::poll(callers.data(), callers.size(), 100) <= 0) continue;
    for (int i = 0; i < kCallers; ++i) {
      if (!(callers[i].revents & POLLIN)) continue;
      std::vector<uint8_t> reply(4096);
      ssize_t n = ::recv(callers[i].fd, reply.data(), reply.size(), 0);
      if (n <= 0) continue;
      reply.resize(static_cast<size_t>(n));
      if (replies[i].empty()) ++answered;
      replies[i] = reply;
      callers[i].events = 0;
    }
  }
  for (auto& c : callers) ::close(c.fd);
  ASSERT_EQ(kCallers, answered);
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_GE(replies[i].size(), 6u);
    if (i % 3 || i == 0) {
      EXPECT_EQ(2, replies[i][1]);  // the version's results
    } else {
      EXPECT_EQ(1, replies[i][1]);
      EXPECT_EQ(11031, be::Load16(&replies[i][4]));
    }
  }
}

TEST_F(MeterdTest, NotificationsGoOnlyToTheAgentsOwnHost) {
  SimulatedAgent agent;
  ASSERT_EQ(0, agent.Register(service, "alice@Sales@Acme"));
  uint8_t elsewhere[16] = {10, 1, 2, 3, 0x12, 0x34};
  EXPECT_EQ(11032, rpcRegisterNotifyAddress(service, agent.registration.agentNumber, elsewhere));
}

TEST_F(MeterdTest, KilledMeterdComesBackWithEverything) {
  ASSERT_EQ(0, meterd.Ctl("apps add edit --seats 1"));
  SimulatedAgent a, b;
  ASSERT_EQ(0, a.Register(service, "a@Sales@Acme"));
  ASSERT_EQ(0, b.Register(service, "b@Sales@Acme"));
  AppRecord ra = a.Record("C:\\APPS\\EDIT.EXE"), rb = b.Record("C:\\APPS\\EDIT.EXE");
  ASSERT_EQ(0, rpcRequestApplication(service, ra));
  ASSERT_EQ(0, rpcRequestApplication(service, rb));
  ASSERT_EQ(11008, rb.verdict);
  WaitRecord wait = b.Wait(rb.applicationNumber);
  ASSERT_EQ(0, rpcJoinWaitingList(service, wait));
  auto before = Json("status");
  // A start gives every registration a whole expiry period: last heard is the start time.
  auto agents = [this] {
    auto list = Json("agents");
    for (auto& agent : list) agent.erase("last_seen");
    return list;
  };
  auto agentsBefore = agents();

  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    meterd.Stop(signal);
    ASSERT_TRUE(meterd.Start());
    EXPECT_EQ(before, Json("status"));
    EXPECT_EQ(agentsBefore, agents());
  }
  // The old numbers still work, and the waiter is told with a serial that kept rising.
  AppRecord back = a.Record("EDIT");
  ASSERT_EQ(0, rpcReturnApplication(service, back));
  auto note = b.Notification();
  ASSERT_FALSE(note.empty());
  EXPECT_EQ(7u, Word(note, 0));
  EXPECT_GE(Word(note, 68), 1u);
}

TEST_F(MeterdTest, MeterctlAdministersTheService) {
  std::string out;
  EXPECT_EQ(0, meterctl("apps add xclock.exe --seats 2", out));
  EXPECT_EQ(1, meterctl("apps add XCLOCK", out));
  EXPECT_EQ("meterctl: already metered: XCLOCK\n", out);
  EXPECT_EQ(0, meterctl("apps seats xclock 3", out));
  EXPECT_EQ(0, meterctl("apps add xterm --report-only", out));
  EXPECT_EQ(0, meterctl("apps", out));
  EXPECT_EQ(0u, out.find("PROGRAM  SEATS  IN USE  HELD  KIND\nXCLOCK   3      0       0     metered\n"));
  EXPECT_NE(std::string::npos, out.find("XTERM    1      0       0     report"));
  EXPECT_EQ(3, Json("apps")[0]["seats"]);
  EXPECT_EQ(0, meterctl("rules deny '*@Guests@Acme' --app xclock", out));
  EXPECT_EQ(1, meterctl("rules deny nonsense", out));

  SimulatedAgent guest, alice;
  ASSERT_EQ(0, guest.Register(service, "g@Guests@Acme"));
  ASSERT_EQ(0, alice.Register(service, "alice@Sales@Acme"));
  AppRecord denied = guest.Record("Z:\\USR\\BIN\\XCLOCK");
  ASSERT_EQ(0, rpcRequestApplication(service, denied));
  EXPECT_EQ(11010, denied.verdict);
  AppRecord granted = alice.Record("Z:\\USR\\BIN\\XCLOCK");
  ASSERT_EQ(0, rpcRequestApplication(service, granted));
  EXPECT_EQ(0, granted.verdict);

  EXPECT_EQ(0, meterctl("send 'Backup tonight' --user alice@sales@acme", out));
  auto text = alice.Notification();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(4u, Word(text, 0));
  EXPECT_EQ("Backup tonight", std::string(reinterpret_cast<const char*>(&text[76])));
  EXPECT_TRUE(guest.Notification().empty());

  EXPECT_EQ(0, meterctl("apps remove xclock", out));
  auto removal = alice.Notification();  // every agent hears of it
  ASSERT_FALSE(removal.empty());
  EXPECT_EQ(1u, Word(removal, 0));
  EXPECT_EQ(0, removal[336]);

  auto report = Json("report --hours 1");
  bool sawDenial = false, sawGrant = false;
  for (auto& row : report["rows"]) {
    if (row["user"] == "g@Guests@Acme" && row["app"] == "XCLOCK") sawDenial = row["denials"] == 1;
    if (row["user"] == "alice@Sales@Acme" && row["app"] == "XCLOCK") sawGrant = row["grants"] == 1;
  }
  EXPECT_TRUE(sawDenial);
  EXPECT_TRUE(sawGrant);
  EXPECT_EQ(1, report["peak"]["XCLOCK"]);
  EXPECT_EQ(2u, Json("agents").size());
}

// Names typed in UTF-8 are kept in the agents' Windows-1252, so an agent's B\xDCRO.EXE is the
// BÜRO an administrator metered, and BÜRO is what every listing shows; a name the code page
// cannot hold is refused; a Windows-1252 byte typed is that letter.
TEST_F(MeterdTest, NamesOutsideAsciiAreTheAgentsNames) {
  std::string out;
  ASSERT_EQ(0, meterctl("apps add 'b\u00fcro.exe' --seats 1", out)) << out;
  SimulatedAgent a, b;
  ASSERT_EQ(0, a.Register(service, "a@Sales@Acme"));
  ASSERT_EQ(0, b.Register(service, "b@Sales@Acme"));
  AppListPage page{};
  uint32_t cursor = 0;
  ASSERT_EQ(0, rpcListApplications(service, 0, page, cursor));
  ASSERT_EQ(1, page.count);
  EXPECT_STREQ("B\xdcRO", page.entries[0].name);
  AppRecord first = a.Record("C:\\APPS\\B\xdcRO.EXE"), second = b.Record("C:\\APPS\\B\xdcRO.EXE");
  ASSERT_EQ(0, rpcRequestApplication(service, first));
  EXPECT_EQ(0, first.verdict);
  EXPECT_EQ(1, first.applicationNumber);  // metered, not waved through as an unknown program
  ASSERT_EQ(0, rpcRequestApplication(service, second));
  EXPECT_EQ(11008, second.verdict);  // all copies in use: the one seat is taken

  EXPECT_EQ(0, meterctl("apps", out));
  EXPECT_NE(std::string::npos, out.find("B\u00dcRO     1      1       0     metered")) << out;
  EXPECT_EQ("B\u00dcRO", Json("apps")[0]["name"]);
  EXPECT_EQ("B\u00dcRO", Json("status")[0]["name"]);
  EXPECT_EQ(0, meterctl("apps seats B\u00dcRO 2", out)) << out;
  EXPECT_EQ(1, meterctl("apps add 'B\u00dcRO'", out));
  EXPECT_EQ("meterctl: already metered: B\u00dcRO\n", out);

  EXPECT_EQ(1, meterctl("apps add '\u65e5\u672c'", out));
  EXPECT_NE(std::string::npos, out.find("\"\u65e5\u672c\" cannot be written in Windows-1252")) << out;
  EXPECT_EQ(1, meterctl("rules deny '\u65e5@Sales@Acme' --app B\u00dcRO", out));
  EXPECT_EQ(1, meterctl("apps remove '\u65e5\u672c'", out));
  EXPECT_EQ("meterctl: \"\u65e5\u672c\" cannot be written in Windows-1252, the agents' encoding: no agent can name it\n", out);

  ASSERT_EQ(0, meterctl("apps add \"$(printf 'caf\\351')\" --seats 1", out)) << out;  // a Windows-1252 terminal's é
  EXPECT_EQ("CAF\u00c9", Json("apps")[1]["name"]);
  EXPECT_EQ(0, meterctl("rules deny 'j\u00fcrgen@Sales@Acme' --app caf\u00e9", out)) << out;
  SimulatedAgent jurgen;
  ASSERT_EQ(0, jurgen.Register(service, "j\xfcrgen@Sales@Acme"));
  AppRecord denied = jurgen.Record("C:\\APPS\\CAF\xc9.EXE");
  ASSERT_EQ(0, rpcRequestApplication(service, denied));
  EXPECT_EQ(11010, denied.verdict);
  EXPECT_EQ("CAF\u00c9", Json("rules")[0]["app"]);
  EXPECT_EQ("j\u00fcrgen@Sales@Acme", Json("rules")[0]["pattern"]);
  EXPECT_EQ(0, meterctl("apps remove caf\u00e9", out)) << out;
}

// A database written when names were kept as typed (UTF-8) keeps working: listed and found by
// the same text, and still matching agents that send those bytes.
TEST_F(MeterdTest, NamesStoredAsUtf8StillWork) {
  ASSERT_EQ(0, meterd.Ctl("apps add placeholder --seats 1"));
  meterd.Stop(SIGTERM);
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((meterd.Folder() + "/data/meterd.db").c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "UPDATE apps SET name = 'B\u00dcRO'", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  ASSERT_TRUE(meterd.Start());
  std::string out;
  EXPECT_EQ("B\u00dcRO", Json("apps")[0]["name"]);
  EXPECT_EQ(1, meterctl("apps add B\u00dcRO", out));  // no second entry beside the old one
  EXPECT_EQ(0, meterctl("apps seats B\u00dcRO 2", out)) << out;
  EXPECT_EQ(2, Json("apps")[0]["seats"]);
  SimulatedAgent agent;
  ASSERT_EQ(0, agent.Register(service, "a@Sales@Acme"));
  AppRecord r = agent.Record("Z:\\APPS\\B\u00dcRO");
  ASSERT_EQ(0, rpcRequestApplication(service, r));
  EXPECT_EQ(1, r.applicationNumber);
  EXPECT_EQ(0, meterctl("apps remove B\u00dcRO", out)) << out;
  EXPECT_TRUE(Json("apps").empty());
}

}  // namespace
