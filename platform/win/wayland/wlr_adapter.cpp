// The adapter of wlroots compositors without an interface of their own (labwc, river, Hyprland;
// sway too, when forced): the foreign-toplevel protocol lists every toplevel with its title
// and app id, and lets us minimize, activate and close it. It names no process, so the
// program is guessed from the app id (see app_match.h) and the guess is logged.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/win/wayland/app_match.h"
#include "platform/win/wayland/desktop_adapter.h"
#include "platform/win/wayland/handle_table.h"
#include "platform/win/wayland/program_path.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace win::wayland {
namespace {

constexpr int kReplyTimeoutMs = 2000;  // a compositor that stalls longer is taken as gone
constexpr uint32_t kProtocolVersion = 3;  // 3 adds the parent: a dialog is not a program of its own

class WlrAdapter;

struct Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  WlrAdapter* adapter = nullptr;
  std::string key;  // this toplevel's id in the handle table
  std::string title, appId;
  Toplevel* parent = nullptr;
  bool minimized = false;
  bool mapped = false;       // its first `done` has come: title and app id are known
  bool preexisting = false;  // there before the watch: listed by its first reconcile, not told as new
};

class WlrWatch;

class WlrAdapter : public DesktopAdapter {
 public:
  ~WlrAdapter() override;
  // Null when the compositor cannot be reached or lacks the protocol.
  static std::unique_ptr<WlrAdapter> Connect(const std::string& display);

  const char* Name() const override { return "wlroots"; }
  std::unique_ptr<WindowWatch> Watch() override;

  bool Exists(HWND hwnd) override {
    std::lock_guard lock(m_mutex);
    Roundtrip();
    return Find(hwnd) != nullptr;
  }

  bool IsVisible(HWND hwnd) override {
    std::lock_guard lock(m_mutex);
    Roundtrip();
    Toplevel* t = Find(hwnd);
    return t && !t->minimized;
  }

  // Hiding is minimizing; a compositor may ignore it (sway does).
  bool Show(HWND hwnd, bool visible) override {
    std::lock_guard lock(m_mutex);
    Roundtrip();
    Toplevel* t = Find(hwnd);
    if (!t) return false;
    bool was = !t->minimized;
    if (visible && t->minimized) {
      zwlr_foreign_toplevel_handle_v1_unset_minimized(t->handle);
    } else if (!visible && !t->minimized) {
      zwlr_foreign_toplevel_handle_v1_set_minimized(t->handle);
    }
    Roundtrip();
    return was;
  }

  bool Close(HWND hwnd) override {
    std::lock_guard lock(m_mutex);
    Toplevel* t = Find(hwnd);
    if (!t) return false;
    zwlr_foreign_toplevel_handle_v1_close(t->handle);
    return Flush();
  }

  bool Activate(HWND hwnd) override {
    std::lock_guard lock(m_mutex);
    Toplevel* t = Find(hwnd);
    if (!t || !m_seat) return false;
    zwlr_foreign_toplevel_handle_v1_activate(t->handle, m_seat);
    return Flush();
  }

  HWND FindByTitle(const std::string& title) override {
    std::lock_guard lock(m_mutex);
    Roundtrip();
    for (const auto& [handle, t] : m_toplevels)
      if (t->mapped && t->title == title) return m_handles.HandleFor(t->key);
    return 0;
  }

  // Under the watch's Read: what the compositor sent, as window events. False once it has gone.
  bool Pump(std::vector<WindowEvent>& events);
  // The protocol keeps our list current by itself: what is left is to list, once, the programs
  // there before the watch.
  bool Reconcile(std::vector<WindowEvent>& events);
  void StopWatching();

 private:
  friend struct Listeners;
  WlrAdapter() = default;

  Toplevel* Find(HWND hwnd) {
    if (!m_display || wl_display_get_error(m_display) != 0) return nullptr;  // the compositor has gone, and its windows
    std::string key;
    if (!m_handles.IdOf(hwnd, key)) return nullptr;
    auto it = m_byKey.find(key);
    return it == m_byKey.end() ? nullptr : it->second;
  }

  // A full socket keeps the rest for the next flush: the request is on its way all the same.
  bool Flush() { return m_display && (wl_display_flush(m_display) >= 0 || errno == EAGAIN); }
  bool ReadAvailable(int timeoutMs);
  bool Roundtrip();

