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
constexpr const char* kBeginSql =
    "BEGIN; SELECT pg_advisory_xact_lock(7306085958497332836); "
    "SELECT (SELECT value FROM meta WHERE key = 'generation'), (SELECT value FROM meta WHERE key = 'people')";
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
    SetAfterBegin(nullptr);
    ReleaseStatements();
    if (m_conn) PQfinish(m_conn);
  }

  std::unique_ptr<StatementImpl> Prepare(const char* sql) override {
    return std::make_unique<PostgresStatement>(*this, sql);
  }
  void Exec(const char* sql) override {
    if (m_pending.empty()) {
      PQclear(Check(PQexec(Connection(), sql), sql));
      return;
    }
    // Savepoints still to send go in the same round trip.
    std::string all;
    for (auto& p : m_pending) all += p + "; ";
    m_pending.clear();
    all += sql;
    PQclear(Check(PQexec(Connection(), all.c_str()), sql));
  }

  // A call's savepoint costs no round trip of its own: it leaves with the call's first
  // statement, and one the call did not use is dropped with its release.
  void Savepoint() override { m_pending.push_back(kSavepoint); }
  void ReleaseSavepoint() override {
    if (!m_pending.empty() && m_pending.back() == kSavepoint)
      m_pending.pop_back();
    else
      m_pending.push_back(kRelease);
  }
  void RollbackToSavepoint() noexcept override {
    if (!m_pending.empty() && m_pending.back() == kSavepoint) {
      m_pending.pop_back();  // nothing ran since it
      return;
    }
    if (!InTransaction()) return;
    try {
      Exec("ROLLBACK TO one_call; RELEASE one_call");
    } catch (const std::exception&) {
    }
  }

  // Runs a prepared statement, with the savepoints waiting to be sent ahead of it in one
  // pipeline.
  PGresult* Execute(const std::string& name, int count, const char* const* values, const int* lengths,
                    const int* formats, const char* what) {
    PGconn* conn = Connection();
    if (m_pending.empty()) return Check(PQexecPrepared(conn, name.c_str(), count, values, lengths, formats, 0), what);
    std::vector<std::string> pending = std::move(m_pending);
    m_pending.clear();
    if (PQenterPipelineMode(conn) != 1) throw std::runtime_error("cannot send to the database");
    bool sent = true;
    for (auto& p : pending) sent = sent && PQsendQueryParams(conn, p.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    sent = sent && PQsendQueryPrepared(conn, name.c_str(), count, values, lengths, formats, 0);
    sent = sent && PQpipelineSync(conn);
    std::string error;
    PGresult* last = nullptr;
    for (size_t i = 0; sent && i <= pending.size(); ++i) {
      PGresult* r = PQgetResult(conn);
      if (!r) {
        error = PQerrorMessage(conn);
        break;
      }
      auto status = PQresultStatus(r);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && error.empty())
        error = status == PGRES_PIPELINE_ABORTED ? "aborted" : PQresultErrorMessage(r);
      if (i == pending.size())
        last = r;
      else
        PQclear(r);
      while (PGresult* rest = PQgetResult(conn)) PQclear(rest);  // up to the end of this query's results
    }
    if (sent && error.empty()) {
      PGresult* sync = PQgetResult(conn);  // the pipeline's end
      PQclear(sync);
    }
    if (!sent && error.empty()) error = PQerrorMessage(conn);
    if (PQexitPipelineMode(conn) != 1) {
      // Results still pending: the connection is of no more use.
      PQclear(last);
      PQfinish(m_conn);
      m_conn = nullptr;
      throw std::runtime_error("the database connection broke: " + error);
    }
    if (!error.empty()) {
      PQclear(last);
      if (PQstatus(conn) != CONNECTION_OK && !m_lost) {
        m_lost = true;
        spdlog::error("lost the connection to the database: {}", error);
      }
      while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
      throw std::runtime_error(error);
    }
    return Check(last, what);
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
    m_pending.clear();
    PGresult* begun = PQexec(Connection(), kBeginSql);
    try {
      begun = Check(begun, "BEGIN");
      bool row = PQntuples(begun) == 1 && PQnfields(begun) == 2;
      int64_t generation = row ? std::strtoll(PQgetvalue(begun, 0, 0), nullptr, 10) : 0;
      int64_t people = row ? std::strtoll(PQgetvalue(begun, 0, 1), nullptr, 10) : 0;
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
    int64_t generation = m_generation, people = m_people;
    try {
      // Wake-ups, the generation and the commit in one round trip.
      std::string sql;
      for (auto& p : m_pending) sql += p + "; ";
      m_pending.clear();
      for (auto& instance : m_wakes) {
        char* literal = PQescapeLiteral(Connection(), instance.data(), instance.size());
        if (!literal) throw std::runtime_error(PQerrorMessage(m_conn));
        sql += std::string("SELECT pg_notify('") + kChannel + "', " + literal + "); ";
        PQfreemem(literal);
      }
      if (m_changes - m_changesAtBegin - (m_quiet - m_quietAtBegin) > 0) {
        // Under the site's lock nobody else moved it since Begin read it.
        sql += "UPDATE meta SET value = value + 1 WHERE key = 'generation'; ";
        ++generation;
      }
      if (m_peopleWritten) {
        sql += "UPDATE meta SET value = value + 1 WHERE key = 'people'; ";
        ++people;
      }
      sql += "COMMIT";
      PGresult* done = Check(PQexec(Connection(), sql.c_str()), "COMMIT");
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
    m_wakes.clear();
    m_pending.clear();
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
      if (rows && *rows) m_changes += std::strtoll(rows, nullptr, 10);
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
  std::vector<std::string> m_pending;  // savepoints not sent yet
  std::chrono::steady_clock::time_point m_lastAttempt{};
};

PostgresStatement::PostgresStatement(PostgresStore& store, const char* sql) : m_store(store) {
  m_sql = Translate(sql, m_params);
  m_returnsId = GeneratesId(m_sql);
  if (m_returnsId) m_sql += " RETURNING id";
  m_values.resize(m_params);
  m_formats.resize(m_params);
  m_null.assign(m_params, true);
}

bool PostgresStatement::Step() {
  if (!m_result) {
    const std::string& name = m_store.Prepared(m_sql, m_params);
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
