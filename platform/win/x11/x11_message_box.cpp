// Message boxes on X11.
#include "platform/win/x11/x11_message_box.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/win/window.h"

namespace win {
namespace {

// The text's lines, each wrapped at a space to at most `columns` characters.
std::vector<std::string> SplitLines(const std::string& text, size_t columns) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (line.size() > columns) {
      auto cut = line.rfind(' ', columns);
      if (cut == std::string::npos || cut == 0) cut = columns;
      lines.push_back(line.substr(0, cut));
      line = line.substr(line[cut] == ' ' ? cut + 1 : cut);
    }
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

constexpr int kButtonWidth = 80;
constexpr Time kKeyGuardMs = 500;
constexpr int kButtonHeight = 26;

}  // namespace

struct X11MessageBoxes::Box {
  Window window;
  HWND owner = 0;
  Time shownAt = 0;  // server time once the box is on screen; keys before +500 ms are not answers
  std::chrono::steady_clock::time_point shownHere;  // the same moment by this process's clock
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, int>> buttons;  // label, answer
  int width, height;
  int answer = 0;
};

namespace {

int ButtonY(int boxHeight) { return boxHeight - 40; }

int ButtonX(int boxWidth, size_t buttons, size_t index) {
  int total = static_cast<int>(buttons) * 90;
  return (boxWidth - total) / 2 + static_cast<int>(index) * 90;
}

}  // namespace

X11MessageBoxes::X11MessageBoxes(Display* display, const SharedAtoms& atoms, const bool& lost)
    : m_display(display), m_root(DefaultRootWindow(display)), m_lost(lost), m_shared(atoms) {
  m_stateAbove = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
  m_netState = XInternAtom(display, "_NET_WM_STATE", False);
  m_windowType = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  m_typeDialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  m_shownMark = XInternAtom(display, "_METER_BOX_SHOWN", False);
  m_font = XLoadQueryFont(display, "fixed");
}

X11MessageBoxes::~X11MessageBoxes() {
  if (m_font) XFreeFont(m_display, m_font);
}

void X11MessageBoxes::CancelOwnedBy(HWND owner) {
  for (Box* box : m_boxes)
    if (box->owner == owner && box->answer == 0) box->answer = box->buttons.back().second;
}

bool X11MessageBoxes::Dispatch(XEvent& e) {
  Box* box = Find(e.xany.window);
  if (!box) return false;
  Handle(*box, e);
  return true;
}

X11MessageBoxes::Box* X11MessageBoxes::Find(Window w) {
  for (Box* b : m_boxes)
    if (b->window == w) return b;
  return nullptr;
}

// Is a window manager running: it alone may redirect the root's children.
bool X11MessageBoxes::WindowManagerPresent() {
  XWindowAttributes a;
  return XGetWindowAttributes(m_display, m_root, &a) && (a.all_event_masks & SubstructureRedirectMask);
}

void X11MessageBoxes::Draw(Box& box) {
  GC gc = XCreateGC(m_display, box.window, 0, nullptr);
  if (m_font) XSetFont(m_display, gc, m_font->fid);
  XSetForeground(m_display, gc, WhitePixel(m_display, DefaultScreen(m_display)));
  XFillRectangle(m_display, box.window, gc, 0, 0, static_cast<unsigned>(box.width), static_cast<unsigned>(box.height));
  XSetForeground(m_display, gc, BlackPixel(m_display, DefaultScreen(m_display)));
  int lineHeight = m_font ? m_font->ascent + m_font->descent + 2 : 15;
  int y = 20 + lineHeight;
  for (auto& line : box.lines) {
    XDrawString(m_display, box.window, gc, 16, y, line.c_str(), static_cast<int>(line.size()));
    y += lineHeight;
  }
  int buttonY = ButtonY(box.height);
  for (size_t i = 0; i < box.buttons.size(); ++i) {
    int x = ButtonX(box.width, box.buttons.size(), i);
    XDrawRectangle(m_display, box.window, gc, x, buttonY, kButtonWidth, kButtonHeight);
    auto& label = box.buttons[i].first;
    XDrawString(m_display, box.window, gc, x + 30, buttonY + 18, label.c_str(), static_cast<int>(label.size()));
  }
  XFreeGC(m_display, gc);
  XFlush(m_display);
}

void X11MessageBoxes::Handle(Box& box, XEvent& e) {
  switch (e.type) {
    case Expose:
      if (e.xexpose.count == 0) Draw(box);
      // The server's time of the first drawing: a property change answers with it.
      if (box.shownAt == 0)
        XChangeProperty(m_display, box.window, m_shownMark, XA_CARDINAL, 32, PropModeAppend, nullptr, 0);
      break;
    case PropertyNotify:
      if (e.xproperty.atom == m_shownMark && box.shownAt == 0) {
        box.shownAt = e.xproperty.time ? e.xproperty.time : 1;
        box.shownHere = std::chrono::steady_clock::now();
      }
      break;
    case MapNotify:
      // Without a window manager nobody gives the box the focus: it takes it.
      if (!WindowManagerPresent()) XSetInputFocus(m_display, box.window, RevertToPointerRoot, CurrentTime);
      break;
    case ButtonPress: {
      int buttonY = ButtonY(box.height);
      for (size_t i = 0; i < box.buttons.size(); ++i) {
        int x = ButtonX(box.width, box.buttons.size(), i);
        if (e.xbutton.x >= x && e.xbutton.x <= x + kButtonWidth && e.xbutton.y >= buttonY &&
            e.xbutton.y <= buttonY + kButtonHeight)
          box.answer = box.buttons[i].second;
      }
      break;
    }
    case KeyPress: {
      // A key typed for another window as the box appeared is no answer: only keys pressed
      // after it has been on screen for a moment count.
      // Server time is 32 bits and wraps: the difference is taken in 32 bits too.
      // A key sent by another client carries no time (CurrentTime): it is timed by our clock.
      uint32_t since = e.xkey.time != CurrentTime
                           ? static_cast<uint32_t>(e.xkey.time) - static_cast<uint32_t>(box.shownAt)
                           : static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - box.shownHere)
                                                       .count());
      if (box.shownAt == 0 || since < kKeyGuardMs || since > (uint32_t{1} << 31)) break;
      KeySym key = XLookupKeysym(&e.xkey, 0);
      bool yesNo = box.buttons.size() == 2;
      if (key == XK_Return || key == XK_KP_Enter) box.answer = box.buttons.front().second;
      if (key == XK_Escape) box.answer = box.buttons.back().second;
      if (yesNo && (key == XK_y || key == XK_Y)) box.answer = IDYES;
      if (yesNo && (key == XK_n || key == XK_N)) box.answer = IDNO;
      break;
    }
    case ClientMessage:
      if (e.xclient.message_type == m_shared.protocols && static_cast<Atom>(e.xclient.data.l[0]) == m_shared.deleteWindow)
        box.answer = box.buttons.back().second;
      break;
    default:
      break;
  }
}

