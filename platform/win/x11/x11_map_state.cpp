/*
 * Sends GetWindowAttributes through Xlib's internal request and reply calls, keeping only the map
 * state; also reads the display's resource mask.
 */
#include "platform/win/x11/x11_map_state.h"

#include <X11/Xlibint.h>
#include <X11/Xproto.h>

namespace win {

bool QueryMapState(Display* dpy, Window window, int& state) {  // `dpy`: the name Xlib's macros use
  xGetWindowAttributesReply reply;
  xResourceReq* req;
  LockDisplay(dpy);
  GetResReq(GetWindowAttributes, window, req);
  // The length is the reply's 4-byte words past the generic 32-byte header; xTrue drops any extra.
  Status ok = _XReply(dpy, reinterpret_cast<xReply*>(&reply),
                      (SIZEOF(xGetWindowAttributesReply) - SIZEOF(xReply)) >> 2, xTrue);
  UnlockDisplay(dpy);
  SyncHandle();
  if (!ok) return false;
  state = reply.mapState;
  return true;
}

unsigned long ClientBits(Display* dpy) { return ~dpy->resource_mask; }

}  // namespace win
