// The RPC transport over a scripted VINES library: the cached socket, the growing receive
// buffer, reply types, time allowances, the reply reserve and out-of-memory paths.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/big_endian.h"
#include "service/memory.h"
#include "service/rpc_transport.h"
#include "protocol/status_codes.h"
#include "tests/support/fake_vines.h"

namespace {

using testsupport::FakeVines;

// Byte two is 0, which gives send mode 2; SendModeFollowsByteTwoOfTheDestination contrasts it with
// 0xFF.
const uint8_t kService[16] = {127, 0, 0, 1, 0x1F, 0x90};

// Builds a message whose first two bytes hold the big-endian type, with zeros after it. In these
// tests type 2 is what Call accepts as the reply.
std::vector<uint8_t> Message(uint16_t type, size_t length) {
  std::vector<uint8_t> m(length, 0);
  be::Store16(m.data(), type);
  return m;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { rpc::ResetTransport(); }
  // The allocation hook is cleared before the reset, so the transport's reset runs with normal
  // allocation.
  void TearDown() override {
    SetAllocationFailure(nullptr);
    rpc::ResetTransport();
  }
  // Sends a 14-byte request (the header plus 2 bytes) through rpc::Call and keeps the reply
  // length. The buffer comes from MeterAlloc so the allocation hook sees its 14-byte request too.
  // The defaults are procedure 38 with an allowance of 75 and no reserve.
  uint16_t CallOnce(uint16_t procedure = 38, int32_t allowance = 75, int32_t reserve = 0,
                    const uint8_t* destination = kService) {
    uint8_t* buffer = MeterAlloc(14);
    uint32_t length = 0;
    uint16_t status = rpc::Call(destination, procedure, buffer, 14, allowance, 1, reserve, &length);
    if (buffer) MeterFree(buffer);
    lastReplyLength = length;
    return status;
  }

  FakeVines vines;
  uint32_t lastReplyLength = 0;
};

TEST_F(TransportTest, FirstCallOpensTheSocketAndLaterCallsReuseIt) {
  EXPECT_EQ(0, CallOnce(38));
  EXPECT_EQ(0, CallOnce(30));
  EXPECT_EQ(1, vines.opens);
  ASSERT_EQ(2u, vines.requests.size());
  EXPECT_EQ(vines.requests[0].socket, vines.requests[1].socket);
  auto& r = vines.requests[1];
  // The call header takes the first 12 bytes, and the procedure number ends it big-endian, so
  // procedure 30 gives 0, 30 in bytes 10 and 11.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 30}),
            std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + 12));
  EXPECT_EQ(2u, r.mode);
  EXPECT_EQ(0, r.timeLimit);
  EXPECT_EQ(0u, r.transferCount);
  EXPECT_EQ(0u, r.word11);
  EXPECT_EQ(0u, r.word12);
  EXPECT_EQ(0, std::memcmp(r.address.data(), kService, 16));
}

// A destination whose byte two is 0xFF is sent with mode 0. kService has 0 there and is sent with
// mode 2.
TEST_F(TransportTest, SendModeFollowsByteTwoOfTheDestination) {
  uint8_t local[16] = {127, 0, 0xFF, 1};
  CallOnce(38, 75, 0, local);
  CallOnce(38, 75, 0, kService);
  EXPECT_EQ(0u, vines.requests[0].mode);
  EXPECT_EQ(2u, vines.requests[1].mode);
}

// The fake records the send and then returns 40. The transport closes the fake's first socket,
// 100, and forgets it, so the next call opens a second one. A failing open is returned as-is and
// caches nothing.
TEST_F(TransportTest, FailedSendClosesTheSocketAndTheNextCallOpensAnother) {
  vines.sendStatuses = {40};
  EXPECT_EQ(40, CallOnce());
  EXPECT_EQ(std::vector<uint32_t>{100}, vines.closed);
  EXPECT_EQ(rpc::kNoSocket, rpc::CachedSocket());
  EXPECT_EQ(0, CallOnce());
  EXPECT_EQ(2, vines.opens);
  vines.openStatuses = {55};
  rpc::ResetTransport();
  EXPECT_EQ(55, CallOnce());
  EXPECT_EQ(rpc::kNoSocket, rpc::CachedSocket());
}

// Of these receive failures, 163 and 173 close and forget the socket. 151, which is the fake's
// time-out, 157 and 200 keep it for the next call.
TEST_F(TransportTest, OnlyReceiveFailures163And173CloseTheSocket) {
  struct Case {
    uint16_t status;
    bool closes;
  };
  for (Case c : {Case{163, true}, Case{173, true}, Case{151, false}, Case{157, false}, Case{200, false}}) {
    SCOPED_TRACE(c.status);
    vines.closed.clear();
    vines.Script(38, FakeVines::Failure(c.status));
    EXPECT_EQ(c.status, CallOnce());
    EXPECT_EQ(c.closes, !vines.closed.empty());
    EXPECT_EQ(c.closes, rpc::CachedSocket() == rpc::kNoSocket);
  }
}