int X11MessageBoxes::Show(const BoxRequest& request) {
  Box box;
  box.lines = SplitLines(request.text, 72);
  switch (request.type & MB_TYPEMASK) {
    case MB_YESNO:
      box.buttons = {{"Yes", IDYES}, {"No", IDNO}};
      break;
    case MB_OKCANCEL:
      box.buttons = {{"OK", IDOK}, {"Cancel", IDCANCEL}};
      break;
    default:
      box.buttons = {{"OK", IDOK}};
  }
  if (m_lost) return box.buttons.back().second;  // nobody can answer: as if dismissed
  int charWidth = m_font ? m_font->max_bounds.width : 7;
  size_t longest = 0;
  for (auto& l : box.lines) longest = std::max(longest, l.size());
  box.width = std::max(300, std::min(1000, static_cast<int>(longest) * charWidth + 32));
  box.height = static_cast<int>(box.lines.size()) * 15 + 100;
  int screen = DefaultScreen(m_display);
  int x = (DisplayWidth(m_display, screen) - box.width) / 2, y = (DisplayHeight(m_display, screen) - box.height) / 2;

  XSetWindowAttributes attributes{};
  attributes.event_mask = ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask | PropertyChangeMask;
  attributes.background_pixel = WhitePixel(m_display, screen);
  box.window = XCreateWindow(m_display, m_root, x, y, static_cast<unsigned>(box.width), static_cast<unsigned>(box.height),
                             1, CopyFromParent, InputOutput, CopyFromParent, CWEventMask | CWBackPixel, &attributes);
  long mark = 1;
  XChangeProperty(m_display, box.window, m_shared.layerMark, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&mark), 1);
  XStoreName(m_display, box.window, request.caption.c_str());
  XChangeProperty(m_display, box.window, m_shared.netName, m_shared.utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(request.caption.data()), static_cast<int>(request.caption.size()));
  XSetWMProtocols(m_display, box.window, &m_shared.deleteWindow, 1);
  box.owner = request.owner;
  // A dialog to every window manager: typed so, transient (for the root when it has no owner,
  // which window managers read as the dialog of a whole group), of a fixed size, and with a
  // class of its own, so tiling ones float it.
  XSetTransientForHint(m_display, box.window, request.owner ? request.owner : m_root);
  XChangeProperty(m_display, box.window, m_windowType, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&m_typeDialog), 1);
  XSizeHints* size = XAllocSizeHints();
  if (size) {
    size->flags = PPosition | PSize | PMinSize | PMaxSize;
    size->x = x;
    size->y = y;
    size->width = size->min_width = size->max_width = box.width;
    size->height = size->min_height = size->max_height = box.height;
    XSetWMNormalHints(m_display, box.window, size);
    XFree(size);
  }
  XClassHint* hint = XAllocClassHint();
  if (hint) {
    std::string name = program_invocation_short_name, klass = "ApplicationMetering";
    hint->res_name = name.data();
    hint->res_class = klass.data();
    XSetClassHint(m_display, box.window, hint);
    XFree(hint);
  }
  XWMHints* wm = XAllocWMHints();
  if (wm) {
    wm->flags = InputHint;
    wm->input = True;
    XSetWMHints(m_display, box.window, wm);
    XFree(wm);
  }
  XChangeProperty(m_display, box.window, m_netState, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&m_stateAbove), 1);
  XMapRaised(m_display, box.window);
  XFlush(m_display);

  m_boxes.push_back(&box);
  // A box with a time limit: a timer wakes the loop when it has passed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(request.timeoutMs, 0));
  std::uintptr_t wakeTimer = request.timeoutMs >= 0 ? ::SetTimer(0, 0, static_cast<UINT>(request.timeoutMs), nullptr) : 0;
  bool timedOut = false;
  SpinUntil([&] {
    timedOut = request.timeoutMs >= 0 && box.answer == 0 && std::chrono::steady_clock::now() >= deadline;
    return box.answer != 0 || m_lost || timedOut;
  });
  if (wakeTimer) ::KillTimer(0, wakeTimer);
  m_boxes.erase(std::find(m_boxes.begin(), m_boxes.end(), &box));
  XDestroyWindow(m_display, box.window);
  XFlush(m_display);
  if (timedOut) return MB_TIMEDOUT;
  return box.answer ? box.answer : box.buttons.back().second;
}

}  // namespace win
