// The shell hook on X11: a watcher thread with its own display connection reports every
// application window when first mapped and when destroyed, to the window named by
// ShellHook_InitDll. Without a display the exports succeed and watch nothing. On a Wayland
// desktop the same thread also reports native Wayland windows from the desktop's adapter.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/shellhook/shellhook.h"
#include "platform/win/process_program.h"
#include "platform/win/wayland/desktop_adapter.h"
#include "platform/win/wayland/program_path.h"
#include "platform/win/x11/x11_backend.h"
#include "platform/win/x11/x11_names.h"

namespace {

std::atomic<uint32_t> g_target{0};
std::thread g_watcher;
int g_stop[2] = {-1, -1};

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// The way into the loop of this process, given by its X11 backend (see ShellHook_SetLoopPoster),
// and whether the window told of is one of that loop's.
std::mutex g_posterMutex;
win::LoopPoster g_post = nullptr;
win::LoopOwns g_owns = nullptr;
bool g_targetLocal = false;

// The names of the path atoms interned here, for the agent's thread (see ShellHook_AtomName).
std::mutex g_namesMutex;
std::unordered_map<unsigned long, std::string> g_names;

class Watcher {
 public:
  explicit Watcher(Display* d) : m_d(d), m_root(DefaultRootWindow(d)) {
    m_message = XInternAtom(d, win::kX11MessageAtom, False);
    m_layer = XInternAtom(d, win::kX11LayerWindowAtom, False);
    m_netPid = XInternAtom(d, "_NET_WM_PID", False);
    // Every client's resource ids share one mask; the bits outside it name the client.
    int clients = 0;
    XResClient* list = nullptr;
    // Unlike XResQueryClientIds, this one returns non-zero on success.
    if (XResQueryClients(d, &clients, &list) != 0 && clients > 0) m_clientMask = ~list[0].resource_mask;
    if (list) XFree(list);
    m_create = win::RegisteredMessageNumber(XInternAtom(d, win::RegisteredMessageAtomName("ZX_CREATEWINDOW").c_str(), False));
    m_destroy = win::RegisteredMessageNumber(XInternAtom(d, win::RegisteredMessageAtomName("ZX_DESTROYWINDOW").c_str(), False));
    XSelectInput(d, m_root, SubstructureNotifyMask);
    XFlush(d);
  }

  void Handle(const XEvent& e) {
    switch (e.type) {
      case CreateNotify:
        // Top-level windows only: children of the root (a window manager may reparent them).
        if (e.xcreatewindow.parent == m_root && !e.xcreatewindow.override_redirect) {
          Window w = e.xcreatewindow.window;
          m_watched[w] = ClientOf(w);
          ++m_clients[ClientOf(w)].windows;
          XSelectInput(m_d, w, StructureNotifyMask);
          // A new client's process and its path's atom are asked for now, while it still sets
          // its window up, and not when the window maps, which the agent waits for.
          if (m_clientMask)
            if (std::string path = PathOfClient(w, ClientOf(w)); !path.empty()) AtomOf(path);
        }
        break;
      case ReparentNotify:
        // The new parent of a client is a window manager's frame, not an application.
        if (e.xreparent.parent != m_root) m_frames.insert(e.xreparent.parent);
        break;
      case MapNotify:
        Mapped(e.xmap.window, e.xmap.override_redirect);
        break;
      case DestroyNotify: {
        Window w = e.xdestroywindow.window;
        if (auto it = m_watched.find(w); it != m_watched.end()) {
          // A client's ids return to the pool when it ends: forget it with its last window.
          if (auto c = m_clients.find(it->second); c != m_clients.end() && --c->second.windows <= 0) m_clients.erase(c);
          m_watched.erase(it);
        }
        m_frames.erase(w);
        // Window ids return to the pool at once: forget this one before its id comes back.
        if (m_reported.erase(w)) Send(m_destroy, w, 0);
        break;
      }
      default:
        break;
    }
  }

