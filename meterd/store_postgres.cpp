// The store on PostgreSQL, shared by every instance of a site. Each transaction takes one
// advisory lock, so the instances' transactions follow one another: an instance that begins
// learns from a generation counter whether another one wrote since its own last transaction,
// and catches up before it decides anything.
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "meterd/log.h"
#include "meterd/store.h"

namespace meterd {

namespace {

// The site's lock: every writing transaction of every instance holds it until it ends.
constexpr const char* kLockSql = "SELECT pg_advisory_xact_lock(7306085958497332836)";
// A transaction's start in one round trip: the lock, then the generation as it stands.
// The tables whose ids this instance hands out itself while it holds the lock: the sequences'
// positions are read with the lock, and set past what was used with the commit. Ids stay in the
// order of the transactions, and an insert costs no round trip of its own.
const char* const kLocalIdTables[] = {"seats", "usage", "events"};
constexpr int kLocalIdCount = 3;
// What a transaction reads once it holds the lock (a statement of its own: one that took the
// lock itself would read what stood before it had it).
constexpr const char* kGenerationSql =
    "SELECT (SELECT value FROM meta WHERE key = 'generation'), (SELECT value FROM meta WHERE key = 'people'), "
    "(SELECT last_value - CASE WHEN is_called THEN 0 ELSE 1 END FROM seats_id_seq), "
    "(SELECT last_value - CASE WHEN is_called THEN 0 ELSE 1 END FROM usage_id_seq), "
    "(SELECT last_value - CASE WHEN is_called THEN 0 ELSE 1 END FROM events_id_seq)";
constexpr const char* kSavepoint = "SAVEPOINT one_call";
constexpr const char* kRelease = "RELEASE one_call";
// Where instances wake each other; the payload names the instance meant.
constexpr const char* kChannel = "meterd_wake";

// The same steps as the embedded engine's, in PostgreSQL's words. Texts that come from agents
// (names, paths, identities) are kept as bytes: they are Windows-1252, not the database's encoding.
const char* const kMigrations[] = {
    R"sql(
    CREATE TABLE meta(key TEXT PRIMARY KEY, value BIGINT NOT NULL);
    CREATE TABLE apps(id BIGINT PRIMARY KEY, name TEXT UNIQUE NOT NULL, seats BIGINT NOT NULL,
                      report_only BIGINT NOT NULL DEFAULT 0);
    CREATE TABLE rules(id BIGSERIAL PRIMARY KEY, app TEXT, pattern TEXT NOT NULL, allow BIGINT NOT NULL);
    CREATE TABLE registrations(id BIGSERIAL PRIMARY KEY, number BIGINT NOT NULL, agent BIGINT NOT NULL,
                               "user" BYTEA NOT NULL, identity BYTEA UNIQUE NOT NULL, rpc_address BYTEA NOT NULL,
                               notify_address BYTEA, last_seen BIGINT NOT NULL, registered BIGINT NOT NULL);
    CREATE TABLE aliases(number BIGINT NOT NULL, agent BIGINT NOT NULL, registration BIGINT NOT NULL,
                         PRIMARY KEY(number, agent));
    CREATE TABLE seats(id BIGSERIAL PRIMARY KEY, app BIGINT NOT NULL, registration BIGINT NOT NULL,
                       path BYTEA NOT NULL, since BIGINT NOT NULL, usage BIGINT NOT NULL);
    CREATE TABLE holds(app BIGINT NOT NULL, registration BIGINT NOT NULL, until BIGINT NOT NULL);
    CREATE TABLE waiters(id BIGSERIAL PRIMARY KEY, app BIGINT NOT NULL, registration BIGINT NOT NULL,
                         path BYTEA NOT NULL, since BIGINT NOT NULL, UNIQUE(app, registration));
    CREATE TABLE usage(id BIGSERIAL PRIMARY KEY, kind TEXT NOT NULL, app BYTEA NOT NULL, "user" BYTEA NOT NULL,
                       registration BIGINT NOT NULL, started BIGINT NOT NULL, ended BIGINT);
    CREATE TABLE events(id BIGSERIAL PRIMARY KEY, time BIGINT NOT NULL, kind TEXT NOT NULL, app BYTEA NOT NULL,
                        "user" BYTEA NOT NULL, detail BYTEA NOT NULL DEFAULT '');
    CREATE INDEX usage_open ON usage(registration, app) WHERE ended IS NULL;
    CREATE INDEX events_time ON events(time);
    )sql",
    R"sql(
    CREATE INDEX seats_registration ON seats(registration);
    CREATE INDEX holds_registration ON holds(registration);
    CREATE INDEX holds_app ON holds(app);
    CREATE INDEX holds_until ON holds(until);
    CREATE INDEX waiters_registration ON waiters(registration);
    CREATE INDEX aliases_registration ON aliases(registration);
    ALTER TABLE registrations ADD COLUMN local_address BYTEA;
    )sql",
    R"sql(
    ALTER TABLE registrations ADD COLUMN instance TEXT NOT NULL DEFAULT '';
    CREATE INDEX registrations_instance ON registrations(instance);
    CREATE TABLE instances(name TEXT PRIMARY KEY, address TEXT NOT NULL, started BIGINT NOT NULL,
                           heartbeat BIGINT NOT NULL);
    CREATE TABLE outbox(id BIGSERIAL PRIMARY KEY, instance TEXT NOT NULL, registration BIGINT NOT NULL,
                        "user" BYTEA NOT NULL, type BIGINT NOT NULL, payload BYTEA NOT NULL, flags BIGINT NOT NULL);
    CREATE INDEX outbox_instance ON outbox(instance);
    )sql",
};

