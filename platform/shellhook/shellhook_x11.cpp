// The shell hook on X11: a watcher thread with its own display connection reports every
// application window when first mapped and when destroyed, to the window named by
// ShellHook_InitDll. Without a display the exports succeed and watch nothing. On a Wayland
// desktop the same thread also reports native Wayland windows from the desktop's adapter.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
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

using Clock = std::chrono::steady_clock;

// A program that shows a new window this soon after its last one went (a splash replaced by
// its main window) goes on as the same copy: it does not give back its seat and ask again.
constexpr auto kReplaceGrace = std::chrono::milliseconds(1500);

// The way into the loop of this process, given by its X11 backend (see ShellHook_SetLoopPoster),
// and whether the window told of is one of that loop's.
std::mutex g_posterMutex;
win::LoopPoster g_post = nullptr;
win::LoopOwns g_owns = nullptr;
bool g_targetLocal = false;

// The names of the path atoms interned here, for the agent's thread (see ShellHook_AtomName).
std::mutex g_namesMutex;
std::unordered_map<unsigned long, std::string> g_names;

// The windows of the desktop when the hook started: their programs were there before it, and
// are not reported (a window opened after this look is).
std::set<Window> g_before;

// The programs on the desktop as this hook knows them, each under the window it is (or, had it
// started later, would have been) reported by, with its path: the agent's list of running
// programs is read from here, so that a later end is told under the very handle listed. The X11
// backend of this process reads a program's windows here too, and marks the programs it hides.
struct Program {
  Window handle;
  std::string path;
  std::set<Window> windows;  // its top-level windows alive that were shown (X programs)
  bool hidden = false;       // hidden by this process: a refused copy on its way out
};
std::mutex g_programsMutex;
std::condition_variable g_programsLooked;
bool g_programsKnown = false;  // the watcher has looked at the desktop once
std::vector<Program> g_programs;

void ProgramStarted(Window w, const std::string& path) {
  std::lock_guard lock(g_programsMutex);
  g_programs.push_back({w, path, {w}});
}

void ProgramEnded(Window w) {
  std::lock_guard lock(g_programsMutex);
  std::erase_if(g_programs, [w](auto& p) { return p.handle == w; });
}

Program* ProgramOf(Window handle) {
  for (Program& p : g_programs)
    if (p.handle == handle) return &p;
  return nullptr;
}

// Another window of a running program is shown: whether the program is hidden.
bool ProgramShows(Window handle, Window w) {
  std::lock_guard lock(g_programsMutex);
  Program* p = ProgramOf(handle);
  if (!p) return false;
  p->windows.insert(w);
  return p->hidden;
}

void ProgramWindowGone(Window handle, Window w) {
  std::lock_guard lock(g_programsMutex);
  if (Program* p = ProgramOf(handle)) p->windows.erase(w);
}

// A window's 32-bit list property (window ids, a PID); empty when absent.
std::vector<unsigned long> ListProperty(Display* d, Window w, Atom property, Atom type, bool* present = nullptr) {
  std::vector<unsigned long> values;
  Atom actual = None;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 65536, False, type, &actual, &format, &n, &after, &data) == Success &&
      data && format == 32)
    values.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
  if (data) XFree(data);
  if (present) *present = actual != None;
  return values;
}

bool ProcessAlive(long pid) { return pid > 0 && ::access(("/proc/" + std::to_string(pid) + "/exe").c_str(), F_OK) == 0; }

// Processes left by a program that ended after connecting (one that forks and lets its child
// keep the connection): they stay in the process group or session it led.
long SurvivorOf(long pid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  long found = -1;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long candidate = std::strtol(entry->d_name, &end, 10);
    if (candidate <= 0 || *end) continue;
    std::ifstream in("/proc/" + std::to_string(candidate) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state;
    long parent, group, session;
    if (!(fields >> state >> parent >> group >> session)) continue;
    if ((group == pid || session == pid) && ProcessAlive(candidate) && (found < 0 || candidate < found)) found = candidate;
  }
  ::closedir(proc);
  return found;
}

