// The procedure stubs: request sizes and argument bytes, decoding into the caller's records,
// and replies the client refuses.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/big_endian.h"
#include "service/memory.h"
#include "service/rpc_stubs.h"
#include "service/rpc_transport.h"
#include "protocol/status_codes.h"
#include "tests/support/fake_vines.h"

namespace {

using testsupport::FakeVines;

// The destination handed to every stub; its byte two is 0, which the transport test below shows
// selects send mode 2.
const uint8_t kService[16] = {127, 0, 0, 1, 0x1F, 0x90};

class StubsTest : public ::testing::Test {
 protected:
  // The FakeVines member is built before SetUp runs and is already the current library; resetting
  // the transport drops any socket or receive buffer size left by an earlier test.
  void SetUp() override { rpc::ResetTransport(); }
  // Clears the allocation hook, so one test's failing predicate cannot make a later test run out
  // of memory.
  void TearDown() override { SetAllocationFailure(nullptr); }
  FakeVines vines;
};

TEST_F(StubsTest, EveryProcedureSendsItsNumberAndRequestLength) {
  VersionRecord version{};
  ServiceInfoRecord info{};
  RegistrationRecord registration{};
  uint8_t address[16], block[16];
  uint32_t value = 0, cursor = 0;
  AppListPage page{};
  AppRecord app{};
  WaitRecord wait{};
  const uint8_t own[16] = {127, 0, 0, 1, 0x30, 0x01};
  struct Case {
    uint16_t procedure;
    size_t length;
    std::function<uint16_t()> call;
  };
  // Each length is the 12-byte call header plus that procedure's argument bytes. For example,
  // rpcGetServiceInfo sends the bare 12, rpcKeepAlive adds a 2-byte value for 14, and
  // rpcListApplications adds 2 + 4 for 18.
  const Case cases[] = {
      {1, 32, [&] { return rpcGetVersion(kService, version); }},
      {30, 12, [&] { return rpcGetServiceInfo(kService, info); }},
      {32, 142, [&] { return rpcRegisterAgent(kService, registration); }},
      {21, 12, [&] { return rpcGetNotifyAddress(kService, address, value, block); }},
      {37, 30, [&] { return rpcRegisterNotifyAddress(kService, 0x0102, own); }},
      {31, 18, [&] { return rpcListApplications(kService, 0, page, cursor); }},
      {38, 14, [&] { return rpcKeepAlive(kService, 0x0102); }},
      {4, 868, [&] { return rpcRequestApplication(kService, app); }},
      {5, 868, [&] { return rpcReturnApplication(kService, app); }},
      {6, 372, [&] { return rpcJoinWaitingList(kService, wait); }},
  };
  // The fake appends every send to requests, so back() is the one this case made. Nothing is
  // scripted, so it answers with zero-filled results of the size ResultSize gives, and each stub
  // can return 0.
  for (auto& c : cases) {
    SCOPED_TRACE(c.procedure);
    EXPECT_EQ(0, c.call());
    ASSERT_FALSE(vines.requests.empty());
    EXPECT_EQ(c.procedure, vines.requests.back().procedure);
    EXPECT_EQ(c.length, vines.requests.back().bytes.size());
  }
  // Index 4 is the rpcRegisterNotifyAddress case. After the header, 0x0102 sits big-endian at
  // bytes 12 and 13, and the own address follows from byte 14, so own[4] lands at byte 18.
  auto& notify = vines.requests[4].bytes;
  EXPECT_EQ(0x01, notify[12]);
  EXPECT_EQ(0x02, notify[13]);
  EXPECT_EQ(0x30, notify[18]);
}

TEST_F(StubsTest, ListingSendsTheCursorAndReadsTheNextOne) {
  // Listing results are a 2-byte count, count entries of 266 bytes each with the name at 0 and
  // 32-bit flags at 262, then a 4-byte next cursor. Two entries make 2 + 532 + 4 = 538 bytes.
  std::vector<uint8_t> results(2 + 2 * 266 + 4, 0);
  results[1] = 2;
  std::memcpy(&results[2], "EDIT", 4);
  std::memcpy(&results[2 + 266], "CALC", 4);
  be::Store32(&results[2 + 266 + 262], 0x400);
  be::Store32(&results[2 + 2 * 266], 0xCAFE0002);
  vines.Script(31, FakeVines::Results(results));
  AppListPage page{};
  uint32_t cursor = 0x01020304;
  EXPECT_EQ(0, rpcListApplications(kService, 0, page, cursor));
  auto& sent = vines.requests[0].bytes;
  // The arguments after the header are the 16-bit first argument (0) and then the caller's cursor
  // big-endian, so 0x01020304 goes out as 1, 2, 3, 4.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 1, 2, 3, 4}), std::vector<uint8_t>(sent.begin() + 12, sent.end()));
  EXPECT_EQ(0xCAFE0002u, cursor);
  ASSERT_EQ(2, page.count);
  EXPECT_STREQ("CALC", page.entries[1].name);
  EXPECT_EQ(0x400u, page.entries[1].flags);
}

TEST_F(StubsTest, RefusedRepliesLeaveTheRecordsAlone) {
  AppRecord app{};
  std::strcpy(app.application, "Z:\\BIN\\X");
  // A request reply must carry the full 856-byte record; 100 bytes are refused before anything is
  // copied into app.
  vines.Script(4, FakeVines::Results(std::vector<uint8_t>(100, 0x41)));  // shorter than 856
  EXPECT_EQ(status::kReplyTooShort, rpcRequestApplication(kService, app));
  EXPECT_STREQ("Z:\\BIN\\X", app.application);

  // A count of 11 is refused even though all 2 + 11 * 266 + 4 bytes are present; neither the page
  // nor the cursor is touched.
  std::vector<uint8_t> page(2 + 11 * 266 + 4, 0);
  page[1] = 11;
  vines.Script(31, FakeVines::Results(page));
  AppListPage listed{};
  uint32_t cursor = 5;
  EXPECT_EQ(status::kPageTooLarge, rpcListApplications(kService, 0, listed, cursor));
  EXPECT_EQ(0, listed.count);
  EXPECT_EQ(5u, cursor);

  // The length check follows the declared count: 3 entries need 2 + 3 * 266 + 4 = 804 bytes, and
  // only 268 arrive.
  std::vector<uint8_t> truncated(2 + 266, 0);  // says 3 entries, carries one
  truncated[1] = 3;
  vines.Script(31, FakeVines::Results(truncated));
  EXPECT_EQ(status::kReplyTooShort, rpcListApplications(kService, 0, listed, cursor));
}

TEST_F(StubsTest, VerdictAndApplicationNumberComeBackInTheRecord) {
  std::vector<uint8_t> reply(856, 0);
  // In the 856-byte record, the application number is read from offset 832 and the verdict from
  // 854, both as big-endian 16-bit values.
  be::Store16(&reply[832], 42);
  be::Store16(&reply[854], 11008);
  vines.Script(4, FakeVines::Results(reply));
  AppRecord app{};
  // Preset so the test shows that the reply's number overwrites it.
  app.applicationNumber = kAnyApplication;
  EXPECT_EQ(0, rpcRequestApplication(kService, app));  // the verdict is the wrapper's business
  EXPECT_EQ(42, app.applicationNumber);
  EXPECT_EQ(11008, app.verdict);
}

TEST_F(StubsTest, NoMemoryForTheRequestSendsNothing) {
  // Only an allocation of exactly 868 bytes fails, which is the request's size, so the stub gives
  // up before anything reaches the fake.
  SetAllocationFailure([](size_t n) { return n == 868; });
  AppRecord app{};
  EXPECT_EQ(status::kOutOfMemory, rpcRequestApplication(kService, app));
  EXPECT_TRUE(vines.requests.empty());
}

}  // namespace
