// The web view against hostile and careless clients, on a real meterd over loopback: clients
// that send slowly, stream headers, declare huge bodies or hold connections open get refused or
// cut off, while normal requests and agents' calls are answered; a web port held by another
// program never stops metering.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/vines/vnsapi.h"
#include "service/rpc_stubs.h"
#include "service/rpc_transport.h"
#include "tests/support/eventually.h"
#include "tests/support/meterd_process.h"

namespace {

using testsupport::MeterdProcess;
using Clock = std::chrono::steady_clock;

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A TCP connection to 127.0.0.1:port from `from` (another loopback address is another peer).
int Connect(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << from;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect " << std::strerror(errno);
  return fd;
}

bool Send(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the server sends until it closes the connection or `limit` passes; `closed` says which.
std::string Receive(int fd, std::chrono::seconds limit, bool* closed = nullptr) {
  std::string got;
  auto deadline = Clock::now() + limit;
  if (closed) *closed = false;
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return got;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return got;
    }
    got.append(chunk, static_cast<size_t>(n));
  }
}

// True while the server has neither answered nor closed the connection.
bool Waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

int64_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

class WebFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(meterd.Start());
    port = PortOf(meterd.Http());
  }
  int Status(const std::string& path) {
    httplib::Client web("127.0.0.1", port);
    web.set_connection_timeout(5, 0);
    web.set_read_timeout(5, 0);
    auto res = web.Get(path);
    return res ? res->status : -1;
  }

  MeterdProcess meterd{{"--http", "127.0.0.1:0"}};
  int port = 0;
};

