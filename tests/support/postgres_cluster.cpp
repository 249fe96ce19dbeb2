// Starting and stopping a throw-away PostgreSQL cluster for the store's tests.
#include "tests/support/postgres_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/eventually.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// The newest server Debian installed, or PG_BINDIR.
std::string FindBinaries() {
  if (const char* env = std::getenv("PG_BINDIR"); env && *env) return env;
  std::string best;
  int bestVersion = -1;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string version = entry.path().filename().string();
    if (version.find_first_not_of("0123456789") != std::string::npos || version.empty()) continue;
    if (!fs::exists(entry.path() / "bin" / "initdb")) continue;
    if (std::stoi(version) > bestVersion) {
      bestVersion = std::stoi(version);
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::string text(std::istreambuf_iterator<char>(in), {});
  return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
}

bool Exited(pid_t pid, int* status) { return ::waitpid(pid, status, WNOHANG) == pid; }

}  // namespace

PostgresCluster::PostgresCluster(std::vector<std::string> settings) {
  if (!Prepare()) return;
  std::random_device random;
  char password[33];
  std::snprintf(password, sizeof password, "%08x%08x%08x%08x", random(), random(), random(), random());
  m_password = password;
  Start(settings);
}

bool PostgresCluster::Prepare() {
  char pattern[] = "/tmp/pgclusterXXXXXX";
  if (!::mkdtemp(pattern)) {
    m_error = "cannot make a temporary folder";
    return false;
  }
  m_folder = pattern;
  m_binaries = FindBinaries();
  if (m_binaries.empty()) {
    m_error = "no PostgreSQL server under /usr/lib/postgresql (./run.sh installs package postgresql)";
    return false;
  }
  // The server refuses to run as root: the cluster belongs to the unprivileged postgres user.
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("postgres");
    if (!pw) {
      m_error = "running as root, and there is no user postgres to own the cluster";
      return false;
    }
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
    m_switchUser = true;
    if (::chown(m_folder.c_str(), m_uid, m_gid) != 0) {
      m_error = "cannot give the cluster folder to postgres";
      return false;
    }
  }
  return true;
}

PostgresCluster::~PostgresCluster() {
  Stop();
  if (!m_folder.empty()) {
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }
}

namespace {

// Runs a program of the cluster's owner with its output in a log inside the folder.
pid_t Spawn(const std::vector<std::string>& args, const std::string& folder, const std::string& log, bool switchUser,
            uid_t uid, gid_t gid) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string home = "HOME=" + folder;
  std::vector<char*> envp{const_cast<char*>("LC_ALL=C"), const_cast<char*>("PATH=/usr/bin:/bin"), home.data(),
                          nullptr};
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only system calls from here on: the parent may have threads.
  if (switchUser && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
  // A test that dies without its destructor takes the server down too (immediate shutdown);
  // set after the change of user, which clears it.
  ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0 || ::chdir(folder.c_str()) != 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::setsid();  // a terminal's signals are not its business
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

bool PostgresCluster::Start(const std::vector<std::string>& settings) {
  std::string passwordFile = m_folder + "/password";
  {
    std::ofstream(passwordFile) << m_password << "\n";
    ::chmod(passwordFile.c_str(), 0600);
    if (m_switchUser && ::chown(passwordFile.c_str(), m_uid, m_gid) != 0) {
      m_error = "cannot give the password file to postgres";
      return false;
    }
  }
  std::string initLog = m_folder + "/initdb.log";
  pid_t init = Spawn({m_binaries + "/initdb", "-D", m_folder + "/data", "-U", m_user, "--pwfile=" + passwordFile,
                      "--auth=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"},
                     m_folder, initLog, m_switchUser, m_uid, m_gid);
  int status = 0;
  if (init < 0 || ::waitpid(init, &status, 0) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    m_error = "initdb failed:\n" + Tail(initLog);
    return false;
  }
  fs::remove(passwordFile);

  m_settings = settings;
  return Serve(true);
}

bool PostgresCluster::Restart() {
  if (m_pid > 0) return true;
  m_error.clear();
  return Serve(false);
}

bool PostgresCluster::Serve(bool newPort) {
  int status = 0;
  std::string log = m_folder + "/postgres.log";
  // The port is free when chosen but may be taken before the server binds it: try another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (newPort) m_port = FreePort();
    std::vector<std::string> args{m_binaries + "/postgres", "-D", m_folder + "/data", "-k", m_folder,
                                  "-h", "127.0.0.1", "-p", std::to_string(m_port), "-c", "fsync=off",
                                  "-c", "full_page_writes=off", "-c", "synchronous_commit=off"};
    for (auto& s : m_settings) {
      args.push_back("-c");
      args.push_back(s);
    }
    m_pid = Spawn(args, m_folder, log, m_switchUser, m_uid, m_gid);
    if (m_pid < 0) break;
    std::string probe = SocketConnection("postgres") + " connect_timeout=2";
    bool exited = false;
    // Up, or ended (a port someone else took): whichever comes first.
    bool up = Eventually([&] { return PQping(probe.c_str()) == PQPING_OK || (exited = Exited(m_pid, &status)); },
                         std::chrono::seconds(60));
    if (up && !exited) return true;
    if (exited) m_pid = -1;
    if (m_pid > 0) {
      Stop();
      break;
    }
    if (!newPort || Tail(log).find("could not bind") == std::string::npos) break;
  }
  m_error = "the PostgreSQL server did not start:\n" + Tail(log);
  return false;
}

void PostgresCluster::Stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGINT);
  int status = 0;
  if (!Reaped(m_pid, &status, std::chrono::seconds(30))) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
  }
  m_pid = -1;
}