class Watcher {
 public:
  explicit Watcher(Display* d) : m_d(d), m_root(DefaultRootWindow(d)) {
    m_message = XInternAtom(d, win::kX11MessageAtom, False);
    m_layer = XInternAtom(d, win::kX11LayerWindowAtom, False);
    m_netPid = XInternAtom(d, "_NET_WM_PID", False);
    m_clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
    m_wmCheck = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    m_wmState = XInternAtom(d, "WM_STATE", False);
    // Every client's resource ids share one mask; the bits outside it name the client.
    int clients = 0;
    XResClient* list = nullptr;
    // Unlike XResQueryClientIds, this one returns non-zero on success.
    if (XResQueryClients(d, &clients, &list) != 0 && clients > 0) m_clientMask = ~list[0].resource_mask;
    if (list) XFree(list);
    m_create = win::RegisteredMessageNumber(XInternAtom(d, win::RegisteredMessageAtomName("ZX_CREATEWINDOW").c_str(), False));
    m_destroy = win::RegisteredMessageNumber(XInternAtom(d, win::RegisteredMessageAtomName("ZX_DESTROYWINDOW").c_str(), False));
    XSelectInput(d, m_root, SubstructureNotifyMask | PropertyChangeMask);
    FindWindowManager();
    XFlush(d);
  }

  void Handle(const XEvent& e) {
    switch (e.type) {
      case CreateNotify:
        // Top-level windows only: children of the root (a window manager may reparent them).
        if (e.xcreatewindow.parent == m_root && !e.xcreatewindow.override_redirect) Track(e.xcreatewindow.window, true);
        break;
      case ReparentNotify:
        Reparented(e.xreparent.window, e.xreparent.parent, e.xreparent.override_redirect);
        break;
      case MapNotify:
        Mapped(e.xmap.window, e.xmap.override_redirect);
        break;
      case DestroyNotify:
        Destroyed(e.xdestroywindow.window);
        break;
      case PropertyNotify:
        if (e.xproperty.window != m_root) break;
        if (e.xproperty.atom == m_clientList) m_listChanged = true;
        if (e.xproperty.atom == m_wmCheck) FindWindowManager();
        break;
      default:
        break;
    }
  }

  // After each batch of events: the window manager's list of the windows it shows names every
  // one, also those whose creation or mapping went by while this thread could not listen.
  void Reconcile() {
    if (!m_looked) {
      m_looked = true;
      // The programs there before: the windows a window manager marks with WM_STATE (also one
      // that keeps no list); with no window manager at all, the root's children on screen.
      std::vector<Window> carriers = StateCarriers();
      for (Window w : carriers)
        if (g_before.count(w)) Found(w);
      Window rootReturn, parent, *children = nullptr;
      unsigned count = 0;
      if (carriers.empty() && XQueryTree(m_d, m_root, &rootReturn, &parent, &children, &count))
        for (unsigned i = 0; i < count; ++i) {
          XWindowAttributes a;
          if (g_before.count(children[i]) && XGetWindowAttributes(m_d, children[i], &a) && a.map_state == IsViewable &&
              !a.override_redirect && a.c_class == InputOutput)
            Found(children[i]);
        }
      if (children) XFree(children);
    }
    if (m_listChanged) {
      m_listChanged = false;
      bool present = false;
      for (unsigned long w : ListProperty(m_d, m_root, m_clientList, XA_WINDOW, &present)) Found(w);
      m_hasList = present;
    }
    // Without such a list, a window manager marks the windows it manages with WM_STATE: a
    // frame shown, or a window of unknown origin, has them looked for.
    if (m_frameMapped && !m_hasList)
      for (Window w : StateCarriers()) Found(w);
    m_frameMapped = false;
    std::lock_guard lock(g_programsMutex);
    if (!g_programsKnown) {
      g_programsKnown = true;
      g_programsLooked.notify_all();
    }
  }

  // Milliseconds until the next program whose last window went ends for good; -1: none waits.
  int MillisecondsToNextEnd() const {
    std::optional<Clock::time_point> next;
    for (auto& [client, c] : m_clients)
      if (c.endAt && (!next || *c.endAt < *next)) next = c.endAt;
    if (!next) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
  }

  void EndDuePrograms() {
    auto now = Clock::now();
    std::vector<XID> due;
    for (auto& [client, c] : m_clients)
      if (c.endAt && *c.endAt <= now) due.push_back(client);
    for (XID client : due) EndProgram(client);
  }

  // A native Wayland window: its handle and path travel as an X window's do, and its program is
  // listed beside the X ones.
  void Report(const win::wayland::WindowEvent& e) {
    if (!e.created) {
      ProgramEnded(e.window);
      return Send(m_destroy, e.window, 0);
    }
    ProgramStarted(e.window, e.executable);
    if (e.before) return;  // there before the hook: listed, not told as new
    Send(m_create, e.window, static_cast<long>(AtomOf(e.executable)));
  }

 private:
  struct Top {
    XID client;
    bool counted = false;  // shown at least once: one of its program's windows
    bool ignored = false;  // ours, or the window manager's
  };
  struct Client {
    int windows = 0;            // its top-level windows alive, shown or not
    std::string path;           // its executable, once known
    Window handle = 0;          // the window its program was reported under; 0: not running
    std::set<Window> shown;     // its counted windows alive
    std::optional<Clock::time_point> endAt;  // its last shown window went: ends then
  };

