// Notifications: the serial rule, the service-name and sender checks, the three types, the
// availability dialog with the waiting-list walk, bounded fields, and boxes that outlive
// their session.
#include "agent/registered_messages.h"
#include "service/memory.h"
#include "service/rpc_transport.h"
#include "tests/agent/running_agent.h"

namespace {

using testsupport::RunningAgentTest;

class NotifyTest : public RunningAgentTest {
 protected:
  void SetUp() override {
    RunningAgentTest::SetUp();
    ASSERT_TRUE(StartAgent());
    desktop->SetResponder([this](const win::BoxRequest& box) {
      boxes.push_back(box.text);
      return answer;
    });
  }
  // Drains the channel the way a timer tick does.
  void Tick() { SendMessageA(Main(), WM_TIMER, 1, 0); }
  // Delivers text notifications with these serials and names; returns the texts shown.
  std::vector<std::string> Texts(const std::vector<std::pair<uint32_t, std::string>>& sent) {
    boxes.clear();
    for (auto& [serial, name] : sent) Deliver(Notification(4, serial, "n" + std::to_string(serial), 0, name));
    Tick();
    return boxes;
  }
  std::vector<std::string> boxes;
  int answer = IDYES;
};

const std::string kOwn = "Meter Service@Servers@Acme";

TEST_F(NotifyTest, SerialAndServiceNameRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::string>> sent;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"serial 0 is the starting value", {{0, kOwn}}, {}},
      {"a repeat is dropped", {{3, kOwn}, {3, kOwn}}, {"n3"}},
      {"only the last serial counts", {{5, kOwn}, {6, kOwn}, {5, kOwn}}, {"n5", "n6", "n5"}},
      {"another service leaves the serial alone",
       {{9, "Other@Servers@Acme"}, {9, kOwn}},
       {"n9"}},
      {"the name compares without case", {{10, "METER SERVICE@servers@acme"}}, {"n10"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shown, Texts(c.sent));
  }
}

TEST_F(NotifyTest, UnknownTypeConsumesItsSerial) {
  Deliver(Notification(2, 20, "x"));
  Deliver(Notification(1, 20, "edit.exe", 0x80));
  Tick();
  EXPECT_TRUE(Table()->MeteredNames().empty());
}

TEST_F(NotifyTest, OnlyTheServiceDatagramAddressIsListenedTo) {
  Deliver(Notification(7, 30, "xclock"), false);
  Deliver(Notification(4, 30, "hello"));
  Tick();
  EXPECT_EQ(std::vector<std::string>{"hello"}, boxes);  // the stranger's serial was not taken
  EXPECT_TRUE(launched.empty());
}

TEST_F(NotifyTest, MeteredNameNotificationsAddAndRemove) {
  Deliver(Notification(1, 1, "edit.exe", 0x80));
  Tick();
  EXPECT_EQ(std::list<std::string>{"EDIT"}, Table()->MeteredNames());
  Deliver(Notification(1, 2, "edit.exe", 0x00));  // not the stored form: nothing removed
  Tick();
  EXPECT_EQ(std::list<std::string>{"EDIT"}, Table()->MeteredNames());
  auto cut = Notification(1, 3, "EDIT", 0);
  cut.resize(336);  // ends before its flags byte: neither add nor remove
  Deliver(cut);
  Tick();
  EXPECT_EQ(std::list<std::string>{"EDIT"}, Table()->MeteredNames());
  Deliver(Notification(1, 3, "EDIT", 0x7F));  // bit 7 clear: remove (the cut one took no serial)
  Tick();
  EXPECT_TRUE(Table()->MeteredNames().empty());
}

TEST_F(NotifyTest, OversizedDatagramsAreTakenOffAndTheDrainGoesOn) {
  // The library leaves a datagram too large for the area queued; the one behind it still counts.
  Deliver(std::vector<uint8_t>(521, 'x'), false);
  Deliver(Notification(4, 1, "first"));
  Deliver(std::vector<uint8_t>(9000, 'y'));
  Deliver(Notification(4, 2, "second"));
  Tick();
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), boxes);
  EXPECT_TRUE(vines.datagrams.empty());
  EXPECT_EQ(2u, Session()->GetChannel()->OversizedDropped());
  // No memory for the drop: the datagram stays and the drain ends until the next tick.
  Deliver(std::vector<uint8_t>(700, 'z'));
  Deliver(Notification(4, 3, "third"));
  SetAllocationFailure([](size_t size) { return size == 700; });
  Tick();
  EXPECT_EQ(2u, vines.datagrams.size());
  SetAllocationFailure(nullptr);
  Tick();
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), boxes);
}

