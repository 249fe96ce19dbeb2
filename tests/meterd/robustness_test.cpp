// meterd through faults and hostile neighbours, as a real process on loopback: one meterd per
// data folder, private files, a database deleted under it, failed commits, texts that are not
// UTF-8, and a service bound to every address answering from the one each agent knows.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "service/rpc_transport.h"
#include "tests/support/eventually.h"
#include "tests/support/meterd_process.h"
#include "tests/meterd/simulated_agent.h"

namespace fs = std::filesystem;

namespace {

using testsupport::MeterdProcess;
using testsupport::SimulatedAgent;
using testsupport::Word;

// Runs a meterd that is expected to end by itself; its exit code and what it wrote to stderr.
int RunToEnd(const std::vector<std::string>& args, std::string& errors, uid_t uid = ::geteuid()) {
  MeterdProcess run;
  run.LogToFile();
  run.AsUser(uid);
  int code = run.Run(args, std::chrono::seconds(20));
  errors = code == -2 ? "still running" : run.Log();
  return code;
}

using testsupport::Eventually;

mode_t Mode(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 ? s.st_mode & 07777 : 0;
}

class RobustnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini", 1);
    ::unsetenv("VINES_HOST_ADDRESS");
    rpc::ResetTransport();
  }
  void TearDown() override {
    if (rpc::CachedSocket() != rpc::kNoSocket) VnsCloseSocket(rpc::CachedSocket());
    rpc::ResetTransport();
    ::unsetenv("VINES_HOST_ADDRESS");
  }
  nlohmann::json Json(MeterdProcess& meterd, const std::string& args) {
    std::string out;
    EXPECT_EQ(0, meterd.Ctl("--json " + args, &out)) << out;
    return nlohmann::json::parse(out, nullptr, false);
  }
  std::string Data(const MeterdProcess& meterd) { return meterd.Folder() + "/data"; }
};

TEST_F(RobustnessTest, ASecondMeterdOnTheSameFolderEndsAndTouchesNothing) {
  MeterdProcess meterd;
  ASSERT_TRUE(meterd.Start());
  ASSERT_EQ(0, meterd.Ctl("apps add edit --seats 1"));
  std::string errors;
  EXPECT_EQ(1, RunToEnd({"--data", Data(meterd)}, errors));
  EXPECT_NE(std::string::npos, errors.find("another meterd (pid " + std::to_string(meterd.Pid()) + ")")) << errors;
  // The first one's socket and database are as they were.
  EXPECT_EQ(1u, Json(meterd, "apps").size());
  meterd.Stop(SIGTERM);
  meterd.ForgetPorts();
  ASSERT_TRUE(meterd.Start());  // the lock went with the process
  EXPECT_EQ(1u, Json(meterd, "apps").size());
}

TEST_F(RobustnessTest, TheDataFolderAndEveryFileInItAreTheOwnersAlone) {
  MeterdProcess meterd;
  std::string data = Data(meterd);
  // A database left readable by an older meterd is made private. (Restarts here need no
  // particular port: any free one avoids a port taken meanwhile.)
  ASSERT_TRUE(meterd.Start());
  meterd.Stop(SIGTERM);
  ::chmod((data + "/meterd.db").c_str(), 0644);
  meterd.ForgetPorts();
  ASSERT_TRUE(meterd.Start());
  ASSERT_EQ(0, meterd.Ctl("apps add edit --seats 1"));
  for (const char* name : {"meterd.db", "meterd.db-wal", "meterd.db-shm", "meterd.lock", "meterd.sock"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(0600u, Mode(data + "/" + name));
  }
  meterd.Stop(SIGTERM);

  struct Case {
    const char* name;
    mode_t mode;
    bool starts;
  };
  for (Case c : {Case{"writable by all", 0777, false}, Case{"writable by the group", 0770, false},
                 Case{"readable by others", 0755, true}}) {
    SCOPED_TRACE(c.name);
    ::chmod(data.c_str(), c.mode);
    std::string errors;
    if (c.starts) {
      meterd.ForgetPorts();
      EXPECT_TRUE(meterd.Start());
      meterd.Stop(SIGTERM);
    } else {
      EXPECT_EQ(1, RunToEnd({"--data", data}, errors));
      EXPECT_NE(std::string::npos, errors.find("writable by other users")) << errors;
    }
  }
  // A folder meterd makes itself is 0700.
  std::string fresh = meterd.Folder() + "/fresh";
  std::string errors;
  // A call port already taken ends it after the folder's checks.
  int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at));
  ASSERT_EQ(0, ::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &length));
  EXPECT_EQ(1, RunToEnd({"--data", fresh, "--rpc-port", std::to_string(ntohs(at.sin_port))}, errors));
  ::close(taken);
  EXPECT_EQ(0700u, Mode(fresh));
}

