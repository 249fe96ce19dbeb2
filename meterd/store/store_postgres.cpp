// The store on PostgreSQL, shared by every instance of a site. Each transaction takes one
// advisory lock, so the instances' transactions follow one another: an instance that begins
// learns from a generation counter whether another one wrote since its own last transaction,
// and catches up before it decides anything.
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "meterd/log.h"
#include "meterd/store/guess.h"
#include "meterd/store/postgres_connection.h"
#include "meterd/store/postgres_fence.h"
#include "meterd/store/schema.h"
#include "meterd/store/store.h"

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
// The last id a sequence handed out (one before its start when it handed out none).
#define METERD_LAST_ID(sequence) "(SELECT last_value - CASE WHEN is_called THEN 0 ELSE 1 END FROM " sequence ")"
// The change log's last entry so far.
#define kLogPositionSql METERD_LAST_ID("changes_id_seq")
// What a transaction reads once it holds the lock (a statement of its own: one that took the
// lock itself would read what stood before it had it).
constexpr const char* kGenerationSql =
    "SELECT (SELECT value FROM meta WHERE key = 'generation'), (SELECT value FROM meta WHERE key = 'people'), "
    METERD_LAST_ID("seats_id_seq") ", " METERD_LAST_ID("usage_id_seq") ", " METERD_LAST_ID("events_id_seq") ", " kLogPositionSql;
// Fails the transaction unless the generation and the registrations' counter stand where this
// instance left them (see BeginOnGuess).
constexpr const char* kExpectSql = "SELECT meterd_expect($1, $2)";
constexpr const char* kSetIdSql = "SELECT setval($1::regclass, $2)";
constexpr const char* kWakeSql = "SELECT pg_notify($1, $2)";
constexpr const char* kNextGenerationSql = "UPDATE meta SET value = value + 1 WHERE key = 'generation'";
constexpr const char* kNextPeopleSql = "UPDATE meta SET value = value + 1 WHERE key = 'people'";
constexpr const char* kSavepoint = "SAVEPOINT one_call";
// A transaction of the call loop waits on nothing but the database: a session idle in it for a
// quarter of a second belongs to a stopped instance, or one cut off, and PostgreSQL ends it, which
// frees the site's lock for the others (who wait for it a little longer than that).
constexpr const char* kBriefSql = "SELECT set_config('idle_in_transaction_session_timeout', '250', true)";
// Reading everything again: gaps of the loop's own between statements, still short enough that a
// stop there costs the others two seconds at most.
constexpr const char* kUnhurriedSql = "SET LOCAL idle_in_transaction_session_timeout = 2000";
constexpr const char* kRelease = "RELEASE one_call";
// What catching up reads: the site's counters; the change log after the entry memory saw;
// the seats and waiters added after the newest memory holds. Each bounded on both sides, so
// the read stays on the indexes whatever the tables' sizes.
constexpr const char* kChangesSql =
    "SELECT 0, key, CAST(NULL AS INTEGER), value, CAST(NULL AS BIGINT), CAST(NULL AS BIGINT), CAST(NULL AS BYTEA), "
    "CAST(NULL AS BIGINT), CAST(NULL AS BIGINT), CAST(NULL AS BIGINT) FROM meta WHERE key IN ('serial', "
    "'next_registration', 'changes_pruned') "
    "UNION ALL SELECT id, tab, CAST(added AS INTEGER), row_id, app, registration, NULL, NULL, NULL, until FROM changes "
    "WHERE id > ?1 AND id <= (SELECT last_value FROM changes_id_seq) "
    "UNION ALL SELECT 1, 'seats', 1, id, app, registration, path, since, usage, NULL FROM seats "
    "WHERE id > ?2 AND id <= (SELECT last_value FROM seats_id_seq) "
    "UNION ALL SELECT 1, 'waiters', 1, id, app, registration, path, since, NULL, NULL FROM waiters "
    "WHERE id > ?3 AND id <= (SELECT last_value FROM waiters_id_seq) ORDER BY 1";
// Where instances wake each other; the payload names the instance meant.
constexpr const char* kChannel = "meterd_wake";

constexpr Oid kByteaOid = 17;

// Another session held a lock longer than this one may wait (lock_timeout).
bool LockTimedOut(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state && std::strcmp(state, "55P03") == 0;
}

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

// The shapes of write whose runs in one pipeline become one statement: a row insert, and an
// update or delete of one row by its id. Each reads one table and no other, so one of them may
// move ahead of statements on other tables, and rows of the same statement travel together as
// arrays. The server then plans and runs one statement for a batch's rows, not one per row.
struct WriteShape {
  enum Kind { kNone, kInsert, kUpdate, kDelete } kind = kNone;
  const char* table = nullptr;
  const char* head = nullptr;    // INSERT INTO t(cols) | UPDATE t SET ... (with $n)
  const char* values = nullptr;  // an insert's VALUES list (with $n)
  int idParam = 0;               // an update's or delete's id
};

// $n becomes u.cn, outside quotes.
std::string FromArrays(const std::string& sql) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '$' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      out += "u.c";
      continue;
    }
    out += c;
  }
  return out;
}

// The element types a merged statement takes, as their binary array elements.
const char* ArrayTypeName(Oid type) {
  switch (type) {
    case 20: return "int8";
    case 23: return "int4";
    case 25: return "text";
    case 17: return "bytea";
    default: return nullptr;
  }
}

void PutBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// This engine's statement for each kind of change, and how it runs: with its id handed out
// here (`localId`: the table's index in kLocalIdTables; the id is the last parameter), handing
// a generated id back (run at once), or waiting in the pipeline, merged with its neighbours
// when it has a shape.
struct PgChange {
  change::Kind kind;
  const char* sql;
  int params;
  int localId = -1;
  bool returnsId = false;
  WriteShape shape = {};
};
using K = change::Kind;
using S = WriteShape;
constexpr PgChange kPgChanges[] = {
    {K::kSeatTaken, "INSERT INTO seats(id, app, registration, path, since, usage) VALUES($6, $1, $2, $3, $4, $5)", 6, 0,
     false, {S::kInsert, "seats", "INSERT INTO seats(id, app, registration, path, since, usage)", "$6, $1, $2, $3, $4, $5"}},
    {K::kSeatFreed, "DELETE FROM seats WHERE id = $1", 1, -1, false, {S::kDelete, "seats", nullptr, nullptr, 1}},
    {K::kUsageOpened,
     "INSERT INTO usage(id, kind, app, \"user\", registration, started) VALUES($6, $1, $2, $3, $4, $5)", 6, 1, false,
     {S::kInsert, "usage", "INSERT INTO usage(id, kind, app, \"user\", registration, started)", "$6, $1, $2, $3, $4, $5"}},
    {K::kUsageClosed, "UPDATE usage SET ended = $1 WHERE id = $2", 2, -1, false,
     {S::kUpdate, "usage", "UPDATE usage SET ended = $1", nullptr, 2}},
    {K::kRunEnded,
     "UPDATE usage SET ended = $1 WHERE id = (SELECT id FROM usage WHERE registration = $2 AND app = $3 AND "
     "kind = 'run' AND ended IS NULL ORDER BY id LIMIT 1)",
     3},
    {K::kUsageOfRegistrationClosed, "UPDATE usage SET ended = $1 WHERE registration = $2 AND ended IS NULL", 2},
    {K::kEventRecorded, "INSERT INTO events(id, time, kind, app, \"user\", detail) VALUES($6, $1, $2, $3, $4, $5)", 6, 2,
     false,
     {S::kInsert, "events", "INSERT INTO events(id, time, kind, app, \"user\", detail)", "$6, $1, $2, $3, $4, $5"}},
    {K::kHoldAdded, "INSERT INTO holds(app, registration, until) VALUES($1, $2, $3)", 3, -1, false,
     {S::kInsert, "holds", "INSERT INTO holds(app, registration, until)", "$1, $2, $3"}},
    {K::kHoldTaken, "DELETE FROM holds WHERE app = $1 AND registration = $2", 2},
    {K::kHoldsOfAppDropped, "DELETE FROM holds WHERE app = $1", 1},
    {K::kHoldsOfRegistrationDropped, "DELETE FROM holds WHERE registration = $1", 1},
    {K::kHoldsLapsed, "DELETE FROM holds WHERE until <= $1", 1},
    {K::kWaiterAdded, "INSERT INTO waiters(app, registration, path, since) VALUES($1, $2, $3, $4) RETURNING id", 4, -1,
     true},
    {K::kWaiterRemoved, "DELETE FROM waiters WHERE id = $1", 1, -1, false, {S::kDelete, "waiters", nullptr, nullptr, 1}},
    {K::kWaitersOfAppRemoved, "DELETE FROM waiters WHERE app = $1", 1},
    {K::kWaitersOfRegistrationRemoved, "DELETE FROM waiters WHERE registration = $1", 1},
    {K::kRegistrationMade,
     "INSERT INTO registrations(number, agent, \"user\", identity, rpc_address, last_seen, registered, instance) "
     "VALUES($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id",
     8, -1, true},
    {K::kRegistrationMoved,
     "UPDATE registrations SET number = $1, agent = $2, rpc_address = $3, last_seen = $4, instance = $5 WHERE id = $6", 6,
     -1, false,
     {S::kUpdate, "registrations",
      "UPDATE registrations SET number = $1, agent = $2, rpc_address = $3, last_seen = $4, instance = $5", nullptr, 6}},
    {K::kRegistrationTouched, "UPDATE registrations SET last_seen = $1 WHERE id = $2", 2, -1, false,
     {S::kUpdate, "registrations", "UPDATE registrations SET last_seen = $1", nullptr, 2}},
    {K::kNotifyAddressSet, "UPDATE registrations SET notify_address = $1, local_address = $2 WHERE id = $3", 3, -1, false,
     {S::kUpdate, "registrations", "UPDATE registrations SET notify_address = $1, local_address = $2", nullptr, 3}},
    {K::kRegistrationDropped, "DELETE FROM registrations WHERE id = $1", 1, -1, false,
     {S::kDelete, "registrations", nullptr, nullptr, 1}},
    {K::kAliasKept,
     "INSERT INTO aliases(number, agent, registration) VALUES($1, $2, $3) "
     "ON CONFLICT(number, agent) DO UPDATE SET registration = excluded.registration",
     3},
    {K::kAliasesDropped, "DELETE FROM aliases WHERE registration = $1", 1},
    {K::kOutboxMoved, "UPDATE outbox SET instance = $1 WHERE registration = $2", 2},
    {K::kOutboxOfRegistrationDropped, "DELETE FROM outbox WHERE registration = $1", 1},
    {K::kNoticeLeft,
     "INSERT INTO outbox(instance, registration, \"user\", type, payload, flags) VALUES($1, $2, $3, $4, $5, $6)", 6, -1,
     false,
     {S::kInsert, "outbox", "INSERT INTO outbox(instance, registration, \"user\", type, payload, flags)",
      "$1, $2, $3, $4, $5, $6"}},
    {K::kOutboxDelivered, "DELETE FROM outbox WHERE instance = $1 AND id <= $2", 2},
    {K::kOffersDropped, "DELETE FROM outbox WHERE registration = $1 AND type = $2", 2},
    {K::kAppAdded, "INSERT INTO apps(id, name, seats, report_only) VALUES($1, $2, $3, $4)", 4, -1, false,
     {S::kInsert, "apps", "INSERT INTO apps(id, name, seats, report_only)", "$1, $2, $3, $4"}},
    {K::kAppRemoved, "DELETE FROM apps WHERE id = $1", 1, -1, false, {S::kDelete, "apps", nullptr, nullptr, 1}},
    {K::kAppSeatsSet, "UPDATE apps SET seats = $1 WHERE id = $2", 2, -1, false,
     {S::kUpdate, "apps", "UPDATE apps SET seats = $1", nullptr, 2}},
    {K::kAppReportOnlySet, "UPDATE apps SET report_only = $1 WHERE id = $2", 2, -1, false,
     {S::kUpdate, "apps", "UPDATE apps SET report_only = $1", nullptr, 2}},
    {K::kRuleAdded, "INSERT INTO rules(app, pattern, allow) VALUES($1, $2, $3) RETURNING id", 3, -1, true},
    {K::kRuleRemoved, "DELETE FROM rules WHERE id = $1", 1, -1, false, {S::kDelete, "rules", nullptr, nullptr, 1}},
    {K::kMetaSet, "INSERT INTO meta(key, value) VALUES($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", 2},
    {K::kHeartbeat,
     "INSERT INTO instances(name, address, started, heartbeat) VALUES($1, $2, $3, $4) ON CONFLICT(name) DO UPDATE "
     "SET address = excluded.address, started = excluded.started, heartbeat = excluded.heartbeat",
     4},
    {K::kChangeLogPruned, "DELETE FROM changes WHERE id <= $1", 1},
    {K::kLastCallMade, "INSERT INTO last_calls(id, kind, key, verdict, app_number, seat, at) VALUES($1, -1, '', 0, 0, 0, 0)",
     1},
    // One per metering call: merged with the batch's others like the last-seen updates.
    {K::kLastCallStored,
     "UPDATE last_calls SET kind = $1, key = $2, verdict = $3, app_number = $4, seat = $5, at = $6 WHERE id = $7", 7, -1,
     false,
     {S::kUpdate, "last_calls", "UPDATE last_calls SET kind = $1, key = $2, verdict = $3, app_number = $4, seat = $5, at = $6",
      nullptr, 7}},
    {K::kLastCallDropped, "DELETE FROM last_calls WHERE id = $1", 1},
};
static_assert(change::InKindOrder(kPgChanges), "one PostgreSQL statement per kind of change, in the kinds' order");

}  // namespace

