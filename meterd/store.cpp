// SQLite access of the meter service.
#include "meterd/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <ctime>
#include <stdexcept>

namespace meterd {

namespace {

// Each entry brings the schema from its index to the next version; never edit one that shipped.
const char* const kMigrations[] = {
    R"sql(
    CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
    CREATE TABLE apps(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, seats INTEGER NOT NULL,
                      report_only INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE rules(id INTEGER PRIMARY KEY, app TEXT, pattern TEXT NOT NULL, allow INTEGER NOT NULL);
    CREATE TABLE registrations(id INTEGER PRIMARY KEY, number INTEGER NOT NULL, agent INTEGER NOT NULL,
                               user TEXT NOT NULL, identity BLOB UNIQUE NOT NULL, rpc_address BLOB NOT NULL,
                               notify_address BLOB, last_seen INTEGER NOT NULL, registered INTEGER NOT NULL);
    CREATE TABLE aliases(number INTEGER NOT NULL, agent INTEGER NOT NULL, registration INTEGER NOT NULL,
                         PRIMARY KEY(number, agent));
    CREATE TABLE seats(id INTEGER PRIMARY KEY, app INTEGER NOT NULL, registration INTEGER NOT NULL,
                       path TEXT NOT NULL, since INTEGER NOT NULL, usage INTEGER NOT NULL);
    CREATE TABLE holds(app INTEGER NOT NULL, registration INTEGER NOT NULL, until INTEGER NOT NULL);
    CREATE TABLE waiters(id INTEGER PRIMARY KEY, app INTEGER NOT NULL, registration INTEGER NOT NULL,
                         path TEXT NOT NULL, since INTEGER NOT NULL, UNIQUE(app, registration));
    CREATE TABLE usage(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, app TEXT NOT NULL, user TEXT NOT NULL,
                       registration INTEGER NOT NULL, started INTEGER NOT NULL, ended INTEGER);
    CREATE TABLE events(id INTEGER PRIMARY KEY, time INTEGER NOT NULL, kind TEXT NOT NULL, app TEXT NOT NULL,
                        user TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '');
    CREATE INDEX usage_open ON usage(registration, app) WHERE ended IS NULL;
    CREATE INDEX events_time ON events(time);
    )sql",
    // Dropping a registration looks up only its own rows; where a notification leaves from.
    R"sql(
    CREATE INDEX seats_registration ON seats(registration);
    CREATE INDEX holds_registration ON holds(registration);
    CREATE INDEX holds_app ON holds(app);
    CREATE INDEX holds_until ON holds(until);
    CREATE INDEX waiters_registration ON waiters(registration);
    CREATE INDEX aliases_registration ON aliases(registration);
    ALTER TABLE registrations ADD COLUMN local_address BLOB;
    )sql",
};

// Only SQLITE_OK, SQLITE_DONE and SQLITE_ROW count as success; any other code throws, naming
// `what` (the SQL text where Statement calls it) and the connection's latest error message.
void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

// The length -1 makes SQLite read the SQL up to its terminating NUL; SQLITE_PREPARE_PERSISTENT
// tells SQLite the statement will be kept and reused, as the store does with BEGIN, COMMIT and the
// savepoints.
Statement::Statement(sqlite3* db, const char* sql) : m_db(db) {
  Check(db, sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr), sql);
}
Statement::~Statement() { sqlite3_finalize(m_statement); }

// Each Bind returns the statement itself, so binds and Run chain, as SetMeta does.
Statement& Statement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(m_statement, index, value);
  return *this;
}
Statement& Statement::Bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may be destroyed as soon as Bind
  // returns.
  sqlite3_bind_text(m_statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::BindBlob(int index, const void* data, size_t size) {
  sqlite3_bind_blob(m_statement, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(m_statement, index);
  return *this;
}
// True while a row is ready to read, false once the statement is done; any error throws, with the
// statement's SQL as context.
bool Statement::Step() {
  int rc = sqlite3_step(m_statement);
  Check(m_db, rc, sqlite3_sql(m_statement));
  return rc == SQLITE_ROW;
}
void Statement::Run() {
  // Rows are stepped through and discarded, so Run suits statements run only for their effect.
  try {
    while (Step()) {
    }
  } catch (...) {
    // A statement kept for reuse must not stay busy after a failure (a failed COMMIT among them).
    Reset();
    throw;
  }
  Reset();
}
// Bindings are cleared as well as the step state, so every use must bind all its parameters again;
// an unbound parameter reads as NULL.
void Statement::Reset() {
  sqlite3_reset(m_statement);
  sqlite3_clear_bindings(m_statement);
}
int64_t Statement::Int(int column) const { return sqlite3_column_int64(m_statement, column); }
std::string Statement::Text(int column) const {
  // A NULL column gives an empty string; the length comes from sqlite3_column_bytes, read after
  // the text, so embedded NUL bytes are kept.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_statement, column))) : std::string();
}
std::vector<uint8_t> Statement::Blob(int column) const {
  auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(m_statement, column));
  // Both NULL and a zero-length blob come back as an empty vector.
  return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(m_statement, column)) : std::vector<uint8_t>();
}
// Only IsNull tells NULL from empty, which Text and Blob both return as empty.
bool Statement::IsNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

