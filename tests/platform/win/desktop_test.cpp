// Behaviour of the Win32 subset's windows, messages, timers, properties, atoms and boxes.
// Written once against a desktop fixture, so every backend runs the same suite.
#include <gtest/gtest.h>

#include <tuple>

#include <vector>

#include "platform/win/session_end.h"
#include "platform/win/window.h"
#include "tests/support/local_desktop.h"

namespace {

// What the suite needs of a desktop beyond the Win32 calls.
struct LocalDesktopFixture {
  // The desktop every typed test runs against; its -> reaches the backend that the four helpers
  // below forward to.
  testsupport::LocalDesktop desktop;
  // Creates a window owned by another program, recorded as running /usr/bin/true; a nonzero handle
  // asks for that exact handle, which is how the reuse test brings back the handle of a destroyed
  // window.
  HWND CreateForeign(const std::string& title, HWND handle = 0) {
    return desktop->CreateForeignWindow(title, "/usr/bin/true", handle);
  }
  void DestroyForeign(HWND hwnd) { desktop->DestroyForeignWindow(hwnd); }
  // Gives what a foreign window was sent or posted, in arrival order; the foreign-window test
  // expects each entry to carry a sent flag that is false for PostMessageA and true for
  // SendMessageA.
  std::vector<win::LocalBackend::Received> ReceivedBy(HWND hwnd) { return desktop->ReceivedBy(hwnd); }
  // The responder answers each message box in place of a user, and its return value becomes
  // MessageBoxA's result; it runs while the box is still open, so it can pump messages and open
  // boxes of its own.
  void SetResponder(win::LocalBackend::Responder r) { desktop->SetResponder(std::move(r)); }
};

// One call of a test window's procedure; lParam is not kept because no test checks it.
struct Recorded {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
};

// Typed over desktop fixtures, so each backend named in Desktops runs every test below with the
// same expectations.
template <class Desktop>
class DesktopTest : public ::testing::Test {
 protected:
  // Makes a window of this process whose procedure logs every message except WM_SHOWWINDOW, so the
  // counts and orders the tests check hold only the messages they cause. The procedure answers
  // WM_USER + 7 with 77, which lets a test tell that SendMessageA returned this procedure's own
  // result.
  HWND MakeWindow(const std::string& title, HWND parent = 0) {
    return win::CreateOwnWindow(title, parent, [this](HWND h, UINT m, WPARAM w, LPARAM) -> LRESULT {
      if (m != WM_SHOWWINDOW) log.push_back({h, m, w});
      return m == WM_USER + 7 ? 77 : 0;
    });
  }
  // Counts logged messages with this id across every window of the test, child windows included.
  int Count(UINT msg) const {
    int n = 0;
    for (auto& r : log) n += r.msg == msg;
    return n;
  }

