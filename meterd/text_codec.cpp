// Windows-1252 to UTF-8 and back, and a UTF-8 check (overlong forms and surrogates refused).
#include "meterd/text_codec.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace meterd {

namespace {

// 0x80-0x9F; the rest of the upper half is Latin-1 and equals its code point.
constexpr char16_t kHigh[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Writes one code point as one to three UTF-8 bytes. In this file it only receives values below
// 0x10000, so it has no four-byte form. For example, 0x20AC gives E2 82 AC.
void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point at bytes[i] of valid UTF-8, and i moved past it.
char32_t NextCodePoint(std::string_view bytes, size_t& i) {
  auto b = static_cast<uint8_t>(bytes[i++]);
  if (b < 0x80) return b;
  size_t extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : 3;
  char32_t c = b & (0x3F >> extra);
  for (size_t k = 0; k < extra; ++k) c = c << 6 | (static_cast<uint8_t>(bytes[i++]) & 0x3F);
  return c;
}

}  // namespace

std::optional<std::string> ToAgentText(std::string_view utf8) {
  // Validating the whole text up front is what lets NextCodePoint read without bounds checks.
  if (!IsValidUtf8(utf8)) return std::nullopt;
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = NextCodePoint(utf8, i);
    // ASCII and U+00A0 to U+00FF are the same number as bytes. U+0080 to U+009F fall through to
    // the table lookup, which holds none of them, so they are refused.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    if (c > 0xFFFF) return std::nullopt;  // no letter of the code page lies past the first plane
    auto high = std::find(std::begin(kHigh), std::end(kHigh), static_cast<char16_t>(c));
    // U+FFFD fills the undefined slots of kHigh, so it has to be refused here by name; otherwise
    // it would come out as byte 0x81. A table hit gives its index plus 0x80, so U+20AC at index 0
    // becomes byte 0x80.
    if (c == 0xFFFD || high == std::end(kHigh)) return std::nullopt;
    out += static_cast<char>(0x80 + (high - std::begin(kHigh)));
  }
  return out;
}

std::string UpperAgentText(std::string bytes) {
  for (char& ch : bytes) {
    auto b = static_cast<uint8_t>(ch);
    // Lower-case letters sit 0x20 above their capitals here, so 0xE9 becomes 0xC9. The byte 0xF7
    // inside that range is left alone.
    if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) b -= 0x20;
    else if (b == 0x9A || b == 0x9C || b == 0x9E) b -= 0x10;  // š œ ž
    else if (b == 0xFF) b = 0x9F;                              // ÿ
    ch = static_cast<char>(b);
  }
  return bytes;
}

std::string FromAgentText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<uint8_t>(ch);
    // Only bytes 0x80 to 0x9F go through the table. Every other byte is its own code point, so
    // 0xE9 gives C3 A9 and 0x80 gives E2 82 AC.
    Append(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char32_t{b});
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<uint8_t>(bytes[i]);
    size_t extra;
    char32_t c, minimum;
    if (b < 0x80) { ++i; continue; }
    if ((b & 0xE0) == 0xC0) extra = 1, c = b & 0x1F, minimum = 0x80;
    else if ((b & 0xF0) == 0xE0) extra = 2, c = b & 0x0F, minimum = 0x800;
    else if ((b & 0xF8) == 0xF0) extra = 3, c = b & 0x07, minimum = 0x10000;
    else return false;
    // The lead byte at i and its continuations reach index i + extra, which must lie inside the
    // text. For example, with size 2 and a three-byte lead at i = 0, 0 + 2 >= 2 and the text is
    // refused.
    if (i + extra >= bytes.size()) return false;  // cut short
    for (size_t k = 1; k <= extra; ++k) {
      auto n = static_cast<uint8_t>(bytes[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      c = c << 6 | (n & 0x3F);
    }
    // Refuses overlong forms: C0 80 decodes to 0, which is below 0x80. It also refuses values
    // above U+10FFFF, which a four-byte lead can reach, and the surrogate range.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string FromAdminText(std::string_view bytes) {
  // Pure ASCII is valid UTF-8 and comes back unchanged either way. Only text that fails the check
  // is read as Windows-1252.
  return IsValidUtf8(bytes) ? std::string(bytes) : FromAgentText(bytes);
}

}  // namespace meterd
