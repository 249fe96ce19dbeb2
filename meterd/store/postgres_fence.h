// Which PostgreSQL database a connection reached, and the refusal of one older than the newest
// this instance has served from: after a failover, an old primary started again as a writable
// server still holds the site as it stood before, and seats granted from it never reach the
// database the other instances use.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace meterd {

// What a database says about itself.
struct DatabaseIdentity {
  std::string system;     // the cluster's system identifier (the same on its standbys); empty: unreadable
  int64_t timeline = 0;   // rises with every promotion in the cluster
  int64_t generation = -1;  // the site's count of writing commits; -1: no tables of meterd yet
  std::string database;   // the database's name in the cluster

  std::string Describe() const;
};

// Reads it from an open connection; throws std::runtime_error when the database does not answer.
DatabaseIdentity ReadIdentity(PGconn* conn);

// Why a database that says `now` must not be served from when `seen` is the newest served from
// before; empty when it may be. `warning` gets what is worth telling about one that may.
std::string Staleness(const DatabaseIdentity& seen, const DatabaseIdentity& now, std::string* warning);

// The newest database served from, kept in the data folder across restarts, and the connect
// that passes over an older one to the other hosts of a libpq host list.
class DatabaseFence {
 public:
  // `folder`: the data folder, where the record is kept. Empty (a reader): nothing is kept, and
  // the reference is what the process's writing store on the same URI serves from.
  explicit DatabaseFence(const std::string& folder = {});

  // Connects as PQconnectdbParams(keys, values, 1) does (`values` at key "dbname" is the URI,
  // after the defaults). A database older than the newest seen is refused with an error in the
  // log, and the host list's other hosts are tried in their order. Returns what libpq returned
  // when no host answered (the caller reports it); throws std::runtime_error when every host
  // that answered was refused.
  PGconn* Connect(const char* const* keys, const char* const* values);

  // The site's generation after a commit: kept in the record now and then, so that a database
  // that fell behind on the same timeline is refused too.
  void Advanced(int64_t generation);

  const DatabaseIdentity& Newest() const { return m_newest; }
  const std::string& Record() const { return m_record; }

 private:
  // Empty when `conn` may be served from (it is then the newest), else why not.
  std::string Admit(PGconn* conn, const std::string& where);
  void Save(bool durable);

  // The reconnecting thread connects while the loop may note a commit.
  std::mutex m_mutex;
  std::string m_record, m_uri;
  DatabaseIdentity m_newest;
  bool m_known = false;
  std::chrono::steady_clock::time_point m_saved{};
  int64_t m_savedGeneration = -1;
};

}  // namespace meterd