  void OnGlobal(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  void OnToplevel(zwlr_foreign_toplevel_handle_v1* handle);
  void OnDone(Toplevel* t);
  void Admit(Toplevel* t, bool before);
  void OnClosed(Toplevel* t);
  void Report(WindowEvent event);

  std::mutex m_mutex;  // the connection and everything below; callbacks run under it
  wl_display* m_display = nullptr;
  wl_registry* m_registry = nullptr;
  zwlr_foreign_toplevel_manager_v1* m_manager = nullptr;
  wl_seat* m_seat = nullptr;
  std::string m_socketPath;
  bool m_started = false;
  uint64_t m_serial = 0;
  std::map<zwlr_foreign_toplevel_handle_v1*, std::unique_ptr<Toplevel>> m_toplevels;
  std::map<std::string, Toplevel*> m_byKey;
  HandleTable m_handles;

  // While watched: one report per program, as with sway (a program's second window, or a
  // dialog, is not a second copy).
  bool m_watching = false;
  bool m_listedBefore = false;  // the watch has listed the programs there before it
  int m_wake = -1;  // an eventfd: reports are waiting (events read by an operation's roundtrip)
  std::vector<WindowEvent> m_pending;
  std::map<std::string, long> m_windowProgram;  // reported program's toplevels -> the guessed process
  std::map<long, HWND> m_programs;              // guessed process -> the handle it was reported under
  std::set<std::string> m_unmatched;            // app ids already logged as matching no process
};

class WlrWatch : public WindowWatch {
 public:
  WlrWatch(WlrAdapter& adapter, int epoll) : m_adapter(adapter), m_epoll(epoll) {}
  ~WlrWatch() override {
    m_adapter.StopWatching();
    ::close(m_epoll);
  }
  int Fd() const override { return m_epoll; }
  bool Read(std::vector<WindowEvent>& events) override { return m_adapter.Pump(events); }
  bool Reconcile(std::vector<WindowEvent>& events) override { return m_adapter.Reconcile(events); }

 private:
  WlrAdapter& m_adapter;
  int m_epoll;
};

struct Listeners {
  static void Global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    static_cast<WlrAdapter*>(data)->OnGlobal(registry, name, interface, version);
  }
  static void GlobalRemove(void*, wl_registry*, uint32_t) {}
  static void NewToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
    static_cast<WlrAdapter*>(data)->OnToplevel(handle);
  }
  static void Finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
    auto* adapter = static_cast<WlrAdapter*>(data);
    zwlr_foreign_toplevel_manager_v1_destroy(manager);
    adapter->m_manager = nullptr;
    Log("the compositor stopped listing toplevels: native Wayland programs go unmetered");
  }
  static Toplevel* Of(void* data) { return static_cast<Toplevel*>(data); }
  static void Title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) { Of(data)->title = title; }
  static void AppId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* appId) { Of(data)->appId = appId; }
  static void OutputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void OutputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void State(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
    bool minimized = false;
    size_t count = states->size / sizeof(uint32_t);
    for (size_t i = 0; i < count; ++i) {
      uint32_t state;
      std::memcpy(&state, static_cast<const char*>(states->data) + i * sizeof state, sizeof state);
      minimized = minimized || state == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED;
    }
    Of(data)->minimized = minimized;
  }
  static void Done(void* data, zwlr_foreign_toplevel_handle_v1*) { Of(data)->adapter->OnDone(Of(data)); }
  static void Closed(void* data, zwlr_foreign_toplevel_handle_v1*) { Of(data)->adapter->OnClosed(Of(data)); }
  static void Parent(void* data, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1* parent) {
    Of(data)->parent = parent ? Of(zwlr_foreign_toplevel_handle_v1_get_user_data(parent)) : nullptr;
  }
  static void SyncDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
};

const wl_registry_listener kRegistryListener = {Listeners::Global, Listeners::GlobalRemove};
const zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {Listeners::NewToplevel, Listeners::Finished};
const zwlr_foreign_toplevel_handle_v1_listener kHandleListener = {
    Listeners::Title, Listeners::AppId, Listeners::OutputEnter, Listeners::OutputLeave, Listeners::State,
    Listeners::Done,  Listeners::Closed, Listeners::Parent};
const wl_callback_listener kSyncListener = {Listeners::SyncDone};

