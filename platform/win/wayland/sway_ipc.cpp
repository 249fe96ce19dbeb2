// The sway IPC connection: whole messages only, a bounded payload, no signal on a dead peer.
#include "platform/win/wayland/sway_ipc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace win::wayland {
namespace {
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr size_t kHeaderSize = sizeof kMagic + 8;
constexpr uint32_t kLargestPayload = 64u << 20;  // a tree of thousands of windows fits well within
}  // namespace

std::unique_ptr<SwayIpc> SwayIpc::Connect(const std::string& path, int replyTimeoutMs) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return nullptr;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  if (replyTimeoutMs >= 0) {
    timeval limit{replyTimeoutMs / 1000, (replyTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  return std::unique_ptr<SwayIpc>(new SwayIpc(fd));
}

SwayIpc::~SwayIpc() { ::close(m_fd); }

bool SwayIpc::Send(uint32_t type, const std::string& payload) {
  std::string message(kMagic, sizeof kMagic);
  auto length = static_cast<uint32_t>(payload.size());
  message.append(reinterpret_cast<const char*>(&length), 4);
  message.append(reinterpret_cast<const char*>(&type), 4);
  message += payload;
  size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(m_fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool SwayIpc::ReadAll(char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(m_fd, data + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool SwayIpc::Receive(uint32_t& type, std::string& payload) {
  char header[kHeaderSize];
  if (!ReadAll(header, sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
  uint32_t length;
  std::memcpy(&length, header + sizeof kMagic, 4);
  std::memcpy(&type, header + sizeof kMagic + 4, 4);
  if (length > kLargestPayload) return false;
  payload.resize(length);
  return ReadAll(payload.data(), length);
}

nlohmann::json SwayIpc::Request(uint32_t type, const std::string& payload) {
  if (!Send(type, payload)) return nlohmann::json::value_t::discarded;
  uint32_t replyType;
  std::string reply;
  // A connection that also subscribed may see events before the reply.
  while (Receive(replyType, reply))
    if (replyType == type) return nlohmann::json::parse(reply, nullptr, false);
  return nlohmann::json::value_t::discarded;
}

}  // namespace win::wayland
