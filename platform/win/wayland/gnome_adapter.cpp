// The GNOME Shell adapter: our Shell extension (gnome-extension/) exports the windows on the
// shell's own session-bus connection; events come on a connection of the hook's thread,
// operations are method calls on another, under a lock. X11 windows are left to the X side.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/win/wayland/desktop_adapter.h"
#include "platform/win/wayland/handle_table.h"
#include "platform/win/wayland/program_reports.h"
#include "platform/win/wayland/session_bus.h"

namespace win::wayland {
namespace {

constexpr const char* kShell = "org.gnome.Shell";
constexpr const char* kPath = "/org/meteragent/Windows";
constexpr const char* kInterface = "org.meteragent.Windows1";
constexpr const char* kExtension = "window-meter@meter-agent";
constexpr uint64_t kCallTimeoutUs = 2'000'000;  // a shell that stalls longer is taken as gone

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The session bus of the desktop: DBUS_SESSION_BUS_ADDRESS as given (sd_bus_open_user would
// refuse a session bus of another user, which a service run as root may be meant to reach),
// else the user's bus at $XDG_RUNTIME_DIR/bus.
Bus OpenSession() {
  sd_bus* bus = nullptr;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) {
    if (sd_bus_new(&bus) < 0) return nullptr;
    Bus owned(bus);
    if (sd_bus_set_address(bus, address) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
      return nullptr;
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
    return owned;
  }
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
  return Bus(bus);
}

// The shell's unique name on the bus: empty when no GNOME Shell runs there.
std::string ShellOwner(sd_bus* bus) { return NameOwner(bus, kShell); }

struct ShellWindow {
  uint64_t id = 0;
  uint32_t pid = 0;
  std::string title, appId;
  bool x11 = false, visible = false;
};

// One report per process (see ProgramReports).
class GnomeWatch : public WindowWatch {
 public:
  GnomeWatch(Bus bus, HandleTable& handles) : m_bus(std::move(bus)), m_reports(handles) {}
  ~GnomeWatch() override {
    sd_bus_slot_unref(m_windowSlot);
    sd_bus_slot_unref(m_ownerSlot);
    if (m_poll >= 0) ::close(m_poll);
    if (m_wake >= 0) ::close(m_wake);
  }

  // Windows from the moment this returns: the matches are in place when it does. Whatever the
  // bus sent meanwhile is taken now, kept for the first Read, and Fd() made readable for it.
  bool Subscribe(const std::string& owner) {
    m_owner = owner;
    std::string windows = "type='signal',sender='" + owner + "',path='" + kPath + "',interface='" + kInterface + "'";
    std::string shellGone = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                            kShell + "'";
    if (sd_bus_add_match(m_bus.get(), &m_windowSlot, windows.c_str(), OnWindowSignal, this) < 0 ||
        sd_bus_add_match(m_bus.get(), &m_ownerSlot, shellGone.c_str(), OnOwnerChanged, this) < 0)
      return false;
    // Fd() is an epoll of the bus and of a wake-up for what was taken here.
    m_poll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event bus{}, wake{};
    bus.events = wake.events = EPOLLIN;
    bus.data.fd = sd_bus_get_fd(m_bus.get());
    wake.data.fd = m_wake;
    if (m_poll < 0 || m_wake < 0 || ::epoll_ctl(m_poll, EPOLL_CTL_ADD, bus.data.fd, &bus) != 0 ||
        ::epoll_ctl(m_poll, EPOLL_CTL_ADD, m_wake, &wake) != 0)
      return false;
    m_events = &m_pending;
    Process();
    m_events = nullptr;
    if (!m_pending.empty() || m_over) {
      uint64_t one = 1;
      (void)!::write(m_wake, &one, sizeof one);
    }
    return true;
  }

  int Fd() const override { return m_poll; }

  // The list is asked of the shell's own connection, which sent the signals: those sent before
  // it are taken first, in order, and the list is newer than all of them.
  bool Reconcile(std::vector<WindowEvent>& events) override {
    events.insert(events.end(), m_pending.begin(), m_pending.end());
    m_pending.clear();
    if (m_over) return false;
    sd_bus_slot* call = nullptr;
    m_listed.reset();
    if (sd_bus_call_method_async(m_bus.get(), &call, m_owner.c_str(), kPath, kInterface, "List", OnList, this, "") < 0)
      return !m_over;
    m_events = &events;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kCallTimeoutUs);
    while (!m_over && !m_listed) {
      int r = sd_bus_process(m_bus.get(), nullptr);
      if (r < 0) m_over = true;
      if (r != 0) continue;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || sd_bus_wait(m_bus.get(), static_cast<uint64_t>(left.count())) < 0) break;
    }
    sd_bus_slot_unref(call);  // a late answer finds no one
    if (m_listed && *m_listed) m_reports.Reconcile(m_list, events);
    Process();  // what came behind the answer: poll would not see it in sd-bus's queue
    m_events = nullptr;
    m_list.clear();
    return !m_over;
  }