constexpr Oid kByteaOid = 17;

// ? becomes $1, $2...; ?N becomes $N. Quoted texts are left alone.
std::string Translate(const char* sql, int& params) {
  std::string out;
  params = 0;
  char quote = 0;
  for (const char* p = sql; *p; ++p) {
    if (quote) {
      if (*p == quote) quote = 0;
      out += *p;
    } else if (*p == '\'' || *p == '"') {
      quote = *p;
      out += *p;
    } else if (*p == '?') {
      if (p[1] >= '0' && p[1] <= '9') {
        int n = 0;
        while (p[1] >= '0' && p[1] <= '9') n = n * 10 + (*++p - '0');
        params = std::max(params, n);
        out += "$" + std::to_string(n);
      } else {
        out += "$" + std::to_string(++params);
      }
    } else {
      out += *p;
    }
  }
  return out;
}

// Inserts into tables with a generated id hand the id back, as SQLite's last row id would.
bool GeneratesId(const std::string& sql) {
  static const char* const kTables[] = {"rules", "registrations", "seats", "waiters", "usage", "events", "outbox"};
  if (sql.rfind("INSERT INTO ", 0) != 0 || sql.find("RETURNING") != std::string::npos) return false;
  std::string rest = sql.substr(12);
  for (const char* table : kTables) {
    size_t n = std::strlen(table);
    if (rest.compare(0, n, table) == 0 && (rest[n] == '(' || rest[n] == ' ')) return true;
  }
  return false;
}

// Which of the tables with ids handed out here `sql` inserts into (as "INSERT INTO t(...)
// VALUES(...)"); -1: none.
int LocalIdTable(const std::string& sql) {
  for (int i = 0; i < kLocalIdCount; ++i) {
    std::string head = std::string("INSERT INTO ") + kLocalIdTables[i] + "(";
    if (sql.rfind(head, 0) == 0 && sql.find(" VALUES(") != std::string::npos &&
        sql.find("RETURNING") == std::string::npos && sql.find("SELECT") == std::string::npos)
      return i;
  }
  return -1;
}

// A statement whose result nobody reads: it can wait in the pipeline.
bool WritesOnly(const std::string& sql) {
  if (sql.find("RETURNING") != std::string::npos) return false;
  return sql.rfind("INSERT ", 0) == 0 || sql.rfind("UPDATE ", 0) == 0 || sql.rfind("DELETE ", 0) == 0;
}

// Only written rows count as changes: PostgreSQL reports a SELECT's rows the same way.
bool CountsAsWrite(PGresult* result) {
  const char* status = PQcmdStatus(result);
  return std::strncmp(status, "INSERT", 6) == 0 || std::strncmp(status, "UPDATE", 6) == 0 ||
         std::strncmp(status, "DELETE", 6) == 0;
}

