// A service listed with several instances: the bind gives the first one this process has not
// seen fail lately, through the real library on several loopback addresses.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/vines/address.h"
#include "tests/platform/vines/vines_fixture.h"

namespace {

using Address = std::array<uint8_t, 16>;

class InstancesTest : public vinestest::VinesTest {
 protected:
  void SetUp() override {
    VinesTest::SetUp();
    ::unsetenv("VINES_RETRY_AFTER");
    client = Open(clientAddress);
  }
  // Lists the addresses as one service.
  void List(const std::vector<Address>& instances) {
    std::string line = "[services]\nMeter Service@Servers@Acme = ";
    for (size_t i = 0; i < instances.size(); ++i)
      line += (i ? ", " : "") + vines::FormatAddress(instances[i].data());
    WriteDirectory(line + "\n");
  }
  Address Bound() {
    Address a{};
    uint8_t scratch[64];
    EXPECT_EQ(0, VnsBindService("Meter Service@Servers@Acme", a.data(), scratch));
    return a;
  }
  // One request and the wait for its reply; `server` answers it when given.
  uint16_t Call(const Address& to, uint32_t server = 0) {
    if (uint16_t status = Send(client, to.data(), {1}, 2)) return status;
    if (server) {
      auto request = Receive(server, 100, 100);
      if (request.status == 0) Send(server, request.from.data(), {2}, 3);
    }
    return Receive(client, 100, server ? 100 : 5).status;
  }

  uint8_t clientAddress[16];
  uint32_t client = 0;
};

TEST_F(InstancesTest, TheBindPassesOverAnInstanceThatStoppedAnswering) {
  Address a, b;
  uint32_t first = OpenOn("127.0.0.2", a.data());
  uint32_t second = OpenOn("127.0.0.3", b.data());
  List({a, b});
  EXPECT_EQ(a, Bound());
  ASSERT_EQ(0, Call(a, first));
  EXPECT_EQ(a, Bound());  // answered: stays first

  EXPECT_EQ(VNS_TIMED_OUT, Call(a));
  EXPECT_EQ(b, Bound());
  ASSERT_EQ(0, Call(b, second));
  EXPECT_EQ(b, Bound());

  // Both failed: the walk starts again from the first, then moves on as before.
  EXPECT_EQ(VNS_TIMED_OUT, Call(b));
  EXPECT_EQ(a, Bound());
  EXPECT_EQ(a, Bound());
  EXPECT_EQ(VNS_TIMED_OUT, Call(a));
  EXPECT_EQ(b, Bound());
}

TEST_F(InstancesTest, AnUnreachableInstanceIsPassedOver) {
  Address gone, live;
  uint32_t closed = OpenOn("127.0.0.2", gone.data());
  VnsCloseSocket(closed);
  sockets.erase(std::find(sockets.begin(), sockets.end(), closed));
  uint32_t server = OpenOn("127.0.0.4", live.data());
  List({gone, live});
  EXPECT_EQ(gone, Bound());
  EXPECT_EQ(VNS_UNREACHABLE, Call(gone));
  EXPECT_EQ(live, Bound());
  EXPECT_EQ(0, Call(live, server));
}

TEST_F(InstancesTest, OnlyARequestsDestinationIsMarked) {
  Address a, b;
  OpenOn("127.0.0.2", a.data());
  OpenOn("127.0.0.3", b.data());
  List({a, b});
  // A datagram (mode 3) asks for no reply: silence after it says nothing of the service.
  ASSERT_EQ(0, Send(client, a.data(), {1}, 3));
  EXPECT_EQ(VNS_TIMED_OUT, Receive(client, 100, 5).status);
  // Nothing waiting on a time limit of 0 is no time-out of a request either.
  ASSERT_EQ(0, Send(client, a.data(), {1}, 2));
  EXPECT_EQ(VNS_TIMED_OUT, Receive(client, 100, 0).status);
  EXPECT_EQ(a, Bound());
}

TEST_F(InstancesTest, AMarkLastsOnlyAWhile) {
  Address a, b;
  OpenOn("127.0.0.2", a.data());
  OpenOn("127.0.0.3", b.data());
  List({a, b});
  ::setenv("VINES_RETRY_AFTER", "0", 1);  // marks end at once
  EXPECT_EQ(VNS_TIMED_OUT, Call(a));
  EXPECT_EQ(a, Bound());
  ::setenv("VINES_RETRY_AFTER", "3600", 1);
  EXPECT_EQ(VNS_TIMED_OUT, Call(a));
  EXPECT_EQ(b, Bound());
  ::unsetenv("VINES_RETRY_AFTER");
}

TEST_F(InstancesTest, AMalformedListIsRefused) {
  WriteDirectory("[services]\nMeter Service@Servers@Acme = 127.0.0.2:7001, nowhere\n");
  Address a{};
  uint8_t scratch[64];
  EXPECT_EQ(VNS_BAD_HOST_PORT, VnsBindService("Meter Service@Servers@Acme", a.data(), scratch));
  WriteDirectory("[services]\nMeter Service@Servers@Acme = 127.0.0.2:7001,\n");
  EXPECT_EQ(VNS_BAD_HOST_PORT, VnsBindService("Meter Service@Servers@Acme", a.data(), scratch));
}

}  // namespace
