// Where the meter service keeps what it knows: one interface, two engines. SQLite is the embedded
// default for one instance; PostgreSQL lets several instances share one site. The ledger and the
// site hand the store typed changes (changes.h) and ask it typed questions; each engine writes
// its own SQL for them. Statements (written once, with ? placeholders) remain for the admin
// reader's queries: they run as written, on either engine.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meterd/ledger/records.h"
#include "meterd/store/changes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace meterd {

// One prepared statement of an engine.
class StatementImpl {
 public:
  virtual ~StatementImpl() = default;
  virtual void Bind(int index, int64_t value) = 0;
  virtual void Bind(int index, const std::string& value) = 0;
  virtual void BindBlob(int index, const void* data, size_t size) = 0;
  virtual void BindNull(int index) = 0;
  virtual bool Step() = 0;
  virtual void Reset() = 0;
  virtual int64_t Int(int column) const = 0;
  // Valid until the next Step or Reset.
  virtual std::string_view TextView(int column) const = 0;
  virtual std::vector<uint8_t> Blob(int column) const = 0;
  virtual bool IsNull(int column) const = 0;
};

// One connection to a database.
class Database {
 public:
  virtual ~Database() = default;
  virtual std::unique_ptr<StatementImpl> Prepare(const char* sql) = 0;
  virtual void Exec(const char* sql) = 0;
  // Rows written by this connection so far.
  virtual int64_t Changes() const = 0;
  virtual int64_t LastInsertId() const = 0;
  virtual bool InTransaction() const = 0;
  // What orders rows of tables without an id by their insertion.
  virtual const char* RowOrder() const = 0;
};

class Statement {
 public:
  Statement(Database& db, const char* sql);
  // Rows an engine already holds (read together with others).
  explicit Statement(std::unique_ptr<StatementImpl> rows) : m_impl(std::move(rows)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, const std::string& value);
  Statement& BindBlob(int index, const void* data, size_t size);
  Statement& BindNull(int index);
  bool Step();  // true while a row is available
  void Run();   // steps to the end and resets
  void Reset();
  int64_t Int(int column) const { return m_impl->Int(column); }
  std::string Text(int column) const { return std::string(m_impl->TextView(column)); }
  std::string_view TextView(int column) const { return m_impl->TextView(column); }
  std::vector<uint8_t> Blob(int column) const { return m_impl->Blob(column); }
  bool IsNull(int column) const { return m_impl->IsNull(column); }

 private:
  std::unique_ptr<StatementImpl> m_impl;
};

// What only a store shared by several instances does: it tells what the others changed, keeps
// the change log's place, and wakes instances. The site code (meterd/site/) speaks to it.
class SiteStore {
 public:
  // What, at the last Begin, the database held that this store has not seen (another instance
  // wrote, or the connection was made again): what memory must read again.
  enum class Elsewhere { kNothing, kHoldings, kEverything };
  virtual Elsewhere ChangedElsewhere() const = 0;
  // Where the change log stood when memory last matched the database, so that catching up reads
  // only what came after; -1 when that is not known and memory must be read whole.
  virtual int64_t ChangeLogSeen() const = 0;
  // A transaction that may start without asking the database, on the guess that no other
  // instance wrote since this one's last transaction; the commit checks the guess. When it was
  // wrong, something up to the commit fails and GuessFailed() says so: the caller reads memory
  // back and does its work again once, inside a plain Begin.
  virtual void BeginOnGuess() = 0;
  virtual bool GuessFailed() const = 0;
  // Where the log stood at this transaction's start.
  virtual int64_t ChangeLogNow() const = 0;
  // Memory now matches the database as it stood at this transaction's start.
  virtual void CaughtUp() = 0;
  // This transaction writes registrations (not only their last-seen times).
  virtual void RegistrationsChanged() = 0;
  // Wakes the named instance once this transaction commits.
  virtual void Wake(const std::string& instance) = 0;
  // A descriptor that turns readable when another instance woke this one.
  virtual int WakeFd() const = 0;
  // Reads what arrived on WakeFd; true when this instance was woken.
  virtual bool TakeWakes() = 0;