  // A native Wayland window: its handle and path travel as an X window's do.
  void Report(const win::wayland::WindowEvent& e) {
    if (!e.created) return Send(m_destroy, e.window, 0);
    Send(m_create, e.window, static_cast<long>(AtomOf(e.executable)));
  }

 private:
  // Every round trip here delays the agent's decision, and right after a map the server is busy
  // with the program's first drawing: one request learns which properties the window has, and
  // the path of a client already seen and its atom come from memory.
  void Mapped(Window w, bool overrideRedirect) {
    auto watched = m_watched.find(w);
    if (overrideRedirect || watched == m_watched.end() || m_reported.count(w) || m_frames.count(w)) return;
    int count = 0;
    Atom* properties = XListProperties(m_d, w, &count);
    bool layer = false, transient = false;
    for (int i = 0; i < count; ++i) {
      layer = layer || properties[i] == m_layer;  // our own programs' windows and boxes
      transient = transient || properties[i] == XA_WM_TRANSIENT_FOR;
    }
    if (properties) XFree(properties);
    if (layer) return;
    Window owner = 0;
    if (transient && XGetTransientForHint(m_d, w, &owner) && owner) return;
    std::string path = PathOfClient(w, watched->second);
    m_reported.insert(w);
    Send(m_create, w, static_cast<long>(AtomOf(path)));
  }

  XID ClientOf(Window w) const { return m_clientMask ? w & m_clientMask : w; }

  std::string PathOfClient(Window w, XID client) {
    auto known = m_clients.find(client);
    if (m_clientMask && known != m_clients.end() && !known->second.path.empty()) return known->second.path;
    std::string path = ExecutablePath(w);
    if (known != m_clients.end()) known->second.path = path;
    return path;
  }

  // Interned for good: the atom stays valid until the agent has read it, and names the same path
  // for every later window.
  Atom AtomOf(const std::string& path) {
    auto [it, added] = m_atoms.try_emplace(path, None);
    if (added) {
      it->second = XInternAtom(m_d, path.c_str(), False);
      std::lock_guard lock(g_namesMutex);
      g_names.emplace(it->second, path);
    }
    return it->second;
  }

  // The X-Resource extension knows every client's process; _NET_WM_PID comes later, if at all.
  long ProcessOf(Window w) {
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    long pid = -1;
    if (XResQueryClientIds(m_d, 1, &spec, &count, &ids) == Success) {
      for (long i = 0; i < count && pid < 0; ++i) pid = XResGetClientPid(&ids[i]);
      XResClientIdsDestroy(count, ids);
    }
    if (pid > 0) return pid;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_d, w, m_netPid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && n == 1)
      pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
  }

  // The program as the Wayland side names it too: an interpreter's script, not the interpreter.
  std::string ExecutablePath(Window w) {
    std::string program = win::ProgramOfProcess(ProcessOf(w));
    return program.empty() ? "" : win::wayland::DosPath(program);
  }

  void Send(unsigned message, Window w, long lParam) {
    uint32_t target = g_target.load();
    if (!target) return;
    {
      std::lock_guard lock(g_posterMutex);
      if (g_post && g_targetLocal) return g_post(target, message, static_cast<unsigned long>(w), lParam);
    }
    XEvent e = win::LayerMessage(target, m_message, static_cast<long>(message), static_cast<long>(w), lParam);
    XSendEvent(m_d, target, False, NoEventMask, &e);
    XFlush(m_d);
  }

  Display* m_d;
  Window m_root;
  struct Client {
    int windows = 0;   // watched windows alive
    std::string path;  // its executable, once known
  };

  Atom m_message, m_layer, m_netPid;
  unsigned m_create, m_destroy;
  XID m_clientMask = 0;  // 0: the server does not tell, and nothing is kept per client
  std::map<Window, XID> m_watched;  // top-level windows and their clients
  std::map<XID, Client> m_clients;
  std::map<std::string, Atom> m_atoms;
  std::set<Window> m_frames, m_reported;
};

