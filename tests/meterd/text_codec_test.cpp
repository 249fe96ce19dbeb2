// Agents' Windows-1252 bytes shown as UTF-8, and the UTF-8 check that tells an administrator's
// text from an agent's.
#include <gtest/gtest.h>

#include <optional>

#include "meterd/text_codec.h"

namespace {

// Each case's bytes go through FromAgentText and must equal the expected UTF-8; bytes the code
// page leaves undefined become U+FFFD, and bytes that already form UTF-8 are still converted one
// by one.
TEST(TextCodecTest, AgentTextsAreWindows1252) {
  struct Case {
    const char* name;
    std::string bytes, shown;
  } cases[] = {
      {"ascii", "alice@Sales@Acme", "alice@Sales@Acme"},
      {"latin letters", "J\xfcrgen \xc9t\xe9", "J\u00fcrgen \u00c9t\u00e9"},
      {"the 0x80 row", "\x80\x85\x8a\x99\x9f", "\u20ac\u2026\u0160\u2122\u0178"},
      {"undefined bytes", std::string("\x81\x8d\x8f\x90\x9d"), "\ufffd\ufffd\ufffd\ufffd\ufffd"},
      {"UTF-8 bytes are still bytes", "J\xc3\xbcrgen", "J\u00c3\u00bcrgen"},
      {"a zero byte", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown = meterd::FromAgentText(c.bytes);
    EXPECT_EQ(c.shown, shown);
    // Whatever the input, including undefined bytes and an embedded zero, the converted text must
    // pass the same UTF-8 check that administrators' text is held to.
    EXPECT_TRUE(meterd::IsValidUtf8(shown));
  }
}

// IsValidUtf8 must reject truncated sequences, overlong forms, surrogates, code points past
// U+10FFFF and stray continuation bytes, while FromAdminText must turn any input into valid UTF-8.
TEST(TextCodecTest, AdminTextsStayUtf8UnlessTheyAreNot) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", "XCLOCK", true},
      {"two bytes", "PR\xc3\x9c" "F", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"latin-1 byte", "PR\xdc" "F", false},
      {"cut short", "\xe2\x82", false},
      {"overlong slash", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"stray continuation", "\x80", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.valid, meterd::IsValidUtf8(c.bytes));
    std::string shown = meterd::FromAdminText(c.bytes);
    EXPECT_TRUE(meterd::IsValidUtf8(shown));
    // Only valid input must come back unchanged; for invalid input the test checks only that the
    // result is valid UTF-8, not how it was repaired.
    if (c.valid) EXPECT_EQ(c.bytes, shown);
  }
}

// ToAgentText gives nullopt for any character with no byte in the code page, including U+FFFD, and
// must not map a character beyond the first plane by its low 16 bits.
TEST(TextCodecTest, AdminTextsInTheAgentsCodePage) {
  struct Case {
    const char* name;
    std::string utf8;
    std::optional<std::string> agents;
  } cases[] = {
      {"ascii", "XCLOCK", "XCLOCK"},
      {"latin letters", "B\u00dcRO caf\u00e9", "B\xdcRO caf\xe9"},
      {"the 0x80 row", "\u20ac\u0160\u0178", "\x80\x8a\x9f"},
      {"empty", "", ""},
      {"not in the code page", "\u65e5\u672c", std::nullopt},
      {"a C1 control", "\u0081", std::nullopt},
      {"the replacement character", "\ufffd", std::nullopt},
      {"past the first plane, whose low bits name a letter", "\U000120ac\U0001fffd", std::nullopt},
      {"not UTF-8", "B\xdcRO", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.agents, meterd::ToAgentText(c.utf8));
  }
  // Every byte the code page defines comes back as itself.
  for (int b = 1; b < 256; ++b) {
    // Starting at 1 leaves out the zero byte; bytes shown as U+FFFD are skipped because U+FFFD has
    // no byte to return to.
    std::string byte(1, static_cast<char>(b));
    std::string shown = meterd::FromAgentText(byte);
    if (shown == "\ufffd") continue;
    EXPECT_EQ(byte, meterd::ToAgentText(shown)) << "byte " << b;
  }
}

// Upper-casing works on code-page bytes directly, and any byte that is no letter stays as it is.
TEST(TextCodecTest, UpperCaseAsAgentsUpperCase) {
  EXPECT_EQ("B\xdcRO.EXE", meterd::UpperAgentText("b\xfcro.exe"));
  EXPECT_EQ("\xc0\xde\xd7\xf7", meterd::UpperAgentText("\xe0\xfe\xd7\xf7"));  // × and ÷ are no letters
  EXPECT_EQ("\x8a\x8c\x8e\x9f", meterd::UpperAgentText("\x9a\x9c\x9e\xff"));  // š œ ž ÿ
  EXPECT_EQ("\xdf\xb5 1@", meterd::UpperAgentText("\xdf\xb5 1@"));            // ß and µ have no capital here
}

}  // namespace
