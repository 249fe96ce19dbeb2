// Registration lifecycle, service discovery, identity and event reports against the fake
// meter service.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent/agent_clock.h"
#include "agent/station_probe.h"
#include "platform/win/dos_path.h"
#include "protocol/big_endian.h"
#include "service/memory.h"
#include "service/service_binding.h"
#include "protocol/status_codes.h"
#include "service/rpc_transport.h"
#include "tests/agent/running_agent.h"

namespace fs = std::filesystem;

namespace {

using testsupport::FakeVines;
using testsupport::RunningAgentTest;

using SessionTest = RunningAgentTest;

// Entries prefix+index for index from..from+n-1, all with flags 0. For example, ("A", 0, 3) gives
// A0, A1, A2.
std::vector<testsupport::FakeMeterService::Entry> Names(const std::string& prefix, int from, int n) {
  std::vector<testsupport::FakeMeterService::Entry> out;
  for (int i = from; i < from + n; ++i) out.push_back({prefix + std::to_string(i), 0});
  return out;
}

TEST_F(SessionTest, StartBindsIdentifiesRegistersAnnouncesAndLoads) {
  vines.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  service.pages = {{{"EDIT", 0}}};
  ASSERT_TRUE(StartAgent());
  EXPECT_EQ(std::vector<std::string>{"Meter Service@Servers@Acme"}, vines.boundNames);
  auto procedures = vines.Procedures();
  // Start order: version (1), keep-alive interval (30), registration (32), datagram address (21),
  // announcement (37), then the first list page (31).
  EXPECT_EQ((std::vector<uint16_t>{1, 30, 32, 21, 37, 31}),
            std::vector<uint16_t>(procedures.begin(), procedures.begin() + 6));
  MeterSession* s = Session();
  EXPECT_EQ("alice@Sales@Acme", s->UserName());
  EXPECT_EQ(0x1234u, s->RegistrationNumber());
  EXPECT_EQ(7, s->AgentNumber());
  // The contact time is stamped from the fixture's clock when registration succeeds.
  EXPECT_EQ(now, s->LastContactTime());
  EXPECT_EQ(0x7F000001u, s->Station().networkNumber);
  EXPECT_EQ(6, s->Station().physicalLength);
  EXPECT_EQ(0, s->Station().secondValue);
  EXPECT_EQ(16, s->Nonce().bytes[15]);
  // The registration carried the identity; the announcement the agent number and own address.
  auto& reg = vines.requests[2].bytes;
  // The third request is the registration, and the identity string starts 8 bytes into its
  // arguments, after the 12-byte header.
  EXPECT_EQ(std::string("alice@Sales@Acme"), std::string(reinterpret_cast<const char*>(&reg[12 + 8])));
  auto& announce = vines.requests[4].bytes;
  // The fifth request is the announcement: the agent number big-endian at 12, then the channel's
  // own 16-byte address at 14.
  EXPECT_EQ(7, be::Load16(&announce[12]));
  EXPECT_EQ(0, std::memcmp(&announce[14], s->GetChannel()->OwnAddress(), 16));
  EXPECT_EQ(0, std::memcmp(s->GetChannel()->ServiceAddress(), service.datagramAddress.data(), 16));
  EXPECT_EQ(std::list<std::string>{"EDIT"}, Table()->MeteredNames());
}

TEST_F(SessionTest, ThreePagesAreLoadedWithCursorsLastEntryFirst) {
  service.pages = {Names("A", 0, 10), Names("B", 0, 10), Names("C", 0, 5)};
  ASSERT_TRUE(StartAgent());
  // Pages are stored in reverse order of arrival, with each page's entries kept in their own
  // order: C0..C4, then B0..B9, then A0..A9.
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), service.cursors);
  std::vector<std::string> expected;
  for (auto prefix : {"C", "B", "A"}) {
    int n = std::string(prefix) == "C" ? 5 : 10;
    for (int i = 0; i < n; ++i) expected.push_back(prefix + std::to_string(i));
  }
  EXPECT_EQ(expected, std::vector<std::string>(Table()->MeteredNames().begin(), Table()->MeteredNames().end()));
}

