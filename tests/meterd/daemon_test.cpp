// meterd as systemd runs it: readiness and stop told on a socket that plays NOTIFY_SOCKET, a
// config file under the command line, --check-config, the rules file re-read on SIGHUP, and
// the log at each level.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <regex>

#include "meterd/rules_file.h"
#include "meterd/store/store.h"
#include "platform/vines/vnsapi.h"
#include "protocol/big_endian.h"
#include "protocol/procedures.h"
#include "service/rpc_stubs.h"
#include "protocol/wire_records.h"
#include "service/rpc_transport.h"
#include "tests/support/meterd_process.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// One meterd of the test's own, as systemd runs it: its log in a file, and a socket that plays
// NOTIFY_SOCKET.
class Daemon {
 public:
  Daemon() {
    m_notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strcpy(un.sun_path, (Folder() + "/notify").c_str());
    ::bind(m_notify, reinterpret_cast<sockaddr*>(&un), sizeof un);
    m_meterd.SetEnv("NOTIFY_SOCKET", Folder() + "/notify");
    m_meterd.SetEnv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini");
    m_meterd.LogToFile();
  }
  ~Daemon() { ::close(m_notify); }
  const std::string& Folder() const { return m_meterd.Folder(); }
  void LogToJournal() { m_meterd.LogToFile(true); }
  void LogToPipe() {
    if (!m_meterd.LogToPipe()) ADD_FAILURE() << "no pipe";
  }
  bool PipeShows(const std::string& text) { return m_meterd.PipeShows(text); }
  void SetEnv(const std::string& name, const std::string& value) { m_meterd.SetEnv(name, value); }

  // Starts meterd with these arguments after the data folder and its ports.
  void Start(const std::vector<std::string>& extra) {
    if (!m_meterd.Start(extra)) ADD_FAILURE() << "meterd did not start: " << Log();
  }
  // Runs meterd with these arguments after the data folder and free ports until it ends by
  // itself; its exit code.
  int Run(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--data", Folder() + "/data", "--rpc-port", "0", "--datagram-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return m_meterd.Run(args);
  }
  // Runs meterd with exactly these arguments until it ends; its exit code.
  int RunAlone(const std::vector<std::string>& args) { return m_meterd.Run(args); }
  // The next message on the notification socket, or "" when none came before the deadline.
  std::string Notification(int seconds = 30) {
    pollfd p{m_notify, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) != 1) return "";
    char buffer[1024];
    ssize_t n = ::recv(m_notify, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  // Waits for a message that holds this line; false if another came first or none did.
  bool Awaits(const std::string& line) {
    std::string message = Notification();
    std::istringstream lines(message);
    for (std::string l; std::getline(lines, l);)
      if (l == line) return true;
    ADD_FAILURE() << "expected " << line << ", got: " << message;
    return false;
  }
  const std::array<uint8_t, 16>& Rpc() const { return m_meterd.Rpc(); }
  void Signal(int signal) { m_meterd.Signal(signal); }
  // The exit status; -1 when it was killed by a signal, -2 when it had not ended in time.
  int Wait() { return m_meterd.Wait(); }
  std::string Log() const { return m_meterd.Log(); }
  std::string Out() const { return m_meterd.Out(); }
  int Ctl(const std::string& args, std::string* output = nullptr) const { return m_meterd.Ctl(args, output); }

 private:
  testsupport::MeterdProcess m_meterd;
  int m_notify = -1;
};

// Calls from a socket of its own, sent without waiting for each reply, as a flood comes.
class RawClient {
 public:
  explicit RawClient(const std::array<uint8_t, 16>& service) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_to.sin_family = AF_INET;
    std::memcpy(&m_to.sin_addr, service.data(), 4);
    m_to.sin_port = htons(static_cast<uint16_t>(service[4] << 8 | service[5]));
  }
  ~RawClient() { ::close(m_fd); }
  static std::vector<uint8_t> Call(Procedure procedure, size_t argLength) {
    std::vector<uint8_t> call(12 + argLength, 0);
    be::Store16(&call[8], 1);
    be::Store16(&call[10], static_cast<uint16_t>(procedure));
    return call;
  }
  // Registers `user` from this socket; its numbers are in the record returned.
  RegistrationRecord Register(const std::string& user) {
    RegistrationRecord r{};
    std::strncpy(r.userName, user.c_str(), 63);
    r.nonce.bytes[0] = 7;
    auto call = Call(Procedure::kRegisterAgent, kRegistrationRecordWire);
    EncodeRegistrationRecord(r, &call[12], kEncodeWrite);
    Send(call, 1);
    if (m_last.size() >= 4 + kRegistrationRecordWire) DecodeRegistrationRecord(r, &m_last[4], kEncodeWrite);
    else ADD_FAILURE() << "no registration";
    return r;
  }
  static std::vector<uint8_t> RequestCall(const RegistrationRecord& r, const std::string& path) {
    AppRecord record{};
    std::strncpy(record.application, path.c_str(), 259);
    std::memcpy(record.userName, r.userName, 64);
    record.applicationNumber = kAnyApplication;
    record.registrationNumber = r.registrationNumber;
    record.agentNumber = r.agentNumber;
    auto call = Call(Procedure::kRequestApplication, kAppRecordWire);
    EncodeAppRecord(record, &call[12], kEncodeWrite);
    return call;
  }
  // Sends `call` `count` times in bursts, reading the replies between; returns how many came.
  size_t Send(const std::vector<uint8_t>& call, int count) {
    size_t replies = 0;
    std::vector<uint8_t> buffer(4096);
    for (int sent = 0; sent < count;) {
      int burst = std::min(64, count - sent);
      for (int i = 0; i < burst; ++i)
        ::sendto(m_fd, call.data(), call.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
      sent += burst;
      // Replies to this burst (late ones are withheld, lost ones never come: the next goes on).
      for (int got = 0; got < burst;) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) break;
        ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        m_last.assign(buffer.begin(), buffer.begin() + n);
        ++got;
        ++replies;
      }
    }
    return replies;
  }

 private:
  int m_fd = -1;
  sockaddr_in m_to{};
  std::vector<uint8_t> m_last;
};

class MeterdDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { rpc::ResetTransport(); }
  void TearDown() override {
    if (rpc::CachedSocket() != rpc::kNoSocket) VnsCloseSocket(rpc::CachedSocket());
    rpc::ResetTransport();
  }
  // Registers a user and asks for a program; the service's verdict, or the call's status.
  static uint16_t Request(const std::array<uint8_t, 16>& service, const std::string& user, const std::string& path) {
    RegistrationRecord registration{};
    std::strncpy(registration.userName, user.c_str(), 63);
    registration.nonce.bytes[0] = static_cast<uint8_t>(user[0]);
    if (uint16_t status = rpcRegisterAgent(service.data(), registration)) return status;
    AppRecord record{};
    std::strncpy(record.application, path.c_str(), 259);
    std::memcpy(record.userName, registration.userName, 64);
    record.applicationNumber = kAnyApplication;
    record.registrationNumber = registration.registrationNumber;
    record.agentNumber = registration.agentNumber;
    if (uint16_t status = rpcRequestApplication(service.data(), record)) return status;
    return record.verdict;
  }
};

TEST_F(MeterdDaemonTest, TellsReadinessAndStopAndKeepsWhatItGranted) {
  Daemon d;
  d.Start({});
  ASSERT_TRUE(d.Awaits("READY=1"));
  // Ready means serving: a call is answered at once.
  VersionRecord version{};
  ASSERT_EQ(0, rpcGetVersion(d.Rpc().data(), version));
  ASSERT_EQ(0, d.Ctl("apps add xclock --seats 1"));
  ASSERT_EQ(0, Request(d.Rpc(), "alice@Sales@Acme", "Z:\\USR\\BIN\\XCLOCK"));

  d.Signal(SIGTERM);
  EXPECT_TRUE(d.Awaits("STOPPING=1"));
  EXPECT_EQ(0, d.Wait());
  EXPECT_NE(std::string::npos, d.Log().find("stopping on SIGTERM")) << d.Log();
  EXPECT_NE(std::string::npos, d.Log().find("stopped")) << d.Log();

  // The seat granted before the stop is still held after a start on the same data.
  d.Start({});
  ASSERT_TRUE(d.Awaits("READY=1"));
  rpc::ResetTransport();
  EXPECT_EQ(11008, Request(d.Rpc(), "bob@Sales@Acme", "Z:\\USR\\BIN\\XCLOCK"));
  d.Signal(SIGINT);
  EXPECT_TRUE(d.Awaits("STOPPING=1"));
  EXPECT_EQ(0, d.Wait());
}