std::vector<uint8_t> DecodeBytea(const char* text, size_t length) {
  std::vector<uint8_t> out;
  if (length >= 2 && text[0] == '\\' && text[1] == 'x') {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    out.reserve((length - 2) / 2);
    for (size_t i = 2; i + 1 < length; i += 2)
      out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  } else {
    out.assign(text, text + length);
  }
  return out;
}

}  // namespace

class PostgresStore;

class PostgresStatement : public StatementImpl {
 public:
  PostgresStatement(PostgresStore& store, const char* sql);
  ~PostgresStatement() override { PQclear(m_result); }
  void Bind(int index, int64_t value) override { Set(index, std::to_string(value), 0); }
  void Bind(int index, const std::string& value) override { Set(index, value, 1); }
  void BindBlob(int index, const void* data, size_t size) override {
    Set(index, std::string(static_cast<const char*>(data), size), 1);
  }
  void BindNull(int index) override {
    Set(index, std::string(), 0);
    m_null[index - 1] = true;
  }
  bool Step() override;
  void Reset() override {
    PQclear(m_result);
    m_result = nullptr;
    m_queued = false;
    m_row = -1;
    std::fill(m_null.begin(), m_null.end(), true);
  }
  int64_t Int(int column) const override {
    const char* v = PQgetvalue(m_result, m_row, column);
    return v ? std::strtoll(v, nullptr, 10) : 0;
  }
  std::string_view TextView(int column) const override {
    if (PQgetisnull(m_result, m_row, column)) return {};
    const char* v = PQgetvalue(m_result, m_row, column);
    size_t n = static_cast<size_t>(PQgetlength(m_result, m_row, column));
    if (PQftype(m_result, column) != kByteaOid) return std::string_view(v, n);
    if (m_decoded.size() <= static_cast<size_t>(column)) m_decoded.resize(column + 1);
    auto bytes = DecodeBytea(v, n);
    m_decoded[column].assign(bytes.begin(), bytes.end());
    return m_decoded[column];
  }
  std::vector<uint8_t> Blob(int column) const override {
    if (PQgetisnull(m_result, m_row, column)) return {};
    const char* v = PQgetvalue(m_result, m_row, column);
    size_t n = static_cast<size_t>(PQgetlength(m_result, m_row, column));
    if (PQftype(m_result, column) == kByteaOid) return DecodeBytea(v, n);
    return std::vector<uint8_t>(v, v + n);
  }
  bool IsNull(int column) const override { return PQgetisnull(m_result, m_row, column) != 0; }

 private:
  void Set(int index, std::string value, int format) {
    if (index < 1 || index > m_params) throw std::runtime_error("no such parameter in " + m_sql);
    m_values[index - 1] = std::move(value);
    m_formats[index - 1] = format;
    m_null[index - 1] = false;
  }
  PostgresStore& m_store;
  std::string m_sql;
  int m_params = 0;
  bool m_returnsId = false;
  // Its id handed out here (the table's index), or -1; its result never read, so it waits in
  // the pipeline; already waiting there.
  int m_localId = -1;
  bool m_writeOnly = false, m_queued = false;
  std::vector<std::string> m_values;
  std::vector<int> m_formats;
  std::vector<bool> m_null;
  PGresult* m_result = nullptr;
  int m_row = -1;
  mutable std::vector<std::string> m_decoded;
};

class PostgresStore : public Store {
 public:
  PostgresStore(const std::string& uri, const std::string& instance, bool readOnly)
      : m_uri(uri), m_instance(instance), m_readOnly(readOnly) {
    Connect();
    if (!readOnly) Migrate();
  }
  ~PostgresStore() override {
    ForgetPrefetched();
    SetAfterBegin(nullptr);
    ReleaseStatements();
    if (m_conn) PQfinish(m_conn);
  }

  std::unique_ptr<StatementImpl> Prepare(const char* sql) override {
    return std::make_unique<PostgresStatement>(*this, sql);
  }
  void Exec(const char* sql) override {
    Flush();
    PQclear(Check(PQexec(Connection(), sql), sql));
  }

