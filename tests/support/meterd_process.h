// A meterd of the test's own: a temporary data folder, loopback ports, stopped or killed at will.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class MeterdProcess {
 public:
  explicit MeterdProcess(std::vector<std::string> extraArgs = {});
  ~MeterdProcess();
  MeterdProcess(const MeterdProcess&) = delete;
  MeterdProcess& operator=(const MeterdProcess&) = delete;

  bool Start();             // on the same ports as before once it has run
  // Later starts run inside this network namespace (a name under /run/netns), not the test's.
  void InNamespace(std::string name) { m_namespace = std::move(name); }
  void ForgetPorts() { m_rpcPort = m_datagramPort = 0; }  // the next start takes any free ports
  int Stop(int signal);     // SIGTERM or SIGKILL; the wait status, -1 if it was not running
  // Stops the process where it stands (SIGSTOP) and returns once it is stopped; Resume goes on.
  bool Pause();
  void Resume();
  bool Running() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

  const std::array<uint8_t, 16>& Rpc() const { return m_rpc; }
  const std::array<uint8_t, 16>& Datagram() const { return m_datagram; }
  const std::string& Folder() const { return m_folder; }
  const std::string& Http() const { return m_http; }  // ADDRESS:PORT of --http, else empty
  std::string Socket() const { return m_folder + "/data/meterd.sock"; }
  // Runs meterctl against this meterd; returns its exit code and output.
  int Ctl(const std::string& args, std::string* output = nullptr) const;

 private:
  std::vector<std::string> m_extra;
  std::string m_folder;
  std::string m_http;
  std::string m_namespace;
  pid_t m_pid = -1;
  uint16_t m_rpcPort = 0, m_datagramPort = 0;
  std::array<uint8_t, 16> m_rpc{}, m_datagram{};
};

}  // namespace testsupport