TEST_F(MeterdDaemonTest, ConfigFileSetsOptionsAndTheCommandLineWins) {
  Daemon d;
  Write(d.Folder() + "/meterd.conf",
        "# told to agents\n"
        "service-version = 2.3\n"
        "keepalive = 40\n"
        "name = \"Meter Service@Servers@Acme\"\n"
        "log-level = warn\n");
  d.Start({"--config", d.Folder() + "/meterd.conf", "--keepalive", "50"});
  ASSERT_TRUE(d.Awaits("READY=1"));
  VersionRecord version{};
  ASSERT_EQ(0, rpcGetVersion(d.Rpc().data(), version));
  EXPECT_EQ(2, version.major);
  EXPECT_EQ(3, version.minor);
  ServiceInfoRecord info{};
  ASSERT_EQ(0, rpcGetServiceInfo(d.Rpc().data(), info));
  EXPECT_EQ(50u, info.words[3]);
  d.Signal(SIGTERM);
  EXPECT_EQ(0, d.Wait());
  // At warn, starting and stopping say nothing.
  EXPECT_EQ("", d.Log());
}

TEST_F(MeterdDaemonTest, CheckConfigNamesEachFaultyLine) {
  struct Case {
    const char* name;
    const char* text;
    int status;
    std::vector<std::string> said;
  } cases[] = {
      {"sound", "# comment\n; comment\n\ndata = /var/lib/meterd\nrpc-port = 7001\nname = \"A B@C@D\"\n", 0,
       {"no errors"}},
      {"unknown option", "rpc-port = 7001\nport = 7001\n", 1, {"meterd.conf:2: unknown option 'port'"}},
      {"bad number", "keepalive = often\n", 1, {"meterd.conf:1:", "keepalive"}},
      {"port out of range", "\nrpc-port = 70000\n", 1, {"meterd.conf:2:", "rpc-port"}},
      {"bad level", "log-level = loud\n", 1, {"meterd.conf:1:", "loud"}},
      {"bad address", "address = 10.0.0\n", 1, {"meterd.conf:1:", "address"}},
      {"bad version", "service-version = one\n", 1, {"meterd.conf:1:", "major.minor"}},
      {"spaces unquoted", "name = Meter Service@Servers@Acme\n", 1, {"meterd.conf:1:", "quotes"}},
      {"section", "[meterd]\n", 1, {"meterd.conf:1:", "no sections"}},
      {"not an option line", "log-level info\n", 1, {"meterd.conf:1: not name = value"}},
      {"every fault told", "port = 1\nkeepalive = x\n", 1, {"meterd.conf:1:", "meterd.conf:2:"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    Write(d.Folder() + "/meterd.conf", c.text);
    EXPECT_EQ(c.status, d.RunAlone({"--check-config", "--config", d.Folder() + "/meterd.conf"}));
    std::string said = d.Out() + d.Log();
    for (auto& s : c.said) EXPECT_NE(std::string::npos, said.find(s)) << said;
    // A faulty file keeps the service from starting at all, with the same words.
    if (c.status != 0) {
      EXPECT_NE(0, d.RunAlone({"--data", d.Folder() + "/data", "--config", d.Folder() + "/meterd.conf"}));
      EXPECT_NE(std::string::npos, d.Log().find(c.said[0]));
    }
  }
}

TEST_F(MeterdDaemonTest, BackupCopiesTheRunningDatabaseAndLeavesNothingBehind) {
  Daemon d;
  d.Start({});
  ASSERT_TRUE(d.Awaits("READY=1"));
  ASSERT_EQ(0, d.Ctl("apps add xclock --seats 3"));
  ASSERT_EQ(0, d.Ctl("backup " + d.Folder() + "/copy.db"));
  // The copy is a database of its own, with what was committed, private to its owner.
  struct stat st {};
  ASSERT_EQ(0, ::stat((d.Folder() + "/copy.db").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  auto copy = meterd::OpenStore("sqlite:" + d.Folder() + "/copy.db", "copy");
  meterd::Statement seats(*copy, "SELECT seats FROM apps WHERE name = 'XCLOCK'");
  ASSERT_TRUE(seats.Step());
  EXPECT_EQ(3, seats.Int(0));
  // meterd's own file of the copy is gone; a path that cannot be written is refused.
  for (auto& entry : std::filesystem::directory_iterator(d.Folder() + "/data"))
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find("backup")) << entry.path();
  EXPECT_NE(0, d.Ctl("backup " + d.Folder() + "/no/such/folder/copy.db"));
  d.Signal(SIGTERM);
  EXPECT_EQ(0, d.Wait());
}

TEST_F(MeterdDaemonTest, UnderAWatchdogTheTurningLoopSaysItIsAlive) {
  Daemon d;
  // systemd's watchdog interval, 200 ms: meterd answers at least every 100 ms.
  d.SetEnv("WATCHDOG_USEC", "200000");
  d.Start({});
  ASSERT_TRUE(d.Awaits("READY=1"));
  int alive = 0;
  for (std::string m; alive < 5 && !(m = d.Notification(5)).empty();) alive += m == "WATCHDOG=1";
  EXPECT_EQ(5, alive);
  // Calls still go on between the signs of life.
  VersionRecord version{};
  EXPECT_EQ(0, rpcGetVersion(d.Rpc().data(), version));
  d.Signal(SIGTERM);
  EXPECT_EQ(0, d.Wait());
}

TEST_F(MeterdDaemonTest, WithoutAWatchdogNothingIsSentBetweenReadyAndStopping) {
  Daemon d;
  ::unsetenv("WATCHDOG_USEC");
  d.Start({});
  ASSERT_TRUE(d.Awaits("READY=1"));
  d.Signal(SIGTERM);
  EXPECT_TRUE(d.Awaits("STOPPING=1"));
  EXPECT_EQ(0, d.Wait());
}

TEST_F(MeterdDaemonTest, CheckConfigWithoutConfigChecksTheRulesTheDefaultFileNames) {
  // The default config is a fixed path: it is put there in a mount namespace of the test's own.
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "cannot make a mount namespace here";
  struct Case {
    const char* name;
    const char* rules;
    int status;
    const char* said;
  } cases[] = {
      {"sound rules", "deny *@Guests@Acme\n", 0, "no errors"},
      {"faulty rules", "deny *@Guests@Acme\npermit alice@Sales@Acme\n", 1, "rules:2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    Write(d.Folder() + "/rules", c.rules);
    Write(d.Folder() + "/meterd.conf", "rules = /etc/meterd/rules\n");
    std::string script = "mount --make-rprivate / && mount -t tmpfs tmpfs /etc && mkdir /etc/meterd && cp " +
                         d.Folder() + "/meterd.conf " + d.Folder() + "/rules /etc/meterd/ && exec " METERD
                         " --check-config";
    int status = std::system(("unshare -m sh -c '" + script + "' >" + d.Folder() + "/out 2>&1").c_str());
    std::string said = Read(d.Folder() + "/out");
    EXPECT_EQ(c.status, WEXITSTATUS(status)) << said;
    EXPECT_NE(std::string::npos, said.find(c.said)) << said;
  }
}

TEST_F(MeterdDaemonTest, SighupReadsTheRulesFileAgain) {
  Daemon d;
  std::string rules = d.Folder() + "/rules";
  Write(rules, "# the guests may not run the clock\ndeny *@Guests@Acme program=xclock\n");
  d.Start({"--rules", rules});
  ASSERT_TRUE(d.Awaits("READY=1"));
  ASSERT_EQ(0, d.Ctl("apps add xclock --seats 5"));
  EXPECT_EQ(11010, Request(d.Rpc(), "gina@Guests@Acme", "Z:\\USR\\BIN\\XCLOCK"));

  Write(rules, "deny *@Staff@Acme program=xclock\n");
  d.Signal(SIGHUP);
  EXPECT_TRUE(d.Awaits("RELOADING=1"));
  EXPECT_TRUE(d.Awaits("READY=1"));
  EXPECT_EQ(0, Request(d.Rpc(), "gina@Guests@Acme", "Z:\\USR\\BIN\\XCLOCK"));
  EXPECT_EQ(11010, Request(d.Rpc(), "sam@Staff@Acme", "Z:\\USR\\BIN\\XCLOCK"));

  // A broken file is refused whole: the rules in force stay, and the log names the line.
  Write(rules, "allow *@Staff@Acme\nperhaps *@Staff@Acme\n");
  d.Signal(SIGHUP);
  EXPECT_TRUE(d.Awaits("RELOADING=1"));
  EXPECT_TRUE(d.Awaits("READY=1"));
  EXPECT_EQ(11010, Request(d.Rpc(), "sue@Staff@Acme", "Z:\\USR\\BIN\\XCLOCK"));
  EXPECT_NE(std::string::npos, d.Log().find(rules + ":2:")) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(0, d.Wait());
  // A refusal by rule is an event worth a line; the grants were not.
  EXPECT_NE(std::string::npos, d.Log().find("deny XCLOCK user gina@Guests@Acme (rule)")) << d.Log();
  // At start, a faulty file is a fault of the setup: the service does not start.
  EXPECT_EQ(1, d.Run({"--rules", rules}));
  EXPECT_NE(std::string::npos, d.Log().find("cannot start: " + rules + ":2:")) << d.Log();
}

TEST_F(MeterdDaemonTest, LogsEventsNotCallsAtTheDefaultLevel) {
  struct Case {
    const char* level;
    bool journal;
    bool callsLogged;
  } cases[] = {{"info", false, false}, {"debug", false, true}, {"info", true, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + (c.journal ? " to the journal" : ""));
    rpc::ResetTransport();
    Daemon d;
    if (c.journal) d.LogToJournal();
    d.Start({"--log-level", c.level});
    ASSERT_TRUE(d.Awaits("READY=1"));
    ASSERT_EQ(0, d.Ctl("apps add xclock --seats 1"));
    for (const char* user : {"a@Sales@Acme", "b@Sales@Acme", "c@Sales@Acme"})
      Request(d.Rpc(), user, "Z:\\USR\\BIN\\XCLOCK");
    d.Signal(SIGTERM);
    EXPECT_EQ(0, d.Wait());
    std::string log = d.Log();
    EXPECT_NE(std::string::npos, log.find("started, version")) << log;
    EXPECT_NE(std::string::npos, log.find("app-add XCLOCK (1)")) << log;
    EXPECT_EQ(c.callsLogged, log.find("register user b@Sales@Acme") != std::string::npos) << log;
    EXPECT_EQ(c.callsLogged, log.find("deny XCLOCK user c@Sales@Acme (all copies in use)") != std::string::npos)
        << log;
    // The journal stamps the time itself and reads the priority from the line's start.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(c.journal, line.rfind("<6>", 0) == 0) << line;
      EXPECT_EQ(!c.journal, line.rfind("20", 0) == 0) << line;
    }
  }
}

// With its standard error a pipe nobody reads (a journal that fell behind), meterd answers on:
// lines beyond what the queue holds are dropped, counted and told once the reader is back, and
// it stops on SIGTERM though the last lines can go nowhere.
TEST_F(MeterdDaemonTest, ALogNobodyReadsHoldsUpNoCallAndNoStop) {
  Daemon d;
  d.LogToPipe();
  d.Start({"--log-level", "debug"});
  ASSERT_TRUE(d.Awaits("READY=1"));
  ASSERT_EQ(0, d.Ctl("apps add edit --seats 1"));
  ASSERT_EQ(0, Request(d.Rpc(), "holder@Sales@Acme", "C:\\APPS\\EDIT.EXE"));
  RawClient flood(d.Rpc());
  RegistrationRecord r = flood.Register("flood@Sales@Acme");
  // Each refusal for want of a seat is a debug line: far more than the pipe and the queue hold.
  auto call = RawClient::RequestCall(r, "C:\\APPS\\EDIT.EXE");
  EXPECT_GT(flood.Send(call, 70000), 0u);
  EXPECT_EQ(11008, Request(d.Rpc(), "late@Sales@Acme", "C:\\APPS\\EDIT.EXE")) << "a call answered";
  EXPECT_EQ(0, d.Ctl("status")) << "the admin socket answered";
  EXPECT_TRUE(d.PipeShows(" lines dropped: the log's reader fell behind"));
  EXPECT_TRUE(d.PipeShows("deny EDIT user late@Sales@Acme (all copies in use)")) << "lines after the loss";

  flood.Send(call, 20000);
  d.Signal(SIGTERM);
  EXPECT_EQ(0, d.Wait());
}

// A name an agent sends reaches the log and meterctl's tables with its control bytes written
// out, so it can neither forge a line (under the journal, "<0>" is an emergency) nor drive the
// admin's terminal; and a refusal repeated 2,000 times writes a few lines and a count.
TEST_F(MeterdDaemonTest, AgentsTextsAreEscapedAndRepeatedLinesSummedUp) {
  Daemon d;
  d.LogToJournal();
  d.Start({});
  ASSERT_TRUE(d.Awaits("READY=1"));
  ASSERT_EQ(0, d.Ctl("apps add edit --seats 5"));
  ASSERT_EQ(0, d.Ctl("rules deny '*@Guests@Acme' --app edit"));
  const std::string forged = "x\n<0>FORGED\x1b[31m\r@Guests@Acme";
  const std::string shown = "x\\x0A<0>FORGED\\x1B[31m\\x0D@Guests@Acme";
  RawClient guest(d.Rpc());
  RegistrationRecord r = guest.Register(forged);
  for (int i = 0; i < 30; ++i) r = guest.Register(forged);  // re-registrations are logged
  const int refusals = 2000;
  guest.Send(RawClient::RequestCall(r, "C:\\APPS\\EDIT.EXE"), refusals);
  std::string table;
  ASSERT_EQ(0, d.Ctl("agents", &table));
  EXPECT_NE(std::string::npos, table.find(shown)) << table;
  for (char raw : {'\x1b', '\r'}) EXPECT_EQ(std::string::npos, table.find(raw)) << table;
  d.Signal(SIGTERM);
  EXPECT_EQ(0, d.Wait());

  std::string log = d.Log();
  std::istringstream lines(log);
  int denials = 0, reregistrations = 0;
  long summed = 0;
  std::regex summary(R"(^<6>\.\.\. and ([0-9,]+) more refusals by rule in the last 10 s$)");
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, std::regex("^<[2-7]>[^<]"))) << line;
    EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
    EXPECT_EQ(std::string::npos, line.find('\r')) << line;
    if (line == "<6>deny EDIT user " + shown + " (rule)") ++denials;
    if (line.rfind("<6>reregister user " + shown, 0) == 0) ++reregistrations;
    std::smatch m;
    if (std::regex_match(line, m, summary)) {
      std::string digits = m[1];
      std::erase(digits, ',');
      summed += std::stol(digits);
    }
  }
  EXPECT_GT(denials, 0) << log;
  EXPECT_LE(denials, 50) << "a few lines a window";
  EXPECT_EQ(refusals, denials + summed) << log;
  EXPECT_GT(reregistrations, 0) << log;
  EXPECT_LT(reregistrations, 30) << log;
}

