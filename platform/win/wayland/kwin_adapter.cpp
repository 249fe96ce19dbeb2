// The KWin adapter. KWin tells no outside client about other programs' windows, but it runs
// scripts it is given over the session bus, and a script may call out on that bus. The agent's
// package ships one resident script that reports every native window's opening and end to our
// bus name; each operation (hide, show, close, activate, a question about a window) is a short
// script of its own, loaded, run once, answering on the caller's own connection, and unloaded.
// X11 windows are left to the X11 watcher.
#include <dlfcn.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "platform/win/wayland/desktop_adapter.h"
#include "platform/win/wayland/handle_table.h"
#include "platform/win/wayland/kwin_script.h"
#include "platform/win/wayland/program_reports.h"
#include "platform/win/wayland/session_bus.h"

namespace win::wayland {
namespace {

using nlohmann::json;

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kEventsPlugin = "meter-agent-window-events";
constexpr uint64_t kReplyTimeoutUs = 2'000'000;  // a compositor that stalls longer is taken as gone

struct SlotCloser {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotCloser>;

Bus OpenSessionBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  sd_bus_set_method_call_timeout(bus, kReplyTimeoutUs);
  return Bus(bus);
}

// Loads a script file under a plugin name and starts it: KWin's id of the script, or -1.
int LoadScript(sd_bus* bus, const std::string& file, const std::string& plugin) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int32_t id = -1;
  if (sd_bus_call_method(bus, kKWin, "/Scripting", "org.kde.kwin.Scripting", "loadScript", &error, &reply, "ss",
                         file.c_str(), plugin.c_str()) < 0 ||
      sd_bus_message_read(reply, "i", &id) < 0)
    id = -1;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (id < 0) return -1;
  // The script's object: "/<id>" in KWin 5, "/Scripting/Script<id>" in KWin 6.
  bool run = false;
  for (const std::string& object : {"/" + std::to_string(id), "/Scripting/Script" + std::to_string(id)}) {
    run = sd_bus_call_method(bus, kKWin, object.c_str(), "org.kde.kwin.Script", "run", &error, nullptr, "") >= 0;
    sd_bus_error_free(&error);
    if (run) break;
  }
  return run ? id : -1;
}

void UnloadScript(sd_bus* bus, const std::string& plugin) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_call_method(bus, kKWin, "/Scripting", "org.kde.kwin.Scripting", "unloadScript", &error, nullptr, "s",
                     plugin.c_str());
  sd_bus_error_free(&error);
}

// Only KWin's own connection may report windows or answer questions.
bool FromKWin(sd_bus_message* m, const std::string& kwinOwner) {
  const char* sender = sd_bus_message_get_sender(m);
  return sender && !kwinOwner.empty() && kwinOwner == sender;
}

int Refuse(sd_bus_message* m) {
  return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "only the compositor reports windows");
}

long ParsePid(const char* text) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  long pid = std::strtol(text, &end, 10);
  return *end == '\0' && pid > 0 && pid < (1L << 22) + 1 ? pid : 0;
}

// Runs a one-off script: KWin reads scripts from files, so the text goes into one in the user's
// private runtime folder, readable there (KWin may run as another user than this process when
// tested as root); elsewhere ours alone. `wait` takes the answer; the script is unloaded after.
void RunOnce(sd_bus* bus, const std::string& text, const std::string& plugin, const std::function<void()>& wait) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  bool privateFolder = runtime && *runtime;
  std::string file = std::string(privateFolder ? runtime : "/tmp") + "/meter-agent-kwin-XXXXXX.js";
  int fd = ::mkstemps(file.data(), 3);
  if (fd < 0) return;
  if (privateFolder) ::fchmod(fd, 0644);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (written && LoadScript(bus, file, plugin) >= 0) wait();
  UnloadScript(bus, plugin);
  ::unlink(file.c_str());
}

