// A site of two meterd instances on one PostgreSQL, each on a service host of its own, agents on
// two workstations (network namespaces of the test's own on one bridge). Under load the instance
// that serves most agents is killed: seats granted stay granted, no program is ever over its
// count (a poller reads the database all along), a waiter is still told when a seat frees, and
// every live agent is served by the other instance within two keep-alive intervals. Then the dead
// one comes back and the other is killed. The figures are printed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <pqxx/pqxx>
#include <set>
#include <thread>

#include "agent/agent_app.h"
#include "agent/main_frame.h"
#include "agent/meter_session.h"
#include "agent/notify_channel.h"
#include "agent/registered_messages.h"
#include "platform/vines/address.h"
#include "platform/vines/directory.h"
#include "platform/vines/login_state.h"
#include "service/rpc_transport.h"
#include "service/service_binding.h"
#include "service/vines_client.h"
#include "tests/meterd/inside_namespace.h"
#include "tests/meterd/agent_side.h"
#include "tests/meterd/simulated_agent.h"
#include "tests/support/meterd_process.h"
#include "tests/support/eventually.h"
#include "tests/support/local_desktop.h"
#include "tests/support/net_namespaces.h"
#include "tests/support/postgres_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::InsideNamespace;

constexpr const char* kService = "Meter Service@Servers@Acme";
constexpr int kKeepAlive = 2;  // seconds, told to every agent
const char* const kAddress[2] = {"10.77.0.2", "10.77.0.3"};
const char* const kWorkstation[2] = {"10.77.0.10", "10.77.0.11"};

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A stand-in agent running on a workstation; its lines are read as they come.
class StandIn {
 public:
  StandIn(const std::string& ns, const std::string& hostAddress, std::vector<std::string> args,
          const std::string& directory) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    args.insert(args.begin(), SITE_AGENT);
    args.insert(args.end(), {"--keepalive-ms", std::to_string(kKeepAlive * 1000)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string env = "VINES_DIRECTORY=" + directory, host = "VINES_HOST_ADDRESS=" + hostAddress;
    m_pid = ::fork();
    if (m_pid == 0) {
      if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::putenv(env.data());
      ::putenv(host.data());
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (nsFd >= 0) ::close(nsFd);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~StandIn() { Quit(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void Tell(const std::string& command) {
    std::string line = command + "\n";
    (void)!::write(m_in, line.data(), line.size());
  }
  // The next line that starts with `prefix`, or empty after `seconds` (a watchdog, not a measure).
  // `meanwhile` runs between short waits (the test's own agent keeps going while it waits).
  std::string WaitFor(const std::string& prefix, double seconds = 15, const std::function<void()>& meanwhile = {}) {
    auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    for (;;) {
      for (auto nl = m_pending.find('\n'); nl != std::string::npos; nl = m_pending.find('\n')) {
        std::string line = m_pending.substr(0, nl);
        m_pending.erase(0, nl + 1);
        m_said.push_back(line);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return "";
      if (meanwhile) meanwhile();
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, meanwhile ? std::min(left, 25) : left) <= 0) continue;
      char chunk[1024];
      ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) return "";
      m_pending.append(chunk, static_cast<size_t>(n));
    }
  }
  void Quit() {
    if (m_pid <= 0) return;
    Tell("quit");
    ::close(m_in);
    int status;
    if (!testsupport::Reaped(m_pid, &status, std::chrono::seconds(3))) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    ::close(m_out);
    m_pid = -1;
  }
  std::string Said() const {
    std::string all;
    for (auto& l : m_said) all += l + "\n";
    return all + m_pending;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_pending;
  std::vector<std::string> m_said;
};

// Reads the database again and again: the most seats (granted and held for a waiter) any
// program had beyond its count, and how often it looked.
class SeatPoller {
 public:
  explicit SeatPoller(std::string connection) : m_connection(std::move(connection)) {
    m_thread = std::thread([this] { Run(); });
  }
  ~SeatPoller() { Stop(); }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  int Over() const { return m_over; }
  long Looks() const { return m_looks; }
  const std::string& Error() const { return m_error; }
  std::string Worst() const { return m_worst; }

 private:
  void Run() {
    try {
      pqxx::connection db(m_connection);
      while (!m_stop) {
        pqxx::work read(db);
        for (auto row : read.exec(
                 "SELECT a.name, a.seats, (SELECT count(*) FROM seats s WHERE s.app = a.id) + "
                 "(SELECT count(*) FROM holds h WHERE h.app = a.id) FROM apps a WHERE a.report_only = 0")) {
          int over = row[2].as<int>() - row[1].as<int>();
          if (over > m_over) {
            m_over = over;
            m_worst = row[0].as<std::string>() + ": " + row[2].as<std::string>() + " of " + row[1].as<std::string>();
          }
        }
        read.commit();
        ++m_looks;
        // The poller's pace: it looks all along, nothing is awaited.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } catch (const std::exception& e) {
      m_error = e.what();
    }
  }
  std::string m_connection;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_over{0};
  std::atomic<long> m_looks{0};
  std::string m_error, m_worst;
  std::thread m_thread;
};

class SiteFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // a stand-in that ended is told nothing more
    if (!hosts.Ok()) GTEST_SKIP() << hosts.Error();
    for (auto [host, address] : {std::pair{"service0", kAddress[0]}, {"service1", kAddress[1]},
                                 {"workstation0", kWorkstation[0]}, {"workstation1", kWorkstation[1]}})
      ASSERT_TRUE(hosts.AddHost(host, address)) << hosts.Error();
    // The database server runs on the first service host and takes logins from the site's hosts.
    {
      InsideNamespace service(hosts.Namespace("service0"));
      ASSERT_TRUE(service.Ok());
      cluster = std::make_unique<testsupport::PostgresCluster>(
          std::vector<std::string>{std::string("listen_addresses=") + kAddress[0], "max_connections=60"});
    }
    ASSERT_TRUE(cluster->Ok()) << cluster->Error();
    ASSERT_TRUE(cluster->CreateDatabase("meter")) << cluster->Error();
    std::ofstream(cluster->Folder() + "/data/pg_hba.conf", std::ios::app) << "host all all 10.77.0.0/24 scram-sha-256\n";
    {
      pqxx::connection admin(cluster->SocketConnection("postgres"));
      pqxx::nontransaction(admin).exec("SELECT pg_reload_conf()");
    }
    uri = cluster->Uri("meter");
    uri.replace(uri.find("@127.0.0.1:") + 1, 9, kAddress[0]);
    {
      // The reload is the server's to take in: wait until the other host gets in.
      InsideNamespace other(hosts.Namespace("service1"));
      bool in = testsupport::Eventually(
          [&] {
            try {
              pqxx::connection probe(uri);
              return true;
            } catch (const std::exception&) {
              return false;
            }
          },
          std::chrono::seconds(5), std::chrono::milliseconds(10));
      ASSERT_TRUE(in) << "no login from " << kAddress[1];
    }

    root = testsupport::FreshAgentSide("sitefailover");
    for (int i = 0; i < 2; ++i) {
      instances.push_back(std::make_unique<testsupport::MeterdProcess>(std::vector<std::string>{
          "--address", kAddress[i], "--store", uri, "--register", kService, "--keepalive", std::to_string(kKeepAlive)}));
      instances.back()->InNamespace(hosts.Namespace("service" + std::to_string(i)));
      ASSERT_TRUE(instances.back()->Start()) << "instance " << i;
    }
    ASSERT_EQ(0, instances[0]->Ctl("apps add xclock --seats 1"));
    ASSERT_EQ(0, instances[0]->Ctl("apps add cad --seats 2"));
    ASSERT_EQ(0, instances[0]->Ctl("apps add editor --seats 3"));
    ASSERT_NO_FATAL_FAILURE(testsupport::AliceMeteredBy(kService));
    // Some of the load starts on the second instance: a directory that lists it first.
    auto directory = win::IniFile::Load(root + "/directory.ini");
    ASSERT_TRUE(directory);
    auto listed = vines::SplitServiceAddresses(directory->Get("services", kService).value_or(""));
    ASSERT_TRUE(listed && listed->size() == 2);
    std::reverse(listed->begin(), listed->end());
    directory->Set("services", kService, vines::JoinServiceAddresses(*listed));
    ASSERT_TRUE(directory->Save(root + "/reversed.ini"));
  }
  void TearDown() override {
    ::unsetenv("VINES_HOST_ADDRESS");
    if (CWnd* main = AfxGetMainWnd()) main->DestroyWindow();
    VnsEndUse();
    rpc::ResetTransport();
    instances.clear();
    cluster.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  // Who holds a seat of which program, from the database.
  std::set<std::string> Holders() {
    pqxx::connection db(cluster->SocketConnection("meter"));
    pqxx::work read(db);
    std::set<std::string> held;
    for (auto row : read.exec("SELECT a.name || ' ' || convert_from(r.\"user\", 'UTF8') FROM seats s JOIN apps a ON a.id = s.app "
                              "JOIN registrations r ON r.id = s.registration WHERE a.name <> 'EDITOR'"))
      held.insert(row[0].as<std::string>());
    return held;
  }

  std::unique_ptr<StandIn> Agent(int workstation, const std::string& user, std::vector<std::string> more,
                                 bool reversed = false) {
    std::vector<std::string> args{"--service", kService, "--user", user};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<StandIn>(hosts.Namespace("workstation" + std::to_string(workstation)),
                                     kWorkstation[workstation], args,
                                     root + (reversed ? "/reversed.ini" : "/directory.ini"));
  }

  testsupport::NetNamespaces hosts;
  std::unique_ptr<testsupport::PostgresCluster> cluster;
  std::string uri, root;
  testsupport::LocalDesktop desktop;
  std::vector<std::unique_ptr<testsupport::MeterdProcess>> instances;
};

TEST_F(SiteFailoverTest, AgentsMoveAndNoSeatIsLostOrOverGranted) {
  // The real agent on the first workstation holds xclock.
  InsideNamespace workstation(hosts.Namespace("workstation0"));
  ASSERT_TRUE(workstation.Ok());
  ::setenv("VINES_HOST_ADDRESS", kWorkstation[0], 1);  // the library's sockets are the workstation's
  AgentApp app;
  ASSERT_TRUE(app.InitInstance());
  MainFrame* frame = AgentMainFrame();
  ASSERT_TRUE(frame->m_active);
  HWND window = desktop->CreateForeignWindow("xclock", "/usr/bin/xclock");
  ASSERT_EQ(0, SendMessageA(frame->m_hWnd, ZX_CREATEWINDOW, window, GlobalAddAtomA("Z:\\usr\\bin\\xclock")));

  // Stand-ins: two hold cad, two wait for it, four keep editor busy (three seats), one of
  // each pair on each workstation; the last two start on the second instance.
  std::vector<std::unique_ptr<StandIn>> holders, waiters, load;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(Agent(i, "holder" + std::to_string(i) + "@Sales@Acme", {"--program", "Z:\\OPT\\CAD"}));
    ASSERT_EQ("granted", holders.back()->WaitFor("granted")) << holders.back()->Said();
  }
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(Agent(i, "waiter" + std::to_string(i) + "@Sales@Acme", {"--program", "Z:\\OPT\\CAD", "--wait"}));
    ASSERT_EQ("waiting", waiters.back()->WaitFor("waiting")) << waiters.back()->Said();
  }
  for (int i = 0; i < 4; ++i)
    load.push_back(Agent(i % 2, "load" + std::to_string(i) + "@Sales@Acme",
                         {"--program", "Z:\\OPT\\EDITOR", "--cycle-ms", "5"}, i >= 2));
  SeatPoller poller(cluster->SocketConnection("meter"));
  std::set<std::string> granted = Holders();
  ASSERT_EQ((std::set<std::string>{"CAD holder0@Sales@Acme", "CAD holder1@Sales@Acme", "XCLOCK alice@Sales@Acme"}),
            granted);

  // The real agent keeps alive from its timer; ticks come faster than its 15 s here.
  auto realAgentOn = [&](int instance) {
    const uint8_t* bound = frame->m_meterSession ? frame->m_meterSession->GetBinding()->ServiceAddress() : nullptr;
    return frame->m_active && bound && vines::FormatAddress(bound).rfind(std::string(kAddress[instance]) + ":", 0) == 0;
  };
  auto tickUntil = [&](const std::function<bool()>& done) {
    return testsupport::Eventually(
        [&] {
          if (done()) return true;
          SendMessageA(frame->m_hWnd, WM_TIMER, 1, 0);
          return false;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(25));
  };
  ASSERT_TRUE(realAgentOn(0));

  std::string figures;
  for (int round = 0; round < 2; ++round) {
    int dead = round == 0 ? 0 : 1, live = 1 - dead;
    SCOPED_TRACE("instance " + std::to_string(dead) + " killed");
    // Time let pass on purpose: the kill comes while the load runs on both.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<StandIn*> moving;
    for (auto* group : {&holders, &waiters})
      for (auto& a : *group) moving.push_back(a.get());
    instances[dead]->Stop(SIGKILL);
    auto killed = Clock::now();

    // Every live agent that was on the dead instance is served by the other one.
    // The real agent is ticked all the while, and timed when first seen on the live instance.
    std::vector<double> served;
    std::optional<double> realServed;
    auto tick = [&] {
      SendMessageA(frame->m_hWnd, WM_TIMER, 1, 0);
      if (!realServed && realAgentOn(live)) realServed = Since(killed);
    };
    std::string prefix = "served " + std::string(kAddress[live]) + ":";
    for (auto* a : moving) {
      std::string line = a->WaitFor(prefix, 15, tick);
      EXPECT_FALSE(line.empty()) << a->Said();
      if (!line.empty()) served.push_back(Since(killed));
    }
    EXPECT_TRUE(tickUntil([&] {
      tick();
      return realServed.has_value();
    }));
    double real = realServed.value_or(Since(killed));
    double standIns = served.empty() ? 0 : *std::max_element(served.begin(), served.end());
    served.push_back(real);
    double slowest = *std::max_element(served.begin(), served.end());
    EXPECT_LE(slowest, 2.0 * kKeepAlive);

    // Nothing granted before is lost.
    std::set<std::string> now = Holders();
    int lost = 0;
    std::string missing;
    for (auto& g : granted)
      if (!now.count(g)) {
        ++lost;
        missing += g + "; ";
      }
    EXPECT_EQ(0, lost) << missing;

    // A seat freed now reaches the waiter, through the live instance.
    holders[round]->Tell("return");
    EXPECT_EQ("returned", holders[round]->WaitFor("returned"));
    EXPECT_EQ("available CAD", waiters[0]->WaitFor("available")) << waiters[0]->Said();
    granted.erase("CAD holder" + std::to_string(round) + "@Sales@Acme");
    // The seat is held for that waiter; the other waits for the next one.
    std::swap(waiters[0], waiters[1]);

    char line[256];
    std::snprintf(line, sizeof line,
                  "instance %d killed: %zu agents served by instance %d again after at most %.2f s (stand-ins "
                  "%.2f s, the real agent %.2f s), seats lost %d, over-grants so far %d (%ld database reads)\n",
                  dead, served.size(), live, slowest, standIns, real, lost, poller.Over(), poller.Looks());
    figures += line;
    if (round == 0) {
      ASSERT_TRUE(instances[0]->Start());  // back on its old address
    }
  }
  poller.Stop();
  EXPECT_EQ("", poller.Error());
  EXPECT_EQ(0, poller.Over()) << poller.Worst();
  EXPECT_GT(poller.Looks(), 10);
  for (auto& a : load) {
    a->Tell("quit");
    figures += "  " + a->WaitFor("cycles") + "\n";
  }
  std::printf("failover figures (keep-alive %d s):\n%s", kKeepAlive, figures.c_str());
  frame->DestroyWindow();
}

// Faults of one instance alone, while the other serves: its process stopped while it holds the
// site's lock, its logins refused by the database, its packets to the database lost. The other
// instance never stalls, and agents leave the faulty one for the other within two keep-alive
// intervals, their seats with them. The figures are printed.
class InstanceFaultTest : public SiteFailoverTest {
 protected:
  void SetUp() override {
    SiteFailoverTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    workstation = std::make_unique<InsideNamespace>(hosts.Namespace("workstation0"));
    ASSERT_TRUE(workstation->Ok());
    ::setenv("VINES_HOST_ADDRESS", kWorkstation[0], 1);  // the test's own calls leave from a workstation
  }
  void TearDown() override {
    for (auto& m : instances) m->Resume();
    SiteFailoverTest::TearDown();
    workstation.reset();
  }
  long Query(const std::string& sql) {
    pqxx::connection db(cluster->SocketConnection("meter"));
    pqxx::nontransaction read(db);
    return read.exec1(sql)[0].as<long>();
  }
  // The instance at `address` holds the site's lock in a transaction that waits on the instance.
  bool HoldsTheLockIdle(const std::string& address) {
    return Query("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = "
                 "'advisory' AND l.granted AND a.state = 'idle in transaction' AND a.client_addr = '" +
                 address + "'") > 0;
  }
  // The holders of `program` placed on the second instance, each told to report where it is served.
  std::vector<std::unique_ptr<StandIn>> HoldersOnTheSecond(int count) {
    std::vector<std::unique_ptr<StandIn>> held;
    for (int i = 0; i < count; ++i) {
      held.push_back(Agent(i % 2, "holder" + std::to_string(i) + "@Sales@Acme", {"--program", "Z:\\OPT\\CAD"}, true));
      EXPECT_EQ(0u, held.back()->WaitFor("served").find(std::string("served ") + kAddress[1] + ":"));
      EXPECT_EQ("granted", held.back()->WaitFor("granted")) << held.back()->Said();
    }
    return held;
  }
  // Cuts the second instance from the database, then: its agents are served by the first within two
  // keep-alives with every seat they held, and it answers the version call without the database
  // all the while. `restore` undoes the cut, after which it serves again by itself.
  void AgentsLeaveTheCutInstance(const char* fault, const std::function<void()>& cut,
                                 const std::function<void()>& restore) {
    auto holders = HoldersOnTheSecond(2);
    std::set<std::string> granted = Holders();
    SeatPoller poller(cluster->SocketConnection("meter"));
    const uint8_t* second = instances[1]->Rpc().data();
    cut();
    auto start = Clock::now();
    // The version call, asked all along: the loop answers it without the database.
    int asked = 0, answered = 0;
    auto version = [&] {
      VersionRecord v{};
      ++asked;
      if (rpcGetVersion(second, v) == 0 && v.major == 1) ++answered;
    };
    std::vector<double> served;
    for (auto& h : holders) {
      std::string line = h->WaitFor(std::string("served ") + kAddress[0] + ":", 15, version);
      EXPECT_FALSE(line.empty()) << h->Said();
      if (!line.empty()) served.push_back(Since(start));
    }
    double slowest = served.empty() ? 99 : *std::max_element(served.begin(), served.end());
    EXPECT_LE(slowest, 2.0 * kKeepAlive);
    int unanswered = asked - answered;
    for (int i = 0; i < 3; ++i) {
      VersionRecord v{};
      EXPECT_EQ(0, rpcGetVersion(second, v));
      EXPECT_EQ(1, v.major);
    }
    std::set<std::string> now = Holders();
    EXPECT_EQ(granted, now);
    poller.Stop();
    EXPECT_EQ(0, poller.Over()) << poller.Worst();
    std::printf("%s: %zu agents served by the other instance after at most %.2f s (keep-alive %d s); version "
                "answered %d of %d times meanwhile; seats lost %zu; over-grants %d (%ld database reads)\n",
                fault, served.size(), slowest, kKeepAlive, answered, asked, granted.size() - now.size(),
                poller.Over(), poller.Looks());
    EXPECT_LE(unanswered, 2);  // at most the calls that waited while the instance found the cut

    restore();
    testsupport::SimulatedAgent late;
    EXPECT_TRUE(testsupport::Eventually([&] { return late.Register(second, "late@Sales@Acme") == 0; },
                                        std::chrono::seconds(15), std::chrono::milliseconds(100)));
  }
  // The second instance's logins refused (pg_hba.conf) and its sessions ended, or the reverse.
  void RefuseTheSecond(bool refuse) {
    std::string path = cluster->Folder() + "/data/pg_hba.conf";
    const std::string line = std::string("host all all ") + kAddress[1] + "/32 reject\n";
    std::ifstream in(path);
    std::string rules((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (refuse)
      rules = line + rules;
    else if (auto at = rules.find(line); at != std::string::npos)
      rules.erase(at, line.size());
    std::ofstream(path, std::ios::trunc) << rules;
    Query("SELECT count(*) FROM (SELECT pg_reload_conf()) r");
    if (!refuse) return;
    // The server takes the file in at its own pace: once a login from that host is refused,
    // the instance's sessions go.
    InsideNamespace host(hosts.Namespace("service1"));
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          try {
            pqxx::connection probe(uri);
            return false;
          } catch (const std::exception&) {
            return true;
          }
        },
        std::chrono::seconds(5), std::chrono::milliseconds(10)));
    Query(std::string("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE client_addr = '") +
          kAddress[1] + "'");
  }

  std::unique_ptr<InsideNamespace> workstation;
};

TEST_F(InstanceFaultTest, AnInstanceStoppedWhileHoldingTheSitesLockStallsNoOther) {
  // Load on both instances keeps the first in transactions that ask where the site stands (the
  // lock first, then the calls); bob is served by the second.
  std::vector<std::unique_ptr<StandIn>> load, others;
  for (int i = 0; i < 4; ++i) {
    load.push_back(Agent(i % 2, "load" + std::to_string(i) + "@Sales@Acme",
                         {"--program", "Z:\\OPT\\EDITOR", "--cycle-ms", "1"}));
    ASSERT_EQ(0u, load.back()->WaitFor("served").find(std::string("served ") + kAddress[0] + ":"));
  }
  for (int i = 0; i < 2; ++i) {
    others.push_back(Agent(i, "other" + std::to_string(i) + "@Sales@Acme",
                           {"--program", "Z:\\OPT\\EDITOR", "--cycle-ms", "1"}, true));
    ASSERT_EQ(0u, others.back()->WaitFor("served").find(std::string("served ") + kAddress[1] + ":"));
  }
  const uint8_t* second = instances[1]->Rpc().data();
  testsupport::SimulatedAgent bob;
  ASSERT_EQ(0, bob.Register(second, "bob@Sales@Acme"));
  SeatPoller poller(cluster->SocketConnection("meter"));

  // Stopped until it is caught holding the lock in a transaction that waits on it.
  bool caught = false;
  int tries = 0;
  for (; tries < 1000 && !caught; ++tries) {
    ASSERT_TRUE(instances[0]->Pause());
    caught = HoldsTheLockIdle(kAddress[0]);
    if (!caught) instances[0]->Resume();
  }
  ASSERT_TRUE(caught) << "never caught in a transaction in " << tries << " stops";
  auto stopped = Clock::now();

  // The second instance serves a call that needs the lock: at once, or (the stop came while the
  // first was reading everything again) after a repeat or two.
  AppRecord request{};
  int calls = 0;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        ++calls;
        request = bob.Record("Z:\\OPT\\CAD");
        return rpcRequestApplication(second, request) == 0;
      },
      std::chrono::seconds(2 * kKeepAlive), std::chrono::milliseconds(1)));
  EXPECT_EQ(0, request.verdict);
  double bobServed = Since(stopped);
  // The stopped instance's agents move to the second.
  std::vector<double> served{bobServed};
  for (auto& a : load) {
    std::string line = a->WaitFor(std::string("served ") + kAddress[1] + ":", 15);
    EXPECT_FALSE(line.empty()) << a->Said();
    if (!line.empty()) served.push_back(Since(stopped));
  }
  double slowest = *std::max_element(served.begin(), served.end());
  EXPECT_LE(slowest, 2.0 * kKeepAlive);

  // Let go, the stopped instance finds its session gone and serves again.
  instances[0]->Resume();
  testsupport::SimulatedAgent carol;
  EXPECT_TRUE(testsupport::Eventually([&] { return carol.Register(instances[0]->Rpc().data(), "carol@Sales@Acme") == 0; },
                                      std::chrono::seconds(15), std::chrono::milliseconds(100)));
  std::string cycles;
  for (auto* group : {&load, &others})
    for (auto& a : *group) {
      a->Tell("quit");
      cycles += " " + a->WaitFor("cycles");
    }
  AppRecord back = bob.Record("CAD");
  EXPECT_EQ(0, rpcReturnApplication(second, back));
  poller.Stop();
  EXPECT_EQ(0, poller.Over()) << poller.Worst();
  // Every seat the load took was given back: none is held by an agent that believes it holds none.
  long leaked = Query("SELECT count(*) FROM seats");
  EXPECT_EQ(0, leaked);
  std::printf("stopped holding the site's lock (after %d stops): the other instance served a request after %.2f s "
              "(call %d), "
              "every agent served again after at most %.2f s (keep-alive %d s); seats leaked %ld, over-grants %d "
              "(%ld database reads);%s\n",
              tries, bobServed, calls, slowest, kKeepAlive, leaked, poller.Over(), poller.Looks(), cycles.c_str());
}

TEST_F(InstanceFaultTest, AnInstanceItsDatabaseRefusesSendsItsAgentsToTheOther) {
  AgentsLeaveTheCutInstance(
      "logins refused", [&] { RefuseTheSecond(true); }, [&] { RefuseTheSecond(false); });
}

TEST_F(InstanceFaultTest, AnInstanceWhosePacketsToTheDatabaseAreLostSendsItsAgentsToTheOther) {
  // Frames for the database's host go to an address no host has: they are lost on the bridge.
  AgentsLeaveTheCutInstance(
      "packets lost",
      [&] {
        ASSERT_TRUE(hosts.IpOn("service1", {"neigh", "replace", kAddress[0], "lladdr", "02:00:00:00:00:01", "dev",
                                            "eth0", "nud", "permanent"}))
            << hosts.Error();
      },
      [&] { ASSERT_TRUE(hosts.IpOn("service1", {"neigh", "del", kAddress[0], "dev", "eth0"})) << hosts.Error(); });
}

}  // namespace