class PostgresStore;

class PostgresStatement : public StatementImpl {
 public:
  PostgresStatement(PostgresStore& store, const char* sql);
  // Rows already read (with others, in one round trip); it owns them.
  PostgresStatement(PostgresStore& store, PGresult* rows) : m_store(store), m_result(rows) {}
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
  std::vector<std::string> m_values;
  std::vector<int> m_formats;
  std::vector<bool> m_null;
  PGresult* m_result = nullptr;
  int m_row = -1;
  mutable std::vector<std::string> m_decoded;
};

class PostgresStore : public Store, public SiteStore {
 public:
  PostgresStore(const std::string& uri, const std::string& instance, bool readOnly, const std::string& dataFolder)
      : m_uri(uri), m_instance(instance), m_readOnly(readOnly), m_fence(dataFolder) {
    m_wait = kReaderWait;  // a migration may take its time; the loop's bound comes after it
    Connect();
    try {
      if (!readOnly) Migrate();
      if (!readOnly) m_wait = kUnhurriedWait;
    } catch (...) {
      Disconnect();  // a refused database (a newer schema) leaves no connection behind
      throw;
    }
  }
  ~PostgresStore() override { Disconnect(); }
  void Disconnect() {
    ForgetCatchUp();
    SetAfterBegin(nullptr);
    ReleaseStatements();
    if (m_conn) PQfinish(m_conn);
    m_conn = nullptr;
  }

  std::unique_ptr<StatementImpl> Prepare(const char* sql) override {
    return std::make_unique<PostgresStatement>(*this, sql);
  }
  void Exec(const char* sql) override {
    Flush();
    PQclear(Check(BoundedExec(Connection(), sql, m_wait), sql));
  }

