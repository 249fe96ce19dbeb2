// Texts as agents send them are Windows-1252 bytes; everything meterd shows (tables, JSON, the
// web pages) is UTF-8. These turn stored bytes into display text that no encoder can refuse,
// and an administrator's UTF-8 into the agents' bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace meterd {

// Every byte as Windows-1252; the five bytes that code page leaves undefined become U+FFFD.
std::string FromAgentText(std::string_view bytes);
// Texts an administrator typed are UTF-8 already; anything else is read as an agent's text.
std::string FromAdminText(std::string_view bytes);
bool IsValidUtf8(std::string_view bytes);

// UTF-8 in Windows-1252; nothing when the text is not UTF-8 or has a character the code page
// lacks (the C1 controls included: the five undefined bytes are no characters).
std::optional<std::string> ToAgentText(std::string_view utf8);
// Windows-1252 upper case, as an agent upper-cases the paths it sends: ASCII and the accented
// letters, with \xFF to \x9F; a letter without a capital (\xDF, \xB5) stays.
std::string UpperAgentText(std::string bytes);

}  // namespace meterd
