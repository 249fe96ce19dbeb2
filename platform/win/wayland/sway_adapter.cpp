// The sway adapter: window events from a subscribed IPC connection, operations as sway
// commands on the window's container id. XWayland views are left to the X11 side.
#include <poll.h>

#include <mutex>
#include <map>

#include "platform/win/wayland/desktop_adapter.h"
#include "platform/win/wayland/handle_table.h"
#include "platform/win/wayland/program_reports.h"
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
  long pid;
  std::string appId;
};

void CollectViews(const json& node, bool inScratchpad, std::vector<View>& out) {
  if (!node.is_object()) return;
  if (Text(node, "type") == "workspace" && Text(node, "name") == kScratchpad) inScratchpad = true;
  if (IsNativeView(node))
    out.push_back({std::to_string(Number(node, "id")), Text(node, "name"), inScratchpad,
                   static_cast<long>(Number(node, "pid")), Text(node, "app_id")});
  for (const char* list : {"nodes", "floating_nodes"}) {
    auto it = node.find(list);
    if (it != node.end() && it->is_array())
      for (const auto& child : *it) CollectViews(child, inScratchpad, out);
  }
}

// One report per process (see ProgramReports).
class SwayWatch : public WindowWatch {
 public:
  SwayWatch(std::unique_ptr<SwayIpc> ipc, HandleTable& handles) : m_ipc(std::move(ipc)), m_reports(handles) {}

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

  // The tree is asked for on the events' own connection: the events sent before it are taken
  // first, in order, and the tree is newer than all of them.
  bool Reconcile(std::vector<WindowEvent>& events) override {
    if (!m_ipc->Send(kSwayGetTree, "")) return false;
    for (;;) {
      uint32_t type;
      std::string payload;
      if (!m_ipc->Receive(type, payload)) return false;
      if (type == kSwayWindowEvent) Handle(json::parse(payload, nullptr, false), events);
      if (type != kSwayGetTree) continue;
      json tree = json::parse(payload, nullptr, false);
      if (!tree.is_object()) return true;  // no list this time: the next one
      std::vector<View> views;
      CollectViews(tree, false, views);
      std::vector<ProgramReports::Listed> listed;
      for (const View& view : views) listed.push_back({view.id, view.pid, view.appId});
      m_reports.Reconcile(listed, events);
      return true;
    }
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
    std::string window = std::to_string(Number(*container, "id"));
    if (change == "new")
      m_reports.Opened(window, static_cast<long>(Number(*container, "pid")), Text(*container, "app_id"), events);
    else if (change == "close")
      m_reports.Closed(window, events);
  }

  std::unique_ptr<SwayIpc> m_ipc;
  ProgramReports m_reports;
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