  // A call's savepoint, its release and the writes between cost no round trip of their own:
  // they wait in the pipeline until something must be read, or the commit. A write that fails
  // there fails the whole transaction, so on this store a failing call takes its batch down.
  void Savepoint() override { QueuePlain(kSavepoint); }
  void ReleaseSavepoint() override {
    if (!m_queue.empty() && !m_queue.back().prepared && m_queue.back().text == kSavepoint)
      m_queue.pop_back();
    else
      QueuePlain(kRelease);
  }
  void RollbackToSavepoint() noexcept override {
    for (size_t i = m_queue.size(); i-- > 0;)
      if (!m_queue[i].prepared && m_queue[i].text == kSavepoint) {
        Drop(i);  // nothing since it ran
        return;
      }
    // The savepoint went out: what waits since is this call's own.
    Drop(0);
    if (!InTransaction()) return;
    try {
      Exec("ROLLBACK TO one_call; RELEASE one_call");
    } catch (const std::exception&) {
    }
  }

  // Queues a prepared statement whose result is not read.
  void Queue(const std::string& name, const std::vector<std::string>& values, const std::vector<int>& formats,
             const std::vector<bool>& null) {
    m_queue.push_back(Queued{name, true, values, formats, null, true});
    ++m_changes;  // one row, as far as the caller can tell before it went
    // Outside a transaction nothing would send it later.
    if (PQtransactionStatus(Connection()) == PQTRANS_IDLE) Flush();
  }

  // Runs a prepared statement and hands its result back, after what waits in the pipeline.
  PGresult* Execute(const std::string& name, int count, const char* const* values, const int* lengths,
                    const int* formats, const char* what) {
    PGconn* conn = Connection();
    if (m_queue.empty()) return Check(PQexecPrepared(conn, name.c_str(), count, values, lengths, formats, 0), what);
    Queued read{name, true, {}, std::vector<int>(formats, formats + count), {}, false};
    for (int i = 0; i < count; ++i) {
      read.null.push_back(values[i] == nullptr);
      read.values.emplace_back(values[i] ? std::string(values[i], static_cast<size_t>(lengths[i])) : std::string());
    }
    std::vector<Queued> items = std::move(m_queue);
    m_queue.clear();
    items.push_back(std::move(read));
    return Check(RunPipeline(items), what);
  }

  void Prefetch(const std::vector<const char*>& sqls) override {
    ForgetPrefetched();
    std::vector<Queued> items = std::move(m_queue);
    m_queue.clear();
    size_t first = items.size();
    std::vector<std::string> texts;
    for (const char* sql : sqls) {
      int params = 0;
      texts.push_back(Translate(sql, params));
      if (params != 0) throw std::runtime_error(std::string("a read to fetch ahead takes no parameters: ") + sql);
      items.push_back(Queued{Prepared(texts.back(), 0), true, {}, {}, {}, false});
    }
    std::vector<PGresult*> results;
    PQclear(RunPipeline(items, &results));
    for (size_t i = 0; i < results.size(); ++i)
      if (i < first)
        PQclear(results[i]);
      else
        m_prefetched.emplace(texts[i - first], results[i]);
  }
  // The rows fetched ahead for `sql`, once; null when there are none.
  PGresult* TakePrefetched(const std::string& sql) {
    auto it = m_prefetched.find(sql);
    if (it == m_prefetched.end()) return nullptr;
    PGresult* r = it->second;
    m_prefetched.erase(it);
    return r;
  }
  void ForgetPrefetched() {
    for (auto& [sql, r] : m_prefetched) PQclear(r);
    m_prefetched.clear();
  }

  // Sends what waits in the pipeline and checks it went through.
  void Flush() {
    if (m_queue.empty()) return;
    std::vector<Queued> items = std::move(m_queue);
    m_queue.clear();
    PQclear(RunPipeline(items));
  }