TEST_F(SessionTest, NotMeteredEntriesAreSkipped) {
  // The three skipped entries all have bit 0x400 set. 0x3FF, with every lower bit set, is kept.
  service.pages = {{{"F400", 0x400}, {"F401", 0x401}, {"FALL", 0xFFFFFFFF}, {"F3FF", 0x3FF}}};
  ASSERT_TRUE(StartAgent());
  EXPECT_EQ(std::list<std::string>{"F3FF"}, Table()->MeteredNames());
}

TEST_F(SessionTest, EmptyListSucceedsAndAFailingPageKeepsWhatCameBefore) {
  ASSERT_TRUE(StartAgent());
  EXPECT_TRUE(Table()->MeteredNames().empty());
  frame->DestroyWindow();

  service.pages = {Names("A", 0, 2), Names("B", 0, 2)};
  // Page 1 comes from the service, page 2 fails.
  vines.service = [this](uint16_t p, const std::vector<uint8_t>& args) {
    // Cursor 1 is the second page, so A0 and A1 arrive before the rejection.
    if (p == 31 && be::Load32(&args[2]) == 1) return FakeVines::Rejected(200);
    return service.Answer(p, args);
  };
  rpc::ResetTransport();  // as in a new process: the first agent's end of VINES use closed its socket
  // A second AgentApp stands in for a fresh process.
  AgentApp second;
  ASSERT_TRUE(second.InitInstance());
  MainFrame* f = AgentMainFrame();
  // A failed list load leaves the frame inactive and set to retry, but it keeps the names already
  // loaded.
  EXPECT_FALSE(f->m_active);
  EXPECT_TRUE(f->m_retry);
  EXPECT_EQ((std::list<std::string>{"A0", "A1"}), f->m_meterSession->GetAppTable()->MeteredNames());
  f->DestroyWindow();
}

TEST_F(SessionTest, KeepAliveGoesOutOnlyAfterTheIntervalHasPassed) {
  ASSERT_TRUE(StartAgent());
  uint32_t start = now;
  // The fake service's interval is 150, and a keep-alive goes out only once more than 150 have
  // passed: nothing at +150, one at +151.
  now = start + 150;
  Session()->CheckKeepAlive();
  EXPECT_TRUE(service.keepAlives.empty());
  now = start + 151;
  // The scripted rejection answers in place of the fake service, so service.keepAlives stays empty
  // while the request is still counted.
  vines.Script(38, FakeVines::Rejected(200));  // a failed keep-alive still counts as contact
  Session()->CheckKeepAlive();
  EXPECT_EQ(std::vector<uint16_t>{}, service.keepAlives);
  EXPECT_EQ(1, vines.CountRequests(38));
  EXPECT_EQ(start + 151, Session()->LastContactTime());
  // Only 49 have passed since the contact at +151, so nothing is sent.
  now = start + 200;
  Session()->CheckKeepAlive();
  EXPECT_EQ(1, vines.CountRequests(38));

  // With the app's interval at 1, each of the three timer ticks sends one keep-alive carrying
  // agent number 7, making four requests in all.
  app.m_keepAliveInterval = 1;
  for (int tick = 1; tick <= 3; ++tick) {
    now += 15;
    SendMessageA(Main(), WM_TIMER, 1, 0);
  }
  EXPECT_EQ(4, vines.CountRequests(38));
  EXPECT_EQ(std::vector<uint16_t>(3, 7), service.keepAlives);
}

TEST_F(SessionTest, NoServiceNameMeansNoBind) {
  // The module path from SetUp has no profile beside it, so the service cannot be found and the
  // frame is left to retry.
  vines.attribute.reset();  // and no profile beside the agent
  EXPECT_FALSE(StartAgent());
  EXPECT_TRUE(vines.boundNames.empty());
  EXPECT_TRUE(vines.requests.empty());
  EXPECT_TRUE(frame->m_retry);
}