  Desktop desktop;
  std::vector<Recorded> log;
};

using Desktops = ::testing::Types<LocalDesktopFixture>;
TYPED_TEST_SUITE(DesktopTest, Desktops);

// Registered ids start at 0xC000 and depend only on the name, with case ignored, so two programs
// agree on an id without sharing anything else; an empty name gives 0, the failure value.
TYPED_TEST(DesktopTest, RegisteredMessagesAreSharedByName) {
  UINT a = RegisterWindowMessageA("ZX_CREATEWINDOW");
  UINT b = RegisterWindowMessageA("ZX_DESTROYWINDOW");
  EXPECT_GE(a, 0xC000u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, RegisterWindowMessageA("ZX_CREATEWINDOW"));
  EXPECT_EQ(a, RegisterWindowMessageA("zx_createwindow"));
  EXPECT_EQ(0u, RegisterWindowMessageA(""));
}

TYPED_TEST(DesktopTest, PostedMessagesWaitForTheLoopAndSentOnesDoNot) {
  HWND w = this->MakeWindow("w");
  ASSERT_NE(0u, w);
  EXPECT_TRUE(PostMessageA(w, WM_USER + 1, 11, 0));
  // The sent message reaches the procedure before SendMessageA returns, although it was issued
  // after the post; the posted one waits in the queue until PumpPending dispatches it.
  EXPECT_EQ(77, SendMessageA(w, WM_USER + 7, 0, 0));
  ASSERT_EQ(1u, this->log.size());
  EXPECT_EQ(WM_USER + 7, this->log[0].msg);
  win::PumpPending();
  ASSERT_EQ(2u, this->log.size());
  EXPECT_EQ(WM_USER + 1, this->log[1].msg);
  EXPECT_EQ(11u, this->log[1].wParam);
}

// SetTimer returns the id it was given, and each WM_TIMER carries that id in wParam. KillTimer
// succeeds once and then reports false. Pumping for 40 ms after the kill, four periods of 10 ms,
// must add no tick.
TYPED_TEST(DesktopTest, TimerDeliversItsIdUntilKilled) {
  HWND w = this->MakeWindow("w");
  EXPECT_EQ(1u, SetTimer(w, 1, 10, nullptr));
  ASSERT_TRUE(testsupport::PumpUntil([&] { return this->Count(WM_TIMER) >= 2; }));
  EXPECT_EQ(1u, this->log.back().wParam);
  EXPECT_TRUE(KillTimer(w, 1));
  EXPECT_FALSE(KillTimer(w, 1));
  int before = this->Count(WM_TIMER);
  win::PumpFor(40);
  EXPECT_EQ(before, this->Count(WM_TIMER));
}

TYPED_TEST(DesktopTest, TimerOnAForeignWindowFails) {
  HWND foreign = this->desktop.CreateForeign("other");
  // Timers exist only for this process's windows, so a foreign handle gives 0, the failure value.
  EXPECT_EQ(0u, SetTimer(foreign, 1, 10, nullptr));
}

// The responder runs while MessageBoxA is still open and pumps from there, so the timer set and
// the message posted before the box must both be dispatched during the box. The box's owner, text
// and caption reach the responder unchanged, and the IDNO it returns is what MessageBoxA returns.
TYPED_TEST(DesktopTest, MessageBoxKeepsDispatchingTimersAndPostedMessages) {
  HWND w = this->MakeWindow("owner");
  SetTimer(w, 1, 10, nullptr);
  PostMessageA(w, WM_USER + 2, 0, 0);
  bool sawBoth = false;
  this->desktop.SetResponder([&](const win::BoxRequest& box) {
    EXPECT_EQ("text", box.text);
    EXPECT_EQ("caption", box.caption);
    EXPECT_EQ(w, box.owner);
    // Exactly one WM_USER + 2 is required, so dispatching the posted message twice also fails the
    // test.
    sawBoth = testsupport::PumpUntil([&] { return this->Count(WM_TIMER) >= 1 && this->Count(WM_USER + 2) == 1; });
    return IDNO;
  });
  EXPECT_EQ(IDNO, MessageBoxA(w, "text", "caption", MB_YESNO));
  EXPECT_TRUE(sawBoth);
}

// The outer box's responder posts to inner and pumps; inner's procedure then opens a second box
// while the first is still open. The inner answer is recorded before the outer one, so the boxes
// must return innermost first.
TYPED_TEST(DesktopTest, NestedBoxesUnwindInOrder) {
  HWND w = this->MakeWindow("owner");
  std::vector<std::string> answered;
  // Made directly rather than through MakeWindow, so its messages stay out of the test's log.
  HWND inner = win::CreateOwnWindow("inner", 0, [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == WM_USER + 3) MessageBoxA(w, "inner", "c", MB_OK);
    return 0;
  });
  this->desktop.SetResponder([&](const win::BoxRequest& box) {
    if (box.text == "outer") {
      PostMessageA(inner, WM_USER + 3, 0, 0);
      win::PumpPending();
    }
    answered.push_back(box.text);
    return IDOK;
  });
  MessageBoxA(w, "outer", "c", MB_OK);
  EXPECT_EQ((std::vector<std::string>{"inner", "outer"}), answered);
}

