// The scripts the KWin adapter gives KWin, and the bus names they report to.
#pragma once

#include <string>

namespace win::wayland {

// The resident script (shipped with the agent) calls this name; the operations' scripts call
// the asking connection's unique name, at the same object.
constexpr const char* kKWinReportService = "org.zentorix.Metering";
constexpr const char* kKWinReportPath = "/org/zentorix/Metering/KWin";
constexpr const char* kKWinReportInterface = "org.zentorix.Metering.KWin";
constexpr const char* kKWinEventsScriptName = "kwin-window-events.js";

// KWin's window ids are UUIDs ("{8d1c...}"); nothing else is ever put into a script.
bool IsKWinWindowId(const std::string& id);

enum class KWinOperation { Query, Hide, Show, Close, Activate, Find, List };

struct KWinAnswer {
  std::string destination;  // the asking connection's unique name
  std::string token;        // tells this answer from a late one
};

// The text of a one-off script that applies the operation to the native window `id` (or, for
// Find, looks for one titled `title`) and calls Result(token, JSON) on the destination:
// {"found", "visible" (before the operation)}; for Find, {"id"}; for List, {"windows": [[id, pid,
// caption, resource class], ...]} of the native program windows. Empty when the id or the
// answer's address is not one that can be put in a script.
std::string KWinOperationScript(KWinOperation operation, const std::string& id, const std::string& title,
                                const KWinAnswer& answer);

}  // namespace win::wayland