TEST_F(NotifyTest, TextIsShownVerbatim) {
  Deliver(Notification(4, 1, "Backup at 50%d %s tonight"));
  Tick();
  EXPECT_EQ(std::vector<std::string>{"Backup at 50%d %s tonight"}, boxes);
  EXPECT_EQ("Application Metering", desktop->Boxes().back().caption);
  EXPECT_EQ(static_cast<UINT>(MB_ICONINFORMATION), desktop->Boxes().back().type);
}

TEST_F(NotifyTest, FieldsEndWithinWhatArrived) {
  auto d = Notification(4, 1, "");
  d.resize(76);
  d.insert(d.end(), 10, 'T');  // a text with no terminator
  Deliver(d);
  auto shortOne = Notification(4, 2, "");
  shortOne.resize(70);  // too short to carry a serial
  Deliver(shortOne);
  Tick();
  EXPECT_EQ(std::vector<std::string>{"TTTTTTTTTT"}, boxes);
}

TEST_F(NotifyTest, AvailabilityStartsTheWaitingApplication) {
  struct Case {
    const char* name;
    int answer;
    std::list<std::string> waiting;
    std::string started;  // empty: nothing
    std::list<std::string> after;
  };
  const Case cases[] = {
      {"answered no", IDNO, {"C:\\APPS\\EDIT.EXE"}, "", {"C:\\APPS\\EDIT.EXE"}},
      {"waiting entry", IDYES, {"C:\\APPS\\EDIT.EXE"}, "C:\\APPS\\EDIT.EXE", {}},
      {"nearer the head wins", IDYES, {"Z:\\B\\EDIT", "Z:\\A\\EDIT"}, "Z:\\B\\EDIT", {"Z:\\A\\EDIT"}},
      {"no entry", IDYES, {"Z:\\CALC"}, "EDIT", {"Z:\\CALC"}},
      {"empty list", IDYES, {}, "EDIT", {}},
  };
  uint32_t serial = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    launched.clear();
    boxes.clear();
    Table()->WaitingList() = c.waiting;
    Deliver(Notification(7, ++serial, "edit"));
    Tick();
    EXPECT_EQ(std::vector<std::string>{"The application, edit, that you requested, has become available.\nDo you "
                                       "wish to use it?"},
              boxes);
    if (c.started.empty()) {
      EXPECT_TRUE(launched.empty());
    } else {
      ASSERT_EQ(1u, launched.size());
      EXPECT_EQ(c.started, launched[0].first);
      EXPECT_EQ(static_cast<UINT>(SW_SHOWNORMAL), launched[0].second);
    }
    EXPECT_EQ(c.after, Table()->WaitingList());
  }
}

TEST_F(NotifyTest, CloseWhileTheAvailabilityQuestionIsOpen) {
  struct Case {
    const char* name;
    std::list<std::string> waiting;
    std::vector<std::string> started;
  };
  // The user said yes: the still-live waiting list names the program; without an entry the
  // bare name is not searched for.
  const Case cases[] = {
      {"on the waiting list", {"C:\\APPS\\EDIT.EXE"}, {"C:\\APPS\\EDIT.EXE"}},
      {"not on it", {"Z:\\CALC"}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    launched.clear();
    if (!AfxGetMainWnd()) {
      vines.datagrams.clear();
      rpc::ResetTransport();  // the closed agent's end of VINES use closed its socket
      ASSERT_TRUE(StartAgent());
    }
    Table()->WaitingList() = c.waiting;
    desktop->SetResponder([this](const win::BoxRequest&) {
      SendMessageA(Main(), PLEASECLOSEME, kPleaseCloseMeKey, 0);  // the agent is closed meanwhile
      return IDYES;
    });
    Deliver(Notification(7, 1, "edit"));
    Deliver(Notification(4, 2, "never shown"));
    Tick();
    EXPECT_EQ(nullptr, AfxGetMainWnd());
    EXPECT_EQ(c.started, Launched());
    EXPECT_EQ(1u, vines.datagrams.size());  // the drain stopped
    LastNotificationSerial() = 0;
  }
}

TEST_F(NotifyTest, ATickDrainsEveryWaitingNotification) {
  for (uint32_t s = 1; s <= 3; ++s) Deliver(Notification(4, s, "t" + std::to_string(s)));
  Tick();
  EXPECT_EQ((std::vector<std::string>{"t1", "t2", "t3"}), boxes);
  EXPECT_TRUE(vines.datagrams.empty());
}

}  // namespace
