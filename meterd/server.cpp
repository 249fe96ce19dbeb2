// The event loop. Calls are taken in batches: one transaction, committed before any reply or
// notification leaves, so that a reply the agent saw is never lost to a crash.
#include "meterd/server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fmt/core.h>

#include "meterd/admin.h"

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
}

Server::~Server() {
  for (int fd : {m_rpc, m_datagram, m_admin})
    if (fd >= 0) ::close(fd);
  ::unlink(m_options.adminSocket.c_str());
}

void Server::Send(const std::vector<Notification>& notifications) {
  for (auto& n : notifications) {
    sockaddr_in to = ToSocket(n.to);
    ::sendto(m_datagram, n.bytes.data(), n.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

void Server::ServeCalls(int64_t now) {
  // The batch comes in with one system call and the replies leave with another. Every record is
  // far below a slot; a longer datagram is read as far as a slot holds, which is all a call uses.
  constexpr size_t kSlot = 4096;
  struct Batch {
    std::vector<uint8_t> buffers = std::vector<uint8_t>(kBatch * kSlot);
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    sockaddr_in from[kBatch];
  };
  static thread_local Batch in;
  static thread_local bool ready = false;
  for (int i = 0; !ready && i < kBatch; ++i) {
    in.vectors[i] = {in.buffers.data() + i * kSlot, kSlot};
    in.messages[i] = {};
    in.messages[i].msg_hdr.msg_name = &in.from[i];
    in.messages[i].msg_hdr.msg_iov = &in.vectors[i];
    in.messages[i].msg_hdr.msg_iovlen = 1;
  }
  ready = true;
  for (auto& m : in.messages) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);  // the kernel shortens it
  int received = ::recvmmsg(m_rpc, in.messages, kBatch, MSG_DONTWAIT, nullptr);
  if (received <= 0) return;

  struct Call {
    sockaddr_in to;
    std::vector<uint8_t> reply;
  };
  std::vector<Call> calls;
  calls.reserve(static_cast<size_t>(received));
  std::vector<Notification> notifications;
  m_store->Begin();
  for (int i = 0; i < received; ++i) {
    size_t length = std::min<size_t>(in.messages[i].msg_len, kSlot);
    auto reply = m_protocol->HandleCall(in.buffers.data() + i * kSlot, length, ToAddress(in.from[i]), now, notifications);
    if (!reply.empty()) calls.push_back({in.from[i], std::move(reply)});
  }
  m_store->Commit();

  static thread_local mmsghdr out[kBatch];
  static thread_local iovec outVectors[kBatch];
  for (size_t i = 0; i < calls.size(); ++i) {
    outVectors[i] = {calls[i].reply.data(), calls[i].reply.size()};
    out[i] = {};
    out[i].msg_hdr.msg_name = &calls[i].to;
    out[i].msg_hdr.msg_namelen = sizeof calls[i].to;
    out[i].msg_hdr.msg_iov = &outVectors[i];
    out[i].msg_hdr.msg_iovlen = 1;
  }
  // As with one send per reply, a reply that cannot leave is dropped and the rest still go.
  for (size_t sent = 0; sent < calls.size();) {
    int n = ::sendmmsg(m_rpc, out + sent, static_cast<unsigned>(calls.size() - sent), 0);
    sent += n > 0 ? static_cast<size_t>(n) : 1;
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

void Server::ServeAdmin(int64_t now) {
  int client = ::accept4(m_admin, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      (peer.uid != ::getuid() && peer.uid != 0)) {
    ::close(client);
    return;
  }
  timeval timeout{2, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string request;
  char chunk[4096];
  while (request.find('\n') == std::string::npos && request.size() < (1 << 20)) {
    ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    request.append(chunk, static_cast<size_t>(n));
  }
  nlohmann::json reply;
  std::vector<Notification> notifications;
  auto parsed = nlohmann::json::parse(request, nullptr, false);
  if (parsed.is_discarded()) {
    reply = {{"ok", false}, {"error", "not JSON"}};
  } else {
    m_store->Begin();
    reply = HandleAdmin(*m_ledger, parsed, now, notifications);
    m_store->Commit();
  }
  std::string text = reply.dump() + "\n";
  ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
  ::close(client);
  Send(notifications);
}

void Server::Run(const std::atomic<bool>& stop) {
  int64_t lastExpiry = 0;
  while (!stop.load()) {
    pollfd fds[3] = {{m_rpc, POLLIN, 0}, {m_datagram, POLLIN, 0}, {m_admin, POLLIN, 0}};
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
