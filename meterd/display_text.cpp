// Escaping for the log and for meterctl's tables: both are read as UTF-8, so what is not
// printable UTF-8 is written out as bytes.
#include "meterd/display_text.h"

#include <cstdint>

namespace meterd {

namespace {

// The length of the well-formed UTF-8 sequence of a printable character at text[i], or 0.
size_t PrintableSequence(std::string_view text, size_t i) {
  auto b = static_cast<uint8_t>(text[i]);
  if (b >= 0x20 && b < 0x7F) return 1;
  size_t extra;
  char32_t c, minimum;
  if ((b & 0xE0) == 0xC0) extra = 1, c = b & 0x1F, minimum = 0x80;
  else if ((b & 0xF0) == 0xE0) extra = 2, c = b & 0x0F, minimum = 0x800;
  else if ((b & 0xF8) == 0xF0) extra = 3, c = b & 0x07, minimum = 0x10000;
  else return 0;
  if (i + extra >= text.size()) return 0;  // cut short
  for (size_t k = 1; k <= extra; ++k) {
    auto n = static_cast<uint8_t>(text[i + k]);
    if ((n & 0xC0) != 0x80) return 0;
    c = c << 6 | (n & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  // C1 controls (0x9B is a terminal's one-byte escape), the separators that end a line in
  // some readers, and the marks that reverse the direction of the text after them.
  if (c < 0xA0 || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
    return 0;
  return extra + 1;
}

}  // namespace

std::string Displayable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (size_t n = PrintableSequence(text, i)) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto b = static_cast<uint8_t>(text[i++]);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace meterd
