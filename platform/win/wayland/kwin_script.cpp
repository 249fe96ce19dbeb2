// Scripts for KWin's JavaScript engine, made from fixed text: outside text (a title) enters
// only as a JSON string literal, and ids only after they are checked.
#include "platform/win/wayland/kwin_script.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace win::wayland {

bool IsKWinWindowId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!std::isxdigit(c) && c != '-' && c != '{' && c != '}') return false;
  return true;
}

namespace {

bool IsBusName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '.' && c != ':' && c != '_' && c != '-') return false;
  return true;
}

const char* OperationName(KWinOperation operation) {
  switch (operation) {
    case KWinOperation::Query: return "query";
    case KWinOperation::Hide: return "hide";
    case KWinOperation::Show: return "show";
    case KWinOperation::Close: return "close";
    case KWinOperation::Activate: return "activate";
    case KWinOperation::Find: return "find";
    case KWinOperation::List: return "list";
  }
  return "query";
}

// Hidden: minimized and out of the task bar, the pager and the window switcher, so the user
// does not bring it back while the agent asks.
constexpr const char* kBody = R"JS(
  var list = workspace.windowList ? workspace.windowList() : workspace.clientList();
  var result = {};
  if (operation === "list") result.windows = [];
  for (var i = 0; i < list.length; ++i) {
    var w = list[i];
    if (w.x11 || w.windowId > 0) continue;
    var id = String(w.internalId);
    if (operation === "list") {
      // As the resident script reports them: windows of programs, not parts of the desktop.
      if (w.normalWindow || w.dialog || w.utility)
        result.windows.push([id, String(w.pid || 0), String(w.caption || ""), String(w.resourceClass || "")]);
      continue;
    }
    if (operation === "find") {
      if (String(w.caption) === title) { result.id = id; break; }
      continue;
    }
    if (id !== target) continue;
    result.found = true;
    result.visible = !w.minimized;
    if (operation === "hide") {
      w.skipTaskbar = true; w.skipPager = true; w.skipSwitcher = true; w.minimized = true;
    } else if (operation === "show") {
      w.skipTaskbar = false; w.skipPager = false; w.skipSwitcher = false; w.minimized = false;
    } else if (operation === "close") {
      w.closeWindow();
    } else if (operation === "activate") {
      if ("activeWindow" in workspace) workspace.activeWindow = w; else workspace.activeClient = w;
    }
    break;
  }
)JS";

}  // namespace

std::string KWinOperationScript(KWinOperation operation, const std::string& id, const std::string& title,
                                const KWinAnswer& answer) {
  if (operation != KWinOperation::Find && operation != KWinOperation::List && !IsKWinWindowId(id)) return "";
  if (!IsBusName(answer.destination) || answer.token.empty()) return "";
  using nlohmann::json;
  auto literal = [](const std::string& text) {
    // ASCII-only JSON: a valid JavaScript string literal, line separators included.
    return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  };
  std::string text = "(function () {\n";
  text += "  var operation = " + literal(OperationName(operation)) + ";\n";
  text += "  var target = " + literal(id) + ";\n";
  text += "  var title = " + literal(title) + ";\n";
  text += kBody;
  text += "  callDBus(" + literal(answer.destination) + ", " + literal(kKWinReportPath) + ", " +
          literal(kKWinReportInterface) + ", \"Result\", " + literal(answer.token) + ", JSON.stringify(result));\n";
  text += "})();\n";
  return text;
}

}  // namespace win::wayland
