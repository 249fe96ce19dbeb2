// Changes to the meter service from meterctl, run on the call loop between batches.
#include "meterd/admin.h"

#include <algorithm>
#include <optional>

#include "meterd/text_codec.h"

namespace meterd {

using nlohmann::json;

namespace {

bool Listed(const Ledger& ledger, const std::string& name) {
  std::string normal = NormalName(name);
  return std::any_of(ledger.Apps().begin(), ledger.Apps().end(), [&](const auto& app) { return app.second.name == normal; });
}

// Agents send and compare names in Windows-1252, upper-cased: a program name typed in UTF-8 is
// kept in that form, or it could never match what an agent sends. A name listed as typed (by
// an earlier version, which kept UTF-8) is still found by it.
bool ProgramName(const Ledger& ledger, const std::string& typed, std::string& name, std::string& error) {
  std::optional<std::string> agents = ToAgentText(typed);
  if (agents) name = UpperAgentText(*agents);
  if (agents && Listed(ledger, name)) return true;
  if (typed.empty() || Listed(ledger, typed)) return name = typed, true;
  if (agents) return true;
  error = "\"" + FromAdminText(typed) + "\" cannot be written in Windows-1252, the agents' encoding: no agent can name it";
  return false;
}

}  // namespace

json HandleAdmin(Ledger& ledger, const json& request, const Actor& who, int64_t now, std::vector<Notification>& out) {
  auto fail = [](const std::string& error) { return json{{"ok", false}, {"error", error}}; };
  auto ok = [](json result) { return json{{"ok", true}, {"result", std::move(result)}}; };
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) return fail("no command");
  std::string cmd = request["cmd"];
  auto text = [&](const char* key) { return request.value(key, std::string()); };
  std::string error;
  try {
    std::string name;
    auto program = [&](const std::string& typed) { return ProgramName(ledger, typed, name, error); };
    // A failure names the program as it was typed, not in the agents' bytes.
    auto failFor = [&](const std::string& typed) {
      return fail(error.rfind("not metered: ", 0) == 0 ? "not metered: " + FromAdminText(typed) : FromAdminText(error));
    };
    // A program's settings as they stand ("" for one not metered); a change that leaves them
    // as they were is not recorded.
    auto state = [&] {
      for (auto& [id, app] : ledger.Apps())
        if (app.name == NormalName(name)) return ProgramText(app);
      return std::string();
    };
    auto changed = [&](const char* what, const std::string& before) {
      std::string after = state();
      if (after != before) Audit(ledger, who, now, std::string(what) + " " + FromAdminText(NormalName(name)), before, after);
      return ok(nullptr);
    };
    if (cmd == "apps.add") {
      if (!program(text("name")) ||
          !ledger.AddApp(name, request.value("seats", 1), request.value("report_only", false), now, out, error))
        return failFor(text("name"));
      return changed("apps add", "");
    }
    if (cmd == "apps.remove" || cmd == "apps.seats" || cmd == "apps.report_only") {
      if (!program(text("name"))) return failFor(text("name"));
      std::string before = state();
      bool done = cmd == "apps.remove"  ? ledger.RemoveApp(name, now, out, error)
                  : cmd == "apps.seats" ? ledger.SetSeats(name, request.value("seats", -1), now, out, error)
                                        : ledger.SetReportOnly(name, request.value("value", true), out, error);
      if (!done) return failFor(text("name"));
      return changed(cmd == "apps.remove" ? "apps remove" : cmd == "apps.seats" ? "apps seats" : "apps report-only",
                     before);
    }
    if (cmd == "rules.add") {
      std::string pattern = text("pattern");
      if (std::count(pattern.begin(), pattern.end(), '@') != 2 && pattern != "*")
        return fail("a pattern is Name@Group@Organization, each part a name or *");
      // Users' names are agents' texts too.
      std::optional<std::string> users = ToAgentText(pattern);
      if (!users) return fail("\"" + FromAdminText(pattern) + "\" cannot be written in Windows-1252, the agents' encoding");
      if (!program(text("app"))) return failFor(text("app"));
      int64_t id = ledger.AddRule(name, *users, request.value("allow", false));
      for (auto& r : ledger.Rules())
        if (r.id == id) Audit(ledger, who, now, "rules add " + std::to_string(id), "", RuleText(r));
      return ok(id);
    }
    if (cmd == "rules.remove") {
      int64_t id = request.value("id", int64_t{-1});
      std::string before;
      for (auto& r : ledger.Rules())
        if (r.id == id) before = RuleText(r);
      if (!ledger.RemoveRule(id)) return fail("no such rule");
      Audit(ledger, who, now, "rules remove " + std::to_string(id), before, "");
      return ok(nullptr);
    }
    if (cmd == "send") {
      std::string message = text("text");
      if (message.empty() || message.size() > 443) return fail("a text has 1 to 443 characters");
      std::optional<std::string> user = ToAgentText(text("user"));
      return ok(ledger.SendText(user ? *user : text("user"), message, out));
    }
  } catch (const json::exception& e) {
    return fail(std::string("bad request: ") + e.what());
  }
  return fail("unknown command: " + cmd);
}

}  // namespace meterd