  bool Read(std::vector<WindowEvent>& events) override {
    uint64_t count;
    (void)!::read(m_wake, &count, sizeof count);
    events.insert(events.end(), m_pending.begin(), m_pending.end());
    m_pending.clear();
    m_events = &events;
    Process();
    m_events = nullptr;
    return !m_over;
  }

 private:
  // Everything the bus has sent, to the last byte read: nothing waits in sd-bus's buffer while
  // poll sleeps on the socket.
  void Process() {
    while (!m_over) {
      int r = sd_bus_process(m_bus.get(), nullptr);
      if (r < 0) m_over = true;
      if (r <= 0) break;
    }
  }

  // The extension's List: native windows only, as its signals tell them.
  static int OnList(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* watch = static_cast<GnomeWatch*>(self);
    watch->m_listed = false;
    watch->m_list.clear();
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_enter_container(m, 'a', "(tussbb)") < 0) return 0;
    for (;;) {
      uint64_t id;
      uint32_t pid;
      const char *title, *appId;
      int x11, visible;
      int r = sd_bus_message_read(m, "(tussbb)", &id, &pid, &title, &appId, &x11, &visible);
      if (r < 0) return 0;
      if (r == 0) break;
      if (!x11) watch->m_list.push_back({std::to_string(id), static_cast<long>(pid), appId});
    }
    watch->m_listed = true;
    return 0;
  }

  static int OnOwnerChanged(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<GnomeWatch*>(self)->m_over = true;
    return 0;
  }

  static int OnWindowSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* watch = static_cast<GnomeWatch*>(self);
    if (!watch->m_events) return 0;
    if (sd_bus_message_is_signal(m, kInterface, "WindowOpened")) {
      uint64_t id;
      uint32_t pid;
      const char *title, *appId;
      int x11;
      if (sd_bus_message_read(m, "tussb", &id, &pid, &title, &appId, &x11) < 0 || x11) return 0;
      watch->m_reports.Opened(std::to_string(id), static_cast<long>(pid), appId, *watch->m_events);
    } else if (sd_bus_message_is_signal(m, kInterface, "WindowClosed")) {
      uint64_t id;
      if (sd_bus_message_read(m, "t", &id) >= 0) watch->m_reports.Closed(std::to_string(id), *watch->m_events);
    }
    return 0;
  }

  Bus m_bus;
  ProgramReports m_reports;
  sd_bus_slot* m_windowSlot = nullptr;
  sd_bus_slot* m_ownerSlot = nullptr;
  int m_poll = -1, m_wake = -1;
  bool m_over = false;
  std::vector<WindowEvent> m_pending;            // taken while subscribing
  std::string m_owner;                           // the shell's connection
  std::optional<bool> m_listed;                  // the answer to List came (true: and was read)
  std::vector<ProgramReports::Listed> m_list;
  std::vector<WindowEvent>* m_events = nullptr;  // where Read puts what the signals tell
};

class GnomeAdapter : public DesktopAdapter {
 public:
  explicit GnomeAdapter(Bus calls) : m_calls(std::move(calls)) {}

  const char* Name() const override { return "gnome"; }

  std::unique_ptr<WindowWatch> Watch() override {
    std::string owner;
    {
      std::lock_guard lock(m_mutex);
      if (Connected()) owner = ShellOwner(m_calls.get());
    }
    Bus bus = owner.empty() ? nullptr : OpenSession();
    if (!bus) return nullptr;
    auto watch = std::make_unique<GnomeWatch>(std::move(bus), m_handles);
    if (!watch->Subscribe(owner)) return nullptr;
    return watch;
  }

  bool Exists(HWND hwnd) override {
    ShellWindow window;
    return FindWindow(hwnd, window);
  }

  bool IsVisible(HWND hwnd) override {
    ShellWindow window;
    return FindWindow(hwnd, window) && window.visible;
  }

  bool Show(HWND hwnd, bool visible) override {
    uint64_t id;
    if (!IdOf(hwnd, id)) return false;
    std::lock_guard lock(m_mutex);
    Message reply = Call("Show", "tb", id, static_cast<int>(visible));
    int wasVisible = 0;
    return reply && sd_bus_message_read(reply.get(), "b", &wasVisible) >= 0 && wasVisible;
  }

