// A desktop of two sides: the backend that owns this process's windows (X11, through XWayland
// on a Wayland desktop) and the compositor's adapter for native Wayland windows. Calls on an
// adapter handle go to the adapter; everything else to the backend, unchanged.
#pragma once

#include <memory>

#include "platform/win/backend.h"

namespace win {

// The backend alone when no adapter serves this desktop.
std::unique_ptr<Backend> WithDesktopAdapter(std::unique_ptr<Backend> inner);

}  // namespace win
