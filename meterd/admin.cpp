// Changes to the meter service from meterctl, run on the call loop between batches.
#include "meterd/admin.h"

#include <algorithm>

namespace meterd {

using nlohmann::json;

json HandleAdmin(Ledger& ledger, const json& request, int64_t now, std::vector<Notification>& out) {
  auto fail = [](const std::string& error) { return json{{"ok", false}, {"error", error}}; };
  auto ok = [](json result) { return json{{"ok", true}, {"result", std::move(result)}}; };
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) return fail("no command");
  std::string cmd = request["cmd"];
  auto text = [&](const char* key) { return request.value(key, std::string()); };
  std::string error;
  try {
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
    if (cmd == "rules.add") {
      std::string pattern = text("pattern");
      if (std::count(pattern.begin(), pattern.end(), '@') != 2 && pattern != "*")
        return fail("a pattern is Name@Group@Organization, each part a name or *");
      return ok(ledger.AddRule(text("app"), pattern, request.value("allow", false)));
    }
    if (cmd == "rules.remove") return ledger.RemoveRule(request.value("id", int64_t{-1})) ? ok(nullptr) : fail("no such rule");
    if (cmd == "send") {
      std::string message = text("text");
      if (message.empty() || message.size() > 443) return fail("a text has 1 to 443 characters");
      return ok(ledger.SendText(text("user"), message, out));
    }
  } catch (const json::exception& e) {
    return fail(std::string("bad request: ") + e.what());
  }
  return fail("unknown command: " + cmd);
}

}  // namespace meterd
