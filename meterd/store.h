// SQLite underneath the meter service: the database file, its schema and migrations, and small
// RAII helpers for statements and transactions.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace meterd {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, const std::string& value);
  Statement& BindBlob(int index, const void* data, size_t size);
  Statement& BindNull(int index);
  bool Step();  // true while a row is available
  void Run();   // steps to the end and resets
  void Reset();
  int64_t Int(int column) const;
  std::string Text(int column) const;
  std::vector<uint8_t> Blob(int column) const;
  bool IsNull(int column) const;

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_statement = nullptr;
};

class Checkpointer;

class Store {
 public:
  // Opens (creating) the database in the folder, in WAL mode, and brings its schema up to date.
  explicit Store(const std::string& folder);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  sqlite3* Db() const { return m_db; }
  const std::string& Path() const { return m_path; }
  void Exec(const char* sql);
  void Begin();
  void Commit();
  // Undoes the open transaction, if any; never throws (it runs on the failure path).
  void Rollback() noexcept;
  // One call inside a batch: its changes can be undone without losing the batch's others.
  void Savepoint();
  void ReleaseSavepoint();
  void RollbackToSavepoint() noexcept;
  int64_t Changes() const { return sqlite3_total_changes64(m_db); }

  // True once the database's path no longer names the file this store has open (deleted or
  // replaced under it).
  bool Replaced() const;
  // Writes the whole database, as this connection sees it, into a new file at `path`.
  void BackupTo(const std::string& path) const;
  int64_t LastInsertId() const { return sqlite3_last_insert_rowid(m_db); }

  // A statement prepared on its first use and kept while the connection lasts: `sql` must be a
  // string literal, whose address names it.
  Statement& Prepared(const char* sql);

  int64_t Meta(const std::string& key, int64_t otherwise) const;
  void SetMeta(const std::string& key, int64_t value);

 private:
  void Migrate();
  std::string m_path;
  sqlite3* m_db = nullptr;
  std::unique_ptr<Checkpointer> m_checkpointer;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  // Prepared on first use, once: every batch of calls begins and commits.
  std::unique_ptr<Statement> m_begin, m_commit, m_setMeta, m_savepoint, m_release;
  std::unordered_map<const char*, std::unique_ptr<Statement>> m_prepared;
};

}  // namespace meterd
