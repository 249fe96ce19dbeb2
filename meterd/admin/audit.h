// The audit log of admin changes: who may be an admin (by the admin socket's peer credentials)
// or the rules file; a change is recorded by its command and the state before and after, as
// text, in the transaction that makes it. Read back by meterctl audit, /api/audit and the
// Audit page, newest first, a page at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meterd/admin/paging.h"

namespace meterd {

class Ledger;
class Reader;
struct App;
struct Rule;

// Who made a change.
struct Actor {
  std::optional<int64_t> uid;
  std::string name;
};
// An admin known by the uid the kernel vouches for; the name from the user database (looked up
// once per change, never taken from the request).
Actor AdminActor(uid_t uid);
Actor RulesFileActor();

// A rule as a line of the rules file would give it; a program's settings as meterctl sets them.
std::string RuleText(const Rule& rule);
std::string ProgramText(const App& app);
// Every rule in force, one a line, in the order they are tried.
std::string RulesText(const std::vector<Rule>& rules);

// Records a change inside the caller's transaction (the one that makes the change).
void Audit(Ledger& ledger, const Actor& who, int64_t now, const std::string& what, const std::string& before,
           const std::string& after);

// {"cmd": "audit", "since": T}: every record from T on (all without it), oldest first.
nlohmann::json AuditLog(Reader& reader, const nlohmann::json& request);
// Records from `since` on, newest first, a page of them searched (who, what, before, after)
// and sorted by `sortable` keys.
nlohmann::json AuditPage(Reader& reader, int64_t since, const PageAsk& ask);
const std::vector<std::string>& AuditSortable();

}  // namespace meterd