TEST_F(WebFrontTest, SlowAndIdleClientsDelayNobodyAndAreCutOff) {
  std::vector<int> slow, idle;
  for (int i = 0; i < 30; ++i) {
    slow.push_back(Connect(port, "127.0.0.2"));
    ASSERT_TRUE(Send(slow.back(), "G"));
    idle.push_back(Connect(port, "127.0.0.3"));
  }
  for (const char* more : {"E", "T", " "}) {
    EXPECT_EQ(200, Status("/api/status")) << "a normal request among slow and idle clients";
    EXPECT_EQ(200, Status("/static/chart.min.js"));
    for (int fd : slow) ASSERT_TRUE(Send(fd, more));
  }
  for (int fd : slow) EXPECT_TRUE(Waiting(fd)) << "still being read";
  // Every one of them is closed without an answer: the idle ones first, then the slow ones at
  // their deadline however steadily they send.
  std::thread trickle([&] {
    for (int i = 0; i < 20; ++i) {
      for (int fd : slow) Send(fd, "/");
      // A slow client's pace: time let pass on purpose.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  for (auto* group : {&idle, &slow})
    for (int fd : *group) {
      bool closed = false;
      EXPECT_EQ("", Receive(fd, std::chrono::seconds(30), &closed));
      EXPECT_TRUE(closed);
    }
  trickle.join();
  for (auto* group : {&idle, &slow})
    for (int fd : *group) ::close(fd);
  EXPECT_EQ(200, Status("/api/status"));
  EXPECT_TRUE(meterd.Running());
}

// Requests refused on their headers: no body is ever sent, so an answer proves none was read.
TEST_F(WebFrontTest, RefusedOnTheHeadersAlone) {
  std::string many;
  for (int i = 0; i < 150; ++i) many += "X-Many-" + std::to_string(i) + ": x\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* status;
    bool ours = true;  // else refused by the HTTP library before meterd sees it
  } cases[] = {
      {"a POST declaring 1 GiB", "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n", "413"},
      {"a GET declaring 1 GiB", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n", "413"},
      {"a length past any number", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n", "413", false},
      {"a small PUT", "PUT /api/apps HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n", "405"},
      {"a chunked POST", "POST /api/apps HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n", "405"},
      {"150 header fields", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many, "431"},
      {"a foreign name", "GET /api/status HTTP/1.1\r\nHost: evil.example\r\n", "403"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(port);
    ASSERT_TRUE(Send(fd, c.head + "\r\n"));
    std::string answer = Receive(fd, std::chrono::seconds(10));
    EXPECT_EQ(0u, answer.find(std::string("HTTP/1.1 ") + c.status)) << answer;
    if (c.ours) {
      EXPECT_NE(std::string::npos, answer.find("X-Content-Type-Options: nosniff")) << answer;
    }
    ::close(fd);
  }
  EXPECT_EQ(200, Status("/api/status"));
}

TEST_F(WebFrontTest, HeadersStreamedWithoutEndAreCutOffInBoundedMemory) {
  ASSERT_EQ(200, Status("/api/status"));
  int64_t before = ResidentKiB(meterd.Pid());
  // Three connections one after another, each streaming header lines as fast as it can.
  for (int round = 0; round < 3; ++round) {
    int fd = Connect(port);
    ASSERT_TRUE(Send(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    std::string line = "X-Stream: " + std::string(1000, 'y') + "\r\n";
    size_t sent = 0;
    while (Send(fd, line) && sent < (64u << 20)) sent += line.size();
    EXPECT_LT(sent, 64u << 20) << "never cut off";
    bool closed = false;
    std::string answer = Receive(fd, std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(answer.empty() || answer.find("HTTP/1.1 431") == 0) << answer;
    ::close(fd);
  }
  int64_t after = ResidentKiB(meterd.Pid());
  EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_EQ(200, Status("/api/status"));
}

// One peer over its share of connections is refused; another peer is served meanwhile.
TEST_F(WebFrontTest, OnePeerCannotTakeEveryConnection) {
  std::vector<int> held;
  for (int i = 0; i < 128; ++i) held.push_back(Connect(port, "127.0.0.4"));
  // The loop takes them in its own time: the next one of that peer is closed unanswered.
  bool refused = false;
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    int extra = Connect(port, "127.0.0.4");
    Send(extra, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    bool closed = false;
    std::string answer = Receive(extra, std::chrono::seconds(5), &closed);
    refused = closed && answer.empty();
    ::close(extra);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(200, Status("/api/status")) << "another peer";
  for (int fd : held) ::close(fd);
}

// SIGTERM while clients hold connections, one of them half-way through its request: meterd
// ends at once and cleanly.
TEST_F(WebFrontTest, StopsCleanlyWithClientsConnected) {
  int idle = Connect(port), partial = Connect(port);
  ASSERT_TRUE(Send(partial, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  httplib::Client kept("127.0.0.1", port);
  ASSERT_TRUE(kept.Get("/metrics"));
  int status = meterd.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  bool closed = false;
  Receive(idle, std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed);
  ::close(idle);
  ::close(partial);
}

// Another program holds the web port first: meterd serves calls, and the web view once the
// port is free.
TEST(WebFrontPortTest, MeteringGoesOnWhileTheWebPortIsTaken) {
  ::setenv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini", 1);
  rpc::ResetTransport();
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t size = sizeof a;
  ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(holder, 8));
  ASSERT_EQ(0, ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &size));
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  MeterdProcess meterd({"--http", address});
  ASSERT_TRUE(meterd.Start());
  RegistrationRecord r{};
  std::strcpy(r.userName, "web@Sales@Acme");
  ASSERT_EQ(0, rpcRegisterAgent(meterd.Rpc().data(), r));
  ASSERT_EQ(0, rpcKeepAlive(meterd.Rpc().data(), r.agentNumber));
  std::string out;
  EXPECT_EQ(0, meterd.Ctl("status", &out)) << out;

  ::close(holder);
  httplib::Client web("127.0.0.1", ntohs(a.sin_port));
  web.set_connection_timeout(2, 0);
  web.set_read_timeout(5, 0);
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        auto res = web.Get("/api/agents");
        return res && res->status == 200 && res->body.find("web@Sales@Acme") != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200)));
  EXPECT_EQ(0, rpcKeepAlive(meterd.Rpc().data(), r.agentNumber));
  EXPECT_TRUE(meterd.Running());
  if (rpc::CachedSocket() != rpc::kNoSocket) VnsCloseSocket(rpc::CachedSocket());
  rpc::ResetTransport();
}

}  // namespace
