// A private PostgreSQL cluster for one test: initdb in a temporary folder (as the unprivileged
// `postgres` user when the tests run as root), its socket in that folder, a free port on
// 127.0.0.1, password logins only; stopped and removed when the object goes. A streaming
// standby of it can be made, promoted, and the old primary started again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class PostgresCluster {
 public:
  // Starts the cluster; `settings` are extra server settings such as "max_connections=300".
  explicit PostgresCluster(std::vector<std::string> settings = {});
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  bool Ok() const { return m_pid > 0 && m_error.empty(); }
  // Why the cluster is not running, with the end of the server's or initdb's log.
  const std::string& Error() const { return m_error; }

  // Creates a database (a plain name: letters, digits, '_'); false with Error() when it fails.
  bool CreateDatabase(const std::string& name);
  // postgresql://USER:PASSWORD@127.0.0.1:PORT/DATABASE, as a store or libpqxx takes it.
  std::string Uri(const std::string& database) const;
  // The same login through the Unix socket, as libpq keywords.
  std::string SocketConnection(const std::string& database) const;

  const std::string& Folder() const { return m_folder; }
  uint16_t Port() const { return m_port; }
  const std::string& User() const { return m_user; }
  // Fast shutdown: connected clients are cut off, and nothing is left running.
  void Stop();
  // Starts the stopped server again on its data and its port, as a database server that
  // comes back after a restart.
  bool Restart();

  // A streaming standby of `primary` in a folder and on a port of its own, copied with
  // pg_basebackup -R (as the cluster's owner); the same logins. Check Ok() as for a primary.
  static std::unique_ptr<PostgresCluster> StandbyOf(const PostgresCluster& primary,
                                                    std::vector<std::string> settings = {});
  // Waits until this standby has replayed all that `primary` has written so far.
  bool CaughtUpWith(const PostgresCluster& primary);
  // Makes this standby a primary, on a timeline of its own; false with Error() when it fails.
  bool Promote();

 private:
  struct AsStandby {};
  PostgresCluster(AsStandby, const PostgresCluster& primary, std::vector<std::string> settings);
  // The temporary folder, the binaries and the owner; false with Error() when one is missing.
  bool Prepare();
  // One statement through the socket; false with Error() when it fails or returns no true.
  bool Query(const std::string& sql, int seconds = 60);
  bool Start(const std::vector<std::string>& settings);
  bool Serve(bool newPort);
  std::vector<std::string> m_settings;
  std::string m_folder, m_binaries, m_user = "postgres", m_password, m_error;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  bool m_switchUser = false;
  uint16_t m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace testsupport