void WlrAdapter::OnGlobal(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 && !m_manager) {
    uint32_t bound = std::min(version, kProtocolVersion);
    m_manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, bound));
    zwlr_foreign_toplevel_manager_v1_add_listener(m_manager, &kManagerListener, this);
    if (bound < kProtocolVersion)
      Log("the compositor lists toplevels without their parents: a dialog may be taken for a program");
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !m_seat) {
    m_seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
}

void WlrAdapter::OnToplevel(zwlr_foreign_toplevel_handle_v1* handle) {
  auto t = std::make_unique<Toplevel>();
  t->handle = handle;
  t->adapter = this;
  t->key = "wlr:" + std::to_string(++m_serial);  // the proxy's address may come again; this does not
  t->preexisting = !m_started;
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, t.get());
  m_byKey[t->key] = t.get();
  m_toplevels[handle] = std::move(t);
}

void WlrAdapter::Report(WindowEvent event) {
  m_pending.push_back(std::move(event));
  uint64_t one = 1;
  if (m_wake >= 0) (void)!::write(m_wake, &one, sizeof one);
}

void WlrAdapter::OnDone(Toplevel* t) {
  if (t->mapped) return;  // later changes of title or state
  t->mapped = true;
  if (t->preexisting || !m_watching) return;
  Admit(t, false);
}

void WlrAdapter::Admit(Toplevel* t, bool before) {
  if (t->parent) {
    // A dialog belongs to its owner's program, when that one was reported.
    auto owner = m_windowProgram.find(t->parent->key);
    if (owner != m_windowProgram.end()) m_windowProgram[t->key] = owner->second;
    return;
  }
  std::vector<ProcessGuess> guesses =
      GuessProcesses(t->appId, CompositorClients(m_socketPath), ApplicationFolders(), std::getenv("PATH") ? std::getenv("PATH") : "");
  if (guesses.empty()) {
    // X11 programs end here too: their process is XWayland's client, not the compositor's.
    if (m_unmatched.insert(t->appId).second)
      Log("no process of the compositor's clients runs app id \"" + t->appId + "\" (window \"" + t->title +
          "\"): not metered here (an X11 program is reported by the X11 side)");
    return;
  }
  // A process not yet reported is a new copy; else this is another window of a running one.
  const ProcessGuess* chosen = &guesses.front();
  for (const ProcessGuess& guess : guesses)
    if (!m_programs.count(guess.pid)) {
      chosen = &guess;
      break;
    }
  m_windowProgram[t->key] = chosen->pid;
  if (m_programs.count(chosen->pid)) return;
  HWND handle = m_handles.HandleFor(t->key);
  m_programs[chosen->pid] = handle;
  std::string executable = ProgramPath(chosen->pid, t->appId);
  Log("guessed the program of window \"" + t->title + "\" (app id \"" + t->appId + "\"): process " +
      std::to_string(chosen->pid) + ", " + (executable.empty() ? "?" : executable) + ", from " + chosen->how);
  Report({true, handle, executable, before});
}

bool WlrAdapter::Reconcile(std::vector<WindowEvent>& events) {
  std::lock_guard lock(m_mutex);
  bool alive = Roundtrip();
  if (m_watching && !m_listedBefore) {
    m_listedBefore = true;
    // Owners before their dialogs: a dialog joins its owner's program.
    for (bool dialogs : {false, true})
      for (auto& [handle, t] : m_toplevels)
        if (t->preexisting && t->mapped && (t->parent != nullptr) == dialogs) {
          t->preexisting = false;
          Admit(t.get(), true);
        }
  }
  for (auto& event : m_pending) events.push_back(std::move(event));
  m_pending.clear();
  return alive;
}

void WlrAdapter::OnClosed(Toplevel* t) {
  std::string key = t->key;
  HWND own = m_handles.Find(key);
  auto window = m_windowProgram.find(key);
  if (window == m_windowProgram.end()) {
    if (own) m_handles.Forget(own);  // a window met only by a search
  } else {
    long program = window->second;
    m_windowProgram.erase(window);
    auto reported = m_programs.find(program);
    if (own && (reported == m_programs.end() || reported->second != own)) m_handles.Forget(own);
    bool more = false;
    for (const auto& [other, owner] : m_windowProgram) more = more || owner == program;
    if (!more && reported != m_programs.end()) {
      if (m_watching) Report({false, reported->second, ""});
      m_handles.Forget(reported->second);
      m_programs.erase(reported);
    }
  }
  for (auto& [handle, other] : m_toplevels)
    if (other->parent == t) other->parent = nullptr;
  m_byKey.erase(key);
  zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
  m_toplevels.erase(t->handle);  // t is gone
}

