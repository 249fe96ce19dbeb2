// A meterd of the test's own: a temporary data folder, loopback ports, stopped or killed at will;
// or run to its end, as a start that must fail or a --check-config is. Every test that starts
// meterd starts it through this.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

class MeterdProcess {
 public:
  explicit MeterdProcess(std::vector<std::string> extraArgs = {});
  ~MeterdProcess();
  MeterdProcess(const MeterdProcess&) = delete;
  MeterdProcess& operator=(const MeterdProcess&) = delete;

  // How the starts and runs that follow are made.
  // Inside this network namespace (a name under /run/netns), not the test's.
  void InNamespace(std::string name) { m_namespace = std::move(name); }
  // A variable of meterd's environment set, or with nullopt removed; the test's own stays.
  void SetEnv(const std::string& name, std::optional<std::string> value) { m_env[name] = std::move(value); }
  // As this user instead of the test's (as its group too); files are opened before the switch.
  void AsUser(uid_t uid) { m_user = uid; }
  // Standard error appended to a file of the folder (read with Log()) instead of the test's. With
  // `journal`, JOURNAL_STREAM names it as systemd names the stream it gives a service.
  void LogToFile(bool journal = false);
  // Standard error of the next start or run a pipe the test reads only when it says so (a
  // journal that fell behind); later ones write to the file.
  bool LogToPipe();
  // Reads the pipe until `text` has come; false if it did not within the limit.
  bool PipeShows(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  std::string Log() const;

  // Starts meterd and returns once it has said where it serves; false if it ended or said
  // nothing else. The same ports as before once it has run; `more` arguments for this start only.
  bool Start(const std::vector<std::string>& more = {});
  void ForgetPorts() { m_rpcPort = m_datagramPort = 0; }  // the next start takes any free ports
  // Runs meterd with exactly these arguments until it ends by itself: its exit code, -1 when a
  // signal ended it, -2 when it still ran after `limit` (it is killed then). What it wrote on
  // standard output is Out().
  int Run(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(60));
  std::string Out() const;
  void Signal(int signal);  // sent to the started meterd; Wait tells what it did
  // Waits for the started meterd to end: its exit code, -1 when a signal ended it, -2 when it
  // still runs after `limit`.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60));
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
  // Forks meterd with `args` (the program first), its standard output on `out`.
  pid_t Spawn(const std::vector<std::string>& args, int out);

  std::vector<std::string> m_extra;
  std::string m_folder;
  std::string m_http;
  std::string m_namespace;
  std::map<std::string, std::optional<std::string>> m_env;
  std::optional<uid_t> m_user;
  bool m_logToFile = false, m_journal = false;
  int m_pipe[2] = {-1, -1};
  std::string m_piped;
  pid_t m_pid = -1;
  uint16_t m_rpcPort = 0, m_datagramPort = 0;
  std::array<uint8_t, 16> m_rpc{}, m_datagram{};
};

// The words of one line of meterctl's table output.
inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace testsupport