  // A call's savepoint, its release and the writes between cost no round trip of their own:
  // they wait in the pipeline until something must be read, or the commit. A write that fails
  // there fails the whole transaction, so on this store a failing call takes its batch down.
  // Hence the savepoint itself only goes out when a read sends the call's writes before the
  // call ends: otherwise dropping them from the queue undoes them, and every batch would carry
  // a subtransaction per call, which the server pays for.
  void Savepoint() override {
    QueuePlain(kSavepoint);
    m_queue.back().kind = kSavepointMark;
  }
  void ReleaseSavepoint() override {
    for (size_t i = m_queue.size(); i-- > 0;)
      if (m_queue[i].kind == kSavepointMark) {
        m_queue.erase(m_queue.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    QueuePlain(kRelease);
  }
  void RollbackToSavepoint() noexcept override {
    for (size_t i = m_queue.size(); i-- > 0;)
      if (m_queue[i].kind == kSavepointMark) {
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

  // One change: queued when nothing of it is read (merged with its neighbours when its kind
  // has a shape), else run at once for the id it hands back.
  int64_t Apply(change::Kind kind, const change::Value* in, size_t count) override {
    const PgChange& c = kPgChanges[static_cast<size_t>(kind)];
    if (static_cast<int>(count) + (c.localId >= 0 ? 1 : 0) != c.params)
      throw std::logic_error(std::string("wrong number of values for ") + c.sql);
    std::vector<std::string> values(c.params);
    std::vector<int> formats(c.params, 0);
    std::vector<bool> null(c.params, false);
    for (size_t i = 0; i < count; ++i) {
      if (in[i].type == change::Value::Type::kInt) {
        values[i] = std::to_string(in[i].number);
      } else {
        values[i].assign(in[i].bytes.data(), in[i].bytes.size());
        formats[i] = 1;
      }
    }
    const std::string& name = PreparedChange(kind);
    int64_t id = 0;
    if (c.localId >= 0) {
      id = NextId(c.localId);
      values[c.params - 1] = std::to_string(id);
      m_lastInsertId = id;
    }
    if (!c.returnsId) {
      Queue(name, values, formats, null, static_cast<int>(kind));
      return id;
    }
    std::vector<const char*> pointers(c.params);
    std::vector<int> lengths(c.params);
    for (int i = 0; i < c.params; ++i) {
      pointers[i] = values[i].data();
      lengths[i] = static_cast<int>(values[i].size());
    }
    PGresult* r = Execute(name, c.params, pointers.data(), lengths.data(), formats.data(), c.sql);
    id = PQntuples(r) == 1 ? std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10) : 0;
    PQclear(r);
    m_lastInsertId = id;
    return id;
  }

  // Queues a prepared statement whose result is not read.
  void Queue(const std::string& name, const std::vector<std::string>& values, const std::vector<int>& formats,
             const std::vector<bool>& null, int kind) {
    m_queue.push_back(Queued{name, true, values, formats, null, true, kind});
    ++m_changes;  // one row, as far as the caller can tell before it went
    // Outside a transaction nothing would send it later.
    if (!m_guess.Unsent() && PQtransactionStatus(Connection()) == PQTRANS_IDLE) Flush();
  }

  // Runs a prepared statement and hands its result back, after what waits in the pipeline.
  PGresult* Execute(const std::string& name, int count, const char* const* values, const int* lengths,
                    const int* formats, const char* what) {
    PGconn* conn = Connection();
    if (m_queue.empty())
      return Check(BoundedExecPrepared(conn, name.c_str(), count, values, lengths, formats, m_wait), what);
    Queued read{name, true, {}, std::vector<int>(formats, formats + count), {}, false};
    for (int i = 0; i < count; ++i) {
      read.null.push_back(values[i] == nullptr);
      read.values.emplace_back(values[i] ? std::string(values[i], static_cast<size_t>(lengths[i])) : std::string());
    }
    std::vector<Queued> items = TakeQueue();
    items.push_back(std::move(read));
    return Check(RunPipeline(items), what);
  }

  // The six reads in one round trip, after what waits in the pipeline.
  Holdings ReadHoldings() override {
    if (m_readOnly) return Store::ReadHoldings();
    std::vector<Queued> items = TakeQueue();
    size_t first = items.size();
    for (const char* sql : kHoldingsReads) items.push_back(Queued{Prepared(sql, 0), true, {}, {}, {}, false});
    std::vector<PGresult*> results;
    PQclear(RunPipeline(items, &results));
    for (size_t i = 0; i < first; ++i) PQclear(results[i]);
    auto rows = [&](size_t i) { return Statement(std::make_unique<PostgresStatement>(*this, results[first + i])); };
    Statement reads[6] = {rows(0), rows(1), rows(2), rows(3), rows(4), rows(5)};
    return HoldingsFrom(reads);
  }
  void SetNewest(std::function<Newest()> newest) override { m_newest = std::move(newest); }
  std::vector<Change> ChangesSince(int64_t seen, const Newest& newest) override {
    using What = Change::What;
    std::vector<Change> changes;
    // Sent with this transaction's start when it asked for just these.
    std::vector<std::string> asked = {std::to_string(seen), std::to_string(newest.seat), std::to_string(newest.waiter)};
    std::optional<Statement> read;
    if (m_catchUp && m_catchUpAsked == asked) {
      read.emplace(std::make_unique<PostgresStatement>(*this, m_catchUp));
      m_catchUp = nullptr;
    } else {
      read.emplace(*this, kChangesSql);
      read->Bind(1, seen).Bind(2, newest.seat).Bind(3, newest.waiter);
    }
    Statement& s = *read;
    while (s.Step()) {
      Change c;
      std::string_view table = s.TextView(1);
      if (s.Int(0) == 0) {
        c.what = What::kCounter;
        c.counter = table;
        c.value = s.Int(3);
      } else {
        c.added = s.Int(2) != 0;
        // Only removals of seats and waiters name their rows; other entries on them (an update)
        // mean reading everything held.
        if (table == "apps") {
          c.what = What::kApps;
        } else if (table == "rules") {
          c.what = What::kRules;
        } else if ((table == "seats" || table == "waiters") && !s.IsNull(3)) {
          c.what = table == "seats" ? What::kSeat : What::kWaiter;
          c.id = s.Int(3);
          if (c.added) {
            c.app = s.Int(4), c.registration = s.Int(5), c.path = s.Text(6), c.since = s.Int(7);
            if (c.what == What::kSeat) c.usage = s.Int(8);
          }
        } else if (table == "holds" && !s.IsNull(4)) {
          c.what = What::kHold;
          c.app = s.Int(4), c.registration = s.Int(5), c.until = s.Int(9);
        }
      }
      changes.push_back(std::move(c));
    }
    return changes;
  }

  void ForgetCatchUp() {
    PQclear(m_catchUp);
    m_catchUp = nullptr;
  }

  // Sends what waits in the pipeline and checks it went through.
  void Flush() {
    if (m_queue.empty()) return;
    std::vector<Queued> items = TakeQueue();
    PQclear(RunPipeline(items));
  }

  // The next id of a table whose ids are handed out here.
  int64_t NextId(int table) {
    if (m_guess.IdsKnown()) return ++m_nextId[table];
    // Outside a transaction of ours the sequence itself hands it out, taken under the site's
    // lock so that it never falls among the ids an instance is handing out meanwhile.
    bool alone = PQtransactionStatus(Connection()) == PQTRANS_IDLE;
    std::string sql = std::string("SELECT nextval('") + kLocalIdTables[table] + "_id_seq')";
    if (alone) PQclear(Check(BoundedExec(Connection(), (std::string("BEGIN; ") + kLockSql).c_str(), m_wait), "BEGIN"));
    int64_t id = 0;
    try {
      PGresult* r = Check(BoundedExec(Connection(), sql.c_str(), m_wait), sql.c_str());
      id = PQntuples(r) == 1 ? std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10) : 0;
      PQclear(r);
      if (alone) PQclear(Check(BoundedExec(Connection(), "COMMIT", m_wait), "COMMIT"));
    } catch (...) {
      if (alone && m_conn) PQclear(BoundedExec(m_conn, "ROLLBACK", m_wait));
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

  // The guess saves the round trip that asks where the site stands: BEGIN, the lock and the
  // check wait in the pipeline for the transaction's first read or its commit. Only after a
  // transaction that found nothing changed elsewhere: with instances taking turns, guesses
  // would mostly be wrong.
  void BeginOnGuess() override {
    if (!m_guess.MayGuess() || m_readOnly || !m_conn || PQstatus(m_conn) != CONNECTION_OK || m_generation < 0 ||
        m_people < 0) {
      Begin();
      return;
    }
    m_queue.clear();
    ForgetCatchUp();
    m_guess.On(GuessProtocol::Event::kGuess);
    m_queue.push_back(Queued{"BEGIN", false, {}, {}, {}, false});
    const bool brief = std::exchange(m_brief, false);
    m_wait = brief ? kLoopWait : kUnhurriedWait;
    if (brief) m_queue.push_back(Queued{Prepared(kBriefSql, 0), true, {}, {}, {}, false});
    m_queue.push_back(Queued{Prepared(kLockSql, 0), true, {}, {}, {}, false});
    m_queue.push_back(Queued{Prepared(kExpectSql, 2),
                             true,
                             {std::to_string(m_generation), std::to_string(m_people)},
                             {0, 0},
                             {false, false},
                             false});
    m_guessQueued = m_queue.size();
    // The sequences stand where this instance's last commit left them.
    for (int i = 0; i < kLocalIdCount; ++i) m_idAtBegin[i] = m_nextId[i];
    m_changedElsewhere = Elsewhere::kNothing;
    m_peopleWritten = false;
    m_changesAtBegin = m_changes;
    m_quietAtBegin = m_quiet;
    m_wakes.clear();
    try {
      AfterBegin();
    } catch (const std::exception&) {
      // Nothing of the caller's ran yet: ask, as any transaction would.
      Rollback();
      Begin();
    }
  }
  bool GuessFailed() const override { return m_guess.Failed(); }
  void Brief() override { m_brief = !m_readOnly; }
  int64_t ChangeLogSeen() const override { return m_logSeen; }
  int64_t ChangeLogNow() const override { return m_logAtBegin; }
  void CaughtUp() override {
    m_logSeen = m_logAtBegin;
    m_guess.On(GuessProtocol::Event::kCaughtUp);
  }

  void Begin() override {
    m_guess.On(m_readOnly ? GuessProtocol::Event::kEnd : GuessProtocol::Event::kAsk);
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) Reconnect();
    if (m_readOnly) {
      Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      return;
    }
    m_queue.clear();
    ForgetCatchUp();
    PGresult* begun = nullptr;
    try {
      // The start, the lock and what stands then in one round trip, parsed once per connection.
      std::vector<Queued> items;
      items.push_back(Queued{"BEGIN", false, {}, {}, {}, false});
      const bool brief = std::exchange(m_brief, false);
      m_wait = brief ? kLoopWait : kUnhurriedWait;
      if (brief) items.push_back(Queued{Prepared(kBriefSql, 0), true, {}, {}, {}, false});
      items.push_back(Queued{Prepared(kLockSql, 0), true, {}, {}, {}, false});
      items.push_back(Queued{Prepared(kGenerationSql, 0), true, {}, {}, {}, false});
      // Where another instance wrote before this one's last transaction, it most likely did again.
      bool catchUp = m_newest && m_logSeen >= 0 && m_guess.QuietRun() == 0;
      std::vector<std::string> values;
      if (catchUp) {
        Newest newest = m_newest();
        values = {std::to_string(m_logSeen), std::to_string(newest.seat), std::to_string(newest.waiter)};
        items.push_back(Queued{Prepared(ChangesText(), 3), true, values, std::vector<int>(values.size(), 0),
                               std::vector<bool>(values.size(), false), false});
      }
      std::vector<PGresult*> results;
      RunPipeline(items, &results);
      if (catchUp) {
        m_catchUp = results.back();
        m_catchUpAsked = values;
        results.pop_back();
      }
      begun = results.back();
      results.pop_back();
      for (PGresult* r : results) PQclear(r);
      bool row = PQntuples(begun) == 1 && PQnfields(begun) == 3 + kLocalIdCount;
      if (!row) throw std::runtime_error("the database gave no generation");
      int64_t generation = std::strtoll(PQgetvalue(begun, 0, 0), nullptr, 10);
      int64_t people = std::strtoll(PQgetvalue(begun, 0, 1), nullptr, 10);
      for (int i = 0; i < kLocalIdCount; ++i)
        m_idAtBegin[i] = m_nextId[i] = std::strtoll(PQgetvalue(begun, 0, 2 + i), nullptr, 10);
      int64_t logAtBegin = std::strtoll(PQgetvalue(begun, 0, 2 + kLocalIdCount), nullptr, 10);
      PQclear(begun);
      begun = nullptr;
      m_changedElsewhere = people != m_people         ? Elsewhere::kEverything
                           : generation != m_generation ? Elsewhere::kHoldings
                                                        : Elsewhere::kNothing;
      bool quiet = m_changedElsewhere == Elsewhere::kNothing;
      // Reading everything again takes the loop a while between statements: the session may wait.
      if (brief && (m_changedElsewhere == Elsewhere::kEverything || m_logSeen < 0)) {
        QueuePlain(kUnhurriedSql);
        m_wait = kUnhurriedWait;
      }
      m_guess.On(quiet ? GuessProtocol::Event::kAnswerQuiet : GuessProtocol::Event::kAnswerChanged);
      // Nothing written elsewhere: memory matches the log as it stands.
      m_logAtBegin = logAtBegin;
      if (quiet && m_logSeen >= 0) m_logSeen = logAtBegin;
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
    ForgetCatchUp();
    int64_t generation = m_generation, people = m_people;
    try {
      // What waits in the pipeline, wake-ups, the ids used, the generation and the commit in one
      // round trip.
      bool idsUsed = false;
      for (int i = 0; i < kLocalIdCount; ++i) idsUsed = idsUsed || (m_guess.IdsKnown() && m_nextId[i] > m_idAtBegin[i]);
      // A guessed transaction that neither read nor wrote never has to reach the database, while
      // the database answered lately: a link gone silent is found by the next one that goes.
      if (m_guess.Unsent() && m_queue.size() == m_guessQueued && m_wakes.empty() && !idsUsed && !m_peopleWritten &&
          m_changes == m_changesAtBegin && std::chrono::steady_clock::now() - m_lastAnswer < kLoopWait) {
        m_queue.clear();
        m_guess.On(GuessProtocol::Event::kEnd);
        return;
      }
      std::vector<Queued> items = TakeQueue();
      auto prepared = [&](const char* sql, std::vector<std::string> values) {
        int n = static_cast<int>(values.size());
        items.push_back(Queued{Prepared(sql, n), true, std::move(values), std::vector<int>(n, 0),
                               std::vector<bool>(n, false), false});
      };
      for (auto& instance : m_wakes) prepared(kWakeSql, {kChannel, instance});
      for (int i = 0; i < kLocalIdCount; ++i)
        if (m_guess.IdsKnown() && m_nextId[i] > m_idAtBegin[i])
          prepared(kSetIdSql, {std::string(kLocalIdTables[i]) + "_id_seq", std::to_string(m_nextId[i])});
      if (m_changes - m_changesAtBegin - (m_quiet - m_quietAtBegin) > 0) {
        // Under the site's lock nobody else moved it since Begin read it.
        prepared(kNextGenerationSql, {});
        ++generation;
      }
      if (m_peopleWritten) {
        prepared(kNextPeopleSql, {});
        ++people;
      }
      // Where the change log stands once this transaction's own entries are in.
      items.push_back(Queued{Prepared("SELECT " kLogPositionSql, 0), true, {}, {}, {}, false});
      items.push_back(Queued{"COMMIT", false, {}, {}, {}, false});
      std::vector<PGresult*> results;
      RunPipeline(items, &results);  // every result in `results`, the commit's last
      PGresult* done = results.back();
      results.pop_back();
      int64_t logPosition = -1;
      if (!results.empty() && PQntuples(results.back()) == 1 && !PQgetisnull(results.back(), 0, 0))
        logPosition = std::strtoll(PQgetvalue(results.back(), 0, 0), nullptr, 10);
      for (PGresult* r : results) PQclear(r);
      // A transaction that failed part-way ends in a rollback that PostgreSQL reports as done.
      bool rolledBack = std::strcmp(PQcmdStatus(done), "ROLLBACK") == 0;
      PQclear(done);
      if (rolledBack) throw std::runtime_error("the transaction failed and was rolled back");
      m_logSeen = m_guess.MemoryCurrent() ? logPosition : -1;
    } catch (...) {
      if (!m_guess.OnGuess()) m_generation = m_people = -1;
      Rollback();
      throw;
    }
    m_generation = generation;
    m_people = people;
    if (generation >= 0) m_fence.Advanced(generation);
    m_wakes.clear();
    m_guess.On(GuessProtocol::Event::kEnd);
  }

  void Rollback() noexcept override {
    // Memory may hold what is undone here: the next transaction reads what is held again,
    // whole, and the registrations too when guessed work changed them.
    if (m_guess.OnGuess() && m_peopleWritten) m_people = -1;
    m_generation = m_logSeen = -1;
    m_guess.On(GuessProtocol::Event::kRollback);
    ForgetCatchUp();
    m_wakes.clear();
    m_queue.clear();
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) return;
    if (PQtransactionStatus(m_conn) == PQTRANS_IDLE) return;
    PQclear(BoundedExec(m_conn, "ROLLBACK", m_wait));
  }

  std::string Describe() const override { return MaskPassword(m_uri) + " as instance " + m_instance; }
  std::string ReaderSpec() const override { return m_uri; }
  SiteStore* Site() override { return this; }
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
    PQclear(Check(BoundedPrepare(Connection(), name.c_str(), sql.c_str(), params, m_wait), sql.c_str()));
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
    bool lockTimedOut = LockTimedOut(result);
    PQclear(result);
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    if (error.empty()) error = std::string("the database failed: ") + what;
    if (PQstatus(m_conn) != CONNECTION_OK) {
      if (!m_lost) spdlog::error("lost the connection to the database: {}", error);
      m_lost = true;
      throw DatabaseUnanswered(error);
    }
    if (lockTimedOut) throw DatabaseUnanswered(error);
    throw std::runtime_error(error);
  }

  PGconn* Connection() {
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) throw DatabaseUnanswered("no connection to the database");
    return m_conn;
  }
  // The statement prepared for a kind of change on this connection.
  const std::string& PreparedChange(change::Kind kind) {
    std::string& name = m_changeNames[static_cast<size_t>(kind)];
    if (name.empty()) {
      const PgChange& c = kPgChanges[static_cast<size_t>(kind)];
      name = Prepared(c.sql, c.params);
    }
    return name;
  }

 private:
  // A statement waiting in the pipeline: a prepared one with its parameters, or plain SQL.
  struct Queued {
    std::string text;
    bool prepared;
    std::vector<std::string> values;
    std::vector<int> formats;
    std::vector<bool> null;
    bool write;
    int kind = -1;  // the kind of change it is; -1: none; kSavepointMark: a call's savepoint
  };
  static constexpr int kSavepointMark = -2;

  // The catch-up read as this engine runs it.
  static const std::string& ChangesText() {
    static const std::string text = [] {
      int params = 0;
      return Translate(kChangesSql, params);
    }();
    return text;
  }

  void QueuePlain(const char* sql) { m_queue.push_back(Queued{sql, false, {}, {}, {}, false}); }

  // A write statement's merged form: the same write for arrays of rows.
  struct Merge {
    WriteShape shape;
    int params;
    std::vector<Oid> types;
    std::string name;
  };

  // The merged form of a kind of change, made once per connection; null when it has none.
  const Merge* Mergeable(int kind, const std::string& name) {
    if (auto known = m_merges.find(kind); known != m_merges.end()) return known->second ? &*known->second : nullptr;
    const PgChange& c = kPgChanges[kind];
    Merge merge{c.shape, c.params, {}, {}};
    if (merge.shape.kind == WriteShape::kNone) {
      m_merges[kind] = std::nullopt;
      return nullptr;
    }
    // The parameters' types as the server inferred them name the arrays' types.
    PGresult* described = BoundedDescribePrepared(m_conn, name.c_str(), m_wait);
    bool ok = described && PQresultStatus(described) == PGRES_COMMAND_OK && PQnparams(described) == merge.params;
    std::string arrays, columns;
    for (int i = 0; ok && i < merge.params; ++i) {
      Oid type = PQparamtype(described, i);
      const char* typeName = ArrayTypeName(type);
      if (!typeName) {
        PQclear(described);
        m_merges[kind] = std::nullopt;
        return nullptr;
      }
      merge.types.push_back(type);
      std::string n = std::to_string(i + 1);
      arrays += (i ? ", $" : "$") + n + "::" + typeName + "[]";
      columns += (i ? ", c" : "c") + n;
    }
    PQclear(described);
    if (!ok) return nullptr;  // asked again next time: the connection may be at fault
    const WriteShape& shape = merge.shape;
    std::string sql;
    std::string rows = " FROM unnest(" + arrays + ") AS u(" + columns + ")";
    if (shape.kind == WriteShape::kInsert)
      sql = std::string(shape.head) + " SELECT " + FromArrays(shape.values) + rows;
    else if (shape.kind == WriteShape::kUpdate)
      // The second condition keeps the plan on the id's index whatever the table's size was
      // when the server first planned it.
      sql = FromArrays(shape.head) + rows + " WHERE " + shape.table + ".id = u.c" + std::to_string(shape.idParam) +
            " AND " + shape.table + ".id = ANY($" + std::to_string(shape.idParam) + ")";
    else
      sql = std::string("DELETE FROM ") + shape.table + " WHERE id = ANY(" + arrays + ")";
    try {
      merge.name = Prepared(sql, merge.params);
    } catch (const std::exception&) {
      return nullptr;
    }
    return &*(m_merges[kind] = std::move(merge));
  }

  // One statement for the rows `items` of `queue`, all of one mergeable statement; none when a
  // value does not fit its array (they then go one by one).
  static std::optional<Queued> Merged(const Merge& merge, const std::vector<Queued>& queue,
                                      const std::vector<size_t>& items) {
    const int params = merge.params;
    Queued out{merge.name, true, {}, std::vector<int>(params, 1), std::vector<bool>(params, false), true};
    for (int p = 0; p < params; ++p) {
      // A one-dimensional array in the binary format: dimensions, nulls, element type, length,
      // lower bound, then each element's length and bytes.
      std::string body;
      bool nulls = false;
      for (size_t i : items) {
        const Queued& q = queue[i];
        if (q.null[p]) {
          PutBigEndian(body, 0xFFFFFFFFu, 4);
          nulls = true;
          continue;
        }
        const std::string& v = q.values[p];
        Oid type = merge.types[p];
        if (type == 20 || type == 23) {
          int width = type == 20 ? 8 : 4;
          if (q.formats[p] == 1) {
            if (v.size() != static_cast<size_t>(width)) return std::nullopt;
            PutBigEndian(body, static_cast<uint64_t>(width), 4);
            body += v;
            continue;
          }
          char* end = nullptr;
          errno = 0;
          long long n = std::strtoll(v.c_str(), &end, 10);
          if (v.empty() || *end || errno || (width == 4 && (n < INT32_MIN || n > INT32_MAX))) return std::nullopt;
          PutBigEndian(body, static_cast<uint64_t>(width), 4);
          PutBigEndian(body, static_cast<uint64_t>(n), width);
        } else {
          // A bytea's text form is not its bytes; a text's is.
          if (q.formats[p] != 1 && type == 17) return std::nullopt;
          PutBigEndian(body, v.size(), 4);
          body += v;
        }
      }
      std::string array;
      PutBigEndian(array, 1, 4);
      PutBigEndian(array, nulls ? 1 : 0, 4);
      PutBigEndian(array, merge.types[p], 4);
      PutBigEndian(array, items.size(), 4);
      PutBigEndian(array, 1, 4);
      out.values.push_back(array + body);
    }
    return out;
  }

  // What waits in the pipeline, taken out of it, each run of one mergeable write (see WriteShape)
  // as one statement. A row joins its statement's group only while no other statement on the
  // same table came after the group, and an update or delete only while the group holds no other
  // of the same row; anything else keeps every statement in its place.
  std::vector<Queued> TakeQueue() {
    std::vector<Queued> queue = std::move(m_queue);
    m_queue.clear();
    m_guess.On(GuessProtocol::Event::kSend);
    if (queue.size() < 2) return queue;
    struct Entry {
      std::vector<size_t> items;
      const Merge* merge = nullptr;
      std::set<std::string> ids;
    };
    std::vector<Entry> entries;
    std::map<std::string, size_t> open, lastOfTable;  // by statement and by table: an entry
    for (size_t i = 0; i < queue.size(); ++i) {
      const Queued& q = queue[i];
      const Merge* merge = q.kind >= 0 ? Mergeable(q.kind, q.text) : nullptr;
      int idParam = merge ? merge->shape.idParam : 0;
      if (!merge || (idParam && q.null[idParam - 1])) {
        entries.push_back(Entry{{i}, nullptr, {}});
        open.clear();
        lastOfTable.clear();
        continue;
      }
      std::string id = idParam ? q.values[idParam - 1] : std::string();
      auto group = open.find(q.text);
      if (group != open.end() && lastOfTable[merge->shape.table] == group->second &&
          (id.empty() || !entries[group->second].ids.count(id))) {
        entries[group->second].items.push_back(i);
        if (!id.empty()) entries[group->second].ids.insert(id);
        continue;
      }
      entries.push_back(Entry{{i}, merge, {}});
      if (!id.empty()) entries.back().ids.insert(id);
      open[q.text] = lastOfTable[merge->shape.table] = entries.size() - 1;
    }
    std::vector<Queued> out;
    for (auto& e : entries) {
      if (e.items.size() > 1)
        if (auto merged = Merged(*e.merge, queue, e.items)) {
          out.push_back(std::move(*merged));
          continue;
        }
      for (size_t i : e.items) out.push_back(std::move(queue[i]));
    }
    return out;
  }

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
    try {
      PGresult* last = SendPipeline(items, all);
      m_guess.On(GuessProtocol::Event::kSent);
      return last;
    } catch (...) {
      m_guess.On(GuessProtocol::Event::kFailed);
      throw;
    }
  }
  PGresult* SendPipeline(std::vector<Queued>& items, std::vector<PGresult*>* all) {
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
    const Deadline deadline = std::chrono::steady_clock::now() + m_wait;
    std::string error;
    bool lockTimedOut = false;
    PGresult* last = nullptr;
    bool broken = !sent;
    for (size_t i = 0; sent && i < items.size(); ++i) {
      PGresult* r = BoundedGetResult(conn, deadline);
      if (!r) {
        error = PQstatus(conn) == CONNECTION_BAD ? PQerrorMessage(conn) : "the database did not answer in time";
        broken = true;
        break;
      }
      auto status = PQresultStatus(r);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && error.empty()) {
        error = status == PGRES_PIPELINE_ABORTED ? "aborted" : PQresultErrorMessage(r);
        lockTimedOut = LockTimedOut(r);
      }
      if (i + 1 == items.size())
        last = r;
      else if (all)
        all->push_back(r);
      else
        PQclear(r);
      while (PGresult* rest = BoundedGetResult(conn, deadline)) PQclear(rest);  // up to the end of this query's results
    }
    if (!broken) {
      PGresult* sync = BoundedGetResult(conn, deadline);  // the pipeline's end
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
      throw DatabaseUnanswered("the database connection broke: " + error);
    }
    if (!error.empty()) {
      PQclear(last);
      while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
      if (lockTimedOut) throw DatabaseUnanswered(error);
      throw std::runtime_error(error);
    }
    m_lastAnswer = std::chrono::steady_clock::now();
    if (all) {
      all->push_back(last);
      last = nullptr;
    }
    return last;
  }

  void Connect() { Adopt(OpenConnection(m_uri, m_instance, m_readOnly ? nullptr : kChannel, &m_fence)); }

  // A new connection in place of the old one: statements are prepared again, by name, on it, and
  // whatever changed meanwhile is read again.
  void Adopt(PGconn* conn) {
    if (m_conn) PQfinish(m_conn);
    m_conn = conn;
    m_prepared.clear();
    m_merges.clear();
    for (auto& name : m_changeNames) name.clear();
    m_generation = m_people = -1;
  }

  // The call loop never waits for a connection: the reconnecting thread makes it, and a Begin
  // after that takes it. Until then the database counts as unanswered. A reader (its own thread)
  // connects itself.
  void Reconnect() {
    if (m_readOnly) {
      auto now = std::chrono::steady_clock::now();
      if (m_lastAttempt != std::chrono::steady_clock::time_point{} && now - m_lastAttempt < std::chrono::seconds(2))
        throw DatabaseUnanswered("no connection to the database");
      m_lastAttempt = now;
      Connect();
      m_lastAttempt = {};
      return;
    }
    m_lost = true;
    if (PGconn* conn = m_reconnector.Take()) {
      Adopt(conn);
      m_lost = false;
      spdlog::info("connected to the database again: {}", MaskPassword(m_uri));
      return;
    }
    m_reconnector.Start();
    std::string why = m_reconnector.LastError();
    throw DatabaseUnanswered(why.empty() ? "no connection to the database (connecting again)" : why);
  }

  void Migrate() {
    Exec("BEGIN");
    try {
      // Instances that start together wait for each other's migration.
      Exec("SET LOCAL lock_timeout = 30000; SET LOCAL idle_in_transaction_session_timeout = 30000");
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
      const auto& steps = schema::Migrations(schema::Engine::kPostgres);
      const int64_t latest = static_cast<int64_t>(steps.size());
      // A newer meterd wrote these tables: running on would mean old code on a schema it does not know.
      if (current > latest)
        throw std::runtime_error(fmt::format("{} has schema version {}, newer than this meterd's {}: refused (was "
                                             "meterd downgraded? upgrade every instance that shares it)",
                                             MaskPassword(m_uri), current, latest));
      for (int64_t v = current; v < latest; ++v) {
        Exec(steps[v].c_str());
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
  std::array<std::string, static_cast<size_t>(change::Kind::kCount)> m_changeNames;  // prepared, by kind
  std::map<int, std::optional<Merge>> m_merges;  // by kind; none: not merged
  int64_t m_changes = 0, m_lastInsertId = 0, m_changesAtBegin = 0, m_quietAtBegin = 0;
  // Rises with every commit that changed more than last-seen times; "people" with every one that
  // changed registrations.
  int64_t m_generation = -1, m_people = -1;
  bool m_peopleWritten = false;
  // Where this transaction stands with the guess, and how soon the next may guess; a guessed
  // start is the first m_guessQueued items of the queue.
  GuessProtocol m_guess;
  size_t m_guessQueued = 0;
  // The change log: where memory matches it, and where it stood at this transaction's start.
  int64_t m_logSeen = -1, m_logAtBegin = -1;
  Elsewhere m_changedElsewhere = Elsewhere::kEverything;
  bool m_lost = false;
  std::set<std::string> m_wakes;
  std::vector<Queued> m_queue;  // sent with the next read or the commit
  // The ids handed out here: where each sequence stood at Begin, and the last one used.
  int64_t m_idAtBegin[kLocalIdCount] = {}, m_nextId[kLocalIdCount] = {};
  // The catch-up read sent with this transaction's start, and what it asked.
  PGresult* m_catchUp = nullptr;
  std::vector<std::string> m_catchUpAsked;
  std::function<Newest()> m_newest;  // where memory stands, for the catch-up read sent with Begin
  std::chrono::steady_clock::time_point m_lastAttempt{};
  // How long one answer of the database is waited for: the call loop's bound, or a reader's.
  std::chrono::milliseconds m_wait = kLoopWait;
  std::chrono::steady_clock::time_point m_lastAnswer{};  // the last pipeline the database answered
  bool m_brief = false;  // the next transaction is the call loop's
  DatabaseFence m_fence;  // no database older than the newest served from
  Reconnector m_reconnector{[this] { return OpenConnection(m_uri, m_instance, kChannel, &m_fence); }};
};

PostgresStatement::PostgresStatement(PostgresStore& store, const char* sql) : m_store(store) {
  m_sql = Translate(sql, m_params);
  m_values.resize(m_params);
  m_formats.resize(m_params);
  m_null.assign(m_params, true);
}

// Runs as written, after whatever waits in the pipeline.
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
  }
  return ++m_row < PQntuples(m_result);
}

std::unique_ptr<Store> OpenPostgresStore(const std::string& uri, const std::string& instance, bool readOnly,
                                         const std::string& dataFolder) {
  return std::make_unique<PostgresStore>(uri, instance, readOnly, dataFolder);
}

}  // namespace meterd