// Reads what has come, waiting timeoutMs at most, and runs the callbacks. False once the
// connection has failed.
bool WlrAdapter::ReadAvailable(int timeoutMs) {
  while (wl_display_prepare_read(m_display) != 0)
    if (wl_display_dispatch_pending(m_display) < 0) return false;
  Flush();
  pollfd fd{wl_display_get_fd(m_display), POLLIN, 0};
  if (::poll(&fd, 1, timeoutMs) > 0) {
    if (wl_display_read_events(m_display) < 0) return false;
  } else {
    wl_display_cancel_read(m_display);
  }
  return wl_display_dispatch_pending(m_display) >= 0 && wl_display_get_error(m_display) == 0;
}

// Everything the compositor sent before now has been read: our picture is current.
bool WlrAdapter::Roundtrip() {
  if (!m_display || wl_display_get_error(m_display) != 0) return false;
  bool done = false;
  wl_callback* callback = wl_display_sync(m_display);
  wl_callback_add_listener(callback, &kSyncListener, &done);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadAvailable(static_cast<int>(left.count()))) break;
  }
  wl_callback_destroy(callback);  // a late answer finds no listener
  return done;
}

bool WlrAdapter::Pump(std::vector<WindowEvent>& events) {
  std::lock_guard lock(m_mutex);
  uint64_t count;
  (void)!::read(m_wake, &count, sizeof count);
  bool alive = ReadAvailable(0);
  for (auto& event : m_pending) events.push_back(std::move(event));
  m_pending.clear();
  return alive;
}

void WlrAdapter::StopWatching() {
  std::lock_guard lock(m_mutex);
  m_watching = false;
  m_listedBefore = false;
  m_pending.clear();
  // A later watch starts afresh, as a new subscription would: these windows' ends are nobody's.
  m_windowProgram.clear();
  m_programs.clear();
}

std::unique_ptr<WindowWatch> WlrAdapter::Watch() {
  std::lock_guard lock(m_mutex);
  if (m_watching || !m_manager) return nullptr;  // one watch at a time: the reports are its
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return nullptr;
  epoll_event display{}, wake{};
  display.events = wake.events = EPOLLIN;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wl_display_get_fd(m_display), &display) != 0 ||
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0) {
    ::close(epoll);
    return nullptr;
  }
  Roundtrip();  // windows already there are listed by the watch, not told as new
  for (auto& [handle, t] : m_toplevels)
    if (t->mapped) t->preexisting = true;
  m_watching = true;
  return std::make_unique<WlrWatch>(*this, epoll);
}

WlrAdapter::~WlrAdapter() {
  for (auto& [handle, t] : m_toplevels) zwlr_foreign_toplevel_handle_v1_destroy(handle);
  if (m_manager) zwlr_foreign_toplevel_manager_v1_destroy(m_manager);
  if (m_seat) wl_seat_destroy(m_seat);
  if (m_registry) wl_registry_destroy(m_registry);
  if (m_display) wl_display_disconnect(m_display);
  if (m_wake >= 0) ::close(m_wake);
}

std::unique_ptr<WlrAdapter> WlrAdapter::Connect(const std::string& display) {
  std::unique_ptr<WlrAdapter> adapter(new WlrAdapter);
  std::lock_guard lock(adapter->m_mutex);
  adapter->m_display = wl_display_connect(display.c_str());
  adapter->m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!adapter->m_display || adapter->m_wake < 0) return nullptr;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  adapter->m_socketPath = display[0] == '/' ? display : std::string(runtime ? runtime : "") + "/" + display;
  adapter->m_registry = wl_display_get_registry(adapter->m_display);
  wl_registry_add_listener(adapter->m_registry, &kRegistryListener, adapter.get());
  if (!adapter->Roundtrip() || !adapter->m_manager) return nullptr;
  adapter->Roundtrip();  // the toplevels there now: known (for searches), never reported
  adapter->m_started = true;
  return adapter;
}

}  // namespace

std::unique_ptr<DesktopAdapter> CreateWlrAdapter(const std::string& display) {
  if (display.empty()) return nullptr;
  return WlrAdapter::Connect(display);
}

}  // namespace win::wayland
