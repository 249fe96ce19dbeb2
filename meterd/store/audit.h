// The audit log's one write: a record of an admin change, in the caller's transaction, so the
// record and the change it records stand or fall together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace meterd {

class Database;

struct AuditRecord {
  int64_t time = 0;
  std::optional<int64_t> uid;  // the admin's uid; none for the rules file
  std::string who;             // the admin's user name, or "rules file"
  std::string what;            // the change, as the command that made it: "apps seats EDIT"
  std::string before, after;   // what it changed, as text; empty for nothing
  std::string instance;        // the instance that made it (on a shared store)
};

void WriteAudit(Database& db, const AuditRecord& record);

}  // namespace meterd