// Processes the bus until `done`, for the reply time at most.
void WaitOn(sd_bus* bus, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kReplyTimeoutUs);
  while (!done()) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || sd_bus_wait(bus, static_cast<uint64_t>(left.count())) < 0) return;
  }
}

// The file of the resident script: beside this library (a build, a copy), or where the
// package puts it, relative to the library's folder.
std::string EventsScript() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&EventsScript), &info) || !info.dli_fname) return "";
  std::filesystem::path dir = std::filesystem::path(info.dli_fname).parent_path();
  for (const auto& candidate : {dir / kKWinEventsScriptName, dir / "../../share/meter-agent" / kKWinEventsScriptName}) {
    std::error_code ignored;
    if (std::filesystem::is_regular_file(candidate, ignored))
      return std::filesystem::weakly_canonical(candidate, ignored).string();
  }
  return "";
}

// One report per process (see ProgramReports).
class KWinWatch : public WindowWatch {
 public:
  explicit KWinWatch(HandleTable& handles) : m_reports(handles) {}
  ~KWinWatch() override {
    // Only the script this watch loaded: a watch refused the bus name leaves the other agent's.
    if (m_loaded && !m_gone) UnloadScript(m_bus.get(), kEventsPlugin);
  }

  // Empty when ready, else why not.
  std::string Start(const std::string& script) {
    m_bus = OpenSessionBus();
    if (!m_bus) return "no session bus";
    m_kwin = NameOwner(m_bus.get(), kKWin);
    if (m_kwin.empty()) return "KWin is not on the session bus";
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Added", "ssss", "", OnAdded, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Removed", "s", "", OnRemoved, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Result", "ss", "", OnListed, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(m_bus.get(), &slot, kKWinReportPath, kKWinReportInterface, vtable, this) < 0)
      return "no object on the session bus";
    m_object.reset(slot);
    std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                       kKWin + "'";
    if (sd_bus_add_match(m_bus.get(), &slot, rule.c_str(), OnOwnerChanged, this) < 0) return "no match on the bus";
    m_match.reset(slot);
    if (sd_bus_request_name(m_bus.get(), kKWinReportService, 0) < 0)
      return std::string("the bus name ") + kKWinReportService + " is taken (another agent in this session?)";
    UnloadScript(m_bus.get(), kEventsPlugin);  // left by an agent that ended without unloading it
    if (LoadScript(m_bus.get(), script, kEventsPlugin) < 0) return "KWin did not run " + script;
    m_loaded = true;
    return "";
  }

  int Fd() const override { return sd_bus_get_fd(m_bus.get()); }

  bool Read(std::vector<WindowEvent>& events) override {
    int r;
    while ((r = sd_bus_process(m_bus.get(), nullptr)) > 0) {
    }
    if (r < 0) m_gone = true;
    events.insert(events.end(), m_pending.begin(), m_pending.end());
    m_pending.clear();
    return !m_gone;
  }

  // A script lists KWin's windows and answers on this connection, after the resident script's
  // reports sent before it: those are taken first, and the list is newer than all of them.
  bool Reconcile(std::vector<WindowEvent>& events) override {
    if (!m_gone) {
      const char* unique = nullptr;
      sd_bus_get_unique_name(m_bus.get(), &unique);
      std::string token = std::to_string(++m_token);
      std::string text = KWinOperationScript(KWinOperation::List, "", "", {unique ? unique : "", token});
      m_list.reset();
      m_listToken = token;
      if (!text.empty())
        RunOnce(m_bus.get(), text, "meter-agent-list-" + std::to_string(::getpid()) + "-" + token,
                [&] { WaitOn(m_bus.get(), [&] { return m_gone || m_list.has_value(); }); });
      if (m_list) {
        json answer = json::parse(*m_list, nullptr, false);
        std::vector<ProgramReports::Listed> listed;
        bool whole = answer.is_object() && answer.contains("windows") && answer["windows"].is_array();
        if (whole)
          for (const json& w : answer["windows"]) {
            if (!w.is_array() || w.size() != 4 || !w[0].is_string() || !w[1].is_string() || !w[3].is_string()) continue;
            std::string id = w[0].get<std::string>();
            if (IsKWinWindowId(id))
              listed.push_back({id, ParsePid(w[1].get<std::string>().c_str()), w[3].get<std::string>()});
          }
        if (whole) m_reports.Reconcile(listed, m_pending);
      }
    }
    // What came during the calls waits in sd-bus's queue, where poll cannot see it: taken now.
    return Read(events);
  }

