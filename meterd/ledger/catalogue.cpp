// The metered programs and the rules on who may run them.
#include "meterd/ledger/ledger.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "protocol/notification.h"

namespace meterd {

namespace {

using notification::kAddNameFlag;
using notification::kMeteredName;


// Splits at every '@' and keeps empty parts: "a@@b" gives "a", "", "b", and a string with no '@'
// gives one part, itself.
std::vector<std::string> Parts(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto at = s.find('@', start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}


}  // namespace

bool UserMatches(const std::string& pattern, const std::string& user) {
  auto p = Parts(pattern), u = Parts(user);
  // A bare "*" matches any user. Otherwise the part counts must agree, so "*@Sales" (2 parts)
  // never matches "Ann@Sales@Acme" (3 parts).
  if (p.size() != u.size()) return pattern == "*";
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != "*" && strcasecmp(p[i].c_str(), u[i].c_str()) != 0) return false;
  return true;
}

App* Ledger::FindApp(const std::string& name) {
  auto it = m_appByName.find(name);
  // The id comes from m_appByName and the record from m_apps. at() throws if the two maps have
  // come apart.
  return it == m_appByName.end() ? nullptr : &m_apps.at(it->second);
}

App* Ledger::MatchApp(const std::string& path) {
  std::string name = NormalName(path);
  // The whole normalised path is tried first, then the name StripDirectory leaves. So an entry
  // listed with its directory wins over one listed by bare name.
  if (App* app = FindApp(name)) return app;
  return FindApp(protocol::StripDirectory(name));
}

bool Ledger::Allowed(const std::string& app, const std::string& user) const {
  // The first matching rule in list order decides. AddRule appends, so older rules take
  // precedence. An empty app covers every program, and with no match the user is allowed.
  for (auto& rule : m_rules)
    if ((rule.app.empty() || rule.app == app) && UserMatches(rule.pattern, user)) return rule.allow;
  return true;
}

std::vector<const App*> Ledger::ListPage(uint32_t cursor, uint32_t& next) const {
  std::vector<const App*> all;
  for (auto& [id, app] : m_apps) all.push_back(&app);
  // The list is sorted by name on every call, so the cursor is an index into name order. A program
  // added or removed between pages shifts the entries that follow.
  std::sort(all.begin(), all.end(), [](const App* a, const App* b) { return a->name < b->name; });
  std::vector<const App*> page;
  for (size_t i = cursor; i < all.size() && page.size() < 10; ++i) page.push_back(all[i]);
  // With 23 programs, cursor 0 returns 10 and next 10, and cursor 20 returns 3 and next 0. A
  // cursor past the end returns an empty page and 0.
  next = cursor + page.size() < all.size() ? static_cast<uint32_t>(cursor + page.size()) : 0;
  return page;
}

bool Ledger::AddApp(const std::string& rawName, int seats, bool reportOnly, int64_t now,
                    std::vector<Notification>& out, std::string& error) {
  std::string name = NormalName(rawName);
  // The length limit applies to the normalised name.
  if (name.empty() || name.size() > 259) return error = "a program name has 1 to 259 characters", false;
  if (seats < 0) return error = "seats cannot be negative", false;
  if (FindApp(name)) return error = "already metered: " + name, false;
  // A program's number is its id and travels in 16 bits: take the lowest one free.
  int64_t id = 1;
  // m_apps is ordered by id. If the highest id equals the count, ids 1..n have no gap: {1,2,3}
  // gives 4. Otherwise the scan stops at the first hole: {1,3,4} gives 2.
  if (!m_apps.empty() && m_apps.rbegin()->first == static_cast<int64_t>(m_apps.size())) {
    id = m_apps.rbegin()->first + 1;  // no gap to fill
  } else {
    for (auto& [taken, app] : m_apps) {
      if (taken != id) break;
      ++id;
    }
  }
  // This is reached only when 1..65534 are all taken.
  if (id > kMaxPrograms) return error = "too many programs: at most 65534 can be listed", false;
  m_store.Write(change::AppAdded{id, name, seats, reportOnly ? 1 : 0});
  m_apps[id] = App{id, name, seats, reportOnly};
  m_appByName[name] = id;
  Event(now, "app-add", name, "", std::to_string(seats));
  // Report-only programs are not announced to agents as metered.
  if (!reportOnly) NotifyAll(kMeteredName, name, kAddNameFlag, out);
  return true;
}

bool Ledger::RemoveApp(const std::string& rawName, int64_t now, std::vector<Notification>& out, std::string& error) {
  App* app = FindApp(NormalName(rawName));
  if (!app) return error = "not metered: " + rawName, false;
  int64_t id = app->id;
  std::string name = app->name;
  bool wasMetered = !app->reportOnly;
  for (auto s = m_seats.begin(); s != m_seats.end();) {
    // The successor is taken before FreeSeat, which may remove the entry s points at.
    auto next = std::next(s);
    if (s->second.app == id) FreeSeat(s->first, now);
    s = next;
  }
  std::erase_if(m_waiters, [&](const Waiter& w) { return w.app == id; });
  std::erase_if(m_holds, [&](const Hold& h) { return h.app == id; });
  // The app's waiters and holds are written away before its own row.
  m_store.Write(change::WaitersOfAppRemoved{id});
  m_store.Write(change::HoldsOfAppDropped{id});
  m_store.Write(change::AppRemoved{id});
  m_apps.erase(id);
  m_appByName.erase(name);
  Event(now, "app-remove", name, "");
  // Flags 0 withdraws the name, and only from agents that were told it was metered.
  if (wasMetered) NotifyAll(kMeteredName, name, 0, out);
  return true;
}

bool Ledger::SetSeats(const std::string& rawName, int seats, int64_t now, std::vector<Notification>& out,
                      std::string& error) {
  App* app = FindApp(NormalName(rawName));
  if (!app) return error = "not metered: " + rawName, false;
  if (seats < 0) return error = "seats cannot be negative", false;
  app->seats = seats;
  m_store.Write(change::AppSeatsSet{seats, app->id});
  Event(now, "app-seats", app->name, "", std::to_string(seats));
  // HandOver lets the next waiters take seats that the new count leaves free.
  HandOver(*app, now, out);
  return true;
}

bool Ledger::SetReportOnly(const std::string& rawName, bool reportOnly, std::vector<Notification>& out,
                           std::string& error) {
  App* app = FindApp(NormalName(rawName));
  if (!app) return error = "not metered: " + rawName, false;
  // An unchanged value writes nothing and notifies nobody.
  if (app->reportOnly == reportOnly) return true;
  app->reportOnly = reportOnly;
  m_store.Write(change::AppReportOnlySet{reportOnly ? 1 : 0, app->id});
  // Turning report-only on withdraws the name with flags 0, and turning it off announces it with
  // kAddNameFlag.
  NotifyAll(kMeteredName, app->name, reportOnly ? 0 : kAddNameFlag, out);
  return true;
}

int64_t Ledger::AddRule(const std::string& app, const std::string& pattern, bool allow) {
  // An empty app stays empty, so Allowed applies the rule to every program.
  std::string name = app.empty() ? app : NormalName(app);
  // The store's id for the row becomes the rule's id.
  int64_t id = m_store.Write(change::RuleAdded{name, pattern, allow ? 1 : 0});
  m_rules.push_back(Rule{id, name, pattern, allow});
  return id;
}

bool Ledger::RemoveRule(int64_t id) {
  auto before = m_rules.size();
  std::erase_if(m_rules, [&](const Rule& r) { return r.id == id; });
  // The removal is written even when no rule had this id. The result says whether one did.
  m_store.Write(change::RuleRemoved{id});
  return m_rules.size() != before;
}

}  // namespace meterd
