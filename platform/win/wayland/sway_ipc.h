// sway's IPC: messages of "i3-ipc", a 32-bit length and a 32-bit type (host order), then a
// JSON payload, over the Unix socket named by $SWAYSOCK.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace win::wayland {

enum SwayMessage : uint32_t {
  kSwayRunCommand = 0,
  kSwaySubscribe = 2,
  kSwayGetTree = 4,
  kSwayWindowEvent = 0x80000003u,
};

class SwayIpc {
 public:
  // Null when nothing answers at the path. replyTimeoutMs bounds every wait for a message
  // (-1: none, for a connection that waits for events).
  static std::unique_ptr<SwayIpc> Connect(const std::string& path, int replyTimeoutMs);
  ~SwayIpc();
  SwayIpc(const SwayIpc&) = delete;
  SwayIpc& operator=(const SwayIpc&) = delete;

  int Fd() const { return m_fd; }
  bool Send(uint32_t type, const std::string& payload);
  // One whole message; false on a closed, broken or timed-out connection.
  bool Receive(uint32_t& type, std::string& payload);
  // A request and its reply, parsed; a discarded value when the connection failed.
  nlohmann::json Request(uint32_t type, const std::string& payload);

 private:
  explicit SwayIpc(int fd) : m_fd(fd) {}
  bool ReadAll(char* data, size_t size);
  int m_fd;
};

}  // namespace win::wayland
