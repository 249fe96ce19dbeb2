// Texts from agents (and from administrators) as they may be shown on a terminal or in the log:
// nothing in them can move the cursor, start a line of its own or change colours.
#pragma once

#include <string>
#include <string_view>

namespace meterd {

// Printable ASCII and well-formed UTF-8 of printable characters stay as they are; every other
// byte (C0 and C1 controls, DEL, line and paragraph separators, bytes that are not UTF-8)
// becomes \xNN. Backslashes stay, so that paths read as agents send them.
std::string Displayable(std::string_view text);

}  // namespace meterd