  // One thing other instances changed, as catching up reads it.
  struct Change {
    enum class What {
      kCounter,  // a site-wide counter: `counter` and `value`
      kSeat,     // a seat added (with its row) or removed (`id` only)
      kWaiter,   // the same of a waiter
      kHold,     // a hold added or removed: `app`, `registration`, `until`
      kApps,     // programs changed: read them again whole
      kRules,    // rules changed: the same
      kOther,    // anything else: read everything held again
    };
    What what = What::kOther;
    bool added = false;
    std::string counter;
    int64_t value = 0;
    int64_t id = 0, app = 0, registration = 0, since = 0, usage = 0, until = 0;
    std::string path;
  };
  // The newest seat and waiter memory holds: rows above them were added elsewhere.
  struct Newest {
    int64_t seat = 0, waiter = 0;
  };
  // The site's counters (serial, next_registration, changes_pruned), the change log's entries
  // after `seen`, and the seats and waiters above `newest`, in the log's order.
  virtual std::vector<Change> ChangesSince(int64_t seen, const Newest& newest) = 0;
  // How to learn where memory stands: an engine with round trips sends the catch-up read with a
  // transaction's start, when another instance is likely to have written. Null: none.
  virtual void SetNewest(std::function<Newest()> newest) = 0;

 protected:
  ~SiteStore() = default;
};

// The meter service's database: schema, migrations and transactions.
class Store : public Database {
 public:
  // Transactions. On a shared store a transaction also takes the site's lock, so that the
  // instances' transactions follow one another.
  virtual void Begin() = 0;
  // The next transaction is the call loop's (a batch, reports, expiry): brief, so a session that
  // stops in it loses the site's lock at once, and the others never wait long on it.
  virtual void Brief() {}
  virtual void Commit() = 0;
  // Undoes the open transaction, if any; never throws (it runs on the failure path).
  virtual void Rollback() noexcept = 0;
  // One call inside a batch: its changes can be undone without losing the batch's others.
  virtual void Savepoint();
  virtual void ReleaseSavepoint();
  virtual void RollbackToSavepoint() noexcept;

  // What the logs may show of the store (never a password).
  virtual std::string Describe() const = 0;
  // What a reader opens to read the same database.
  virtual std::string ReaderSpec() const = 0;
  // The file of an embedded store; empty for a server.
  virtual std::string Path() const { return std::string(); }
  // An embedded database whose file was deleted or replaced under this store: the connection
  // still holds every row. Writes them to a copy beside the path and returns what puts the copy
  // in the file's place and opens a store on it, to be called once this store and every reader
  // of the file are closed. Empty while the file is where it was (always, on a database server)
  // and when no copy could be written (logged; the next look tries again).
  virtual std::function<std::unique_ptr<Store>()> WriteBackIfReplaced() { return nullptr; }
  // Writes the whole database, as this connection sees it, into a new SQLite file.
  virtual void BackupTo(const std::string& path) const;

  // Shared by several instances (other instances change it between our transactions): what
  // only such a store does; null for one that serves one instance.
  virtual SiteStore* Site() { return nullptr; }
  // Rows written that other instances need not read again (last-seen times, heartbeats).
  void QuietWrites(int64_t rows) { m_quiet += rows; }

  // One change, inside the caller's transaction; the id of the row it made, for the kinds that
  // make one (0 for the others).
  template <typename C>
  int64_t Write(const C& c) {
    const auto values = c.Values();
    return Apply(C::kKind, values.data(), values.size());
  }
  virtual int64_t Apply(change::Kind kind, const change::Value* values, size_t count) = 0;

