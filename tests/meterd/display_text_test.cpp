// Texts as the log and meterctl's tables show them: printable UTF-8 stays, every other byte is
// written out, so no text starts a line of its own or reaches a terminal as a command.
#include <gtest/gtest.h>

#include "meterd/display_text.h"

namespace {

TEST(DisplayTextTest, WhatIsNotPrintableUtf8IsWrittenOut) {
  struct Case {
    const char* name;
    std::string text, shown;
  } cases[] = {
      {"printable ascii and paths", "C:\\APPS\\EDIT.EXE alice@Sales@Acme", "C:\\APPS\\EDIT.EXE alice@Sales@Acme"},
      {"printable UTF-8", "B\u00dcRO \u20ac \U0001F600", "B\u00dcRO \u20ac \U0001F600"},
      {"a forged line", "x\n<0>FORGED", "x\\x0A<0>FORGED"},
      {"terminal commands", "\x1b[31mred\r\b\x7f", "\\x1B[31mred\\x0D\\x08\\x7F"},
      {"a zero byte and a tab", std::string("a\0b\tc", 5), "a\\x00b\\x09c"},
      {"C1 controls", "\u009b31m\u0085", "\\xC2\\x9B31m\\xC2\\x85"},
      {"line separators, direction overrides", "a\u2028b\u202ec", "a\\xE2\\x80\\xA8b\\xE2\\x80\\xAEc"},
      {"Windows-1252 bytes", "B\xdcRO", "B\\xDCRO"},
      {"cut short and overlong", "\xc3 \xe2\x82 \xc0\xaf", "\\xC3 \\xE2\\x82 \\xC0\\xAF"},
      {"surrogates and past U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80", "\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80"},
      {"a sequence cut at the end", "ok\xe2\x82", "ok\\xE2\\x82"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shown, meterd::Displayable(c.text));
  }
}

}  // namespace
