// Administration of the meter service.
#include "meterd/admin.h"

#include <algorithm>
#include <map>

#include "meterd/store.h"

namespace meterd {

using nlohmann::json;

namespace {

std::string FormatAddress(const Address& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]) + ":" + std::to_string(a[4] << 8 | a[5]);
}

std::string UserOf(const Ledger& ledger, int64_t registration) {
  auto it = ledger.Registrations().find(registration);
  return it == ledger.Registrations().end() ? std::string("?") : it->second.user;
}

// The numbers a registration goes by now (0 for one that is gone).
uint32_t NumberOf(const Ledger& ledger, int64_t registration) {
  auto it = ledger.Registrations().find(registration);
  return it == ledger.Registrations().end() ? 0 : it->second.number;
}

json Status(const Ledger& ledger) {
  json apps = json::array();
  for (auto& [id, app] : ledger.Apps()) {
    json holders = json::array(), waiters = json::array(), held = json::array();
    for (auto& [sid, seat] : ledger.Seats())
      if (seat.app == id) holders.push_back({{"user", UserOf(ledger, seat.registration)},
                          {"registration", NumberOf(ledger, seat.registration)},
                          {"path", seat.path},
                          {"since", seat.since}});
    for (auto& w : ledger.Waiters())
      if (w.app == id) waiters.push_back({{"user", UserOf(ledger, w.registration)}, {"path", w.path}, {"since", w.since}});
    for (auto& h : ledger.Holds())
      if (h.app == id) held.push_back({{"user", UserOf(ledger, h.registration)}, {"until", h.until}});
    apps.push_back({{"name", app.name}, {"seats", app.seats}, {"in_use", app.inUse}, {"report_only", app.reportOnly},
                    {"holders", holders}, {"waiters", waiters}, {"held_for", held}});
  }
  return apps;
}

json Report(Ledger& ledger, int64_t from, int64_t to, int64_t now) {
  sqlite3* db = ledger.store().Db();
  std::map<std::pair<std::string, std::string>, json> rows;
  auto row = [&](const std::string& app, const std::string& user) -> json& {
    json& r = rows[{app, user}];
    if (r.is_null()) r = {{"app", app}, {"user", user}, {"grants", 0}, {"denials", 0}, {"runs", 0}, {"seconds", 0}};
    return r;
  };
  Statement usage(db,
                  "SELECT kind, app, user, started, COALESCE(ended, ?) FROM usage "
                  "WHERE started <= ? AND COALESCE(ended, ?) >= ?");
  usage.Bind(1, now).Bind(2, to).Bind(3, now).Bind(4, from);
  std::map<std::string, std::vector<std::pair<int64_t, int>>> edges;  // per program, for the peak
  while (usage.Step()) {
    std::string kind = usage.Text(0), app = usage.Text(1), user = usage.Text(2);
    int64_t start = std::max(usage.Int(3), from), end = std::min(usage.Int(4), to);
    json& r = row(app, user);
    bool startedInside = usage.Int(3) >= from;
    if (kind == "seat") {
      if (startedInside) r["grants"] = r["grants"].get<int64_t>() + 1;
      edges[app].push_back({start, +1});
      edges[app].push_back({end, -1});
    } else if (startedInside) {
      r["runs"] = r["runs"].get<int64_t>() + 1;
    }
    r["seconds"] = r["seconds"].get<int64_t>() + std::max<int64_t>(0, end - start);
  }
  Statement denials(db, "SELECT app, user, COUNT(*) FROM events WHERE kind = 'deny' AND time BETWEEN ? AND ? "
                        "GROUP BY app, user");
  denials.Bind(1, from).Bind(2, to);
  while (denials.Step()) row(denials.Text(0), denials.Text(1))["denials"] = denials.Int(2);

  json peaks = json::object();
  for (auto& [app, e] : edges) {
    // Ends sort before starts at the same second: a seat handed straight on is not two at once.
    std::sort(e.begin(), e.end());
    int current = 0, peak = 0;
    for (auto& [time, delta] : e) peak = std::max(peak, current += delta);
    peaks[app] = peak;
  }
  json out = {{"from", from}, {"to", to}, {"rows", json::array()}, {"peak", peaks}};
  for (auto& [key, r] : rows) out["rows"].push_back(r);
  return out;
}

}  // namespace

json HandleAdmin(Ledger& ledger, const json& request, int64_t now, std::vector<Notification>& out) {
  auto fail = [](const std::string& error) { return json{{"ok", false}, {"error", error}}; };
  auto ok = [](json result) { return json{{"ok", true}, {"result", std::move(result)}}; };
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) return fail("no command");
  std::string cmd = request["cmd"];
  auto text = [&](const char* key) { return request.value(key, std::string()); };
  std::string error;
  try {
    if (cmd == "apps") {
      json apps = json::array();
      for (auto& [id, app] : ledger.Apps())
        apps.push_back({{"number", id}, {"name", app.name}, {"seats", app.seats}, {"in_use", app.inUse},
                        {"held_for", app.holds}, {"report_only", app.reportOnly}});
      return ok(apps);
    }
    if (cmd == "apps.add") {
      if (!ledger.AddApp(text("name"), request.value("seats", 1), request.value("report_only", false), now, out, error))
        return fail(error);
      return ok(nullptr);
    }
    if (cmd == "apps.remove") return ledger.RemoveApp(text("name"), now, out, error) ? ok(nullptr) : fail(error);
    if (cmd == "apps.seats")
      return ledger.SetSeats(text("name"), request.value("seats", -1), now, out, error) ? ok(nullptr) : fail(error);
    if (cmd == "apps.report_only")
      return ledger.SetReportOnly(text("name"), request.value("value", true), out, error) ? ok(nullptr) : fail(error);
    if (cmd == "rules") {
      json rules = json::array();
      for (auto& r : ledger.Rules())
        rules.push_back({{"id", r.id}, {"app", r.app}, {"pattern", r.pattern}, {"allow", r.allow}});
      return ok(rules);
    }
    if (cmd == "rules.add") {
      std::string pattern = text("pattern");
      if (std::count(pattern.begin(), pattern.end(), '@') != 2 && pattern != "*")
        return fail("a pattern is Name@Group@Organization, each part a name or *");
      return ok(ledger.AddRule(text("app"), pattern, request.value("allow", false)));
    }
    if (cmd == "rules.remove") return ledger.RemoveRule(request.value("id", int64_t{-1})) ? ok(nullptr) : fail("no such rule");
    if (cmd == "status") return ok(Status(ledger));
    if (cmd == "agents") {
      json agents = json::array();
      for (auto& [id, r] : ledger.Registrations())
        agents.push_back({{"registration", r.number}, {"agent", r.agent}, {"user", r.user},
                          {"address", FormatAddress(r.rpc)}, {"last_seen", r.lastSeen},
                          {"notify", r.notify ? FormatAddress(*r.notify) : std::string()}});
      return ok(agents);
    }
    if (cmd == "send") {
      std::string message = text("text");
      if (message.empty() || message.size() > 443) return fail("a text has 1 to 443 characters");
      return ok(ledger.SendText(text("user"), message, out));
    }
    if (cmd == "report") return ok(Report(ledger, request.value("from", int64_t{0}), request.value("to", now), now));
  } catch (const json::exception& e) {
    return fail(std::string("bad request: ") + e.what());
  }
  return fail("unknown command: " + cmd);
}

}  // namespace meterd