// Start-up refuses what is not meterd's to take: an ordinary file where the admin socket goes
// (kept as it was), a socket another meterd answers on (which keeps serving), and a token
// file it cannot read (said so, not taken for a short token).
TEST_F(MeterdDaemonTest, StartUpLeavesOthersFilesAndSocketsAlone) {
  Daemon first;
  first.Start({});
  ASSERT_TRUE(first.Awaits("READY=1"));
  std::string live = first.Folder() + "/data/meterd.sock";
  Daemon second;
  std::string ordinary = second.Folder() + "/precious.txt";
  Write(ordinary, "the admin's notes\n");
  std::string folder = second.Folder() + "/token.d";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string told;
  } cases[] = {
      {"an ordinary file", {"--admin-socket", ordinary}, "exists and is not a socket"},
      {"a live meterd's socket", {"--admin-socket", live}, "another meterd answers on " + live},
      {"a token file that cannot be read",
       {"--http", "127.0.0.1:0", "--http-token-file", folder},
       "cannot read the token file " + folder + ": Is a directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(1, second.Run(c.args));
    EXPECT_EQ(0u, second.Notification().find("STOPPING=1"));
    EXPECT_NE(std::string::npos, second.Log().find(c.told)) << second.Log();
    EXPECT_EQ(std::string::npos, second.Log().find("shorter than")) << second.Log();
  }
  EXPECT_EQ("the admin's notes\n", Read(ordinary));
  EXPECT_EQ(0, first.Ctl("apps")) << "the first meterd still answers";

  // A socket left by a meterd that was killed is taken over.
  first.Signal(SIGKILL);
  first.Wait();
  second.Start({"--admin-socket", live});
  ASSERT_TRUE(second.Awaits("READY=1"));
  EXPECT_EQ(0, WEXITSTATUS(std::system((std::string(METERCTL) + " --socket " + live + " apps >/dev/null").c_str())));
  second.Signal(SIGTERM);
  EXPECT_EQ(0, second.Wait());
  EXPECT_FALSE(std::filesystem::exists(live)) << "its own socket goes with it";
}

