// The real desktop: an X11 display. Window handles are X window ids; registered messages and
// global atoms are X atoms, so every process of the display agrees on them; a message to a
// window of another process travels as a ClientMessage.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/win/backend.h"

namespace win {

// Opens the display named by DISPLAY; null when there is none.
std::unique_ptr<Backend> CreateX11Backend();

// The type and layout of a message between processes of this layer.
constexpr const char* kX11MessageAtom = "_METER_MESSAGE";  // data.l: message, wParam, lParam
constexpr const char* kX11LayerWindowAtom = "_METER_WINDOW";  // marks windows built on this layer

}  // namespace win