  // Close is the polite request (the window's delete): the program may ask its user, or refuse.
  bool Close(HWND hwnd) override { return OnWindow(hwnd, "Close"); }
  bool Activate(HWND hwnd) override { return OnWindow(hwnd, "Activate"); }

  HWND FindByTitle(const std::string& title) override {
    for (const ShellWindow& window : Windows())
      if (!window.x11 && window.title == title) return m_handles.HandleFor(std::to_string(window.id));
    return 0;
  }

  // Whether the shell answers for our extension (it may run without it).
  bool Answers() {
    std::lock_guard lock(m_mutex);
    return Call("List", "") != nullptr;
  }

  // Asks the shell to enable our extension for this user: the shell adds it to the user's list
  // of enabled extensions and keeps the others. False when the shell refuses (an administrator's
  // lock, the extension not installed) or does not answer.
  bool EnableExtension() {
    std::lock_guard lock(m_mutex);
    if (!Connected()) return false;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(m_calls.get(), kShell, "/org/gnome/Shell", "org.gnome.Shell.Extensions", "EnableExtension",
                               &error, &reply, "s", kExtension);
    sd_bus_error_free(&error);
    Message answer(reply);
    int enabled = 0;
    return r >= 0 && sd_bus_message_read(answer.get(), "b", &enabled) > 0 && enabled;
  }

 private:
  bool IdOf(HWND hwnd, uint64_t& id) {
    std::string text;
    if (!m_handles.IdOf(hwnd, text)) return false;
    id = std::stoull(text);
    return true;
  }

  bool OnWindow(HWND hwnd, const char* method) {
    uint64_t id;
    if (!IdOf(hwnd, id)) return false;
    std::lock_guard lock(m_mutex);
    return Call(method, "t", id) != nullptr;
  }

  bool FindWindow(HWND hwnd, ShellWindow& found) {
    uint64_t id;
    if (!IdOf(hwnd, id)) return false;
    for (const ShellWindow& window : Windows())
      if (window.id == id && !window.x11) {
        found = window;
        return true;
      }
    return false;
  }

  std::vector<ShellWindow> Windows() {
    std::vector<ShellWindow> windows;
    std::lock_guard lock(m_mutex);
    Message reply = Call("List", "");
    if (!reply || sd_bus_message_enter_container(reply.get(), 'a', "(tussbb)") < 0) return windows;
    for (;;) {
      ShellWindow w;
      const char *title, *appId;
      int x11, visible;
      if (sd_bus_message_read(reply.get(), "(tussbb)", &w.id, &w.pid, &title, &appId, &x11, &visible) <= 0) break;
      w.title = title;
      w.appId = appId;
      w.x11 = x11;
      w.visible = visible;
      windows.push_back(std::move(w));
    }
    return windows;
  }

  bool Connected() {
    if (!m_calls || !sd_bus_is_open(m_calls.get())) m_calls = OpenSession();
    return m_calls != nullptr;
  }

  // A method of the extension; null on any failure. A broken connection is made again once:
  // the session bus may have been restarted under the shell. Called under m_mutex.
  template <typename... Args>
  Message Call(const char* method, const char* types, Args... args) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!Connected()) return nullptr;
      sd_bus_message* reply = nullptr;
      sd_bus_error error = SD_BUS_ERROR_NULL;
      int r = sd_bus_call_method(m_calls.get(), kShell, kPath, kInterface, method, &error, &reply, types, args...);
      sd_bus_error_free(&error);
      if (r >= 0) return Message(reply);
      if (r != -ECONNRESET && r != -ENOTCONN && r != -EPIPE) return nullptr;  // the shell's answer stands
      m_calls.reset();
    }
    return nullptr;
  }

  std::mutex m_mutex;  // the calls' connection is used by one thread at a time
  Bus m_calls;
  HandleTable m_handles;
};

}  // namespace

std::unique_ptr<DesktopAdapter> CreateGnomeAdapter() {
  Bus bus = OpenSession();
  if (!bus || ShellOwner(bus.get()).empty()) return nullptr;
  auto adapter = std::make_unique<GnomeAdapter>(std::move(bus));
  if (adapter->Answers()) return adapter;
  // Installed but not enabled for this user: enabled now, beside whatever else the user has.
  if (adapter->EnableExtension()) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      if (adapter->Answers()) {
        Log("enabled the window-meter@meter-agent extension of GNOME Shell for this user");
        return adapter;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  Log("GNOME Shell runs without the window-meter@meter-agent extension enabled");
  return nullptr;
}

}  // namespace win::wayland