  XID ClientOf(Window w) const { return m_clientMask ? w & m_clientMask : w; }

  // A window the window manager shows: a new one if its creation went by unheard.
  void Found(Window w) {
    if (!m_tops.count(w) && !Track(w)) return;
    Top& top = m_tops.at(w);
    if (!top.counted && !top.ignored) Show(w);
  }

  // The root's children and their children (inside frames) that carry WM_STATE.
  std::vector<Window> StateCarriers() {
    std::vector<Window> out;
    auto carries = [&](Window w) {
      Atom type = None;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(m_d, w, m_wmState, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data);
      if (data) XFree(data);
      return type != None;
    };
    Window rootReturn, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(m_d, m_root, &rootReturn, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {
      if (carries(children[i])) {
        out.push_back(children[i]);
        continue;
      }
      Window* inner = nullptr;
      unsigned innerCount = 0;
      if (XQueryTree(m_d, children[i], &rootReturn, &parent, &inner, &innerCount))
        for (unsigned j = 0; j < innerCount; ++j)
          if (carries(inner[j])) out.push_back(inner[j]);
      if (inner) XFree(inner);
    }
    if (children) XFree(children);
    return out;
  }

  // A top-level window from now on: its map and destruction are heard of. False when it is
  // gone already or not one a window manager would show.
  // `created`: told by its creation on the root, which also tells its destruction while it is
  // the root's child; one found otherwise is asked about, after the selection (alive then, its
  // end is heard of).
  bool Track(Window w, bool created = false) {
    if (m_tops.count(w)) return true;
    XSelectInput(m_d, w, StructureNotifyMask);
    XWindowAttributes attributes;
    if (!created && (!XGetWindowAttributes(m_d, w, &attributes) || attributes.override_redirect)) return false;
    XID client = ClientOf(w);
    m_tops[w] = Top{client};
    ++m_clients[client].windows;
    // A new client's process and its path's atom are asked for now, while it still sets its
    // window up (and the process that connected is surely alive), not when the window maps,
    // which the agent waits for.
    if (m_clientMask)
      if (std::string path = PathOfClient(w, client); !path.empty()) AtomOf(path);
    return true;
  }

  // Only the hook's own bookkeeping: a window that is no longer a top-level window, or is gone.
  void Untrack(Window w) {
    auto it = m_tops.find(w);
    if (it == m_tops.end()) return;
    XID client = it->second.client;
    bool counted = it->second.counted;
    m_tops.erase(it);
    auto c = m_clients.find(client);
    if (c == m_clients.end()) return;
    --c->second.windows;
    if (counted && c->second.handle) ProgramWindowGone(c->second.handle, w);
    if (counted && c->second.shown.erase(w) && c->second.shown.empty() && c->second.handle) {
      // With a window left, the client is still connected: it may be about to show its next.
      if (c->second.windows > 0)
        c->second.endAt = Clock::now() + kReplaceGrace;
      else
        return EndProgram(client);
    }
    // No window left at all: the client has gone, and its ids go back to the server.
    if (c->second.windows <= 0 && c->second.endAt) return EndProgram(client);
    if (c->second.windows <= 0 && !c->second.handle) m_clients.erase(c);
  }

  void Reparented(Window w, Window parent, bool overrideRedirect) {
    if (parent == m_root) {
      // Given back to the root (its window manager let it go): a top-level window again.
      if (!overrideRedirect) Track(w);
      return;
    }
    auto top = m_tops.find(w);
    if (top == m_tops.end()) return;
    if (m_clientMask && ClientOf(parent) == top->second.client) {
      // A toolkit put its own window inside a wrapper of its own: the wrapper is the window the
      // user and the window manager see.
      if (!top->second.counted) Untrack(w);
      return;
    }
    // Another client's window: a window manager's frame. The client inside stays the window
    // judged; the frame's own map tells that it is shown, if the client's went by unheard.
    m_frames[parent] = w;
  }

  void Mapped(Window w, bool overrideRedirect) {
    if (overrideRedirect) return;
    if (auto frame = m_frames.find(w); frame != m_frames.end()) {
      m_frameMapped = true;
      Window inside = frame->second;
      if (auto top = m_tops.find(inside); top != m_tops.end() && !top->second.counted && !top->second.ignored) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(m_d, inside, &attributes) && attributes.map_state != IsUnmapped) Show(inside);
      }
      return;
    }
    auto top = m_tops.find(w);
    if (top == m_tops.end())
      m_frameMapped = true;
    else if (!top->second.counted && !top->second.ignored)
      Show(w);
  }

  void Destroyed(Window w) {
    if (auto frame = m_frames.find(w); frame != m_frames.end()) {
      // The client inside may have gone while its end could not be heard of.
      Window inside = frame->second;
      m_frames.erase(frame);
      XWindowAttributes attributes;
      if (m_tops.count(inside) && !XGetWindowAttributes(m_d, inside, &attributes)) Untrack(inside);
    }
    Untrack(w);
  }

  // A window on screen: its program's first starts the program, the others belong to it.
  // Every round trip here delays the agent's decision, and right after a map the server is busy
  // with the program's first drawing: one request learns whether the window is one of ours, and
  // the path of a client already seen and its atom come from memory.
  void Show(Window w) {
    Top& top = m_tops.at(w);
    if (top.client == m_wmClient) {
      top.ignored = true;
      return;
    }
    int count = 0;
    Atom* properties = XListProperties(m_d, w, &count);
    bool layer = false;
    for (int i = 0; i < count; ++i) layer = layer || properties[i] == m_layer;  // our programs' windows and boxes
    if (properties) XFree(properties);
    if (layer) {
      top.ignored = true;
      return;
    }
    top.counted = true;
    Client& client = m_clients[top.client];
    client.shown.insert(w);
    client.endAt.reset();
    if (client.handle) {
      // A later window, a dialog or the window after a splash. A program hidden by the agent is
      // being closed: what it shows meanwhile is hidden too.
      if (ProgramShows(client.handle, w)) XWithdrawWindow(m_d, w, DefaultScreen(m_d));
      return;
    }
    client.handle = w;
    std::string path = PathOfClient(w, top.client);
    ProgramStarted(w, path);
    if (g_before.count(w)) return;  // there before the hook: listed, not told as new
    Send(m_create, w, static_cast<long>(AtomOf(path)));
  }

  void EndProgram(XID id) {
    auto c = m_clients.find(id);
    if (c == m_clients.end()) return;
    Window handle = c->second.handle;
    c->second.handle = 0;
    c->second.endAt.reset();
    c->second.shown.clear();
    if (c->second.windows <= 0) m_clients.erase(c);
    // Told also for a program there before the hook: the agent may have counted it from the list
    // of running programs. An end of a window it never counted means nothing to it.
    if (!handle) return;
    ProgramEnded(handle);
    Send(m_destroy, handle, 0);
  }

  void FindWindowManager() {
    auto check = ListProperty(m_d, m_root, m_wmCheck, XA_WINDOW);
    m_wmClient = check.empty() || !m_clientMask ? 0 : ClientOf(check.front());
    m_listChanged = true;
  }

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

  // The X-Resource extension knows the process that connected. A program may have forked since
  // and left the connection to its child: then the window's own word (_NET_WM_PID), else what
  // survives of the process group or session the connecting process led.
  long ProcessOf(Window w) {
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    long connected = -1;
    if (XResQueryClientIds(m_d, 1, &spec, &count, &ids) == Success) {
      for (long i = 0; i < count && connected < 0; ++i) connected = XResGetClientPid(&ids[i]);
      XResClientIdsDestroy(count, ids);
    }
    if (ProcessAlive(connected)) return connected;
    auto said = ListProperty(m_d, w, m_netPid, XA_CARDINAL);
    if (!said.empty() && ProcessAlive(static_cast<long>(said.front()))) return static_cast<long>(said.front());
    return connected > 0 ? SurvivorOf(connected) : -1;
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
  Atom m_message, m_layer, m_netPid, m_clientList, m_wmCheck, m_wmState;
  unsigned m_create, m_destroy;
  XID m_clientMask = 0;  // 0: the server does not tell, and every window stands for itself
  XID m_wmClient = 0;    // the window manager's own windows are no program's
  bool m_listChanged = true;  // the window manager's list is to be read again
  bool m_hasList = false;      // the window manager keeps one
  bool m_frameMapped = false;
  bool m_looked = false;  // the windows there before the hook have been looked at
  std::map<Window, Top> m_tops;
  std::map<XID, Client> m_clients;
  std::map<Window, Window> m_frames;  // a window manager's frame -> the client window inside
  std::map<std::string, Atom> m_atoms;
};

