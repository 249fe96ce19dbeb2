// The sway adapter: window events from a subscribed IPC connection, operations as sway
// commands on the window's container id. XWayland views are left to the X11 side.
#include <poll.h>

#include <mutex>
#include <map>

#include "platform/win/wayland/desktop_adapter.h"
#include "platform/win/wayland/handle_table.h"
#include "platform/win/wayland/program_path.h"
#include "platform/win/wayland/sway_ipc.h"

namespace win::wayland {
namespace {

using nlohmann::json;

constexpr int kReplyTimeoutMs = 2000;  // a compositor that stalls longer is taken as gone
constexpr const char* kScratchpad = "__i3_scratch";

std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool Flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

int64_t Number(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Views are the containers that carry a shell; X11 ones ("xwayland") are the X watcher's.
bool IsNativeView(const json& node) {
  return node.is_object() && node.contains("shell") && Text(node, "shell") != "xwayland";
}

struct View {
  std::string id;
  std::string title;
  bool hidden;  // in the scratchpad
};

void CollectViews(const json& node, bool inScratchpad, std::vector<View>& out) {
  if (!node.is_object()) return;
  if (Text(node, "type") == "workspace" && Text(node, "name") == kScratchpad) inScratchpad = true;
  if (IsNativeView(node)) out.push_back({std::to_string(Number(node, "id")), Text(node, "name"), inScratchpad});
  for (const char* list : {"nodes", "floating_nodes"}) {
    auto it = node.find(list);
    if (it != node.end() && it->is_array())
      for (const auto& child : *it) CollectViews(child, inScratchpad, out);
  }
}

// One report per process: its first window starts it, its last window's end ends it. sway does
// not say which toplevel is a dialog of another, and a program's dialog must not count as a
// second copy of the program.
class SwayWatch : public WindowWatch {
 public:
  SwayWatch(std::unique_ptr<SwayIpc> ipc, HandleTable& handles) : m_ipc(std::move(ipc)), m_handles(handles) {}

  int Fd() const override { return m_ipc->Fd(); }

  bool Read(std::vector<WindowEvent>& events) override {
    do {
      uint32_t type;
      std::string payload;
      if (!m_ipc->Receive(type, payload)) return false;
      if (type == kSwayWindowEvent) Handle(json::parse(payload, nullptr, false), events);
    } while (Waiting());
    return true;
  }

 private:
  bool Waiting() {
    pollfd fd{m_ipc->Fd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }

  void Handle(const json& event, std::vector<WindowEvent>& events) {
    if (!event.is_object()) return;
    auto container = event.find("container");
    if (container == event.end() || !IsNativeView(*container)) return;
    std::string change = Text(event, "change");
    int64_t id = Number(*container, "id");
    if (change == "new") {
      if (m_windows.count(id)) return;
      int64_t pid = Number(*container, "pid");
      int64_t program = pid > 0 ? pid : -id;  // a window whose process is unknown stands alone
      m_windows[id] = program;
      if (m_programs.count(program)) return;
      HWND handle = m_handles.HandleFor(std::to_string(id));
      m_programs[program] = handle;
      events.push_back({true, handle, ProgramPath(static_cast<long>(pid), Text(*container, "app_id"))});
    } else if (change == "close") {
      HWND own = m_handles.Find(std::to_string(id));
      auto window = m_windows.find(id);
      if (window == m_windows.end()) {
        if (own) m_handles.Forget(own);  // a window met only by a search
        return;
      }
      int64_t program = window->second;
      m_windows.erase(window);
      auto reported = m_programs.find(program);
      if (own && (reported == m_programs.end() || reported->second != own)) m_handles.Forget(own);
      for (const auto& [other, owner] : m_windows)
        if (owner == program) return;  // the program still shows a window
      if (reported == m_programs.end()) return;
      events.push_back({false, reported->second, ""});
      // sway never gives a container id twice, and the handle count goes on past this one.
      m_handles.Forget(reported->second);
      m_programs.erase(reported);
    }
  }

  std::unique_ptr<SwayIpc> m_ipc;
  HandleTable& m_handles;
  std::map<int64_t, int64_t> m_windows;  // open native windows: container id -> program
  std::map<int64_t, HWND> m_programs;    // program (process) -> the handle it was reported under
};

class SwayAdapter : public DesktopAdapter {
 public:
  SwayAdapter(std::string path, std::unique_ptr<SwayIpc> commands)
      : m_path(std::move(path)), m_commands(std::move(commands)) {}

  const char* Name() const override { return "sway"; }

  std::unique_ptr<WindowWatch> Watch() override {
    auto ipc = SwayIpc::Connect(m_path, kReplyTimeoutMs);  // idle waits are poll's, not recv's
    if (!ipc) return nullptr;
    json reply = ipc->Request(kSwaySubscribe, R"(["window"])");
    if (!reply.is_object() || !Flag(reply, "success")) {
      Log("sway refused the window events; native Wayland programs go unmetered");
      return nullptr;
    }
    return std::make_unique<SwayWatch>(std::move(ipc), m_handles);
  }

  bool Exists(HWND hwnd) override {
    View view;
    return FindView(hwnd, view);
  }

  bool IsVisible(HWND hwnd) override {
    View view;
    return FindView(hwnd, view) && !view.hidden;
  }

  bool Show(HWND hwnd, bool visible) override {
    View view;
    if (!FindView(hwnd, view)) return false;
    if (visible && view.hidden) {
      // Out of the scratchpad it floats; back among the tiles, as it was before it was hidden.
      if (Command("[con_id=" + view.id + "] scratchpad show")) Command("[con_id=" + view.id + "] floating disable");
    } else if (!visible && !view.hidden) {
      Command("[con_id=" + view.id + "] move scratchpad");
    }
    return !view.hidden;
  }

  // sway's kill is the polite request: xdg_toplevel.close, which the program may answer as it likes.
  bool Close(HWND hwnd) override { return OnView(hwnd, "kill"); }
  bool Activate(HWND hwnd) override { return OnView(hwnd, "focus"); }

  HWND FindByTitle(const std::string& title) override {
    for (const View& view : Views())
      if (view.title == title) return m_handles.HandleFor(view.id);
    return 0;
  }

 private:
  bool OnView(HWND hwnd, const std::string& command) {
    std::string id;
    return m_handles.IdOf(hwnd, id) && Command("[con_id=" + id + "] " + command);
  }

  bool FindView(HWND hwnd, View& found) {
    std::string id;
    if (!m_handles.IdOf(hwnd, id)) return false;
    for (const View& view : Views())
      if (view.id == id) {
        found = view;
        return true;
      }
    return false;
  }

  std::vector<View> Views() {
    std::vector<View> views;
    CollectViews(Request(kSwayGetTree, ""), false, views);
    return views;
  }

  bool Command(const std::string& command) {
    json reply = Request(kSwayRunCommand, command);
    if (!reply.is_array() || reply.empty()) return false;
    for (const auto& result : reply)
      if (!result.is_object() || !Flag(result, "success")) return false;
    return true;
  }

  // A broken connection is made again once; the compositor may have been restarted.
  json Request(uint32_t type, const std::string& payload) {
    std::lock_guard lock(m_mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!m_commands) m_commands = SwayIpc::Connect(m_path, kReplyTimeoutMs);
      if (!m_commands) break;
      json reply = m_commands->Request(type, payload);
      if (!reply.is_discarded()) return reply;
      m_commands.reset();
    }
    return json::value_t::discarded;
  }

  std::string m_path;
  std::mutex m_mutex;
  std::unique_ptr<SwayIpc> m_commands;
  HandleTable m_handles;
};

}  // namespace

std::unique_ptr<DesktopAdapter> CreateSwayAdapter(const std::string& socketPath) {
  auto commands = SwayIpc::Connect(socketPath, kReplyTimeoutMs);
  if (!commands) return nullptr;
  return std::make_unique<SwayAdapter>(socketPath, std::move(commands));
}

}  // namespace win::wayland