TEST_F(SessionTest, ServiceNameFromTheDirectoryAttribute) {
  struct Case {
    const char* value;
    const char* name;
  };
  // A leading quote drops both the first and the last character, whatever the last one is. A value
  // without one is taken unchanged. A lone quote gives an empty name, and FindService still
  // succeeds.
  const Case cases[] = {
      {"\"Meter Service@Servers@Acme\"", "Meter Service@Servers@Acme"},
      {"\"Meter Service@Servers@Acm", "Meter Service@Servers@Ac"},
      {"\"", ""},
      {"Meter\"", "Meter\""},
  };
  MeterSession session;
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    vines.attribute = c.value;
    EXPECT_TRUE(session.GetBinding()->FindService());
    EXPECT_EQ(c.name, session.GetBinding()->ServiceName());
  }
}

class ProfileTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // mkdtemp fills in the XXXXXX and returns the directory. The profile's 70-character name tests
    // truncation, and completedSuffix marks names the fake completes.
    char pattern[] = "/tmp/profileXXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root + "/usr/libexec/meter");
    std::ofstream(root + "/usr/libexec/meter/zentorix.ini") << "[Main]\nMainService=" << std::string(70, 'S') << "\n";
    vines.completedSuffix = "!";
  }
  void TearDown() override {
    fs::remove_all(root);
    SessionTest::TearDown();
  }
  std::string root;
};

TEST_F(ProfileTest, ProfileBesideTheAgentNamesTheServiceWhenTheDirectoryDoesNot) {
  // Lower case in, upper-cased, and LIBEXEC in the folder does not hide the file's own EXE.
  win::testing::SetModulePath(win::ToDosPath(root + "/usr/libexec/meter/zentorix.exe"));
  // The profile's name is cut to 63 characters before completion appends "!", giving 64.
  vines.loginStatus = 5;  // no user name: the attribute is not even asked for
  vines.attribute = "\"Other@Servers@Acme\"";
  MeterSession session;
  ASSERT_TRUE(session.GetBinding()->FindService());
  EXPECT_EQ(std::string(63, 'S') + "!", session.GetBinding()->ServiceName());

  // Without an EXE in the path, no profile is looked up and the search fails.
  win::testing::SetModulePath("Z:\\OPT\\METER\\ZENTORIX");  // no EXE anywhere
  EXPECT_FALSE(session.GetBinding()->FindService());
}

// Hex digits are read in pairs, and a trailing odd digit is dropped ("abc" gives 0xAB). At most 16
// bytes are written: 18 pairs give 16, and the 0xEE guard at index 16 stays.
TEST(Identity, ParseHexAddressStaysWithinTheRecord) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"00c0ff", {0x00, 0xC0, 0xFF}},
      {"", {}},
      {"abc", {0xAB}},
      {"0102030405060708090a0b0c0d0e0f101112", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t bytes[17] = {};
    bytes[16] = 0xEE;
    uint32_t count = 99;
    EXPECT_EQ(0, ParseHexAddress(c.text, bytes, count));
    EXPECT_EQ(c.bytes.size(), count);
    EXPECT_EQ(c.bytes, std::vector<uint8_t>(bytes, bytes + count));
    EXPECT_EQ(0xEE, bytes[16]);
  }
}

// Six physical bytes with a zero station word are used as they are. Otherwise the address is 01 00
// 00 7F 00 followed by the last physical byte, so one byte 0x5A gives 01 00 00 7F 00 5A. A failing
// station status is returned unchanged.
TEST(Identity, StationAddressOrItsFallbackForm) {
  testsupport::FakeVines vines;
  struct Case {
    const char* name;
    std::vector<uint8_t> physical;
    uint32_t word;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"six bytes", {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}, 0, {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}},
      {"one byte", {0x5A}, 0, {0x01, 0x00, 0x00, 0x7F, 0x00, 0x5A}},
      {"word set", {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}, 9, {0x01, 0x00, 0x00, 0x7F, 0x00, 0x02}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    vines.physicalAddress = c.physical;
    vines.stationWord = c.word;
    uint8_t address[16] = {};
    uint16_t length = 0;
    EXPECT_EQ(0, GetStationAddress(address, length));
    EXPECT_EQ(c.expected, std::vector<uint8_t>(address, address + length));
  }
  vines.stationStatus = 44;
  uint8_t address[16];
  uint16_t length;
  EXPECT_EQ(44, GetStationAddress(address, length));
}