// The display went away under the watcher: Xlib would end the whole process from this thread.
// The watcher only stops; the program learns of the loss on its own connection and decides.
void WatcherLost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

void Watch(Display* d, int stopFd, std::unique_ptr<win::wayland::WindowWatch> wayland) {
  bool lost = false;
  XSetIOErrorExitHandler(d, WatcherLost, &lost);
  Watcher watcher(d);
  std::vector<win::wayland::WindowEvent> events;
  // The compositor's windows: those there already are listed before the first look at the X
  // side tells the agent's list that it is complete.
  auto fromCompositor = [&](bool read) {
    events.clear();
    bool alive = (!read || wayland->Read(events)) && wayland->Reconcile(events);
    for (auto& e : events) watcher.Report(e);
    if (!alive) {
      win::wayland::Log("the compositor closed its window events; native Wayland programs go unmetered");
      wayland.reset();
    }
  };
  if (wayland) fromCompositor(false);
  while (!lost) {
    while (!lost && XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      watcher.Handle(e);
    }
    if (lost) break;
    watcher.Reconcile();
    watcher.EndDuePrograms();
    XFlush(d);
    if (XPending(d)) continue;
    pollfd fds[3] = {{ConnectionNumber(d), POLLIN, 0}, {stopFd, POLLIN, 0}, {wayland ? wayland->Fd() : -1, POLLIN, 0}};
    ::poll(fds, 3, watcher.MillisecondsToNextEnd());
    if (fds[1].revents) break;
    if (wayland && fds[2].revents) fromCompositor(true);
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
  {
    std::lock_guard lock(g_programsMutex);
    g_programs.clear();
    g_programsKnown = false;
  }
  // What is there already, looked at before listening: a window opened in between is new.
  g_before.clear();
  Window rootReturn, parent, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &rootReturn, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      g_before.insert(children[i]);
      Window* inner = nullptr;
      unsigned innerCount = 0;
      if (XQueryTree(d, children[i], &rootReturn, &parent, &inner, &innerCount)) g_before.insert(inner, inner + innerCount);
      if (inner) XFree(inner);
    }
  }
  if (children) XFree(children);
  // Watching from the moment this returns: a window created right after is not missed, on the
  // compositor's side neither.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask | PropertyChangeMask);
  XSync(d, False);
  auto* adapter = win::wayland::ActiveAdapter();
  std::unique_ptr<win::wayland::WindowWatch> wayland = adapter ? adapter->Watch() : nullptr;
  if (::pipe2(g_stop, O_CLOEXEC) != 0) {
    XCloseDisplay(d);
    return 0;
  }
  g_watcher = std::thread(Watch, d, g_stop[0], std::move(wayland));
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

