// The X11 backend. BadWindow and kindred errors from windows that vanished are expected: the
// error handler swallows them and the call reports failure.
#include "platform/win/x11/x11_backend.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <xcb/xcb.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/win/session_end.h"
#include "platform/win/wayland/desktop_adapter.h"
#include "platform/win/wayland/program_path.h"
#include "platform/win/window.h"
#include "platform/win/x11/x11_map_state.h"
#include "platform/win/x11/x11_message_box.h"
#include "platform/win/x11/x11_names.h"

namespace win {
namespace {

int g_lastError = 0;
int IgnoreErrors(Display*, XErrorEvent* e) {
  g_lastError = e->error_code;
  return 0;
}

// Xlib's own reaction to a lost connection is to print and exit. The program decides instead:
// the handlers below only note the loss; the exit handler's return leaves the display inert.
int QuietIoError(Display*) { return 0; }

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class X11Backend : public Backend {
 public:
  explicit X11Backend(Display* display) : m_display(display) {
    m_root = DefaultRootWindow(display);
    m_message = XInternAtom(display, kX11MessageAtom, False);
    m_layer = XInternAtom(display, kX11LayerWindowAtom, False);
    m_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    m_delete = XInternAtom(display, "WM_DELETE_WINDOW", False);
    m_netName = XInternAtom(display, "_NET_WM_NAME", False);
    m_utf8 = XInternAtom(display, "UTF8_STRING", False);
    m_netPid = XInternAtom(display, "_NET_WM_PID", False);
    m_wmState = XInternAtom(display, "WM_STATE", False);
    m_clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
    // Every client's resource ids share one mask; the bits outside it name the client.
    int clients = 0;
    XResClient* list = nullptr;
    if (XResQueryClients(display, &clients, &list) != 0 && clients > 0) m_clientMask = ~list[0].resource_mask;
    if (list) XFree(list);
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
    m_boxes = std::make_unique<X11MessageBoxes>(
        display, X11MessageBoxes::SharedAtoms{m_layer, m_protocols, m_delete, m_netName, m_utf8}, m_lost);
    XSetIOErrorExitHandler(display, &X11Backend::DisplayLost, this);
    // One loop per process: the first backend gives the hook the way in, the last takes it back.
    if (auto set = HookSetter(); set && s_alive++ == 0) set(&X11Backend::PostFromHook, &X11Backend::OwnsWindow);
  }
  ~X11Backend() override {
    // The hook's thread posts nothing more once this returns.
    if (auto set = HookSetter(); set && --s_alive == 0) set(nullptr, nullptr);
    m_boxes.reset();  // its font goes back while the display is open
    XCloseDisplay(m_display);
    for (int fd : m_wake)
      if (fd >= 0) ::close(fd);
  }

  const char* Name() const override { return "x11"; }

  HWND CreateOwnWindow(const std::string& title, HWND parent) override {
    XSetWindowAttributes attributes{};
    attributes.event_mask = StructureNotifyMask;
    Window w = XCreateWindow(m_display, parent ? parent : m_root, 320, 240, 30, 30, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWEventMask, &attributes);
    if (!w) return 0;
    long mark = 1;
    XChangeProperty(m_display, w, m_layer, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&mark), 1);
    long pid = ::getpid();
    XChangeProperty(m_display, w, m_netPid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XSetWMProtocols(m_display, w, &m_delete, 1);
    SetTitle(static_cast<HWND>(w), title);
    m_own.insert(static_cast<HWND>(w));
    XFlush(m_display);
    return static_cast<HWND>(w);
  }

  void DestroyOwnWindow(HWND hwnd) override {
    m_boxes->CancelOwnedBy(hwnd);
    m_own.erase(hwnd);
    XDestroyWindow(m_display, hwnd);
    XFlush(m_display);
  }

  void SetTitle(HWND hwnd, const std::string& title) override {
    XStoreName(m_display, hwnd, title.c_str());
    XChangeProperty(m_display, hwnd, m_netName, m_utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XFlush(m_display);
  }

  bool Exists(HWND hwnd) override {
    int state;
    return hwnd != 0 && MapState(hwnd, state);
  }

  HWND FindTopLevel(const std::string& title) override {
    for (Window w : TopLevelWindows())
      if (Title(w) == title) return static_cast<HWND>(w);
    return 0;
  }

  bool Show(HWND hwnd, bool visible) override {
    if (!m_own.count(hwnd)) MarkHidden(hwnd, !visible);
    if (!visible && !m_own.count(hwnd) && !m_lost) return Withdraw(hwnd);
    bool was = IsVisible(hwnd);
    if (visible) {
      XMapRaised(m_display, hwnd);
    } else {
      XUnmapWindow(m_display, hwnd);
    }
    XFlush(m_display);
    return was;
  }

  bool IsVisible(HWND hwnd) override {
    int state;
    return MapState(hwnd, state) && state == IsViewable;
  }

  // Properties live on the X window and in a local record: a destroyed window cannot be read.
  bool SetProp(HWND hwnd, const std::string& name, HANDLE value) override {
    m_props[hwnd][Upper(name)] = value;
    long v = static_cast<long>(reinterpret_cast<std::uintptr_t>(value));
    XChangeProperty(m_display, hwnd, XInternAtom(m_display, name.c_str(), False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&v), 1);
    XFlush(m_display);
    return true;
  }
  // A record outlives its window: the hook reports a destruction after the fact, and the mark
  // of a refused window is read then. While a window of that id exists, X has the last word:
  // the server hands a departed client's ids to new windows, which carry none of its properties.
  HANDLE GetProp(HWND hwnd, const std::string& name) override {
    auto w = m_props.find(hwnd);
    if (w == m_props.end()) return nullptr;
    auto p = w->second.find(Upper(name));
    if (p == w->second.end()) return nullptr;
    if (!m_lost && Exists(hwnd) && !HasProperty(hwnd, XInternAtom(m_display, name.c_str(), False))) {
      w->second.erase(p);
      if (w->second.empty()) m_props.erase(w);
      return nullptr;
    }
    return p->second;
  }
  HANDLE RemoveProp(HWND hwnd, const std::string& name) override {
    HANDLE value = GetProp(hwnd, name);
    if (auto w = m_props.find(hwnd); w != m_props.end()) {
      w->second.erase(Upper(name));
      if (w->second.empty()) m_props.erase(w);
    }
    XDeleteProperty(m_display, hwnd, XInternAtom(m_display, name.c_str(), False));
    XFlush(m_display);
    return value;
  }

  void SetForeground(HWND hwnd) override {
    if (IsVisible(hwnd)) XRaiseWindow(m_display, hwnd);
    XFlush(m_display);
  }

  // The window manager's clients (mapping order), one per X client: what the hook reports.
  std::vector<HWND> ProgramWindows() override {
    std::vector<HWND> out;
    // The hook's own list where it runs: a program's end is told under the handle listed there.
    static auto fromHook = reinterpret_cast<HookProgramWindows>(::dlsym(RTLD_DEFAULT, kHookProgramWindowsExport));
    if (fromHook) {
      std::vector<uint32_t> windows(1024);
      if (int n = fromHook(windows.data(), static_cast<int>(windows.size())); n >= 0) {
        for (int i = 0; i < n && i < static_cast<int>(windows.size()); ++i) out.push_back(static_cast<HWND>(windows[i]));
        return out;
      }
    }
    std::set<XID> programs;
    for (Window w : ClientWindows()) {
      HWND hwnd = static_cast<HWND>(w);
      if (IsLayerWindow(hwnd)) continue;  // ours, the starter's, boxes
      Window owner = 0;
      if (XGetTransientForHint(m_display, w, &owner) && owner) continue;  // a program's dialog
      if (m_clientMask && !programs.insert(w & m_clientMask).second) continue;
      out.push_back(hwnd);
    }
    return out;
  }

  std::string ProgramPath(HWND hwnd) override {
    static auto fromHook = reinterpret_cast<HookProgramPath>(::dlsym(RTLD_DEFAULT, kHookProgramPathExport));
    char known[512];
    if (int length = fromHook ? fromHook(static_cast<uint32_t>(hwnd), known, sizeof known) : 0; length > 0)
      return std::string(known, static_cast<size_t>(length));
    if (wayland::IsAdapterHandle(hwnd)) return "";  // a compositor's window: the hook alone knows it
    long pid = ProcessOf(hwnd);
    return pid > 0 ? wayland::ProgramPath(pid, "") : "";
  }

  // Names compare without case, as on Windows; the X atom numbers them for the whole display.
  UINT RegisterMessage(const std::string& name) override {
    return RegisteredMessageNumber(XInternAtom(m_display, RegisteredMessageAtomName(name).c_str(), False));
  }
  ATOM AddAtom(const std::string& name) override { return static_cast<ATOM>(XInternAtom(m_display, name.c_str(), False)); }
  ATOM FindAtom(const std::string& name) override { return static_cast<ATOM>(XInternAtom(m_display, name.c_str(), True)); }
  bool AtomName(ATOM atom, std::string& name) override {
    if (atom == 0) return false;
    static auto fromHook = reinterpret_cast<HookAtomName>(::dlsym(RTLD_DEFAULT, kHookAtomNameExport));
    char known[512];
    if (int length = fromHook ? fromHook(atom, known, sizeof known) : 0; length > 0) {
      name.assign(known, static_cast<size_t>(length));
      return true;
    }
    g_lastError = 0;
    char* text = XGetAtomName(m_display, atom);
    if (!text) return false;
    name = text;
    XFree(text);
    return true;
  }
  bool DeleteAtom(ATOM) override { return true; }  // X atoms live as long as the server

  bool PostForeign(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    // Asked to close, a program may show a window to ask its user about unsaved work: that one
    // is its answer, and stays in sight.
    if (msg == WM_CLOSE || (msg == WM_SYSCOMMAND && wParam == SC_CLOSE)) MarkHidden(hwnd, false);
    if (!Exists(hwnd)) {
      // A program listed by a window that has gone (a splash) is reached through one it shows.
      auto windows = WindowsOfProgram(hwnd);
      if (windows.empty()) return false;
      hwnd = static_cast<HWND>(windows.front());
    }
    if (!IsLayerWindow(hwnd)) return ToForeignProgram(hwnd, msg, wParam);
    return SendClientMessage(hwnd, msg, wParam, lParam);
  }
  LRESULT SendForeign(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    // No synchronous call crosses processes on X: the message is delivered as posted.
    PostForeign(hwnd, msg, wParam, lParam);
    return 0;
  }
  void BroadcastForeign(UINT msg, WPARAM wParam, LPARAM lParam) override {
    for (Window w : TopLevelWindows())
      if (!m_own.count(static_cast<HWND>(w)) && IsLayerWindow(static_cast<HWND>(w)))
        SendClientMessage(static_cast<HWND>(w), msg, wParam, lParam);
  }

  int MessageBox(const BoxRequest& box) override { return m_boxes->Show(box); }
  void Beep() override {
    XBell(m_display, 0);
    XFlush(m_display);
  }

  void WaitForEvents(int timeoutMs) override {
    EndOverdueClosings();
    if (int left = MillisecondsToNextClosing(); left >= 0 && (timeoutMs < 0 || left < timeoutMs)) timeoutMs = left;
    if (!m_lost) {
      DrainEvents();
      XFlush(m_display);
      if (XPending(m_display)) return DrainEvents();
    }
    // Once the display is gone its descriptor stays readable: only timers, wakes and the end of
    // the session are waited for.
    pollfd fds[3] = {{m_wake[0], POLLIN, 0}, {SessionEndFd(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (!m_lost) fds[2].fd = ConnectionNumber(m_display);
    while (::poll(fds, 3, timeoutMs) < 0 && errno == EINTR) {
    }
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(m_wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) ClearSessionEndWake();
    if (!m_lost) DrainEvents();
    EndOverdueClosings();
  }
  void Wake() override {
    if (m_wake[1] >= 0) (void)!::write(m_wake[1], "w", 1);
  }

 private:
  // A refused program's window, hidden as XWithdrawWindow does (the unmap, and the synthetic
  // UnmapNotify that tells the window manager), sent in one flush behind the query of its state
  // before: the window leaves the screen without waiting for that answer.
  bool Withdraw(HWND hwnd) {
    xcb_connection_t* c = XGetXCBConnection(m_display);
    XFlush(m_display);  // what Xlib holds goes first
    auto state = xcb_get_window_attributes(c, hwnd);
    xcb_unmap_window(c, hwnd);
    xcb_unmap_notify_event_t notify{};
    notify.response_type = XCB_UNMAP_NOTIFY;
    notify.event = static_cast<xcb_window_t>(m_root);
    notify.window = hwnd;
    xcb_send_event(c, 0, static_cast<xcb_window_t>(m_root),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&notify));
    xcb_flush(c);
    xcb_generic_error_t* error = nullptr;
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(c, state, &error);
    bool exists = reply != nullptr, was = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    std::free(error);
    // The window stands for its program: the program's other windows on screen go with it (only
    // while it exists: a client that has gone may have handed its ids to another).
    if (exists)
      for (Window w : ShownWindowsOfClient(hwnd)) XWithdrawWindow(m_display, w, DefaultScreen(m_display));
    else
      for (Window w : WindowsOfProgram(hwnd)) XWithdrawWindow(m_display, w, DefaultScreen(m_display));
    XFlush(m_display);
    return was;
  }

  // Tells the hook that the program it lists under `hwnd` is hidden: what it shows later is too.
  static void MarkHidden(HWND hwnd, bool hidden) {
    static auto mark = reinterpret_cast<HookHideProgram>(::dlsym(RTLD_DEFAULT, kHookHideProgramExport));
    if (mark) mark(static_cast<uint32_t>(hwnd), hidden);
  }

  // The windows alive of the program the hook lists under `hwnd`; empty without the hook.
  std::vector<Window> WindowsOfProgram(HWND hwnd) {
    static auto of = reinterpret_cast<HookWindowsOfProgram>(::dlsym(RTLD_DEFAULT, kHookWindowsOfProgramExport));
    uint32_t windows[64];
    int n = of ? of(static_cast<uint32_t>(hwnd), windows, 64) : -1;
    return n > 0 ? std::vector<Window>(windows, windows + std::min(n, 64)) : std::vector<Window>{};
  }

  // The top-level windows on screen of the client that made `hwnd`, other than `hwnd`.
  std::vector<Window> ShownWindowsOfClient(HWND hwnd) {
    std::vector<Window> out;
    unsigned long client = ClientBits(m_display);
    for (Window w : TopLevelWindows()) {
      int state;
      if (w != hwnd && (w & client) == (hwnd & client) && !m_own.count(static_cast<HWND>(w)) && MapState(w, state) &&
          state == IsViewable)
        out.push_back(w);
    }
    return out;
  }

  // One round trip: a refused program is hidden after two of these (its mark, then the hiding).
  bool MapState(HWND hwnd, int& state) {
    g_lastError = 0;
    return QueryMapState(m_display, hwnd, state) && g_lastError == 0;
  }

  std::string Title(Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(m_display, w, m_netName, 0, 1024, False, m_utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
      return title;
    }
    char* name = nullptr;
    if (XFetchName(m_display, w, &name) && name) {
      title = name;
      XFree(name);
    }
    return title;
  }

  bool HasProperty(Window w, Atom property) {
    Atom type = None;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    g_lastError = 0;
    XGetWindowProperty(m_display, w, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return g_lastError == 0 && type != None;
  }

  bool IsLayerWindow(HWND hwnd) { return m_own.count(hwnd) || HasProperty(hwnd, m_layer); }

  // The window manager's list; where it keeps none, the windows carrying WM_STATE; with no
  // window manager at all, the mapped children of the root.
  std::vector<Window> ClientWindows() {
    std::vector<Window> out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, m_root, m_clientList, 0, 65536, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data && type == XA_WINDOW && format == 32) {
      auto* ids = reinterpret_cast<unsigned long*>(data);
      out.assign(ids, ids + count);
    }
    if (data) XFree(data);
    if (type == XA_WINDOW) return out;
    std::vector<Window> mapped;
    for (Window w : TopLevelWindows()) {
      if (HasProperty(w, m_wmState)) {
        out.push_back(w);
        continue;
      }
      XWindowAttributes a;
      g_lastError = 0;
      if (XGetWindowAttributes(m_display, w, &a) && g_lastError == 0 && !a.override_redirect && a.map_state == IsViewable &&
          a.c_class == InputOutput)
        mapped.push_back(w);
    }
    return out.empty() ? mapped : out;
  }

  // The X-Resource extension knows every client's process; _NET_WM_PID may be missing or stale.
  long ProcessOf(Window w) {
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    long pid = -1;
    g_lastError = 0;
    if (XResQueryClientIds(m_display, 1, &spec, &count, &ids) == Success) {
      for (long i = 0; i < count && pid < 0; ++i) pid = XResGetClientPid(&ids[i]);
      XResClientIdsDestroy(count, ids);
    }
    if (pid > 0) return pid;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, w, m_netPid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && n == 1)
      pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
  }

  // Children of the root, and the clients a window manager reparented into frames.
  std::vector<Window> TopLevelWindows() {
    std::vector<Window> out;
    Window rootReturn, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(m_display, m_root, &rootReturn, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {
      out.push_back(children[i]);
      Window r2, p2, *inner = nullptr;
      unsigned innerCount = 0;
      if (XQueryTree(m_display, children[i], &r2, &p2, &inner, &innerCount)) {
        for (unsigned j = 0; j < innerCount; ++j)
          if (HasProperty(inner[j], m_wmState)) out.push_back(inner[j]);
        if (inner) XFree(inner);
      }
    }
    if (children) XFree(children);
    // A window manager may nest its clients deeper in their frames; it lists them all.
    Atom type = None;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, m_root, m_clientList, 0, 65536, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 32) {
      auto* managed = reinterpret_cast<Window*>(data);
      for (unsigned long i = 0; i < n; ++i)
        if (std::find(out.begin(), out.end(), managed[i]) == out.end()) out.push_back(managed[i]);
    }
    if (data) XFree(data);
    return out;
  }

  bool SendClientMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    XEvent e = LayerMessage(hwnd, m_message, static_cast<long>(msg), static_cast<long>(wParam), static_cast<long>(lParam));
    g_lastError = 0;
    XSendEvent(m_display, hwnd, False, NoEventMask, &e);
    XFlush(m_display);
    return g_lastError == 0;
  }

  // What a window manager does for a program of its own: close by WM_DELETE_WINDOW. The user's
  // close (SC_CLOSE) stops there: a program that does not take the request is left running.
  bool ToForeignProgram(HWND hwnd, UINT msg, WPARAM wParam) {
    bool userClose = msg == WM_SYSCOMMAND && wParam == SC_CLOSE;
    if (msg != WM_CLOSE && !userClose) return true;  // nothing else has a meaning to a foreign program
    Atom* protocols = nullptr;
    int count = 0;
    bool polite = false;
    if (XGetWMProtocols(m_display, hwnd, &protocols, &count)) {
      polite = std::find(protocols, protocols + count, m_delete) != protocols + count;
      XFree(protocols);
    }
    if (!polite && userClose) return false;
    if (!polite) {
      XKillClient(m_display, hwnd);
      XFlush(m_display);
      return true;
    }
    // Its end is heard of from now on: a program that does not go in time is ended, and a
    // window that went is never mistaken for a later one given its id.
    XSelectInput(m_display, hwnd, StructureNotifyMask);
    // The user's close is only a request: a program minimized or gone to its tray meanwhile is
    // no program that refused to go.
    if (!userClose) m_closing[hwnd] = std::chrono::steady_clock::now() + kCloseGrace;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = hwnd;
    e.xclient.message_type = m_protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(m_delete);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(m_display, hwnd, False, NoEventMask, &e);
    XFlush(m_display);
    return true;
  }

  // A program asked to close that is still there, and shows no window, when its time is up is
  // ended. One that shows a window again (to ask about unsaved work, say) is left to the user:
  // its other windows were hidden with the one refused, so a window shown is its answer.
  static constexpr auto kCloseGrace = std::chrono::seconds(2);
  void EndOverdueClosings() {
    auto now = std::chrono::steady_clock::now();
    if (m_lost || std::none_of(m_closing.begin(), m_closing.end(), [&](auto& c) { return c.second <= now; })) return;
    // The ends told before now are read first: a program that went has given its ids back, and
    // the window of that id now is another program's, which was never asked to close.
    XSync(m_display, False);
    DrainEvents();
    for (auto it = m_closing.begin(); it != m_closing.end();) {
      if (it->second > now || m_lost) {
        ++it;
        continue;
      }
      HWND hwnd = it->first;
      it = m_closing.erase(it);
      int state;
      if (MapState(hwnd, state) && state == IsUnmapped && ShownWindowsOfClient(hwnd).empty()) {
        XKillClient(m_display, hwnd);
        XFlush(m_display);
      }
    }
  }
  int MillisecondsToNextClosing() const {
    if (m_closing.empty()) return -1;
    auto next = m_closing.begin()->second;
    for (auto& [hwnd, at] : m_closing) next = std::min(next, at);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
  }

  static inline int s_alive = 0;  // backends of this process; all on the loop's thread
  static HookSetPoster HookSetter() {
    static auto set = reinterpret_cast<HookSetPoster>(::dlsym(RTLD_DEFAULT, kHookSetPosterExport));
    return set;
  }
  // A report of the hook, queued as its X message would be once read (EnqueueMessage wakes us).
  static void PostFromHook(uint32_t hwnd, unsigned message, unsigned long wParam, long lParam) {
    EnqueueMessage(MSG{static_cast<HWND>(hwnd), message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam), 0, {0, 0}});
  }
  static int OwnsWindow(uint32_t hwnd) { return IsOwnWindow(static_cast<HWND>(hwnd)) ? 1 : 0; }

  static void DisplayLost(Display*, void* self) {
    static_cast<X11Backend*>(self)->m_lost = true;
    RequestSessionEnd();
  }

  void DrainEvents() {
    while (!m_lost && XPending(m_display)) {
      XEvent e;
      XNextEvent(m_display, &e);
      Dispatch(e);
    }
  }

  void Dispatch(XEvent& e) {
    if (m_boxes->Dispatch(e)) return;
    if (e.type == DestroyNotify) m_closing.erase(static_cast<HWND>(e.xdestroywindow.window));
    if (e.type != ClientMessage || !m_own.count(static_cast<HWND>(e.xclient.window))) return;
    HWND target = static_cast<HWND>(e.xclient.window);
    if (e.xclient.message_type == m_message) {
      MSG msg{target, static_cast<UINT>(e.xclient.data.l[0]), static_cast<WPARAM>(static_cast<unsigned long>(e.xclient.data.l[1])),
              static_cast<LPARAM>(e.xclient.data.l[2]), 0, {0, 0}};
      EnqueueMessage(msg);
    } else if (e.xclient.message_type == m_protocols && static_cast<Atom>(e.xclient.data.l[0]) == m_delete) {
      EnqueueMessage(MSG{target, WM_CLOSE, 0, 0, 0, {0, 0}});
    }
  }

  Display* m_display;
  // The connection is gone: Xlib calls return at once from now on; waits and boxes leave X out.
  bool m_lost = false;
  Window m_root;
  Atom m_message, m_layer, m_protocols, m_delete, m_netName, m_utf8, m_netPid, m_wmState, m_clientList;
  XID m_clientMask = 0;  // 0: the server does not tell; every window counts as a program
  std::set<HWND> m_own;
  std::map<HWND, std::chrono::steady_clock::time_point> m_closing;  // asked to close, by when
  std::map<HWND, std::map<std::string, HANDLE>> m_props;
  int m_wake[2] = {-1, -1};
  std::unique_ptr<X11MessageBoxes> m_boxes;
};

}  // namespace

std::unique_ptr<Backend> CreateX11Backend() {
  static bool threadsReady = XInitThreads() != 0;
  (void)threadsReady;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  XSetErrorHandler(IgnoreErrors);
  XSetIOErrorHandler(QuietIoError);
  return std::make_unique<X11Backend>(display);
}

}  // namespace win
