// A store that keeps its rows in memory, for tests of the ledger's policy without a database.
// It takes the same typed changes and answers the same typed questions as the real engines,
// keeps its rows in a MemoryDatabase that outlives it (as a file outlives its connection), and
// undoes what a rolled-back transaction or savepoint did. It runs no SQL: a plain Statement on
// it fails, as one naming a missing table would.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "meterd/store/store.h"

namespace testsupport {

struct MemoryDatabase {
  struct Usage {
    int64_t id;
    std::string kind, app, user;
    int64_t registration, started;
    std::optional<int64_t> ended;
  };
  struct Event {
    int64_t id, time;
    std::string kind, app, user, detail;
  };
  std::map<std::string, int64_t> meta;
  std::map<int64_t, meterd::App> apps;
  std::map<int64_t, meterd::Rule> rules;
  std::map<int64_t, meterd::Registration> registrations;
  std::vector<meterd::Alias> aliases;  // in the order they were kept
  std::map<int64_t, meterd::Seat> seats;
  std::map<int64_t, meterd::Waiter> waiters;
  std::vector<meterd::Hold> holds;
  std::map<int64_t, Usage> usage;
  std::vector<Event> events;
  struct Notice {
    std::string instance;
    meterd::OutboxEntry entry;
  };
  std::map<int64_t, Notice> outbox;
  int64_t lastId = 0;  // ids rise across tables, as none of the ledger's cases can tell
};

class MemoryStore : public meterd::Store {
 public:
  explicit MemoryStore(MemoryDatabase& db) : m_db(db) {}
  ~MemoryStore() override { SetAfterBegin(nullptr); }

  std::unique_ptr<meterd::StatementImpl> Prepare(const char* sql) override;
  void Exec(const char* sql) override;
  int64_t Changes() const override { return m_changes; }
  int64_t LastInsertId() const override { return m_db.lastId; }
  bool InTransaction() const override { return m_open.has_value(); }
  const char* RowOrder() const override { return ""; }

  void Begin() override;
  void Commit() override;
  void Rollback() noexcept override;
  void Savepoint() override { m_savepoints.push_back(m_db); }
  void ReleaseSavepoint() override { m_savepoints.pop_back(); }
  void RollbackToSavepoint() noexcept override;
  std::string Describe() const override { return "memory"; }
  std::string ReaderSpec() const override { return std::string(); }

  int64_t Apply(meterd::change::Kind kind, const meterd::change::Value* values, size_t count) override;
  Holdings ReadHoldings() override;
  std::vector<meterd::App> ReadApps() override;
  std::vector<meterd::Rule> ReadRules() override;
  People ReadRegistrations() override;
  std::optional<int64_t> LastSeen(int64_t registration) override;
  std::vector<meterd::OutboxEntry> ReadOutbox(const std::string& instance) override;
  int64_t Meta(const std::string& key, int64_t otherwise) override;

 private:
  MemoryDatabase& m_db;
  std::optional<MemoryDatabase> m_open;  // as the database stood at Begin
  std::vector<MemoryDatabase> m_savepoints;
  int64_t m_changes = 0;
};

}  // namespace testsupport
