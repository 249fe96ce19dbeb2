// The store's interface and its embedded engine, SQLite.
#include "meterd/store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fmt/core.h>

#include "meterd/log.h"
#include "meterd/store/schema.h"

namespace meterd {

namespace {

void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}


// SQLite's statements.
class SqliteStatement : public StatementImpl {
 public:
  SqliteStatement(sqlite3* db, const char* sql) : m_db(db) {
    Check(db, sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr), sql);
  }
  ~SqliteStatement() override { sqlite3_finalize(m_statement); }
  void Bind(int index, int64_t value) override { sqlite3_bind_int64(m_statement, index, value); }
  void Bind(int index, const std::string& value) override {
    sqlite3_bind_text(m_statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int index, const void* data, size_t size) override {
    sqlite3_bind_blob(m_statement, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
  }
  void BindNull(int index) override { sqlite3_bind_null(m_statement, index); }
  bool Step() override {
    int rc = sqlite3_step(m_statement);
    Check(m_db, rc, sqlite3_sql(m_statement));
    return rc == SQLITE_ROW;
  }
  void Reset() override {
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
  }
  int64_t Int(int column) const override { return sqlite3_column_int64(m_statement, column); }
  std::string_view TextView(int column) const override {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(m_statement, column)))
             : std::string_view();
  }
  std::vector<uint8_t> Blob(int column) const override {
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(m_statement, column));
    return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(m_statement, column)) : std::vector<uint8_t>();
  }
  bool IsNull(int column) const override { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_statement = nullptr;
};

}  // namespace

Statement::Statement(Database& db, const char* sql) : m_impl(db.Prepare(sql)) {}