// Not one of the agent's calls: the X11 backend lists the running programs from here (see
// EnumWindows), waiting a moment for the watcher's first look at the desktop. The number of
// programs (at most `size` written), or -1 when no watcher runs.
__attribute__((visibility("default"))) int ShellHook_ProgramWindows(uint32_t* windows, int size) {
  if (!g_watcher.joinable()) return -1;
  std::unique_lock lock(g_programsMutex);
  g_programsLooked.wait_for(lock, std::chrono::seconds(2), [] { return g_programsKnown; });
  int n = 0;
  for (auto& p : g_programs)
    if (n < size) windows[n++] = static_cast<uint32_t>(p.handle);
  return n;
}

// And the path of a program listed there; 0 when it is not one of them.
__attribute__((visibility("default"))) int ShellHook_ProgramPath(uint32_t window, char* buffer, int size) {
  std::lock_guard lock(g_programsMutex);
  Program* p = ProgramOf(window);
  if (!p || size <= 0 || p->path.size() >= static_cast<size_t>(size)) return 0;
  std::memcpy(buffer, p->path.c_str(), p->path.size() + 1);
  return static_cast<int>(p->path.size());
}

// Not one of the agent's calls: the X11 backend tells that it hid (1) or showed again (0) the
// program listed under `window`; a window the program shows while hidden is hidden as it maps.
// 0 when it is not one of the programs listed.
__attribute__((visibility("default"))) int ShellHook_HideProgram(uint32_t window, int hidden) {
  std::lock_guard lock(g_programsMutex);
  Program* p = ProgramOf(window);
  if (!p) return 0;
  p->hidden = hidden != 0;
  return 1;
}

// And the windows alive now of the program listed under `window` (which may have gone: a
// splash); at most `size` written. -1 when it is not one of the programs listed.
__attribute__((visibility("default"))) int ShellHook_WindowsOfProgram(uint32_t window, uint32_t* windows, int size) {
  std::lock_guard lock(g_programsMutex);
  Program* p = ProgramOf(window);
  if (!p) return -1;
  int n = 0;
  for (Window w : p->windows)
    if (n < size) windows[n++] = static_cast<uint32_t>(w);
  return n;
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
