// One X request that Xlib does not offer alone, kept apart: Xlib's internal header defines names
// (min, max, BOOL) that clash with the rest of the layer.
#pragma once

#include <X11/Xlib.h>

namespace win {

// Whether the window exists and its map state (IsUnmapped, IsUnviewable, IsViewable), in one
// request and its reply; XGetWindowAttributes asks for the geometry as well, a second round trip.
// An error (no such window) goes to the display's error handler and returns false.
bool QueryMapState(Display* display, Window window, int& state);

// The bits of a resource id that name its client: the server gives every client the same mask.
unsigned long ClientBits(Display* display);

}  // namespace win