Statement& Statement::Bind(int index, int64_t value) {
  m_impl->Bind(index, value);
  return *this;
}
Statement& Statement::Bind(int index, const std::string& value) {
  m_impl->Bind(index, value);
  return *this;
}
Statement& Statement::BindBlob(int index, const void* data, size_t size) {
  m_impl->BindBlob(index, data, size);
  return *this;
}
Statement& Statement::BindNull(int index) {
  m_impl->BindNull(index);
  return *this;
}
bool Statement::Step() { return m_impl->Step(); }
void Statement::Run() {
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
void Statement::Reset() { m_impl->Reset(); }

// Every call of a batch opens and releases one: prepared once, like BEGIN and COMMIT.
void Store::Savepoint() {
  if (!m_savepoint) m_savepoint = std::make_unique<Statement>(*this, "SAVEPOINT one_call");
  m_savepoint->Run();
}
void Store::ReleaseSavepoint() {
  if (!m_release) m_release = std::make_unique<Statement>(*this, "RELEASE one_call");
  m_release->Run();
}
void Store::RollbackToSavepoint() noexcept {
  if (!InTransaction()) return;
  try {
    Exec("ROLLBACK TO one_call");
    Exec("RELEASE one_call");
  } catch (const std::exception&) {
  }
}

namespace {

Address ToAddress(const std::vector<uint8_t>& blob) {
  Address a{};
  std::copy_n(blob.begin(), std::min<size_t>(blob.size(), a.size()), a.begin());
  return a;
}

}  // namespace

// One counter for the whole site, so serials rise across instances too: an agent that moves to
// another instance never sees a serial it already had (it drops a repeated one).
const char* const Store::kHoldingsReads[6] = {
    "SELECT key, value FROM meta WHERE key IN ('serial', 'next_registration')",
    "SELECT id, name, seats, report_only FROM apps",
    "SELECT id, app, pattern, allow FROM rules ORDER BY id",
    "SELECT id, app, registration, path, since, usage FROM seats",
    "SELECT id, app, registration, path, since FROM waiters ORDER BY id",
    "SELECT app, registration, until FROM holds",
};

Store::Holdings Store::HoldingsFrom(Statement* reads) {
  Holdings h;
  for (Statement& s = reads[0]; s.Step();)
    (s.TextView(0) == "serial" ? h.serial : h.nextRegistration) = static_cast<uint32_t>(s.Int(1));
  for (Statement& s = reads[1]; s.Step();) h.apps.push_back(App{s.Int(0), s.Text(1), static_cast<int>(s.Int(2)), s.Int(3) != 0});
  for (Statement& s = reads[2]; s.Step();) h.rules.push_back(Rule{s.Int(0), s.Text(1), s.Text(2), s.Int(3) != 0});
  for (Statement& s = reads[3]; s.Step();) h.seats.push_back(Seat{s.Int(0), s.Int(1), s.Int(2), s.Text(3), s.Int(4), s.Int(5)});
  for (Statement& s = reads[4]; s.Step();) h.waiters.push_back(Waiter{s.Int(0), s.Int(1), s.Int(2), s.Text(3), s.Int(4)});
  for (Statement& s = reads[5]; s.Step();) h.holds.push_back(Hold{s.Int(0), s.Int(1), s.Int(2)});
  return h;
}

Store::Holdings Store::ReadHoldings() {
  Statement reads[6] = {{*this, kHoldingsReads[0]}, {*this, kHoldingsReads[1]}, {*this, kHoldingsReads[2]},
                        {*this, kHoldingsReads[3]}, {*this, kHoldingsReads[4]}, {*this, kHoldingsReads[5]}};
  return HoldingsFrom(reads);
}

std::vector<App> Store::ReadApps() {
  std::vector<App> apps;
  for (Statement s(*this, kHoldingsReads[1]); s.Step();)
    apps.push_back(App{s.Int(0), s.Text(1), static_cast<int>(s.Int(2)), s.Int(3) != 0});
  return apps;
}

std::vector<Rule> Store::ReadRules() {
  std::vector<Rule> rules;
  for (Statement s(*this, kHoldingsReads[2]); s.Step();) rules.push_back(Rule{s.Int(0), s.Text(1), s.Text(2), s.Int(3) != 0});
  return rules;
}

Store::People Store::ReadRegistrations() {
  People people;
  for (Statement s(*this,
                   "SELECT id, number, agent, \"user\", identity, rpc_address, notify_address, last_seen, registered, "
                   "local_address, instance FROM registrations");
       s.Step();) {
    Registration r{s.Int(0), static_cast<uint32_t>(s.Int(1)), static_cast<uint16_t>(s.Int(2)), s.Text(3), {},
                   ToAddress(s.Blob(5)), std::nullopt, s.Int(7), s.Int(8), s.Int(7), {}, std::nullopt, {}, std::nullopt, {}};
    auto identity = s.Blob(4);
    r.identity.assign(identity.begin(), identity.end());
    if (!s.IsNull(6)) r.notify = ToAddress(s.Blob(6));
    if (!s.IsNull(9)) r.local = ToAddress(s.Blob(9));
    r.instance = s.Text(10);
    people.registrations.push_back(std::move(r));
  }
  std::string aliases = std::string("SELECT number, agent, registration FROM aliases ORDER BY ") + RowOrder();
  for (Statement s(*this, aliases.c_str()); s.Step();)
    people.aliases.push_back(Alias{{static_cast<uint32_t>(s.Int(0)), static_cast<uint16_t>(s.Int(1))}, s.Int(2)});
  return people;
}

std::optional<int64_t> Store::LastSeen(int64_t registration) {
  Statement s(*this, "SELECT last_seen FROM registrations WHERE id = ?");
  s.Bind(1, registration);
  if (!s.Step()) return std::nullopt;
  return s.Int(0);
}

std::optional<LastCall> Store::ReadLastCall(int64_t registration) {
  Statement s(*this, "SELECT kind, key, verdict, app_number, seat, at FROM last_calls WHERE id = ?");
  s.Bind(1, registration);
  if (!s.Step()) return std::nullopt;
  int64_t kind = s.Int(0);
  if (kind < 0 || kind > static_cast<int64_t>(LastCall::Kind::kJoin)) return std::nullopt;
  return LastCall{static_cast<LastCall::Kind>(kind), s.Text(1),
                  {static_cast<uint16_t>(s.Int(2)), static_cast<uint16_t>(s.Int(3))}, s.Int(4), s.Int(5), true};
}

std::vector<OutboxEntry> Store::ReadOutbox(const std::string& instance) {
  std::vector<OutboxEntry> entries;
  Statement s(*this, "SELECT id, registration, \"user\", type, payload, flags FROM outbox WHERE instance = ? ORDER BY id");
  s.Bind(1, instance);
  while (s.Step())
    entries.push_back(OutboxEntry{s.Int(0), s.Int(1), s.Text(2), static_cast<uint32_t>(s.Int(3)), s.Text(4),
                                  static_cast<uint8_t>(s.Int(5))});
  return entries;
}

int64_t Store::Meta(const std::string& key, int64_t otherwise) {
  if (!m_getMeta) m_getMeta = std::make_unique<Statement>(*this, "SELECT value FROM meta WHERE key = ?");
  m_getMeta->Bind(1, key);
  int64_t value = otherwise;
  try {
    if (m_getMeta->Step()) value = m_getMeta->Int(0);
  } catch (...) {
    m_getMeta->Reset();
    throw;
  }
  m_getMeta->Reset();
  return value;
}

void Store::BackupTo(const std::string&) const {
  throw std::runtime_error("this store cannot be copied to a file");
}

// Copies the write-ahead log back into the database on a connection and thread of its own, so
// that the call loop never waits on a checkpoint's writes and syncs. A passive checkpoint takes
// no lock the loop needs; one that cannot finish (readers, a full disk) is tried again later.
class Checkpointer {
 public:
  explicit Checkpointer(const std::string& path) {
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

namespace {

// SQLite's statement for each kind of change; `id`: it makes a row whose id the caller needs.
struct SqliteChange {
  change::Kind kind;
  const char* sql;
  bool id = false;
};
using K = change::Kind;
constexpr SqliteChange kSqliteChanges[] = {
    {K::kSeatTaken, "INSERT INTO seats(app, registration, path, since, usage) VALUES(?,?,?,?,?)", true},
    {K::kSeatFreed, "DELETE FROM seats WHERE id = ?"},
    {K::kUsageOpened, "INSERT INTO usage(kind, app, user, registration, started) VALUES(?,?,?,?,?)", true},
    {K::kUsageClosed, "UPDATE usage SET ended = ? WHERE id = ?"},
    {K::kRunEnded,
     "UPDATE usage SET ended = ? WHERE id = (SELECT id FROM usage WHERE registration = ? AND app = ? AND "
     "kind = 'run' AND ended IS NULL ORDER BY id LIMIT 1)"},
    {K::kUsageOfRegistrationClosed, "UPDATE usage SET ended = ? WHERE registration = ? AND ended IS NULL"},
    {K::kEventRecorded, "INSERT INTO events(time, kind, app, user, detail) VALUES(?,?,?,?,?)", true},
    {K::kHoldAdded, "INSERT INTO holds(app, registration, until) VALUES(?,?,?)"},
    {K::kHoldTaken, "DELETE FROM holds WHERE app = ? AND registration = ?"},
    {K::kHoldsOfAppDropped, "DELETE FROM holds WHERE app = ?"},
    {K::kHoldsOfRegistrationDropped, "DELETE FROM holds WHERE registration = ?"},
    {K::kHoldsLapsed, "DELETE FROM holds WHERE until <= ?"},
    {K::kWaiterAdded, "INSERT INTO waiters(app, registration, path, since) VALUES(?,?,?,?)", true},
    {K::kWaiterRemoved, "DELETE FROM waiters WHERE id = ?"},
    {K::kWaitersOfAppRemoved, "DELETE FROM waiters WHERE app = ?"},
    {K::kWaitersOfRegistrationRemoved, "DELETE FROM waiters WHERE registration = ?"},
    {K::kRegistrationMade,
     "INSERT INTO registrations(number, agent, user, identity, rpc_address, last_seen, registered, instance) "
     "VALUES(?,?,?,?,?,?,?,?)",
     true},
    {K::kRegistrationMoved, "UPDATE registrations SET number=?, agent=?, rpc_address=?, last_seen=?, instance=? WHERE id=?"},
    {K::kRegistrationTouched, "UPDATE registrations SET last_seen = ? WHERE id = ?"},
    {K::kNotifyAddressSet, "UPDATE registrations SET notify_address = ?, local_address = ? WHERE id = ?"},
    {K::kRegistrationDropped, "DELETE FROM registrations WHERE id = ?"},
    {K::kAliasKept,
     "INSERT INTO aliases(number, agent, registration) VALUES(?,?,?) "
     "ON CONFLICT(number, agent) DO UPDATE SET registration = excluded.registration"},
    {K::kAliasesDropped, "DELETE FROM aliases WHERE registration = ?"},
    {K::kOutboxMoved, "UPDATE outbox SET instance = ? WHERE registration = ?"},
    {K::kOutboxOfRegistrationDropped, "DELETE FROM outbox WHERE registration = ?"},
    {K::kNoticeLeft, "INSERT INTO outbox(instance, registration, \"user\", type, payload, flags) VALUES(?,?,?,?,?,?)"},
    {K::kOutboxDelivered, "DELETE FROM outbox WHERE instance = ? AND id <= ?"},
    {K::kOffersDropped, "DELETE FROM outbox WHERE registration = ? AND type = ?"},
    {K::kAppAdded, "INSERT INTO apps(id, name, seats, report_only) VALUES(?,?,?,?)"},
    {K::kAppRemoved, "DELETE FROM apps WHERE id = ?"},
    {K::kAppSeatsSet, "UPDATE apps SET seats = ? WHERE id = ?"},
    {K::kAppReportOnlySet, "UPDATE apps SET report_only = ? WHERE id = ?"},
    {K::kRuleAdded, "INSERT INTO rules(app, pattern, allow) VALUES(?,?,?)", true},
    {K::kRuleRemoved, "DELETE FROM rules WHERE id = ?"},
    {K::kMetaSet, "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
    {K::kHeartbeat,
     "INSERT INTO instances(name, address, started, heartbeat) VALUES(?,?,?,?) ON CONFLICT(name) DO UPDATE "
     "SET address = excluded.address, started = excluded.started, heartbeat = excluded.heartbeat"},
    // The change log lives on a shared store only; nothing here writes it.
    {K::kChangeLogPruned, "DELETE FROM changes WHERE id <= ?"},
    // Repeats on another instance: a shared store's table; one instance keeps them in memory.
    {K::kLastCallMade, "INSERT INTO last_calls(id, kind, key, verdict, app_number, seat, at) VALUES(?, -1, x'', 0, 0, 0, 0)"},
    {K::kLastCallStored, "UPDATE last_calls SET kind = ?, key = ?, verdict = ?, app_number = ?, seat = ?, at = ? WHERE id = ?"},
    {K::kLastCallDropped, "DELETE FROM last_calls WHERE id = ?"},
};
static_assert(change::InKindOrder(kSqliteChanges), "one SQLite statement per kind of change, in the kinds' order");

}  // namespace

int64_t SqliteStore::Apply(change::Kind kind, const change::Value* values, size_t count) {
  const auto& entry = kSqliteChanges[static_cast<size_t>(kind)];
  sqlite3_stmt*& statement = m_changes[static_cast<size_t>(kind)];
  if (!statement)
    Check(m_db, sqlite3_prepare_v3(m_db, entry.sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr), entry.sql);
  for (size_t i = 0; i < count; ++i) {
    const change::Value& v = values[i];
    int at = static_cast<int>(i + 1);
    // Stepped at once below, so the values may stay where they are; an empty one is still a value.
    const char* data = v.bytes.data() ? v.bytes.data() : "";
    int size = static_cast<int>(v.bytes.size());
    switch (v.type) {
      case change::Value::Type::kInt: sqlite3_bind_int64(statement, at, v.number); break;
      case change::Value::Type::kText: sqlite3_bind_text(statement, at, data, size, SQLITE_STATIC); break;
      case change::Value::Type::kBytes: sqlite3_bind_blob(statement, at, data, size, SQLITE_STATIC); break;
    }
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    std::string error = std::string(entry.sql) + ": " + sqlite3_errmsg(m_db);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    throw std::runtime_error(error);
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return entry.id ? sqlite3_last_insert_rowid(m_db) : 0;
}

SqliteStore::SqliteStore(const std::string& path, bool readOnly) : m_path(path), m_readOnly(readOnly) {
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string error = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    throw std::runtime_error("cannot open " + path + (readOnly ? " to read: " : ": ") + error);
  }
  if (readOnly) {
    sqlite3_busy_timeout(m_db, 2000);
    return;
  }
  sqlite3_busy_timeout(m_db, 5000);
  try {
    // WAL with synchronous=NORMAL: a commit survives the process being killed (not a power loss).
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    Exec("PRAGMA foreign_keys=OFF");
    // Checkpoints run on a thread of their own (below); a log that has been copied back is cut
    // to a steady size instead of growing with the busiest moment.
    Exec("PRAGMA wal_autocheckpoint=0");
    Exec("PRAGMA journal_size_limit=33554432");
  } catch (const std::exception& e) {
    sqlite3_close(m_db);
    throw std::runtime_error("cannot open " + path + ": " + e.what());
  }
  // A database this process cannot write would fail at the first call of the first agent.
  if (sqlite3_db_readonly(m_db, "main") == 1) {
    sqlite3_close(m_db);
    throw std::runtime_error("cannot write " + path + ": the file is read-only");
  }
  try {
    Migrate();
    Begin();
    SetMeta("started", static_cast<int64_t>(::time(nullptr)));
    Commit();
  } catch (const std::exception& e) {
    Rollback();
    // Statements left open would keep the connection from closing.
    for (sqlite3_stmt*& statement : m_changes) sqlite3_finalize(statement), statement = nullptr;
    m_begin.reset();
    m_commit.reset();
    sqlite3_close(m_db);
    throw std::runtime_error("cannot write " + path + ": " + e.what());
  }
  struct stat file {};
  if (::stat(path.c_str(), &file) == 0) {
    m_device = file.st_dev;
    m_inode = file.st_ino;
  }
  m_checkpointer = std::make_unique<Checkpointer>(path);
}

SqliteStore::~SqliteStore() {
  m_checkpointer.reset();
  m_begin.reset();
  m_commit.reset();
  for (sqlite3_stmt*& statement : m_changes) sqlite3_finalize(statement), statement = nullptr;
  // The base class's statements go before the connection closes.
  SetAfterBegin(nullptr);
  ReleaseStatements();
  sqlite3_close(m_db);
}

std::unique_ptr<StatementImpl> SqliteStore::Prepare(const char* sql) {
  return std::make_unique<SqliteStatement>(m_db, sql);
}

int64_t SqliteStore::Changes() const { return sqlite3_total_changes64(m_db); }
int64_t SqliteStore::LastInsertId() const { return sqlite3_last_insert_rowid(m_db); }
bool SqliteStore::InTransaction() const { return !sqlite3_get_autocommit(m_db); }

void SqliteStore::Exec(const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : "error";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

void SqliteStore::Begin() {
  if (!m_begin) m_begin = std::make_unique<Statement>(*this, m_readOnly ? "BEGIN" : "BEGIN IMMEDIATE");
  m_begin->Run();
  try {
    AfterBegin();
  } catch (...) {
    Rollback();
    throw;
  }
}
void SqliteStore::Commit() {
  if (!m_commit) m_commit = std::make_unique<Statement>(*this, "COMMIT");
  m_commit->Run();
}
void SqliteStore::Rollback() noexcept {
  if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool SqliteStore::Replaced() const {
  struct stat file {};
  if (::stat(m_path.c_str(), &file) != 0) return errno == ENOENT;
  return file.st_dev != m_device || file.st_ino != m_inode;
}

std::function<std::unique_ptr<Store>()> SqliteStore::WriteBackIfReplaced() {
  if (!Replaced()) return nullptr;
  std::string path = m_path, copy = path + ".restore";
  try {
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((copy + suffix).c_str());
    BackupTo(copy);
  } catch (const std::exception& e) {
    spdlog::error("{} is gone and cannot be written back: {}", path, e.what());
    return nullptr;
  }
  // A file put in its place by someone else is kept beside it, not overwritten.
  struct stat there {};
  if (::stat(path.c_str(), &there) == 0) ::rename(path.c_str(), (path + ".replaced").c_str());
  // Only once this store is closed: its write-ahead log still goes by the path's name.
  return [path, copy]() -> std::unique_ptr<Store> {
    if (::rename(copy.c_str(), path.c_str()) != 0)
      throw std::runtime_error("cannot put the database back at " + path + ": " + std::strerror(errno));
    return std::make_unique<SqliteStore>(path);
  };
}

void SqliteStore::BackupTo(const std::string& path) const {
  sqlite3* target = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string error;
  if (rc == SQLITE_OK) {
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", m_db, "main");
    if (!backup) {
      error = sqlite3_errmsg(target);
    } else {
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

void SqliteStore::Migrate() {
  int64_t current = 0;
  {
    Statement version(*this, "PRAGMA user_version");
    version.Step();
    current = version.Int(0);
  }
  const auto& steps = schema::Migrations(schema::Engine::kSqlite);
  const int64_t latest = static_cast<int64_t>(steps.size());
  // A newer meterd wrote this file: running on would mean old code on tables it does not know.
  if (current > latest)
    throw std::runtime_error(fmt::format("{} has schema version {}, newer than this meterd's {}: refused (was meterd "
                                         "downgraded? install the newer meterd, or restore a backup of the older database)",
                                         m_path, current, latest));
  for (int64_t v = current; v < latest; ++v) {
    Begin();
    Exec(steps[v].c_str());
    Exec(("PRAGMA user_version = " + std::to_string(v + 1)).c_str());
    Commit();
  }
}

bool IsPostgresSpec(const std::string& spec) {
  return spec.rfind("postgresql://", 0) == 0 || spec.rfind("postgres://", 0) == 0;
}

std::string MaskPassword(const std::string& spec) {
  if (IsPostgresSpec(spec)) {
    // scheme://user:password@host...: the password is between the first ':' after the scheme
    // and the last '@' of the authority.
    size_t from = spec.find("://") + 3;
    size_t end = spec.find_first_of("/?", from);
    std::string authority = spec.substr(from, end == std::string::npos ? std::string::npos : end - from);
    size_t at = authority.rfind('@');
    std::string out = spec;
    if (at != std::string::npos) {
      size_t colon = authority.find(':');
      if (colon != std::string::npos && colon < at)
        out = spec.substr(0, from + colon + 1) + "****" + spec.substr(from + at);
    }
    // A password given as a parameter: ...?password=secret&...
    for (size_t p = out.find("password="); p != std::string::npos; p = out.find("password=", p + 1)) {
      size_t value = p + 9, stop = out.find('&', value);
      out = out.substr(0, value) + "****" + (stop == std::string::npos ? std::string() : out.substr(stop));
    }
    return out;
  }
  return spec;
}

std::unique_ptr<Store> OpenPostgresStore(const std::string& uri, const std::string& instance, bool readOnly,
                                         const std::string& dataFolder);

std::unique_ptr<Store> OpenStore(const std::string& spec, const std::string& instance, bool readOnly,
                                 const std::string& dataFolder) {
  if (IsPostgresSpec(spec)) return OpenPostgresStore(spec, instance, readOnly, dataFolder);
  std::string path = spec.rfind("sqlite:", 0) == 0 ? spec.substr(7) : spec;
  if (path.empty()) throw std::runtime_error("no database file in --store " + spec);
  return std::make_unique<SqliteStore>(path, readOnly);
}

}  // namespace meterd