  // The next id of a table whose ids are handed out here.
  int64_t NextId(int table) {
    if (m_idsKnown) return ++m_nextId[table];
    // Outside a transaction of ours the sequence itself hands it out, taken under the site's
    // lock so that it never falls among the ids an instance is handing out meanwhile.
    bool alone = PQtransactionStatus(Connection()) == PQTRANS_IDLE;
    std::string sql = std::string("SELECT nextval('") + kLocalIdTables[table] + "_id_seq')";
    if (alone) PQclear(Check(PQexec(Connection(), (std::string("BEGIN; ") + kLockSql).c_str()), "BEGIN"));
    int64_t id = 0;
    try {
      PGresult* r = Check(PQexec(Connection(), sql.c_str()), sql.c_str());
      id = PQntuples(r) == 1 ? std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10) : 0;
      PQclear(r);
      if (alone) PQclear(Check(PQexec(Connection(), "COMMIT"), "COMMIT"));
    } catch (...) {
      if (alone) PQclear(PQexec(m_conn, "ROLLBACK"));
      throw;
    }
    if (id == 0) throw std::runtime_error("no id from " + sql);
    return id;
  }

  int64_t Changes() const override { return m_changes; }
  int64_t LastInsertId() const override { return m_lastInsertId; }
  bool InTransaction() const override {
    if (!m_conn) return false;
    auto status = PQtransactionStatus(m_conn);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
  }
  const char* RowOrder() const override { return "ctid"; }

  void Begin() override {
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) Reconnect();
    if (m_readOnly) {
      Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      return;
    }
    m_queue.clear();
    m_idsKnown = false;
    ForgetPrefetched();
    PGresult* begun = nullptr;
    try {
      // The start, the lock and what stands then in one round trip, parsed once per connection.
      std::vector<Queued> items;
      items.push_back(Queued{"BEGIN", false, {}, {}, {}, false});
      items.push_back(Queued{Prepared(kLockSql, 0), true, {}, {}, {}, false});
      items.push_back(Queued{Prepared(kGenerationSql, 0), true, {}, {}, {}, false});
      begun = Check(RunPipeline(items), "BEGIN");
      bool row = PQntuples(begun) == 1 && PQnfields(begun) == 2 + kLocalIdCount;
      if (!row) throw std::runtime_error("the database gave no generation");
      int64_t generation = std::strtoll(PQgetvalue(begun, 0, 0), nullptr, 10);
      int64_t people = std::strtoll(PQgetvalue(begun, 0, 1), nullptr, 10);
      for (int i = 0; i < kLocalIdCount; ++i)
        m_idAtBegin[i] = m_nextId[i] = std::strtoll(PQgetvalue(begun, 0, 2 + i), nullptr, 10);
      m_idsKnown = true;
      PQclear(begun);
      begun = nullptr;
      m_changedElsewhere = people != m_people         ? Elsewhere::kEverything
                           : generation != m_generation ? Elsewhere::kHoldings
                                                        : Elsewhere::kNothing;
      m_generation = generation;
      m_people = people;
      m_peopleWritten = false;
      m_changesAtBegin = m_changes;
      m_quietAtBegin = m_quiet;
      m_wakes.clear();
      AfterBegin();
    } catch (...) {
      PQclear(begun);
      m_generation = m_people = -1;  // whatever memory holds now is not known to match
      Rollback();
      throw;
    }
  }

  void Commit() override {
    if (m_readOnly) {
      Exec("COMMIT");
      return;
    }
    ForgetPrefetched();
    int64_t generation = m_generation, people = m_people;
    try {
      // What waits in the pipeline, wake-ups, the ids used, the generation and the commit in one
      // round trip.
      std::vector<Queued> items = std::move(m_queue);
      m_queue.clear();
      auto plain = [&](std::string sql) { items.push_back(Queued{std::move(sql), false, {}, {}, {}, false}); };
      for (auto& instance : m_wakes) {
        char* literal = PQescapeLiteral(Connection(), instance.data(), instance.size());
        if (!literal) throw std::runtime_error(PQerrorMessage(m_conn));
        plain(std::string("SELECT pg_notify('") + kChannel + "', " + literal + ")");
        PQfreemem(literal);
      }
      for (int i = 0; i < kLocalIdCount; ++i)
        if (m_idsKnown && m_nextId[i] > m_idAtBegin[i])
          plain(std::string("SELECT setval('") + kLocalIdTables[i] + "_id_seq', " + std::to_string(m_nextId[i]) + ")");
      if (m_changes - m_changesAtBegin - (m_quiet - m_quietAtBegin) > 0) {
        // Under the site's lock nobody else moved it since Begin read it.
        plain("UPDATE meta SET value = value + 1 WHERE key = 'generation'");
        ++generation;
      }
      if (m_peopleWritten) {
        plain("UPDATE meta SET value = value + 1 WHERE key = 'people'");
        ++people;
      }
      plain("COMMIT");
      m_idsKnown = false;
      PGresult* done = Check(RunPipeline(items), "COMMIT");
      // A transaction that failed part-way ends in a rollback that PostgreSQL reports as done.
      bool rolledBack = std::strcmp(PQcmdStatus(done), "ROLLBACK") == 0;
      PQclear(done);
      if (rolledBack) throw std::runtime_error("the transaction failed and was rolled back");
    } catch (...) {
      m_generation = m_people = -1;
      Rollback();
      throw;
    }
    m_generation = generation;
    m_people = people;
    m_wakes.clear();
  }

  void Rollback() noexcept override {
    ForgetPrefetched();
    m_wakes.clear();
    m_queue.clear();
    m_idsKnown = false;
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) return;
    if (PQtransactionStatus(m_conn) == PQTRANS_IDLE) return;
    PQclear(PQexec(m_conn, "ROLLBACK"));
  }

  std::string Describe() const override { return MaskPassword(m_uri) + " as instance " + m_instance; }
  std::string ReaderSpec() const override { return m_uri; }
  bool Shared() const override { return true; }
  Elsewhere ChangedElsewhere() const override { return m_changedElsewhere; }
  void RegistrationsChanged() override { m_peopleWritten = true; }
  void Wake(const std::string& instance) override { m_wakes.insert(instance); }
  int WakeFd() const override { return m_conn && PQstatus(m_conn) == CONNECTION_OK ? PQsocket(m_conn) : -1; }
  bool TakeWakes() override {
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) return false;
    PQconsumeInput(m_conn);
    bool woken = false;
    while (PGnotify* n = PQnotifies(m_conn)) {
      woken = woken || m_instance == n->extra;
      PQfreemem(n);
    }
    return woken;
  }

  // The name of the statement prepared for `sql` on this connection, preparing it once.
  const std::string& Prepared(const std::string& sql, int params) {
    auto it = m_prepared.find(sql);
    if (it != m_prepared.end()) return it->second;
    std::string name = "s" + std::to_string(m_prepared.size() + 1);
    PQclear(Check(PQprepare(Connection(), name.c_str(), sql.c_str(), params, nullptr), sql.c_str()));
    return m_prepared.emplace(sql, name).first->second;
  }

  PGresult* Check(PGresult* result, const char* what) {
    auto status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      const char* rows = PQcmdTuples(result);
      if (rows && *rows && CountsAsWrite(result)) m_changes += std::strtoll(rows, nullptr, 10);
      return result;
    }
    std::string error = result ? PQresultErrorMessage(result) : PQerrorMessage(m_conn);
    PQclear(result);
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    if (PQstatus(m_conn) != CONNECTION_OK && !m_lost) {
      m_lost = true;
      spdlog::error("lost the connection to the database: {}", error);
    }
    throw std::runtime_error(error.empty() ? std::string("the database failed: ") + what : error);
  }

  PGconn* Connection() {
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) throw std::runtime_error("no connection to the database");
    return m_conn;
  }
  void SetLastInsertId(int64_t id) { m_lastInsertId = id; }

 private:
  // A statement waiting in the pipeline: a prepared one with its parameters, or plain SQL.
  struct Queued {
    std::string text;
    bool prepared;
    std::vector<std::string> values;
    std::vector<int> formats;
    std::vector<bool> null;
    bool write;
  };

  void QueuePlain(const char* sql) { m_queue.push_back(Queued{sql, false, {}, {}, {}, false}); }

  // Forgets what waits from `from` on: it never ran.
  void Drop(size_t from) {
    for (size_t i = from; i < m_queue.size(); ++i)
      if (m_queue[i].write) --m_changes;
    m_queue.resize(std::min(from, m_queue.size()));
  }

  // Sends the statements in one pipeline and waits for all of them; the last one's result is
  // handed back. The first failure throws: what came after it did not run, and the transaction
  // is left failed, to be rolled back.
  PGresult* RunPipeline(std::vector<Queued>& items, std::vector<PGresult*>* all = nullptr) {
    PGconn* conn = Connection();
    if (PQenterPipelineMode(conn) != 1) throw std::runtime_error("cannot send to the database");
    bool sent = true;
    for (auto& q : items) {
      if (!sent) break;
      if (!q.prepared) {
        sent = PQsendQueryParams(conn, q.text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        continue;
      }
      std::vector<const char*> values(q.values.size());
      std::vector<int> lengths(q.values.size());
      for (size_t i = 0; i < q.values.size(); ++i) {
        values[i] = q.null[i] ? nullptr : q.values[i].data();
        lengths[i] = static_cast<int>(q.values[i].size());
      }
      sent = PQsendQueryPrepared(conn, q.text.c_str(), static_cast<int>(values.size()), values.data(),
                                 lengths.data(), q.formats.data(), 0) == 1;
    }
    sent = sent && PQpipelineSync(conn) == 1;
    std::string error;
    PGresult* last = nullptr;
    bool broken = !sent;
    for (size_t i = 0; sent && i < items.size(); ++i) {
      PGresult* r = PQgetResult(conn);
      if (!r) {
        error = PQerrorMessage(conn);
        broken = true;
        break;
      }
      auto status = PQresultStatus(r);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && error.empty())
        error = status == PGRES_PIPELINE_ABORTED ? "aborted" : PQresultErrorMessage(r);
      if (i + 1 == items.size())
        last = r;
      else if (all)
        all->push_back(r);
      else
        PQclear(r);
      while (PGresult* rest = PQgetResult(conn)) PQclear(rest);  // up to the end of this query's results
    }
    if (!broken) {
      PGresult* sync = PQgetResult(conn);  // the pipeline's end
      if (!sync || PQresultStatus(sync) != PGRES_PIPELINE_SYNC) broken = true;
      PQclear(sync);
    }
    if (!sent && error.empty()) error = PQerrorMessage(conn);
    if (all && (broken || !error.empty())) {
      for (PGresult* r : *all) PQclear(r);
      all->clear();
    }
    if (broken || PQexitPipelineMode(conn) != 1) {
      // Results still pending: the connection is of no more use.
      PQclear(last);
      PQfinish(m_conn);
      m_conn = nullptr;
      m_lost = true;
      spdlog::error("lost the connection to the database: {}", error);
      throw std::runtime_error("the database connection broke: " + error);
    }
    if (!error.empty()) {
      PQclear(last);
      while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
      throw std::runtime_error(error);
    }
    if (all) {
      all->push_back(last);
      last = nullptr;
    }
    return last;
  }

  void Connect() {
    // Defaults first: what the URI itself says wins. A dead peer is noticed within seconds, and
    // no statement or lock waits long enough to stall the call loop for good.
    const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"3", "1", "5", "2", "2", "8000", "meterd", m_uri.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
      std::string error = conn ? PQerrorMessage(conn) : "out of memory";
      if (conn) PQfinish(conn);
      while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
      throw std::runtime_error("cannot connect to " + MaskPassword(m_uri) + ": " + error);
    }
    if (m_conn) PQfinish(m_conn);
    m_conn = conn;
    // The server's notices ("already exists, skipping") are not ours to print.
    PQsetNoticeProcessor(m_conn, [](void*, const char*) {}, nullptr);
    m_prepared.clear();  // statements are prepared again, by name, on the new connection
    m_generation = m_people = -1;  // whatever changed meanwhile is read again
    Exec("SET statement_timeout = 5000");
    Exec("SET lock_timeout = 5000");
    Exec("SET idle_in_transaction_session_timeout = 10000");
    // A grant's reply leaves only once its commit is on disk: a server that does not wait for
    // that by default waits for it here (stronger settings, such as waiting for a standby, stay).
    if (!m_readOnly) {
      PGresult* r = Check(PQexec(Connection(), "SHOW synchronous_commit"), "SHOW synchronous_commit");
      bool off = PQntuples(r) == 1 && std::strcmp(PQgetvalue(r, 0, 0), "off") == 0;
      PQclear(r);
      if (off) Exec("SET synchronous_commit = on");
    }
    if (!m_readOnly) Exec((std::string("LISTEN ") + kChannel).c_str());
  }

  void Reconnect() {
    auto now = std::chrono::steady_clock::now();
    // Not at every batch: a server that does not answer costs the loop the connect timeout.
    if (m_lastAttempt != std::chrono::steady_clock::time_point{} && now - m_lastAttempt < std::chrono::seconds(2))
      throw std::runtime_error("no connection to the database");
    m_lastAttempt = now;
    m_lost = true;
    Connect();
    m_lost = false;
    m_lastAttempt = {};
    spdlog::info("connected to the database again: {}", MaskPassword(m_uri));
  }

  void Migrate() {
    Exec("BEGIN");
    try {
      Exec(kLockSql);
      Exec("CREATE TABLE IF NOT EXISTS meterd_schema(version BIGINT NOT NULL)");
      int64_t current = -1;
      {
        Statement version(*this, "SELECT version FROM meterd_schema");
        if (version.Step()) current = version.Int(0);
      }
      if (current < 0) {
        Exec("INSERT INTO meterd_schema(version) VALUES(0)");
        current = 0;
      }
      const int64_t latest = sizeof kMigrations / sizeof kMigrations[0];
      for (int64_t v = current; v < latest; ++v) {
        Exec(kMigrations[v]);
        Statement(*this, "UPDATE meterd_schema SET version = ?").Bind(1, v + 1).Run();
      }
      Exec("INSERT INTO meta(key, value) VALUES('generation', 0), ('people', 0) ON CONFLICT(key) DO NOTHING");
      Exec("COMMIT");
    } catch (...) {
      Rollback();
      throw;
    }
  }

  std::string m_uri, m_instance;
  bool m_readOnly;
  PGconn* m_conn = nullptr;
  std::map<std::string, std::string> m_prepared;
  int64_t m_changes = 0, m_lastInsertId = 0, m_changesAtBegin = 0, m_quietAtBegin = 0;
  // Rises with every commit that changed more than last-seen times; "people" with every one that
  // changed registrations.
  int64_t m_generation = -1, m_people = -1;
  bool m_peopleWritten = false;
  Elsewhere m_changedElsewhere = Elsewhere::kEverything;
  bool m_lost = false;
  std::set<std::string> m_wakes;
  std::vector<Queued> m_queue;  // sent with the next read or the commit
  // The ids handed out here: where each sequence stood at Begin, and the last one used.
  int64_t m_idAtBegin[kLocalIdCount] = {}, m_nextId[kLocalIdCount] = {};
  bool m_idsKnown = false;
  std::map<std::string, PGresult*> m_prefetched;
  std::chrono::steady_clock::time_point m_lastAttempt{};
};