TEST_F(SessionTest, EventReportsAre430ByteDatagramsToTheServiceDatagramAddress) {
  ASSERT_TRUE(StartAgent());
  vines.reports.clear();
  const std::string path = "C:\\APP.EXE";  // ten characters
  ASSERT_EQ(10u, path.size());
  EXPECT_EQ(0, Session()->ReportStart(path));
  EXPECT_EQ(0, Session()->ReportEnd(path));
  ASSERT_EQ(2u, vines.reports.size());
  auto& start = vines.reports[0];
  auto& end = vines.reports[1];
  // The report is 430 bytes, with mode 3, time limit 100 and word12 1. The service's datagram
  // address is at 64, the path at 80 with zeros from 90 to 339, and the event kind big-endian at
  // 340. The registration number is at 344, the agent number at 348, and zeros from 394 to the
  // end.
  ASSERT_EQ(430u, start.bytes.size());
  EXPECT_EQ(3u, start.mode);
  EXPECT_EQ(100, start.timeLimit);
  EXPECT_EQ(1u, start.word12);
  EXPECT_EQ(0, std::memcmp(start.address.data(), service.datagramAddress.data(), 16));
  EXPECT_EQ(0, std::memcmp(&start.bytes[64], service.datagramAddress.data(), 16));
  EXPECT_EQ(path, std::string(reinterpret_cast<const char*>(&start.bytes[80])));
  EXPECT_EQ(std::vector<uint8_t>(250, 0), std::vector<uint8_t>(start.bytes.begin() + 90, start.bytes.begin() + 340));
  EXPECT_EQ(1u, be::Load32(&start.bytes[340]));
  EXPECT_EQ(2u, be::Load32(&end.bytes[340]));
  EXPECT_EQ(0x1234u, be::Load32(&start.bytes[344]));
  EXPECT_EQ(7, be::Load16(&start.bytes[348]));
  EXPECT_EQ(0u, be::Load32(&start.bytes[350]));
  EXPECT_EQ(0x7F, start.bytes[368]);  // the station block's network number
  EXPECT_EQ(std::vector<uint8_t>(36, 0), std::vector<uint8_t>(start.bytes.begin() + 394, start.bytes.end()));
  // Start and end reports differ only in the event word at 340..343.
  for (size_t i = 0; i < 430; ++i) {
    if (i < 340 || i > 343) {
      EXPECT_EQ(start.bytes[i], end.bytes[i]) << i;
    }
  }

  // When the 520-byte allocation fails, kOutOfMemory comes back and nothing is sent.
  SetAllocationFailure([](size_t n) { return n == 520; });
  EXPECT_EQ(status::kOutOfMemory, Session()->ReportStart(path));
  EXPECT_EQ(2u, vines.reports.size());
}

TEST_F(SessionTest, A64CharacterUserNameFillsItsFieldWithoutTerminator) {
  // A 64-character name fills bytes 0..63 of the report, leaving no room for a terminator.
  vines.loginName = std::string(64, 'u');
  ASSERT_TRUE(StartAgent());
  Session()->ReportStart("X");
  auto& d = vines.reports.back().bytes;
  EXPECT_EQ(std::string(64, 'u'), std::string(d.begin(), d.begin() + 64));
}

TEST_F(SessionTest, LostBindingDuringAKeepAliveRegistersAgainWithNewNumbers) {
  ASSERT_TRUE(StartAgent());
  service.agentNumber = 8;
  // Status 151 during a keep-alive makes the session register again, taking agent number 8, and
  // resend: two keep-alive requests, with the frame still active.
  vines.Script(38, FakeVines::Rejected(151));
  now += 151;
  Session()->CheckKeepAlive();
  EXPECT_EQ(8, Session()->AgentNumber());
  EXPECT_EQ(2, vines.CountRequests(38));
  EXPECT_TRUE(frame->m_active);
}

}  // namespace