bool PostgresCluster::CreateDatabase(const std::string& name) {
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
    m_error = "not a plain database name: " + name;
    return false;
  }
  PGconn* conn = PQconnectdb(SocketConnection("postgres").c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
  }
  if (!ok) m_error = "cannot create database " + name + ": " + PQerrorMessage(conn);
  PQfinish(conn);
  return ok;
}

std::unique_ptr<PostgresCluster> PostgresCluster::StandbyOf(const PostgresCluster& primary,
                                                            std::vector<std::string> settings) {
  return std::unique_ptr<PostgresCluster>(new PostgresCluster(AsStandby{}, primary, std::move(settings)));
}

PostgresCluster::PostgresCluster(AsStandby, const PostgresCluster& primary, std::vector<std::string> settings) {
  if (!Prepare()) return;
  if (!primary.Ok()) {
    m_error = "the primary is not running: " + primary.Error();
    return;
  }
  m_user = primary.m_user;
  m_password = primary.m_password;
  // The copy's connection to the primary goes into its settings (-R): the standby streams from
  // the primary's socket, which belongs to the same owner.
  std::string log = m_folder + "/basebackup.log";
  pid_t copy = Spawn({m_binaries + "/pg_basebackup", "-D", m_folder + "/data", "-R", "-X", "stream", "-c", "fast",
                      "--no-sync", "-d", primary.SocketConnection("postgres")},
                     m_folder, log, m_switchUser, m_uid, m_gid);
  int status = 0;
  if (copy < 0 || ::waitpid(copy, &status, 0) != copy || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    m_error = "pg_basebackup failed:\n" + Tail(log);
    return;
  }
  m_settings = std::move(settings);
  Serve(true);
}

bool PostgresCluster::Query(const std::string& sql, int seconds) {
  std::string connection = SocketConnection("postgres") + " connect_timeout=" + std::to_string(seconds);
  PGconn* conn = PQconnectdb(connection.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* result = PQexec(conn, sql.c_str());
    ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 &&
         std::string(PQgetvalue(result, 0, 0)) == "t";
    PQclear(result);
  }
  if (!ok) m_error = sql + ": " + PQerrorMessage(conn);
  PQfinish(conn);
  return ok;
}

bool PostgresCluster::CaughtUpWith(const PostgresCluster& primary) {
  PGconn* conn = PQconnectdb(primary.SocketConnection("postgres").c_str());
  PGresult* result = PQexec(conn, "SELECT pg_current_wal_lsn()");
  bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
  std::string written = ok ? PQgetvalue(result, 0, 0) : "";
  PQclear(result);
  if (!ok) m_error = std::string("cannot read where the primary stands: ") + PQerrorMessage(conn);
  PQfinish(conn);
  if (!ok) return false;
  return Eventually([&] { return Query("SELECT pg_last_wal_replay_lsn() >= '" + written + "'::pg_lsn", 5); },
                    std::chrono::seconds(60));
}

bool PostgresCluster::Promote() {
  // pg_promote waits until the server takes writes.
  return Query("SELECT pg_promote(true, 60)");
}

std::string PostgresCluster::Uri(const std::string& database) const {
  return "postgresql://" + m_user + ":" + m_password + "@127.0.0.1:" + std::to_string(m_port) + "/" + database;
}

std::string PostgresCluster::SocketConnection(const std::string& database) const {
  return "host=" + m_folder + " port=" + std::to_string(m_port) + " user=" + m_user + " password=" + m_password +
         " dbname=" + database;
}

}  // namespace testsupport