TEST(RulesFile, ReadsRulesAndNamesTheFaultyLine) {
  struct Case {
    const char* name;
    const char* text;
    std::string error;  // empty: read
    std::vector<meterd::RuleLine> rules;
  } cases[] = {
      {"rules in order",
       "# first match decides\n\ndeny *@Guests@Acme\nALLOW Mary Ann@Sales@Acme  program=c:\\apps\\edit.exe\n"
       "allow *\n",
       "",
       {{false, "*@Guests@Acme", ""}, {true, "Mary Ann@Sales@Acme", "c:\\apps\\edit.exe"}, {true, "*", ""}}},
      {"empty file", "", "", {}},
      {"unknown action", "deny *@A@B\npermit *@A@B\n", ":2: a rule starts with allow or deny", {}},
      {"two-part pattern", "deny *@Guests\n", ":1: not a user pattern", {}},
      {"empty part", "deny alice@@Acme\n", ":1: not a user pattern", {}},
      {"no pattern", "allow program=xclock\n", ":1: not a user pattern", {}},
      {"program without a name", "allow *@A@B program=\n", ":1: program= names no program", {}},
  };
  char pattern[] = "/tmp/rulesfileXXXXXX";
  std::string folder = ::mkdtemp(pattern);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(folder + "/rules", c.text);
    std::vector<meterd::RuleLine> rules{{true, "kept@A@B", ""}};
    std::string error;
    bool ok = meterd::ReadRulesFile(folder + "/rules", rules, error);
    EXPECT_EQ(c.error.empty(), ok);
    if (!ok) {
      EXPECT_NE(std::string::npos, error.find(folder + "/rules" + c.error)) << error;
      EXPECT_EQ(1u, rules.size());  // nothing half read
      continue;
    }
    ASSERT_EQ(c.rules.size(), rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
      EXPECT_EQ(c.rules[i].allow, rules[i].allow);
      EXPECT_EQ(c.rules[i].pattern, rules[i].pattern);
      EXPECT_EQ(c.rules[i].app, rules[i].app);
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
