// The agent's user messages: formats, the "%Fs" prefix, bounds, beep and foreground.
#include <gtest/gtest.h>

#include "agent/agent_app.h"
#include "agent/show_agent_message.h"
#include "resources/agent_resources.h"
#include "tests/support/local_desktop.h"

namespace {

// The desktop records every box and beep. The AgentApp member exists for its string table, which
// ShowAgentMessage formats from.
class ShowAgentMessageTest : public ::testing::Test {
 protected:
  testsupport::LocalDesktop desktop;
  AgentApp app;  // registers the agent's string table
};

TEST_F(ShowAgentMessageTest, FormatsTheStringTableTexts) {
  struct Case {
    const char* name;
    std::function<void()> show;
    std::string text;
    UINT style;
  };
  // Each case shows one string id with a style. Service text 57638 is shown as given, with its
  // percent signs untouched. The caption is always "Application Metering", and the style comes
  // back unchanged as the box type.
  const Case cases[] = {
      {"request failed", [] { ShowAgentMessage(105, 0, "Z:\\USR\\BIN\\XCLOCK", 11010); },
       "Request to use application Z:\\USR\\BIN\\XCLOCK failed.\n(Error: 11010.)", 0},
      {"service text keeps its percent signs", [] { ShowAgentMessage(57638, 64, "50%d done %s"); },
       "50%d done %s", 64},
      {"availability names the application", [] { ShowAgentMessage(1012, 36, "EDIT"); },
       "The application, EDIT, that you requested, has become available.\nDo you wish to use it?", 36},
      {"all copies in use", [] { ShowAgentMessage(106, 36); },
       "Currently all copies of the application you wish to start are in use.  Would you like to be notified "
       "when a copy becomes available?",
       36},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = desktop->Boxes().size();
    c.show();
    ASSERT_EQ(before + 1, desktop->Boxes().size());
    EXPECT_EQ(c.text, desktop->Boxes().back().text);
    EXPECT_EQ("Application Metering", desktop->Boxes().back().caption);
    EXPECT_EQ(c.style, desktop->Boxes().back().type);
  }
}

TEST_F(ShowAgentMessageTest, LongTextsAreCutNotOverflowed) {
  std::string path = "Z:\\" + std::string(300, 'P');
  // A 300-character path overflows the formatted text. The result is cut to 256 characters,
  // keeping its start.
  ShowAgentMessage(105, 0, path.c_str(), 11010);
  const std::string& text = desktop->Boxes().back().text;
  EXPECT_EQ(256u, text.size());
  EXPECT_EQ("Request to use application Z:\\PPP", text.substr(0, 33));
}

TEST_F(ShowAgentMessageTest, BeepsAndComesToTheFrontOverTheMainWindow) {
  // Every call beeps. With no main window yet, the box has no owner and the foreground is left as
  // it was.
  ShowAgentMessage(1011, 64);
  EXPECT_EQ(1, desktop->Beeps());
  EXPECT_EQ(0u, desktop->Foreground());  // no main window yet: no owner, no foreground switch
  EXPECT_EQ(0u, desktop->Boxes().back().owner);

  ASSERT_TRUE(app.InitInstance());
  HWND main = AfxGetMainWnd()->m_hWnd;
  desktop->SetResponder([](const win::BoxRequest&) { return IDYES; });
  // Once the agent runs, the main window owns the box and is brought to the front. The return
  // value is the responder's answer.
  EXPECT_EQ(IDYES, ShowAgentMessage(106, 36));
  EXPECT_EQ(2, desktop->Beeps());
  EXPECT_EQ(main, desktop->Foreground());
  EXPECT_EQ(main, desktop->Boxes().back().owner);
  AfxGetMainWnd()->DestroyWindow();
}

TEST(FormatAgentText, SizePrefixesHaveNoEffect) {
  auto format = [](const char* f, ...) {
    va_list args;
    va_start(args, f);
    std::string s = FormatAgentText(f, args);
    va_end(args);
    return s;
  };
  // The F and N size prefixes are dropped, while width and precision still apply and %% gives a
  // single percent sign.
  EXPECT_EQ("[abc]", format("[%Fs]", "abc"));
  EXPECT_EQ("[  abc]", format("[%5Fs]", "abc"));
  EXPECT_EQ("[ab]", format("[%.2Ns]", "abc"));
  EXPECT_EQ("100% 7", format("100%% %d", 7));
}

}  // namespace