// The display went away under the watcher: Xlib would end the whole process from this thread.
// The watcher only stops; the program learns of the loss on its own connection and decides.
void WatcherLost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

void Watch(Display* d, int stopFd) {
  bool lost = false;
  XSetIOErrorExitHandler(d, WatcherLost, &lost);
  Watcher watcher(d);
  auto* adapter = win::wayland::ActiveAdapter();
  std::unique_ptr<win::wayland::WindowWatch> wayland = adapter ? adapter->Watch() : nullptr;
  std::vector<win::wayland::WindowEvent> events;
  while (!lost) {
    while (!lost && XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      watcher.Handle(e);
    }
    if (lost) break;
    pollfd fds[3] = {{ConnectionNumber(d), POLLIN, 0}, {stopFd, POLLIN, 0}, {wayland ? wayland->Fd() : -1, POLLIN, 0}};
    ::poll(fds, 3, -1);
    if (fds[1].revents) break;
    if (wayland && fds[2].revents) {
      events.clear();
      bool alive = wayland->Read(events);
      for (auto& e : events) watcher.Report(e);
      if (!alive) {
        win::wayland::Log("the compositor closed its window events; native Wayland programs go unmetered");
        wayland.reset();
      }
    }
  }
  XCloseDisplay(d);
}

}  // namespace

extern "C" {

int ShellHook_Start(void) {
  if (g_watcher.joinable()) return 1;
  const char* forced = std::getenv("METER_BACKEND");
  if (forced && std::string(forced) == "local") return 1;
  XInitThreads();
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    // The agent's window lives on X: without XWayland no window reaches it, native ones neither.
    if (win::wayland::ActiveAdapter()) win::wayland::Log("no X display (XWayland): no window is metered");
    return 0;
  }
  XSetErrorHandler(IgnoreErrors);
  // Watching from the moment this returns: a window created right after is not missed.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  if (::pipe2(g_stop, O_CLOEXEC) != 0) {
    XCloseDisplay(d);
    return 0;
  }
  g_watcher = std::thread(Watch, d, g_stop[0]);
  return 1;
}

int ShellHook_InitDll(uint32_t hwnd) {
  std::lock_guard lock(g_posterMutex);
  g_target = hwnd;
  g_targetLocal = g_owns && hwnd && g_owns(hwnd);
  return 1;
}

// Not one of the agent's calls: the X11 backend of this process gives its loop's way in when it
// starts and takes it back (null) when it ends. Called on the loop's thread.
__attribute__((visibility("default"))) void ShellHook_SetLoopPoster(win::LoopPoster post, win::LoopOwns owns) {
  std::lock_guard lock(g_posterMutex);
  g_post = post;
  g_owns = owns;
  uint32_t target = g_target.load();
  g_targetLocal = post && owns && target && owns(target);
}

// Not one of the agent's calls: the X11 backend in the same process finds it by name, so that a
// path atom is named without asking the server.
__attribute__((visibility("default"))) int ShellHook_AtomName(unsigned long atom, char* buffer, int size) {
  std::lock_guard lock(g_namesMutex);
  auto it = g_names.find(atom);
  if (it == g_names.end() || size <= 0 || it->second.size() >= static_cast<size_t>(size)) return 0;
  std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
  return static_cast<int>(it->second.size());
}

int ShellHook_Stop(void) {
  if (!g_watcher.joinable()) return 1;
  (void)!::write(g_stop[1], "s", 1);
  g_watcher.join();
  ::close(g_stop[0]);
  ::close(g_stop[1]);
  g_stop[0] = g_stop[1] = -1;
  std::lock_guard lock(g_posterMutex);
  g_target = 0;
  g_targetLocal = false;
  return 1;
}
}