 private:
  static int OnAdded(sd_bus_message* m, void* self, sd_bus_error*) {
    return static_cast<KWinWatch*>(self)->Added(m);
  }
  static int OnRemoved(sd_bus_message* m, void* self, sd_bus_error*) {
    return static_cast<KWinWatch*>(self)->Removed(m);
  }
  static int OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && after && !*after)
      static_cast<KWinWatch*>(self)->m_gone = true;
    return 0;
  }

  int Added(sd_bus_message* m) {
    if (!FromKWin(m, m_kwin)) return Refuse(m);
    const char *id = nullptr, *pidText = nullptr, *caption = nullptr, *resourceClass = nullptr;
    int r = sd_bus_message_read(m, "ssss", &id, &pidText, &caption, &resourceClass);
    if (r < 0) return r;
    if (IsKWinWindowId(id)) m_reports.Opened(id, ParsePid(pidText), resourceClass, m_pending);
    return sd_bus_reply_method_return(m, "");
  }

  static int OnListed(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* watch = static_cast<KWinWatch*>(self);
    if (!FromKWin(m, watch->m_kwin)) return Refuse(m);
    const char *token = nullptr, *result = nullptr;
    int r = sd_bus_message_read(m, "ss", &token, &result);
    if (r < 0) return r;
    if (token && watch->m_listToken == token) watch->m_list = result ? result : "";
    return sd_bus_reply_method_return(m, "");
  }

  int Removed(sd_bus_message* m) {
    if (!FromKWin(m, m_kwin)) return Refuse(m);
    const char* id = nullptr;
    int r = sd_bus_message_read(m, "s", &id);
    if (r < 0) return r;
    if (IsKWinWindowId(id)) m_reports.Closed(id, m_pending);
    return sd_bus_reply_method_return(m, "");
  }

  ProgramReports m_reports;
  Bus m_bus;
  Slot m_object, m_match;
  std::string m_kwin;
  bool m_gone = false, m_loaded = false;
  std::vector<WindowEvent> m_pending;  // taken by the next Read
  uint64_t m_token = 0;
  std::string m_listToken;             // the answer awaited
  std::optional<std::string> m_list;   // its text, once come
};

class KWinAdapter : public DesktopAdapter {
 public:
  KWinAdapter(Bus bus, std::string script) : m_bus(std::move(bus)), m_script(std::move(script)) {}
  ~KWinAdapter() override = default;

  const char* Name() const override { return "kwin"; }

  std::unique_ptr<WindowWatch> Watch() override {
    auto watch = std::make_unique<KWinWatch>(m_handles);
    std::string why = watch->Start(m_script);
    if (why.empty()) return watch;
    Log("KWin's window events are not available (" + why + "); native Wayland programs go unmetered");
    return nullptr;
  }

  bool Exists(HWND hwnd) override { return On(hwnd, KWinOperation::Query).value("found", false); }
  bool IsVisible(HWND hwnd) override { return On(hwnd, KWinOperation::Query).value("visible", false); }
  bool Show(HWND hwnd, bool visible) override {
    return On(hwnd, visible ? KWinOperation::Show : KWinOperation::Hide).value("visible", false);
  }
  bool Close(HWND hwnd) override { return On(hwnd, KWinOperation::Close).value("found", false); }
  bool Activate(HWND hwnd) override { return On(hwnd, KWinOperation::Activate).value("found", false); }

