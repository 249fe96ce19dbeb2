// Texts as agents send them are Windows-1252 bytes; everything meterd shows (tables, JSON, the
// web pages) is UTF-8. These turn stored bytes into display text that no encoder can refuse.
#pragma once

#include <string>
#include <string_view>

namespace meterd {

// Every byte as Windows-1252; the five bytes that code page leaves undefined become U+FFFD.
std::string FromAgentText(std::string_view bytes);
// Texts an administrator typed are UTF-8 already; anything else is read as an agent's text.
std::string FromAdminText(std::string_view bytes);
bool IsValidUtf8(std::string_view bytes);

}  // namespace meterd