PostgresStatement::PostgresStatement(PostgresStore& store, const char* sql) : m_store(store) {
  m_sql = Translate(sql, m_params);
  m_localId = LocalIdTable(m_sql);
  if (m_localId >= 0) {
    // The id becomes the last parameter.
    ++m_params;
    std::string table = kLocalIdTables[m_localId];
    m_sql.insert(std::strlen("INSERT INTO (") + table.size(), "id, ");
    m_sql.insert(m_sql.find(" VALUES(") + std::strlen(" VALUES("), "$" + std::to_string(m_params) + ", ");
  } else {
    m_returnsId = GeneratesId(m_sql);
    if (m_returnsId) m_sql += " RETURNING id";
  }
  m_writeOnly = WritesOnly(m_sql);
  m_values.resize(m_params);
  m_formats.resize(m_params);
  m_null.assign(m_params, true);
}

bool PostgresStatement::Step() {
  if (m_queued) return false;
  if (!m_result) {
    const std::string& name = m_store.Prepared(m_sql, m_params);
    if (m_localId >= 0) {
      int64_t id = m_store.NextId(m_localId);
      Set(m_params, std::to_string(id), 0);
      m_store.SetLastInsertId(id);
    }
    if (m_writeOnly) {
      m_store.Queue(name, m_values, m_formats, m_null);
      m_queued = true;
      return false;
    }
    if (m_params == 0) m_result = m_store.TakePrefetched(m_sql);
    if (m_result) return ++m_row < PQntuples(m_result);
    std::vector<const char*> values(m_params);
    std::vector<int> lengths(m_params);
    for (int i = 0; i < m_params; ++i) {
      values[i] = m_null[i] ? nullptr : m_values[i].data();
      lengths[i] = static_cast<int>(m_values[i].size());
    }
    m_result = m_store.Execute(name, m_params, values.data(), lengths.data(), m_formats.data(), m_sql.c_str());
    m_row = -1;
    if (m_returnsId && PQntuples(m_result) == 1) m_store.SetLastInsertId(std::strtoll(PQgetvalue(m_result, 0, 0), nullptr, 10));
  }
  return ++m_row < PQntuples(m_result);
}

std::unique_ptr<Store> OpenPostgresStore(const std::string& uri, const std::string& instance, bool readOnly) {
  return std::make_unique<PostgresStore>(uri, instance, readOnly);
}

}  // namespace meterd