  // What the ledger reads. The programs, rules, seats, waiters and holds, and the site's
  // counters: everything held but the registrations.
  struct Holdings {
    uint32_t serial = 0, nextRegistration = 1;
    std::vector<App> apps;
    std::vector<Rule> rules;  // in the order they were made
    std::vector<Seat> seats;
    std::vector<Waiter> waiters;  // oldest first
    std::vector<Hold> holds;
  };
  virtual Holdings ReadHoldings();
  virtual std::vector<App> ReadApps();
  virtual std::vector<Rule> ReadRules();
  // The registrations (their stored fields), and their older numbers in the order they were kept.
  struct People {
    std::vector<Registration> registrations;
    std::vector<Alias> aliases;
  };
  virtual People ReadRegistrations();
  // A registration's stored last-seen time; none when it is gone.
  virtual std::optional<int64_t> LastSeen(int64_t registration);
  // A registration's last metering call as a shared store keeps it (marked as re-registered:
  // it is read when the agent registers again); none when none is kept.
  virtual std::optional<LastCall> ReadLastCall(int64_t registration);
  // Notifications other instances left for `instance`'s agents, oldest first.
  virtual std::vector<OutboxEntry> ReadOutbox(const std::string& instance);

  // Run after each Begin (the ledger catches up there); may throw, which fails the Begin.
  void SetAfterBegin(std::function<void()> f) { m_afterBegin = std::move(f); }

  virtual int64_t Meta(const std::string& key, int64_t otherwise);
  void SetMeta(const std::string& key, int64_t value) { Write(change::MetaSet{key, value}); }

 protected:
  void AfterBegin() {
    if (m_afterBegin) m_afterBegin();
  }
  // Before the connection closes: the statements kept here go first.
  void ReleaseStatements() { m_getMeta.reset(), m_savepoint.reset(), m_release.reset(); }
  // What ReadHoldings asks, in its order, and what it makes of the rows.
  static const char* const kHoldingsReads[6];
  static Holdings HoldingsFrom(Statement* reads);
  int64_t m_quiet = 0;

 private:
  std::function<void()> m_afterBegin;
  std::unique_ptr<Statement> m_getMeta, m_savepoint, m_release;
};

class Checkpointer;

class SqliteStore : public Store {
 public:
  // Opens (creating) the database file, in WAL mode, and brings its schema up to date; a
  // read-only store only reads a database that exists.
  explicit SqliteStore(const std::string& path, bool readOnly = false);
  ~SqliteStore() override;

  std::unique_ptr<StatementImpl> Prepare(const char* sql) override;
  void Exec(const char* sql) override;
  int64_t Changes() const override;
  int64_t LastInsertId() const override;
  bool InTransaction() const override;
  const char* RowOrder() const override { return "rowid"; }
  int64_t Apply(change::Kind kind, const change::Value* values, size_t count) override;

  void Begin() override;
  void Commit() override;
  void Rollback() noexcept override;
  std::string Describe() const override { return "sqlite:" + m_path; }
  std::string ReaderSpec() const override { return m_path; }
  std::string Path() const override { return m_path; }
  std::function<std::unique_ptr<Store>()> WriteBackIfReplaced() override;
  // True once the database's path no longer names the file this store has open.
  bool Replaced() const;
  void BackupTo(const std::string& path) const override;

 private:
  void Migrate();
  std::string m_path;
  bool m_readOnly;
  sqlite3* m_db = nullptr;
  std::unique_ptr<Checkpointer> m_checkpointer;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  std::unique_ptr<Statement> m_begin, m_commit;
  // Each kind of change's statement, prepared at its first use.
  std::array<sqlite3_stmt*, static_cast<size_t>(change::Kind::kCount)> m_changes{};
};

// Opens the store a --store value names: "sqlite:PATH", "postgresql://..." or "postgres://...".
// `instance` names this instance on a shared store. In `dataFolder` a PostgreSQL store keeps the
// identity of the newest database it served from, and refuses an older one.
std::unique_ptr<Store> OpenStore(const std::string& spec, const std::string& instance, bool readOnly = false,
                                 const std::string& dataFolder = {});
bool IsPostgresSpec(const std::string& spec);
// The spec with any password replaced by "****".
std::string MaskPassword(const std::string& spec);

}  // namespace meterd