// The first receive uses 1500 bytes. The fake answers 156 with the needed 2670 in the transfer
// count and keeps the message queued, so the transport grows to exactly 2670 and receives again
// with the same time limit.
TEST_F(TransportTest, LargeReplyGrowsTheBufferToExactlyItsSizeUntilASmallOneComes) {
  vines.Script(31, FakeVines::Raw(Message(2, 2670)));
  EXPECT_EQ(0, CallOnce(31));
  EXPECT_EQ(2670u, lastReplyLength);
  ASSERT_EQ(2u, vines.receiveCalls.size());
  EXPECT_EQ(1500u, vines.receiveCalls[0].length);
  EXPECT_EQ(2670u, vines.receiveCalls[1].length);
  EXPECT_EQ(vines.receiveCalls[0].timeLimit, vines.receiveCalls[1].timeLimit);  // not recomputed
  EXPECT_EQ(2670, rpc::ReceiveBufferSize());

  vines.Script(38, FakeVines::Raw(Message(2, 200)));
  EXPECT_EQ(0, CallOnce(38));
  // The grown buffer is still used for the next receive; only after that call returns a small
  // reply does the size drop back to 1500.
  EXPECT_EQ(2670u, vines.receiveCalls[2].length);  // the grown size stayed for this call
  EXPECT_EQ(1500, rpc::ReceiveBufferSize());
  vines.Script(38, FakeVines::Raw(Message(2, 200)));
  EXPECT_EQ(0, CallOnce(38));
  EXPECT_EQ(1500u, vines.receiveCalls[3].length);  // and the next call is back at 1500
}

// A rejecting reply's code becomes Call's status, whether its type is 1 or 3. A zero code, or a
// message too short to hold a code, becomes kRejectedWithoutCode so that it never reads as 0.
TEST_F(TransportTest, RejectingRepliesBecomeTheirCode) {
  vines.Script(38, FakeVines::Rejected(151, 1));
  EXPECT_EQ(151, CallOnce());
  vines.Script(38, FakeVines::Rejected(11008, 3));
  EXPECT_EQ(11008, CallOnce());
  vines.Script(38, FakeVines::Rejected(0, 1));  // a rejection must not read as success
  EXPECT_EQ(status::kRejectedWithoutCode, CallOnce());
  vines.Script(38, FakeVines::Raw({0, 1, 0}));  // too short to carry a code
  EXPECT_EQ(status::kRejectedWithoutCode, CallOnce());
}

// Queued ahead of the reply are types 0, 4 and 0xFFFF and a 1-byte message with no full type. Each
// is skipped, giving 5 receives, and every receive keeps the full 75 rather than a shrinking
// remainder.
TEST_F(TransportTest, MessagesThatAreNotRepliesAreSkipped) {
  vines.extraBeforeReply = {FakeVines::Raw(Message(0, 10)), FakeVines::Raw(Message(4, 10)),
                            FakeVines::Raw(Message(0xFFFF, 10)), FakeVines::Raw({0x00})};
  EXPECT_EQ(0, CallOnce());
  EXPECT_EQ(5u, vines.receiveCalls.size());
  for (auto& io : vines.receiveCalls) EXPECT_EQ(75, io.timeLimit);
}

// An allowance of 0 sends without receiving at all. Other values, -1 included, go through
// unchanged as the receive time limit, and the receive uses mode 0.
TEST_F(TransportTest, AllowanceDecidesWhetherAndHowLongToWait) {
  EXPECT_EQ(0, CallOnce(38, 0));
  EXPECT_TRUE(vines.receiveCalls.empty());
  EXPECT_EQ(0, CallOnce(38, -1));
  ASSERT_EQ(1u, vines.receiveCalls.size());
  EXPECT_EQ(-1, vines.receiveCalls[0].timeLimit);
  EXPECT_EQ(0, CallOnce(38, 75));
  EXPECT_EQ(75, vines.receiveCalls[1].timeLimit);
  EXPECT_EQ(0u, vines.receiveCalls[1].mode);
}

// The hook only records sizes and never fails. A reserve of 0 tries no extra allocation, and 500
// tries 600. Both -1 and 20000 try 12100.
TEST_F(TransportTest, ReplyReserveIsTriedAndFreed) {
  std::vector<size_t> sizes;
  SetAllocationFailure([&](size_t n) {
    sizes.push_back(n);
    return false;
  });
  struct Case {
    int32_t reserve;
    size_t tried;  // 0: no reserve allocation
  };
  for (Case c : {Case{0, 0}, Case{500, 600}, Case{-1, 12100}, Case{20000, 12100}}) {
    SCOPED_TRACE(c.reserve);
    sizes.clear();
    EXPECT_EQ(0, CallOnce(38, 75, c.reserve));
    bool tried = std::find(sizes.begin(), sizes.end(), c.tried) != sizes.end();
    EXPECT_EQ(c.tried != 0, tried);
  }
}

// Each case fails one allocation: the initial 1500-byte buffer, the 2670-byte regrowth, or the
// 12100-byte attempt for a 12000 reserve. Each gives kOutOfMemory and leaves the buffer size at
// 1500 for the next call.
TEST_F(TransportTest, OutOfMemoryInTheReceiveGives104) {
  struct Case {
    const char* name;
    size_t failingSize;
    std::vector<uint8_t> reply;
    int32_t reserve;
  };
  const Case cases[] = {
      {"receive buffer", 1500, Message(2, 10), 0},
      {"grown buffer", 2670, Message(2, 2670), 0},
      {"reply reserve", 12100, Message(2, 10), 12000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAllocationFailure([&](size_t n) { return n == c.failingSize; });
    vines.Script(38, FakeVines::Raw(c.reply));
    EXPECT_EQ(status::kOutOfMemory, CallOnce(38, 75, c.reserve));
    EXPECT_EQ(1500, rpc::ReceiveBufferSize());
  }
}

}  // namespace