  HWND FindByTitle(const std::string& title) override {
    std::lock_guard lock(m_mutex);
    json result = Run(KWinOperationScript(KWinOperation::Find, "", title, Answer()));
    auto id = result.find("id");
    if (id == result.end() || !id->is_string() || !IsKWinWindowId(id->get<std::string>())) return 0;
    return m_handles.HandleFor(id->get<std::string>());
  }

 private:
  json On(HWND hwnd, KWinOperation operation) {
    std::string id;
    if (!m_handles.IdOf(hwnd, id) || !IsKWinWindowId(id)) return json::object();
    std::lock_guard lock(m_mutex);
    return Run(KWinOperationScript(operation, id, "", Answer()));
  }

  // Where the next script answers, under a token of its own (a late answer is not taken for
  // the next one's).
  KWinAnswer Answer() {
    if (!Connected()) return {};
    const char* unique = nullptr;
    sd_bus_get_unique_name(m_bus.get(), &unique);
    return {unique ? unique : "", std::to_string(++m_token)};
  }

  bool Connected() {
    if (m_bus && sd_bus_is_open(m_bus.get()) > 0) return true;
    m_object.reset();
    m_bus = OpenSessionBus();  // the bus or KWin restarted
    m_kwin.clear();
    return m_bus != nullptr;
  }

  // Runs one operation's script and waits for its answer: an empty object when none came.
  json Run(const std::string& text) {
    if (text.empty() || !Connected()) return json::object();
    if (!m_object) {
      static const sd_bus_vtable vtable[] = {SD_BUS_VTABLE_START(0),
                                             SD_BUS_METHOD("Result", "ss", "", OnResult, SD_BUS_VTABLE_UNPRIVILEGED),
                                             SD_BUS_VTABLE_END};
      sd_bus_slot* slot = nullptr;
      if (sd_bus_add_object_vtable(m_bus.get(), &slot, kKWinReportPath, kKWinReportInterface, vtable, this) < 0)
        return json::object();
      m_object.reset(slot);
    }
    m_kwin = NameOwner(m_bus.get(), kKWin);
    if (m_kwin.empty()) return json::object();

    std::string plugin = "meter-agent-operation-" + std::to_string(::getpid()) + "-" + std::to_string(m_token);
    m_answer.reset();
    RunOnce(m_bus.get(), text, plugin, [&] { WaitOn(m_bus.get(), [&] { return m_answer.has_value(); }); });
    if (!m_answer) return json::object();
    json result = json::parse(*m_answer, nullptr, false);
    return result.is_object() ? result : json::object();
  }

  static int OnResult(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* adapter = static_cast<KWinAdapter*>(self);
    if (!FromKWin(m, adapter->m_kwin)) return Refuse(m);
    const char *token = nullptr, *result = nullptr;
    int r = sd_bus_message_read(m, "ss", &token, &result);
    if (r < 0) return r;
    if (token && std::to_string(adapter->m_token) == token) adapter->m_answer = result ? result : "";
    return sd_bus_reply_method_return(m, "");
  }

  std::mutex m_mutex;  // the operations' connection is one thread's at a time
  Bus m_bus;
  Slot m_object;
  std::string m_script, m_kwin;
  uint64_t m_token = 0;
  std::optional<std::string> m_answer;
  HandleTable m_handles;
};

}  // namespace

std::unique_ptr<DesktopAdapter> CreateKWinAdapter() {
  Bus bus = OpenSessionBus();
  if (!bus || NameOwner(bus.get(), kKWin).empty()) return nullptr;
  std::string script = EventsScript();
  if (script.empty()) {
    Log(std::string("KWin runs, but its window script ") + kKWinEventsScriptName + " is missing beside the agent");
    return nullptr;
  }
  return std::make_unique<KWinAdapter>(std::move(bus), script);
}

}  // namespace win::wayland