// FindWindowA compares the whole title, leading blanks included, so the same words without them
// find nothing. Windows that are not visible are still found, a null title finds nothing, and
// foreign windows are found as well as own ones.
TYPED_TEST(DesktopTest, FindWindowMatchesExactTitleOfHiddenWindows) {
  HWND w = this->MakeWindow(" - Application Metering Agent");
  EXPECT_FALSE(IsWindowVisible(w));
  EXPECT_EQ(w, FindWindowA(nullptr, " - Application Metering Agent"));
  EXPECT_EQ(0u, FindWindowA(nullptr, "Application Metering Agent"));
  EXPECT_EQ(0u, FindWindowA(nullptr, nullptr));
  HWND foreign = this->desktop.CreateForeign("xclock");
  EXPECT_EQ(foreign, FindWindowA(nullptr, "xclock"));
}

TYPED_TEST(DesktopTest, ShowWindowReportsPreviousVisibility) {
  HWND foreign = this->desktop.CreateForeign("app");
  EXPECT_TRUE(IsWindowVisible(foreign));
  // ShowWindow returns the visibility before the call: true the first time the window is hidden
  // and false the second time. An unknown handle also gives false.
  EXPECT_TRUE(ShowWindow(foreign, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(foreign));
  EXPECT_FALSE(ShowWindow(foreign, SW_HIDE));
  EXPECT_FALSE(ShowWindow(0x12345678, SW_SHOW));
}

TYPED_TEST(DesktopTest, PropertiesOnOwnAndForeignWindows) {
  HWND own = this->MakeWindow("own");
  HWND foreign = this->desktop.CreateForeign("app");
  HANDLE value = reinterpret_cast<HANDLE>(0x400000);
  for (HWND w : {own, foreign}) {
    // Prints the handle with any failure, so a failure on the own window can be told from one on
    // the foreign window.
    SCOPED_TRACE(w);
    EXPECT_EQ(nullptr, GetPropA(w, "LShide"));
    EXPECT_TRUE(SetPropA(w, "LShide", value));
    EXPECT_EQ(value, GetPropA(w, "LShide"));
    EXPECT_EQ(value, RemovePropA(w, "LShide"));
    EXPECT_EQ(nullptr, GetPropA(w, "LShide"));
    // Removing a property that is not there gives null rather than failing.
    EXPECT_EQ(nullptr, RemovePropA(w, "LShide"));
  }
  // A handle that names no window cannot take a property.
  EXPECT_FALSE(SetPropA(0x7777, "LShide", value));
}

TYPED_TEST(DesktopTest, PropertiesOutliveTheirWindowUntilRemoved) {
  // The hook reports a destruction after the fact: the mark of a refused window is read then.
  HANDLE value = reinterpret_cast<HANDLE>(0x400000);
  HWND gone = this->desktop.CreateForeign("app");
  ASSERT_TRUE(SetPropA(gone, "LShide", value));
  this->desktop.DestroyForeign(gone);
  ASSERT_FALSE(IsWindow(gone));
  // The name is given here in a different case, so property names are matched without regard to
  // case.
  EXPECT_EQ(value, GetPropA(gone, "lshide"));
  EXPECT_EQ(value, RemovePropA(gone, "LShide"));
  EXPECT_EQ(nullptr, GetPropA(gone, "LShide"));
  // A new window under a handle that was used before carries nothing of the old one.
  HWND old = this->desktop.CreateForeign("old");
  ASSERT_TRUE(SetPropA(old, "LShide", value));
  this->desktop.DestroyForeign(old);
  // Asks for the old handle again and expects to get it, so the empty GetPropA that follows tests
  // a reused handle, not a fresh one.
  EXPECT_EQ(old, this->desktop.CreateForeign("new", old));
  EXPECT_EQ(nullptr, GetPropA(old, "LShide"));
}

TYPED_TEST(DesktopTest, EndOfSessionQueriesThenEndsEveryTopLevelWindowFromTheLoop) {
  HWND a = this->MakeWindow("a");
  HWND child = this->MakeWindow("child", a);
  HWND b = this->MakeWindow("b");
  // Only records the request, so it can be made from places where window procedures must not run.
  win::RequestSessionEnd();  // what the signal handler and a lost display do
  EXPECT_TRUE(this->log.empty());  // nothing happens outside the loop
  // The next pump asks each top-level window with WM_QUERYENDSESSION, and only after all have been
  // asked ends each with WM_ENDSESSION and wParam TRUE. The child gets neither, so the expected
  // list has four entries for a and b only.
  win::PumpPending();
  std::vector<std::tuple<HWND, UINT, WPARAM>> seen;
  for (auto& r : this->log) seen.emplace_back(r.hwnd, r.msg, r.wParam);
  const std::vector<std::tuple<HWND, UINT, WPARAM>> expected{{a, WM_QUERYENDSESSION, 0}, {b, WM_QUERYENDSESSION, 0},
                                                             {a, WM_ENDSESSION, TRUE}, {b, WM_ENDSESSION, TRUE}};
  EXPECT_EQ(expected, seen);
  (void)child;
  // Without a window, nothing else would end the program: the loop ends.
  DestroyWindow(a);
  DestroyWindow(b);
  win::RequestSessionEnd();
  MSG msg;
  // With every window gone, a request makes GetMessageA return FALSE with wParam 0, so the
  // program's loop ends instead of waiting forever.
  EXPECT_FALSE(GetMessageA(&msg, 0, 0, 0));
  EXPECT_EQ(0u, msg.wParam);
}

TYPED_TEST(DesktopTest, GlobalAtomsHoldPathsAndCutToTheBuffer) {
  ATOM atom = GlobalAddAtomA("Z:\\USR\\BIN\\XCLOCK");
  ASSERT_NE(0, atom);
  // The search ignores case: an all-lower-case path finds the atom added in upper case.
  EXPECT_EQ(atom, GlobalFindAtomA("z:\\usr\\bin\\xclock"));
  char buf[260];
  // The result counts characters without the terminator: "Z:\USR\BIN\XCLOCK" is 17 characters. A
  // buffer of 5 holds 4 of them plus the terminator, and the result then reports 4.
  EXPECT_EQ(17u, GlobalGetAtomNameA(atom, buf, sizeof buf));
  EXPECT_STREQ("Z:\\USR\\BIN\\XCLOCK", buf);
  char small[5];
  EXPECT_EQ(4u, GlobalGetAtomNameA(atom, small, sizeof small));
  EXPECT_STREQ("Z:\\U", small);
  // Deleting the last reference gives 0. Reading a deleted atom gives 0 and an empty string, and
  // an empty name cannot become an atom.
  EXPECT_EQ(0, GlobalDeleteAtom(atom));
  EXPECT_EQ(0u, GlobalGetAtomNameA(atom, buf, sizeof buf));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(0, GlobalAddAtomA(""));
}

TYPED_TEST(DesktopTest, BroadcastReachesTopLevelWindowsOnly) {
  HWND top = this->MakeWindow("top");
  HWND child = this->MakeWindow("child", top);
  HWND foreign = this->desktop.CreateForeign("app");
  UINT loginLogout = RegisterWindowMessageA("VM_LOGINLOGOUT");
  // The broadcast reaches the top-level own window and the foreign window but not the child, so
  // the own log holds exactly one copy and it belongs to top.
  PostMessageA(HWND_BROADCAST, loginLogout, 1, 0);
  win::PumpPending();
  ASSERT_EQ(1, this->Count(loginLogout));
  EXPECT_EQ(top, this->log[0].hwnd);
  (void)child;
  auto received = this->desktop.ReceivedBy(foreign);
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ(loginLogout, received[0].msg);
  EXPECT_EQ(1u, received[0].wParam);
}

// Messages to a foreign window are recorded in the order they were issued, with posted and sent
// ones told apart. Posting to a handle that names no window fails.
TYPED_TEST(DesktopTest, MessagesToForeignWindowsAreDelivered) {
  HWND foreign = this->desktop.CreateForeign("app");
  EXPECT_TRUE(PostMessageA(foreign, WM_CLOSE, 0, 0));
  SendMessageA(foreign, WM_QUERYENDSESSION, 0, 0);
  auto received = this->desktop.ReceivedBy(foreign);
  ASSERT_EQ(2u, received.size());
  EXPECT_EQ(WM_CLOSE, received[0].msg);
  EXPECT_FALSE(received[0].sent);
  EXPECT_EQ(WM_QUERYENDSESSION, received[1].msg);
  EXPECT_TRUE(received[1].sent);
  EXPECT_FALSE(PostMessageA(0x7777, WM_CLOSE, 0, 0));
}

TYPED_TEST(DesktopTest, DestroyWindowNotifiesAndDropsItsTimersAndQueue) {
  HWND w = this->MakeWindow("w");
  SetTimer(w, 1, 10, nullptr);
  PostMessageA(w, WM_USER + 1, 0, 0);
  // DestroyWindow delivers WM_DESTROY and WM_NCDESTROY once each before it returns, and it drops
  // the window's queued message and its timer. Pumping for three timer periods afterwards
  // therefore adds nothing, and a second DestroyWindow fails.
  EXPECT_TRUE(DestroyWindow(w));
  EXPECT_EQ(1, this->Count(WM_DESTROY));
  EXPECT_EQ(1, this->Count(WM_NCDESTROY));
  EXPECT_FALSE(IsWindow(w));
  win::PumpFor(30);
  EXPECT_EQ(0, this->Count(WM_USER + 1));
  EXPECT_EQ(0, this->Count(WM_TIMER));
  EXPECT_FALSE(DestroyWindow(w));
}

TYPED_TEST(DesktopTest, QuitEndsGetMessageAndASpin) {
  // The code given to PostQuitMessage comes back as msg.wParam, and GetMessageA returns FALSE.
  PostQuitMessage(3);
  MSG msg;
  EXPECT_FALSE(GetMessageA(&msg, 0, 0, 0));
  EXPECT_EQ(3u, msg.wParam);
  PostQuitMessage(4);
  // A spin whose condition is never true stops with false when it meets the quit and puts the quit
  // back, so the outer GetMessageA still ends with code 4.
  EXPECT_FALSE(win::SpinUntil([] { return false; }));
  EXPECT_FALSE(GetMessageA(&msg, 0, 0, 0));  // the spin put the quit back for the outer loop
  EXPECT_EQ(4u, msg.wParam);
}

// Tests only the local backend's records: beeps, the foreground window and every box shown, in
// order. The second box has no owner, which is recorded as 0.
TEST(LocalDesktop, BoxBeepAndForegroundAreRecorded) {
  testsupport::LocalDesktop desktop;
  HWND w = win::CreateOwnWindow("w", 0, [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  MessageBeep(0);
  SetForegroundWindow(w);
  EXPECT_EQ(1, desktop->Beeps());
  EXPECT_EQ(w, desktop->Foreground());
  // Without a responder a box takes its first button.
  EXPECT_EQ(IDYES, MessageBoxA(w, "q", "c", MB_YESNO | MB_ICONQUESTION));
  EXPECT_EQ(IDOK, MessageBoxA(0, "i", "c", MB_ICONINFORMATION));
  ASSERT_EQ(2u, desktop->Boxes().size());
  EXPECT_EQ(0u, desktop->Boxes()[1].owner);
}

}  // namespace