// Copies the write-ahead log back into the database on a connection and thread of its own, so
// that the call loop never waits on a checkpoint's writes and syncs. A passive checkpoint takes
// no lock the loop needs; one that cannot finish (readers, a full disk) is tried again later.
class Checkpointer {
 public:
  explicit Checkpointer(const std::string& path) {
    // No SQLITE_OPEN_CREATE: Store has already created and migrated the file by the time it makes
    // this. When the open fails, no thread starts and m_db is left null, which the destructor's
    // sqlite3_close accepts.
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close(m_db);
      m_db = nullptr;
      return;
    }
    m_thread = std::thread([this] { Run(); });
  }
  ~Checkpointer() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
    sqlite3_close(m_db);
  }

 private:
  void Run() {
    // The mutex is held except while waiting, so the destructor's lock waits for a running
    // checkpoint to finish. wait_for returns false on a timeout with m_stop still false, which
    // runs one checkpoint; it returns true once stopping. The page counts are not used.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, std::chrono::milliseconds(500), [this] { return m_stop; })) {
      int logged = 0, copied = 0;
      sqlite3_wal_checkpoint_v2(m_db, "main", SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
    }
  }

  sqlite3* m_db = nullptr;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
};

Store::Store(const std::string& folder) : m_path(folder + "/meterd.db") {
  const std::string& path = m_path;
  int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string error = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    throw std::runtime_error("cannot open " + path + ": " + error);
  }
  // Another connection holding the lock (such as the checkpointer) makes a statement wait up to
  // 5000 ms before it fails as busy.
  sqlite3_busy_timeout(m_db, 5000);
  // WAL with synchronous=NORMAL: a commit survives the process being killed (not a power loss).
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=NORMAL");
  Exec("PRAGMA foreign_keys=OFF");
  // Checkpoints run on a thread of their own (below); a log that has been copied back is cut
  // to a steady size instead of growing with the busiest moment.
  Exec("PRAGMA wal_autocheckpoint=0");
  // 33554432 bytes is 32 MiB.
  Exec("PRAGMA journal_size_limit=33554432");
  // A database this process cannot write would fail at the first call of the first agent.
  if (sqlite3_db_readonly(m_db, "main") == 1) {
    sqlite3_close(m_db);
    throw std::runtime_error("cannot write " + path + ": the file is read-only");
  }
  // Migrating and stamping "started" in a transaction of its own also proves, before any agent
  // calls, that a write commits.
  try {
    Migrate();
    Begin();
    SetMeta("started", static_cast<int64_t>(::time(nullptr)));
    Commit();
  } catch (const std::exception& e) {
    sqlite3_close(m_db);
    throw std::runtime_error("cannot write " + path + ": " + e.what());
  }
  // Device and inode are recorded after the schema is written, so Replaced compares against the
  // file actually opened.
  struct stat file {};
  if (::stat(path.c_str(), &file) == 0) {
    m_device = file.st_dev;
    m_inode = file.st_ino;
  }
  // Started last, so it never runs against a database that failed to open or migrate.
  m_checkpointer = std::make_unique<Checkpointer>(path);
}

Store::~Store() {
  // The checkpointer's thread is stopped and its connection closed first; then every kept
  // statement is finalized, because sqlite3_close refuses to close a connection with unfinalized
  // statements.
  m_checkpointer.reset();
  m_savepoint.reset();
  m_release.reset();
  m_begin.reset();
  m_commit.reset();
  m_setMeta.reset();
  m_prepared.clear();
  sqlite3_close(m_db);
}

