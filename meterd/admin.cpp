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

json HandleAdmin(Ledger& ledger, const json& request, int64_t now, std::vector<Notification>& out) {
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
    if (cmd == "apps.add") {
      if (!program(text("name")) ||
          !ledger.AddApp(name, request.value("seats", 1), request.value("report_only", false), now, out, error))
        return failFor(text("name"));
      return ok(nullptr);
    }
    if (cmd == "apps.remove")
      return program(text("name")) && ledger.RemoveApp(name, now, out, error) ? ok(nullptr) : failFor(text("name"));
    if (cmd == "apps.seats")
      return program(text("name")) && ledger.SetSeats(name, request.value("seats", -1), now, out, error)
                 ? ok(nullptr)
                 : failFor(text("name"));
    if (cmd == "apps.report_only")
      return program(text("name")) && ledger.SetReportOnly(name, request.value("value", true), out, error)
                 ? ok(nullptr)
                 : failFor(text("name"));
    if (cmd == "rules.add") {
      std::string pattern = text("pattern");
      if (std::count(pattern.begin(), pattern.end(), '@') != 2 && pattern != "*")
        return fail("a pattern is Name@Group@Organization, each part a name or *");
      // Users' names are agents' texts too.
      std::optional<std::string> users = ToAgentText(pattern);
      if (!users) return fail("\"" + FromAdminText(pattern) + "\" cannot be written in Windows-1252, the agents' encoding");
      if (!program(text("app"))) return failFor(text("app"));
      return ok(ledger.AddRule(name, *users, request.value("allow", false)));
    }
    if (cmd == "rules.remove") return ledger.RemoveRule(request.value("id", int64_t{-1})) ? ok(nullptr) : fail("no such rule");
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
