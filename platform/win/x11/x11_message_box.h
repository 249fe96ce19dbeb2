// The message boxes of the X11 backend: plain windows drawn with the core font, answered by a
// button, a key or the window manager's close, and typed as dialogs for every window manager.
#pragma once

#include <X11/Xlib.h>

#include <vector>

#include "platform/win/backend.h"

namespace win {

class X11MessageBoxes {
 public:
  // The atoms the backend interned already and shares with its boxes.
  struct SharedAtoms {
    Atom layerMark, protocols, deleteWindow, netName, utf8;
  };
  // `lost` is the backend's flag for a connection that is gone; it outlives this object.
  X11MessageBoxes(Display* display, const SharedAtoms& atoms, const bool& lost);
  // Runs before the display is closed.
  ~X11MessageBoxes();
  X11MessageBoxes(const X11MessageBoxes&) = delete;
  X11MessageBoxes& operator=(const X11MessageBoxes&) = delete;

  // Shows a box and runs the loop until it is answered, its time is up (MB_TIMEDOUT) or the
  // display is lost (then as if dismissed). A box may open inside another's loop.
  int Show(const BoxRequest& request);
  // Acts on an event of an open box; false when the event is none of theirs.
  bool Dispatch(XEvent& e);
  // As on Windows, a box goes with its owner: its caller hears "cancelled".
  void CancelOwnedBy(HWND owner);

 private:
  struct Box;
  Box* Find(Window w);
  void Draw(Box& box);
  void Handle(Box& box, XEvent& e);
  bool WindowManagerPresent();

  Display* m_display;
  Window m_root;
  const bool& m_lost;
  SharedAtoms m_shared;
  Atom m_stateAbove, m_netState, m_windowType, m_typeDialog, m_shownMark;
  XFontStruct* m_font = nullptr;
  std::vector<Box*> m_boxes;
};

}  // namespace win
