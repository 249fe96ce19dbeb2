// Connections to PostgreSQL with short timeouts, bounded waits for results, and a thread that
// connects again while the call loop goes on answering without the database.
#include "meterd/store/postgres_connection.h"

#include "meterd/store/postgres_fence.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "meterd/store/store.h"

namespace meterd {

namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Cuts the link under libpq: its next read sees the end, the connection turns CONNECTION_BAD,
// and what is pending comes back as errors at once instead of being waited for.
void Abandon(PGconn* conn) {
  int fd = PQsocket(conn);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  PQconsumeInput(conn);
}

// Waits until a result can be taken without blocking; false when the deadline passed first (the
// link is then abandoned).
bool AwaitResult(PGconn* conn, Deadline deadline) {
  // What libpq still holds to send goes first (a pipeline in blocking mode has sent it all).
  while (PQflush(conn) == 1) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{PQsocket(conn), POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      Abandon(conn);
      return false;
    }
  }
  while (PQisBusy(conn)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{PQsocket(conn), POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      Abandon(conn);
      return false;
    }
    if (PQconsumeInput(conn) != 1) return true;  // broken: PQgetResult tells why, at once
  }
  return true;
}

// After a query was sent: its results up to the end, the last one kept (as PQexec does).
PGresult* LastResult(PGconn* conn, std::chrono::milliseconds wait) {
  Deadline deadline = std::chrono::steady_clock::now() + wait;
  PGresult* last = nullptr;
  for (;;) {
    if (!AwaitResult(conn, deadline)) {
      PQclear(last);
      return nullptr;
    }
    PGresult* r = PQgetResult(conn);
    if (!r) return last;
    // An error stays the answer, as PQexec keeps it.
    auto status = PQresultStatus(last);
    if (last && (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR)) {
      PQclear(r);
      continue;
    }
    PQclear(last);
    last = r;
    if (PQstatus(conn) == CONNECTION_BAD) {
      // Nothing more will come on a dead link.
      while (PGresult* rest = PQgetResult(conn)) PQclear(rest);
      return last;
    }
  }
}

}  // namespace

PGconn* OpenConnection(const std::string& uri, const std::string& instance, const char* listen, DatabaseFence* fence) {
  const bool loop = listen != nullptr;
  // Defaults first: what the URI itself says wins. A dead peer or link is noticed within about
  // two seconds, and a host that does not answer costs the connecting thread 2 s (libpq's least).
  std::string name = instance.empty() ? std::string("meterd") : "meterd " + instance;
  const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"2", "1", "1", "1", "2", "2000", name.c_str(), uri.c_str(), nullptr};
  PGconn* conn = fence ? fence->Connect(keys, values) : PQconnectdbParams(keys, values, 1);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    std::string error = conn ? Trimmed(PQerrorMessage(conn)) : "out of memory";
    if (conn) PQfinish(conn);
    throw std::runtime_error("cannot connect to " + MaskPassword(uri) + ": " + error);
  }
  // The server's notices ("already exists, skipping") are not ours to print.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  auto run = [&](const char* sql) {
    PGresult* r = BoundedExec(conn, sql, kReaderWait);
    auto status = PQresultStatus(r);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    std::string error = Trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn));
    PQclear(r);
    PQfinish(conn);
    throw std::runtime_error("cannot set up the session on " + MaskPassword(uri) + ": " + error);
  };
  // A writer waits for the site's lock a little longer than a stopped instance can hold it in
  // one of the call loop's transactions (those end an idle session after a quarter of a second),
  // so that it gets the lock rather than fails; both far below the agents' 0.75 s.
  const char* settings = loop ? "SET statement_timeout = 5000; SET lock_timeout = 400; "
                                "SET idle_in_transaction_session_timeout = 10000"
                              : "SET statement_timeout = 5000; SET lock_timeout = 5000; "
                                "SET idle_in_transaction_session_timeout = 10000";
  PQclear(run(settings));
  if (loop) {
    // A grant's reply leaves only once its commit is on disk: a server that does not wait for
    // that by default waits for it here (stronger settings, such as waiting for a standby, stay).
    PGresult* r = run("SHOW synchronous_commit");
    bool off = PQntuples(r) == 1 && std::strcmp(PQgetvalue(r, 0, 0), "off") == 0;
    PQclear(r);
    if (off) PQclear(run("SET synchronous_commit = on"));
    PQclear(run((std::string("LISTEN ") + listen).c_str()));
  }
  return conn;
}

PGresult* BoundedExec(PGconn* conn, const char* sql, std::chrono::milliseconds wait) {
  if (PQsendQuery(conn, sql) != 1) return nullptr;
  return LastResult(conn, wait);
}

PGresult* BoundedPrepare(PGconn* conn, const char* name, const char* sql, int params,
                         std::chrono::milliseconds wait) {
  if (PQsendPrepare(conn, name, sql, params, nullptr) != 1) return nullptr;
  return LastResult(conn, wait);
}

PGresult* BoundedDescribePrepared(PGconn* conn, const char* name, std::chrono::milliseconds wait) {
  if (PQsendDescribePrepared(conn, name) != 1) return nullptr;
  return LastResult(conn, wait);
}

PGresult* BoundedExecPrepared(PGconn* conn, const char* name, int count, const char* const* values,
                              const int* lengths, const int* formats, std::chrono::milliseconds wait) {
  if (PQsendQueryPrepared(conn, name, count, values, lengths, formats, 0) != 1) return nullptr;
  return LastResult(conn, wait);
}

PGresult* BoundedGetResult(PGconn* conn, Deadline deadline) {
  if (!AwaitResult(conn, deadline)) return nullptr;
  return PQgetResult(conn);
}

Reconnector::~Reconnector() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  if (m_ready) PQfinish(m_ready);
}

void Reconnector::Start() {
  std::lock_guard lock(m_mutex);
  if (m_trying || m_ready || m_stop) return;
  m_trying = true;
  if (m_thread.joinable()) m_thread.join();  // the last one has ended: it handed its connection over
  m_thread = std::thread([this] { Run(); });
}

PGconn* Reconnector::Take() {
  std::lock_guard lock(m_mutex);
  PGconn* conn = m_ready;
  m_ready = nullptr;
  return conn;
}

std::string Reconnector::LastError() const {
  std::lock_guard lock(m_mutex);
  return m_error;
}

void Reconnector::Run() {
  std::unique_lock lock(m_mutex);
  while (!m_stop) {
    lock.unlock();
    PGconn* conn = nullptr;
    std::string error;
    try {
      conn = m_connect();
    } catch (const std::exception& e) {
      error = e.what();
    }
    lock.lock();
    if (conn) {
      if (m_stop) {
        PQfinish(conn);
      } else {
        m_ready = conn;
        m_error.clear();
      }
      break;
    }
    m_error = error;
    // A database that refuses at once is not asked again at once.
    m_wake.wait_for(lock, std::chrono::milliseconds(500), [&] { return m_stop; });
  }
  m_trying = false;
}

}  // namespace meterd
