// The scripts the KWin adapter hands KWin: outside text enters them only as literals.
#include <gtest/gtest.h>

#include "platform/win/wayland/kwin_script.h"

namespace {

using win::wayland::KWinAnswer;
using win::wayland::KWinOperation;
using win::wayland::KWinOperationScript;

// Each case states whether KWinOperationScript returns text (made) or an empty string (refused):
// an id or answer address with a quote or space, an empty id for a one-window operation, or an
// empty token is refused, while Find needs only a title.
TEST(KWinScriptTest, OnlyCheckedIdsAndLiteralTextEnterAScript) {
  const KWinAnswer answer{":1.42", "7"};
  const std::string uuid = "{0b0e2f6c-3c1e-4a54-9d56-3f0f5b6f8a11}";
  struct Case {
    const char* what;
    KWinOperation operation;
    std::string id, title;
    KWinAnswer answer;
    bool made;
  };
  const Case cases[] = {
      {"a KWin id", KWinOperation::Hide, uuid, "", answer, true},
      {"an id that closes the string", KWinOperation::Close, "{0b0e\"});evil();//", "", answer, false},
      {"an empty id", KWinOperation::Show, "", "", answer, false},
      {"an id with a space", KWinOperation::Query, "0b0e 2f6c", "", answer, false},
      {"a search needs no id", KWinOperation::Find, "", "any title", answer, true},
      {"an answer address with a quote", KWinOperation::Query, uuid, "", {":1.4\"2", "7"}, false},
      {"no token", KWinOperation::Query, uuid, "", {":1.42", ""}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.made, !KWinOperationScript(c.operation, c.id, c.title, c.answer).empty()) << c.what;

  // A title is a string literal: quotes, backslashes, line ends and separators stay inside it.
  std::string title = "x\"; workspace.activeClient.closeWindow(); \"\\\n\u2028y";
  std::string text = KWinOperationScript(KWinOperation::Find, "", title, answer);
  EXPECT_NE(std::string::npos, text.find(R"(var title = "x\"; workspace.activeClient.closeWindow(); \"\\\n\u2028y";)"))
      << text;
}

}  // namespace