TEST_F(RobustnessTest, ADatabaseItCannotWriteIsRefusedAtStart) {
  MeterdProcess meterd;
  ASSERT_TRUE(meterd.Start());
  meterd.Stop(SIGTERM);
  // Root writes any file whatever its mode: run this meterd as a user without privileges.
  uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  std::string data = Data(meterd);
  for (auto& path : {meterd.Folder(), data, data + "/meterd.db", data + "/meterd.lock"})
    ASSERT_EQ(0, ::chown(path.c_str(), user, user));
  ::chmod((data + "/meterd.db").c_str(), 0400);
  std::string errors;
  EXPECT_EQ(1, RunToEnd({"--data", data}, errors, user));
  EXPECT_NE(std::string::npos, errors.find("cannot write")) << errors;
  EXPECT_EQ(std::string::npos, errors.find("meterd: rpc"));
}

TEST_F(RobustnessTest, AnOutageLongerThanTheExpiryLimitFreesNothing) {
  MeterdProcess meterd({"--keepalive", "1"});  // silence allowed: 60 s
  ASSERT_TRUE(meterd.Start());
  const uint8_t* service = meterd.Rpc().data();
  ASSERT_EQ(0, meterd.Ctl("apps add edit --seats 1"));
  SimulatedAgent agent;
  ASSERT_EQ(0, agent.Register(service, "a@Sales@Acme"));
  AppRecord r = agent.Record("C:\\APPS\\EDIT.EXE");
  ASSERT_EQ(0, rpcRequestApplication(service, r));
  meterd.Stop(SIGTERM);
  // Down for a day, as the stored times tell; and a seat held for a waiter lapsed meanwhile,
  // whose release shows that expiry has run.
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((Data(meterd) + "/meterd.db").c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                    "UPDATE registrations SET last_seen = last_seen - 86400;"
                                    "UPDATE apps SET seats = 2;"
                                    "INSERT INTO holds(app, registration, until) SELECT 1, id, 1 FROM registrations",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(db);
  ASSERT_TRUE(meterd.Start());
  ASSERT_TRUE(Eventually([&] { return Json(meterd, "status")[0]["held_for"].empty(); }));
  EXPECT_EQ(1u, Json(meterd, "agents").size());
  EXPECT_EQ(1, Json(meterd, "status")[0]["in_use"]);
  EXPECT_EQ(0, rpcKeepAlive(service, agent.registration.agentNumber));
}

TEST_F(RobustnessTest, ADeletedDatabaseIsWrittenBackWithNothingLost) {
  struct Case {
    const char* name;
    std::vector<const char*> deleted;
    const char* putInItsPlace;  // or none
  };
  for (const Case& c : {Case{"the database alone", {"meterd.db"}, nullptr},
                        Case{"the database and its log", {"meterd.db", "meterd.db-wal", "meterd.db-shm"}, nullptr},
                        Case{"another file put in its place", {}, "someone else's file"}}) {
    SCOPED_TRACE(c.name);
    rpc::ResetTransport();
    MeterdProcess meterd;
    ASSERT_TRUE(meterd.Start());
    const uint8_t* service = meterd.Rpc().data();
    ASSERT_EQ(0, meterd.Ctl("apps add edit --seats 2"));
    SimulatedAgent a, b;
    ASSERT_EQ(0, a.Register(service, "a@Sales@Acme"));
    AppRecord ra = a.Record("C:\\APPS\\EDIT.EXE");
    ASSERT_EQ(0, rpcRequestApplication(service, ra));
    ASSERT_EQ(0, ra.verdict);
    for (const char* name : c.deleted) fs::remove(Data(meterd) + "/" + name);
    if (c.putInItsPlace) {
      // At once, as a restore or an editor's save does: the path never names no file.
      std::ofstream(Data(meterd) + "/other") << c.putInItsPlace;
      fs::rename(Data(meterd) + "/other", Data(meterd) + "/meterd.db");
      // Kept beside it, not overwritten.
      ASSERT_TRUE(Eventually([&] { return fs::exists(Data(meterd) + "/meterd.db.replaced"); }));
      std::ifstream kept(Data(meterd) + "/meterd.db.replaced");
      EXPECT_EQ(c.putInItsPlace, std::string(std::istreambuf_iterator<char>(kept), {}));
    }
    ASSERT_TRUE(Eventually([&] { return fs::exists(Data(meterd) + "/meterd.db"); }));
    // Served on, from the file written back, and kept there across a kill.
    ASSERT_EQ(0, b.Register(service, "b@Sales@Acme"));
    AppRecord rb = b.Record("C:\\APPS\\EDIT.EXE");
    ASSERT_EQ(0, rpcRequestApplication(service, rb));
    EXPECT_EQ(0, rb.verdict);
    auto before = Json(meterd, "status");
    EXPECT_EQ(2, before[0]["in_use"]);
    meterd.Stop(SIGKILL);
    ASSERT_TRUE(meterd.Start());
    EXPECT_EQ(before, Json(meterd, "status"));
    EXPECT_EQ(2u, Json(meterd, "agents").size());
    if (rpc::CachedSocket() != rpc::kNoSocket) VnsCloseSocket(rpc::CachedSocket());
  }
}

TEST_F(RobustnessTest, FailedCommitsAreAnsweredAsFailuresAndTheServiceRecovers) {
  MeterdProcess meterd;
  ASSERT_TRUE(meterd.Start());
  const uint8_t* service = meterd.Rpc().data();
  ASSERT_EQ(0, meterd.Ctl("apps add edit --seats 2"));
  SimulatedAgent a;
  ASSERT_EQ(0, a.Register(service, "a@Sales@Acme"));
  AppRecord ra = a.Record("C:\\APPS\\EDIT.EXE");
  ASSERT_EQ(0, rpcRequestApplication(service, ra));
  auto before = Json(meterd, "status");

  // No file of meterd's may grow by a byte: every commit fails as on a full disk.
  rlimit old{};
  ASSERT_EQ(0, ::prlimit(meterd.Pid(), RLIMIT_FSIZE, nullptr, &old));
  rlimit tiny{1, old.rlim_max};
  ASSERT_EQ(0, ::prlimit(meterd.Pid(), RLIMIT_FSIZE, &tiny, nullptr));
  SimulatedAgent c;
  EXPECT_EQ(11035, c.Register(service, "c@Sales@Acme"));
  EXPECT_EQ(0, rpcKeepAlive(service, a.registration.agentNumber));  // reads are served
  AppListPage page{};
  uint32_t cursor = 0;
  EXPECT_EQ(0, rpcListApplications(service, 0, page, cursor));
  AppRecord again = a.Record("C:\\APPS\\EDIT.EXE");
  EXPECT_EQ(11035, rpcRequestApplication(service, again));
  EXPECT_EQ(before, Json(meterd, "status"));  // nothing of the failed calls is kept, even in memory
  std::string out;
  EXPECT_NE(0, meterd.Ctl("apps add xterm", &out));

  // Writes work again: the service takes them up by itself.
  ASSERT_EQ(0, ::prlimit(meterd.Pid(), RLIMIT_FSIZE, &old, nullptr));
  ASSERT_EQ(0, c.Register(service, "c@Sales@Acme"));
  AppRecord rc = c.Record("C:\\APPS\\EDIT.EXE");
  ASSERT_EQ(0, rpcRequestApplication(service, rc));
  EXPECT_EQ(0, rc.verdict);
  auto after = Json(meterd, "status");
  EXPECT_EQ(2, after[0]["in_use"]);
  meterd.Stop(SIGKILL);
  ASSERT_TRUE(meterd.Start());
  EXPECT_EQ(after, Json(meterd, "status"));
}

// A call the database refuses is answered as a service failure and undone alone, in the
// database and in memory; the calls after it are served.
TEST_F(RobustnessTest, ACallTheDatabaseRefusesIsUndoneAloneAndTheServiceGoesOn) {
  MeterdProcess meterd;
  ASSERT_TRUE(meterd.Start());
  const uint8_t* service = meterd.Rpc().data();
  ASSERT_EQ(0, meterd.Ctl("apps add edit --seats 1"));
  ASSERT_EQ(0, meterd.Ctl("apps add calc --seats 1"));
  SimulatedAgent a;
  ASSERT_EQ(0, a.Register(service, "a@Sales@Acme"));
  auto database = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((Data(meterd) + "/meterd.db").c_str(), &db));
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  database("CREATE TRIGGER refuse BEFORE INSERT ON seats WHEN NEW.path LIKE '%CALC%' "
           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  AppRecord calc = a.Record("C:\\APPS\\CALC.EXE");
  EXPECT_EQ(11036, rpcRequestApplication(service, calc));
  AppRecord edit = a.Record("C:\\APPS\\EDIT.EXE");
  ASSERT_EQ(0, rpcRequestApplication(service, edit));
  EXPECT_EQ(0, edit.verdict);
  // The refused call took no seat, in the database or in memory: the one seat is still free.
  database("DROP TRIGGER refuse");
  calc = a.Record("C:\\APPS\\CALC.EXE");
  ASSERT_EQ(0, rpcRequestApplication(service, calc));
  EXPECT_EQ(0, calc.verdict);
  int inUse = 0;
  for (auto& app : Json(meterd, "status")) inUse += app["in_use"].get<int>();
  EXPECT_EQ(2, inUse);
}

TEST_F(RobustnessTest, TextsThatAreNotUtf8NeverEndTheService) {
  MeterdProcess meterd;
  ASSERT_TRUE(meterd.Start());
  const uint8_t* service = meterd.Rpc().data();
  ASSERT_EQ(0, meterd.Ctl("apps add edit --seats 1"));
  SimulatedAgent agent;
  ASSERT_EQ(0, agent.Register(service, "J\xfcrgen@Sales@Acme"));
  AppRecord r = agent.Record("C:\\PROGRA~1\\\xc4NDERN\\EDIT.EXE");
  ASSERT_EQ(0, rpcRequestApplication(service, r));
  for (int round = 0; round < 2; ++round) {  // and again after a restart, from the stored rows
    SCOPED_TRACE(round);
    for (const char* command : {"agents", "status", "report --hours 1", "--json agents", "--json status",
                                "--json report --hours 1"}) {
      SCOPED_TRACE(command);
      std::string out;
      meterd.Ctl(command, &out);
      ASSERT_EQ(0, ::kill(meterd.Pid(), 0));
      EXPECT_EQ(0, rpcKeepAlive(service, agent.registration.agentNumber));
    }
    meterd.Stop(SIGTERM);
    ASSERT_TRUE(meterd.Start());
  }
}

TEST_F(RobustnessTest, BoundToEveryAddressItAnswersFromTheOneTheAgentKnows) {
  MeterdProcess meterd({"--address", "0.0.0.0"});
  ASSERT_TRUE(meterd.Start());
  // The agent on 127.0.0.2 knows the service as 127.0.0.3; nothing may come from elsewhere.
  ::setenv("VINES_HOST_ADDRESS", "127.0.0.2", 1);
  std::array<uint8_t, 16> rpcAddress = meterd.Rpc(), datagram = meterd.Datagram();
  for (auto* a : {&rpcAddress, &datagram}) {
    (*a)[0] = 127;
    (*a)[1] = 0;
    (*a)[2] = 0;
    (*a)[3] = 3;
  }
  const uint8_t* service = rpcAddress.data();
  SimulatedAgent agent;
  ASSERT_EQ(0, agent.Register(service, "alice@Sales@Acme"));  // replies come from 127.0.0.3 too
  uint8_t address[16], block[16];
  uint32_t value;
  ASSERT_EQ(0, rpcGetNotifyAddress(service, address, value, block));
  EXPECT_EQ(0, std::memcmp(address, datagram.data(), 16));
  ASSERT_EQ(0, meterd.Ctl("send hello"));
  std::vector<uint8_t> sender;
  auto note = agent.Notification(&sender);
  ASSERT_FALSE(note.empty());
  EXPECT_EQ(4u, Word(note, 0));
  EXPECT_EQ(std::vector<uint8_t>(datagram.begin(), datagram.end()), sender);
}

}  // namespace
