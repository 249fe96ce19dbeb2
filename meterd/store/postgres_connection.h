// The link to PostgreSQL: connections opened with short timeouts, made again on a thread of their
// own, and every wait for a result bounded, so that the call loop never blocks on a database it
// cannot reach and never holds the site's lock across a wait of its own.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "meterd/store/unanswered.h"

namespace meterd {

using Deadline = std::chrono::steady_clock::time_point;

// How long the call loop waits for one answer of the database at most. Past it the link is taken
// for dead: what the agents asked is then theirs to ask again, elsewhere (they wait 0.75 s, and
// meterd withholds a reply later than 0.6 s anyway).
constexpr std::chrono::milliseconds kLoopWait{1000};
// Other transactions on the loop (admin changes, reading everything again) may take longer: a
// little more than the server's own statement timeout, which then speaks first.
constexpr std::chrono::milliseconds kUnhurriedWait{6000};
// Readers run on threads of their own, under the server's statement timeout.
constexpr std::chrono::milliseconds kReaderWait{30000};

// Opens a connection and sets its session up; blocks (at start, or on the reconnecting thread).
// A writer's connection (`listen`: the channel it is woken on; null for a reader) gets short lock
// and idle-in-transaction timeouts: a session that stops mid-transaction (its process stopped,
// its link gone) loses the site's lock within a fraction of the agents' allowance. `instance`
// names the session for the operator. Throws with the reason (the URI's password masked).
// A `fence` makes the connection (its host list tried in order) and refuses a database older
// than the newest it served from.
class DatabaseFence;
PGconn* OpenConnection(const std::string& uri, const std::string& instance, const char* listen,
                       DatabaseFence* fence = nullptr);

// libpq's calls that wait for the server, bounded: null (or an error result) once `wait` has
// passed, the connection then closed under libpq (PQstatus turns CONNECTION_BAD), so that nothing
// waits on it again.
PGresult* BoundedExec(PGconn* conn, const char* sql, std::chrono::milliseconds wait);
PGresult* BoundedPrepare(PGconn* conn, const char* name, const char* sql, int params,
                         std::chrono::milliseconds wait);
PGresult* BoundedDescribePrepared(PGconn* conn, const char* name, std::chrono::milliseconds wait);
PGresult* BoundedExecPrepared(PGconn* conn, const char* name, int count, const char* const* values,
                              const int* lengths, const int* formats, std::chrono::milliseconds wait);
// The next result of a pipeline, waiting until `deadline` at most.
PGresult* BoundedGetResult(PGconn* conn, Deadline deadline);

// Makes connections again off the call loop: Start begins trying (every half second, each try
// bounded by the connect timeout) until one is made, which Take hands over once.
class Reconnector {
 public:
  explicit Reconnector(std::function<PGconn*()> connect) : m_connect(std::move(connect)) {}
  ~Reconnector();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  void Start();
  // The connection made, once; null while none is.
  PGconn* Take();
  // Why the last try failed; empty when none did.
  std::string LastError() const;

 private:
  void Run();
  std::function<PGconn*()> m_connect;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::thread m_thread;
  bool m_trying = false, m_stop = false;
  PGconn* m_ready = nullptr;
  std::string m_error;
};

}  // namespace meterd