void Store::Exec(const char* sql) {
  char* error = nullptr;
  // sqlite3_exec runs every statement in `sql`, one after another, which the multi-statement
  // migration scripts need; the error text it allocates is freed here before throwing.
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : "error";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

Statement& Store::Prepared(const char* sql) {
  auto& statement = m_prepared[sql];
  // Prepared on first use of this SQL, then reused; each caller binds and runs or resets it before
  // the next.
  if (!statement) statement = std::make_unique<Statement>(m_db, sql);
  return *statement;
}

void Store::Begin() {
  // BEGIN IMMEDIATE takes the write lock at once, so a busy database fails here, after the busy
  // timeout, rather than at a write half-way through the work.
  if (!m_begin) m_begin = std::make_unique<Statement>(m_db, "BEGIN IMMEDIATE");
  m_begin->Run();
}
void Store::Commit() {
  if (!m_commit) m_commit = std::make_unique<Statement>(m_db, "COMMIT");
  m_commit->Run();
}
void Store::Rollback() noexcept {
  // sqlite3_get_autocommit is nonzero when no transaction is open, so a second Rollback, or one
  // after a failed Begin, does nothing; errors are ignored to keep it noexcept.
  if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}
// Every call of a batch opens and releases one: prepared once, like BEGIN and COMMIT.
void Store::Savepoint() {
  if (!m_savepoint) m_savepoint = std::make_unique<Statement>(m_db, "SAVEPOINT one_call");
  m_savepoint->Run();
}
void Store::ReleaseSavepoint() {
  if (!m_release) m_release = std::make_unique<Statement>(m_db, "RELEASE one_call");
  m_release->Run();
}
void Store::RollbackToSavepoint() noexcept {
  if (sqlite3_get_autocommit(m_db)) return;
  // ROLLBACK TO undoes the call's changes but leaves the savepoint open; the RELEASE removes it,
  // so the next call's SAVEPOINT does not nest inside it. The outer transaction stays open.
  sqlite3_exec(m_db, "ROLLBACK TO one_call", nullptr, nullptr, nullptr);
  sqlite3_exec(m_db, "RELEASE one_call", nullptr, nullptr, nullptr);
}

bool Store::Replaced() const {
  struct stat file {};
  // True when the path is gone or now names another file; any other stat error, such as a denied
  // search permission, counts as not replaced.
  if (::stat(m_path.c_str(), &file) != 0) return errno == ENOENT;
  return file.st_dev != m_device || file.st_ino != m_inode;
}

void Store::BackupTo(const std::string& path) const {
  sqlite3* target = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string error;
  if (rc == SQLITE_OK) {
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", m_db, "main");
    if (!backup) {
      error = sqlite3_errmsg(target);
    } else {
      // A step of -1 copies every page in one go; the target connection is closed on every path
      // before any error is thrown.
      rc = sqlite3_backup_step(backup, -1);
      if (rc != SQLITE_DONE) error = sqlite3_errstr(rc);
      sqlite3_backup_finish(backup);
    }
  } else {
    error = target ? sqlite3_errmsg(target) : "out of memory";
  }
  sqlite3_close(target);
  if (!error.empty()) throw std::runtime_error("cannot write a copy of the database to " + path + ": " + error);
}

int64_t Store::Meta(const std::string& key, int64_t otherwise) const {
  // Prepared afresh on each call and finalized when `s` goes out of scope; a missing key gives
  // `otherwise`.
  Statement s(m_db, "SELECT value FROM meta WHERE key = ?");
  s.Bind(1, key);
  return s.Step() ? s.Int(0) : otherwise;
}

void Store::SetMeta(const std::string& key, int64_t value) {
  if (!m_setMeta)
    m_setMeta = std::make_unique<Statement>(
        m_db, "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  // An upsert: a new key is inserted and an existing one gets the new value. Run resets the kept
  // statement for its next use.
  m_setMeta->Bind(1, key).Bind(2, value).Run();
}

void Store::Migrate() {
  Statement version(m_db, "PRAGMA user_version");
  version.Step();
  int64_t current = version.Int(0);
  version.Reset();
  const int64_t latest = sizeof kMigrations / sizeof kMigrations[0];
  for (int64_t v = current; v < latest; ++v) {
    // Each step commits together with its version bump, so a failure leaves the file at the last
    // version completed, and the next start resumes from there.
    Begin();
    Exec(kMigrations[v]);
    Exec(("PRAGMA user_version = " + std::to_string(v + 1)).c_str());
    Commit();
  }
}

}  // namespace meterd
