// The reader: listings and reports from a read-only connection of its own. It reads committed
// state while the call loop writes, so no report ever holds up a call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace meterd {

class Store;

struct ProgramGauge {
  std::string name;
  bool reportOnly;
  int64_t seats, inUse, held, waiting;
};

class Reader {
 public:
  // A SQLite file's path, or a PostgreSQL URI.
  explicit Reader(const std::string& database);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The read commands of the admin socket (apps, rules, status, agents, report, capacity), in the shapes
  // meterctl prints with --json; nullopt for any other command. Throws on a database error.
  std::optional<nlohmann::json> Command(const nlohmann::json& request, int64_t now);

  nlohmann::json Apps();
  nlohmann::json Rules();
  nlohmann::json Status();
  nlohmann::json Agents();
  // The instances serving the site, with when each was last heard of.
  nlohmann::json Instances(int64_t now);
  // Both throw std::invalid_argument for a period CheckPeriod refuses.
  nlohmann::json Report(int64_t from, int64_t to, int64_t now);
  // The Usage page: concurrent seats over time per metered program (at most kPoints steps),
  // denials and peak per day (days start at UTC + utcOffset seconds), and the report's rows.
  nlohmann::json Usage(int64_t from, int64_t to, int64_t now, int64_t utcOffset);
  static constexpr int64_t kPoints = 400;

  // An online, consistent copy of the SQLite database, written by meterd into a new file of
  // its own choosing in the database's folder (never a path a client names); returns its path.
  // On PostgreSQL it throws, saying to use pg_dump.
  std::string Backup();

  // While the database file is being written back: let go of the old file, then open the new.
  void Close();
  void Open();

  // Runs `read` in one read transaction, for the reports kept in files of their own.
  void Read(const std::function<void(Store&)>& read);

  std::vector<ProgramGauge> Gauges();
  int64_t LiveRegistrations();

 private:
  class Snapshot;
  std::mutex m_mutex;  // one statement stream per connection
  std::string m_path;
  std::unique_ptr<Store> m_db;
};

}  // namespace meterd
