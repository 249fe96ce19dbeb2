// The event loop. Calls are taken in batches: one transaction, committed before any reply or
// notification leaves, so that a reply the agent saw is never lost to a crash.
#include "meterd/server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fmt/core.h>

#include "meterd/admin.h"
#include "meterd/admin/admin_socket.h"
#include "meterd/admin/http_server.h"

namespace meterd {

namespace {

constexpr int kBatch = 256;
constexpr size_t kDatagramRoom = 65536;

Address ToAddress(const sockaddr_in& in) {
  Address a{};
  std::memcpy(a.data(), &in.sin_addr.s_addr, 4);
  std::memcpy(a.data() + 4, &in.sin_port, 2);
  return a;
}

sockaddr_in ToSocket(const Address& a) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr.s_addr, a.data(), 4);
  std::memcpy(&in.sin_port, a.data() + 4, 2);
  return in;
}

int OpenUdp(const std::string& host, uint16_t port, Address& bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("cannot open a UDP socket");
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + host);
  socklen_t length = sizeof in;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
    ::close(fd);
    throw std::runtime_error(fmt::format("cannot bind {}:{}: {}", host, port, std::strerror(errno)));
  }
  bound = ToAddress(in);
  return fd;
}

// The admin socket is the owner's alone: the file is 0600 and every peer is checked.
int OpenAdmin(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.size() >= sizeof un.sun_path) throw std::runtime_error("admin socket path too long: " + path);
  std::strcpy(un.sun_path, path.c_str());
  ::unlink(path.c_str());
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

Server::Server(ServerOptions options) : m_options(std::move(options)) {
  if (m_options.adminSocket.empty()) m_options.adminSocket = m_options.dataFolder + "/meterd.sock";
  m_store = std::make_unique<Store>(m_options.dataFolder);
  m_ledger = std::make_unique<Ledger>(*m_store, m_options.settings);
  m_rpc = OpenUdp(m_options.address, m_options.rpcPort, m_rpcAddress);
  m_datagram = OpenUdp(m_options.address, m_options.datagramPort, m_datagramAddress);
  m_admin = OpenAdmin(m_options.adminSocket);
  m_protocol = std::make_unique<Protocol>(*m_ledger, m_datagramAddress);
  // Listings, reports and the web view read through connections of their own (WAL).
  std::string database = sqlite3_db_filename(m_store->Db(), "main");
  m_adminSocket = std::make_unique<meterd::AdminSocket>(m_admin, database);
  if (!m_options.http.empty())
    m_http = std::make_unique<HttpServer>(m_options.http, m_options.httpTokenFile, database, m_metrics);
}

std::string Server::HttpAddress() const { return m_http ? m_http->Address() : std::string(); }

Server::~Server() {
  m_http.reset();
  m_adminSocket.reset();
  for (int fd : {m_rpc, m_datagram, m_admin})
    if (fd >= 0) ::close(fd);
  ::unlink(m_options.adminSocket.c_str());
}

void Server::Send(const std::vector<Notification>& notifications) {
  for (auto& n : notifications) {
    sockaddr_in to = ToSocket(n.to);
    ::sendto(m_datagram, n.bytes.data(), n.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  m_metrics.CountNotifications(notifications.size());
}

void Server::ServeCalls(int64_t now) {
  using Clock = std::chrono::steady_clock;
  struct Call {
    sockaddr_in from;
    std::vector<uint8_t> reply;
    uint16_t procedure;
    Clock::time_point received;
  };
  std::vector<Call> calls;
  std::vector<Notification> notifications;
  static thread_local std::vector<uint8_t> buffer(kDatagramRoom);
  m_store->Begin();
  for (int i = 0; i < kBatch; ++i) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(m_rpc, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) break;
    auto received = Clock::now();
    auto reply = m_protocol->HandleCall(buffer.data(), static_cast<size_t>(n), ToAddress(from), now, notifications);
    if (!reply.empty())
      calls.push_back({from, std::move(reply), CallProcedure(buffer.data(), static_cast<size_t>(n)), received});
  }
  auto commit = Clock::now();
  m_store->Commit();
  m_metrics.ObserveCommit(Clock::now() - commit);
  for (auto& c : calls) {
    ::sendto(m_rpc, c.reply.data(), c.reply.size(), 0, reinterpret_cast<sockaddr*>(&c.from), sizeof c.from);
    m_metrics.ObserveCall(c.procedure, c.reply, Clock::now() - c.received);
  }
  Send(notifications);
}

void Server::ServeReports(int64_t now) {
  static thread_local std::vector<uint8_t> buffer(kDatagramRoom);
  m_store->Begin();
  for (int i = 0; i < kBatch; ++i) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(m_datagram, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) break;
    m_protocol->HandleReport(buffer.data(), static_cast<size_t>(n), ToAddress(from), now);
  }
  m_store->Commit();
}

// Changes from meterctl, handed over by the admin socket's thread; listings never come here.
void Server::ServeAdmin(int64_t now) {
  std::vector<Notification> notifications;
  m_store->Begin();
  m_adminSocket->RunChanges(
      [&](const nlohmann::json& request) { return HandleAdmin(*m_ledger, request, now, notifications); },
      [&] { m_store->Commit(); });
  Send(notifications);
}

void Server::Run(const std::atomic<bool>& stop) {
  int64_t lastExpiry = 0;
  while (!stop.load()) {
    pollfd fds[3] = {{m_rpc, POLLIN, 0}, {m_datagram, POLLIN, 0}, {m_adminSocket->LoopFd(), POLLIN, 0}};
    int ready = ::poll(fds, 3, 500);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    int64_t now = Now();
    if (ready > 0) {
      if (fds[0].revents & POLLIN) ServeCalls(now);
      if (fds[1].revents & POLLIN) ServeReports(now);
      if (fds[2].revents & POLLIN) ServeAdmin(now);
    }
    if (now != lastExpiry) {
      lastExpiry = now;
      std::vector<Notification> notifications;
      m_store->Begin();
      m_ledger->Expire(now, notifications);
      m_store->Commit();
      Send(notifications);
    }
  }
}

}  // namespace meterd
