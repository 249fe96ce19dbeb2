// The audit log: records written with each admin change, and read back on the reader. Names
// are shown in UTF-8, as every listing shows them; the texts are data, bound as parameters.
#include "meterd/admin/audit.h"

#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "meterd/admin/reader.h"
#include "meterd/ledger/ledger.h"
#include "meterd/store/audit.h"
#include "meterd/text_codec.h"

namespace meterd {

using nlohmann::json;

Actor AdminActor(uid_t uid) {
  Actor actor{static_cast<int64_t>(uid), "uid " + std::to_string(uid)};
  // The buffer starts at 16 KiB and is doubled on each ERANGE, up to 1 MiB. Without a name, the
  // actor stays "uid N".
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1 << 20))
    buffer.resize(buffer.size() * 2);
  if (error == 0 && found && found->pw_name && *found->pw_name) actor.name = FromAdminText(found->pw_name);
  return actor;
}

// No uid: the record's uid column is null.
Actor RulesFileActor() { return Actor{std::nullopt, "rules file"}; }

std::string RuleText(const Rule& rule) {
  std::string text = std::string(rule.allow ? "allow " : "deny ") + FromAdminText(rule.pattern);
  // The program part is added only for a rule tied to one program.
  if (!rule.app.empty()) text += " program=" + FromAdminText(rule.app);
  return text;
}

std::string ProgramText(const App& app) {
  return "seats=" + std::to_string(app.seats) + (app.reportOnly ? " report-only" : "");
}

std::string RulesText(const std::vector<Rule>& rules) {
  std::string text;
  // Rules are separated by newlines with none after the last one. No rules give an empty text.
  for (auto& r : rules) text += (text.empty() ? "" : "\n") + RuleText(r);
  return text;
}

void Audit(Ledger& ledger, const Actor& who, int64_t now, const std::string& what, const std::string& before,
           const std::string& after) {
  // Each record also carries the service instance from the ledger's settings.
  WriteAudit(ledger.store(), AuditRecord{now, who.uid, who.name, what, before, after, ledger.settings().instance});
}

namespace {

struct AuditRow {
  int64_t id, time;
  std::optional<int64_t> uid;
  std::string who, what, before, after, instance;
};

// Column order must match the SELECT lists in ReadAudit and AuditPage. A null uid becomes nullopt.
AuditRow Row(const Statement& q) {
  return {q.Int(0), q.Int(1), q.IsNull(2) ? std::nullopt : std::optional(q.Int(2)), q.Text(3), q.Text(4),
          q.Text(5), q.Text(6), q.Text(7)};
}

std::vector<AuditRow> ReadAudit(Reader& reader, int64_t since) {
  std::vector<AuditRow> rows;
  reader.Read([&](Store& db) {
    Statement q(db,
                "SELECT id, time, uid, who, what, before_text, after_text, instance FROM audit WHERE time >= ? "
                "ORDER BY id");
    q.Bind(1, since);
    while (q.Step()) rows.push_back(Row(q));
  });
  return rows;
}

json Shown(const AuditRow& r) {
  return {{"id", r.id},         {"time", r.time},   {"uid", r.uid ? json(*r.uid) : json(nullptr)},
          {"who", r.who},       {"what", r.what},   {"before", r.before},
          {"after", r.after},   {"instance", r.instance}};
}

const Columns<AuditRow>& AuditColumns() {
  static const Columns<AuditRow> kColumns{
      {{"time", [](const AuditRow& r) { return SortValue(r.id); }},  // ids follow the commits' order
       {"who", [](const AuditRow& r) { return SortValue(std::string_view(r.who)); }},
       {"what", [](const AuditRow& r) { return SortValue(std::string_view(r.what)); }}},
      [](const AuditRow& r, std::string_view search) {
        // The search covers who, what, before and after, but not the instance.
        return Holds(r.who, search) || Holds(r.what, search) || Holds(r.before, search) || Holds(r.after, search);
      },
      Shown};
  return kColumns;
}

}  // namespace

const std::vector<std::string>& AuditSortable() {
  // The sortable names are built once, on first use.
  static const std::vector<std::string> kNames = AuditColumns().Names();
  return kNames;
}

json AuditLog(Reader& reader, const json& request) {
  // Without since, INT64_MIN takes every record. A since that is not a number throws a json
  // exception.
  int64_t since = request.contains("since") ? request["since"].get<int64_t>() : INT64_MIN;
  json out = json::array();
  for (auto& r : ReadAudit(reader, since)) out.push_back(Shown(r));
  return out;
}

json AuditPage(Reader& reader, int64_t since, const PageAsk& ask) {
  // Only this unsearched, unsorted case pages in SQL; otherwise every matching row is read into
  // memory.
  if (ask.search.empty() && ask.sort.empty()) {
    // The page as the Audit page polls it: only its rows are read, however long the log.
    json page = {{"total", 0}, {"page", ask.page}, {"size", ask.size}, {"rows", json::array()}};
    reader.Read([&](Store& db) {
      Statement count(db, "SELECT COUNT(*) FROM audit WHERE time >= ?");
      count.Bind(1, since);
      if (count.Step()) page["total"] = count.Int(0);
      Statement q(db,
                  "SELECT id, time, uid, who, what, before_text, after_text, instance FROM audit WHERE time >= ? "
                  "ORDER BY id DESC LIMIT ? OFFSET ?");
      // A page far past the end is empty, not an overflow.
      q.Bind(1, since).Bind(2, ask.size).Bind(3, std::min(ask.page - 1, INT64_MAX / ask.size) * ask.size);
      while (q.Step()) page["rows"].push_back(Shown(Row(q)));
    });
    return page;
  }
  std::vector<AuditRow> rows = ReadAudit(reader, since);
  // Newest first unless a sort says otherwise.
  std::reverse(rows.begin(), rows.end());
  return PageOf(std::move(rows), ask, AuditColumns());
}

}  // namespace meterd
