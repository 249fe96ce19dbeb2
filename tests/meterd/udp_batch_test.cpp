// Datagrams by the batch on real loopback sockets: the address each one reached and when, a
// batch that fills, a datagram longer than its room, a send the kernel cuts short; then the same
// through a real meterd bound to every address.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "meterd/udp_batch.h"
#include "protocol/big_endian.h"
#include "tests/support/meterd_process.h"
#include "protocol/big_endian.h"

namespace {

using meterd::Address;
using meterd::ReceiveBatch;
using meterd::SendBatch;

class Socket {
 public:
  // Bound to HOST, any port; the service's kind asks where and when each datagram arrived.
  explicit Socket(const char* host, bool service = false) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, host, &in.sin_addr);
    socklen_t length = sizeof in;
    EXPECT_EQ(0, ::bind(m_fd, reinterpret_cast<sockaddr*>(&in), sizeof in));
    EXPECT_EQ(0, ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&in), &length));
    m_port = ntohs(in.sin_port);
    if (service) {
      int on = 1;
      ::setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
      ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
  }
  ~Socket() { ::close(m_fd); }
  int fd() const { return m_fd; }
  uint16_t port() const { return m_port; }

  void SendTo(const char* host, uint16_t port, const std::string& text) const {
    sockaddr_in to = Endpoint(host, port);
    ASSERT_EQ(static_cast<ssize_t>(text.size()),
              ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  }
  // The next datagram within a second, and the address it came from; empty when none came.
  std::string Receive(std::string* from = nullptr) const {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return "";
    char buffer[4096];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0) return "";
    if (from) *from = Host(sender);
    return std::string(buffer, static_cast<size_t>(n));
  }
  // Waits until something can be read, so that a batch finds everything sent before.
  void AwaitReadable() const {
    pollfd p{m_fd, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 1000));
  }

  static sockaddr_in Endpoint(const char* host, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, host, &in.sin_addr);
    return in;
  }
  static std::string Host(const sockaddr_in& in) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return text;
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

std::string Host(const Address& a) {
  sockaddr_in in = meterd::ToSocket(a);
  return Socket::Host(in);
}

Address AddressOf(const char* host, uint16_t port) { return meterd::ToAddress(Socket::Endpoint(host, port)); }

int64_t RealNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Each datagram keeps the address it reached and its sender; each answer leaves from that address.
TEST(UdpBatchTest, EveryDatagramKeepsWhereAndWhenItArrivedAndIsAnsweredFromThere) {
  Socket service("0.0.0.0", true), first("127.0.0.1"), second("127.0.0.1");
  struct Case {
    const Socket* client;
    const char* reached;
    std::string text;
  } cases[] = {{&first, "127.0.0.2", "a"}, {&second, "127.0.0.3", "bb"}, {&first, "127.0.0.3", "ccc"},
               {&second, "127.0.0.1", "dddd"}};
  int64_t before = RealNs();
  for (auto& c : cases) c.client->SendTo(c.reached, service.port(), c.text);
  service.AwaitReadable();
  ReceiveBatch batch(8, 64);
  ASSERT_EQ(4u, batch.Receive(service.fd()));
  int64_t after = RealNs();
  SendBatch replies(8);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(cases[i].text, std::string(reinterpret_cast<const char*>(batch.Data(i)), batch.Length(i)));
    EXPECT_FALSE(batch.Truncated(i));
    EXPECT_EQ(cases[i].reached, Host(batch.Local(i)));
    EXPECT_EQ(cases[i].client->port(), ntohs(batch.From(i).sin_port));
    EXPECT_GE(batch.ArrivedNs(i), before);
    EXPECT_LE(batch.ArrivedNs(i), after);
    std::string answer = "re:" + cases[i].text;
    ASSERT_TRUE(replies.Add(meterd::ToAddress(batch.From(i)), batch.Local(i),
                            reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  }
  EXPECT_EQ(4u, replies.Flush(service.fd()));
  EXPECT_EQ(0u, replies.Size());
  for (auto& c : cases) {
    std::string from;
    EXPECT_EQ("re:" + c.text, c.client->Receive(&from));
    EXPECT_EQ(c.reached, from) << c.text;
  }
  // A socket that does not ask is told nothing.
  Socket plain("127.0.0.1");
  first.SendTo("127.0.0.1", plain.port(), "e");
  plain.AwaitReadable();
  ASSERT_EQ(1u, batch.Receive(plain.fd()));
  EXPECT_EQ(Address{}, batch.Local(0));
  EXPECT_EQ(0, batch.ArrivedNs(0));
}

// More than a batch holds: taken in turns, in order, each length its own (the kernel writes
// lengths back into the headers, which must not carry over to the next batch); then none.
TEST(UdpBatchTest, AFullBatchLeavesTheRestForTheNext) {
  Socket service("127.0.0.1", true), client("127.0.0.1");
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) sent.push_back(std::string(static_cast<size_t>(20 - 2 * i), static_cast<char>('a' + i)));
  for (auto& text : sent) client.SendTo("127.0.0.1", service.port(), text);
  service.AwaitReadable();
  ReceiveBatch batch(4, 32);
  std::vector<std::string> received;
  for (size_t expected : {4u, 4u, 2u}) {
    ASSERT_EQ(expected, batch.Receive(service.fd()));
    for (size_t i = 0; i < batch.Size(); ++i) {
      EXPECT_FALSE(batch.Truncated(i));
      received.emplace_back(reinterpret_cast<const char*>(batch.Data(i)), batch.Length(i));
    }
  }
  EXPECT_EQ(sent, received);
  EXPECT_EQ(0u, batch.Receive(service.fd()));
  EXPECT_EQ(0u, batch.Size());

  // The sending side fills as well: Add refuses, a flush makes room.
  SendBatch replies(2);
  Address to = AddressOf("127.0.0.1", client.port());
  const uint8_t byte = 'x';
  EXPECT_TRUE(replies.Add(to, {}, &byte, 1));
  EXPECT_TRUE(replies.Add(to, {}, &byte, 1));
  EXPECT_TRUE(replies.Full());
  EXPECT_FALSE(replies.Add(to, {}, &byte, 1));
  EXPECT_EQ(2u, replies.Flush(service.fd()));
  EXPECT_TRUE(replies.Add(to, {}, &byte, 1));
  EXPECT_EQ(1u, replies.Flush(service.fd()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ("x", client.Receive());
}

// Longer than the room: cut there and marked; its neighbours are whole. A longer answer than
// any before it is sent whole.
TEST(UdpBatchTest, ADatagramLongerThanItsRoomIsMarked) {
  Socket service("127.0.0.1", true), client("127.0.0.1");
  std::string big(3000, 'B');
  client.SendTo("127.0.0.1", service.port(), "small");
  client.SendTo("127.0.0.1", service.port(), big);
  client.SendTo("127.0.0.1", service.port(), "after");
  service.AwaitReadable();
  ReceiveBatch batch(8, 128);
  ASSERT_EQ(3u, batch.Receive(service.fd()));
  EXPECT_FALSE(batch.Truncated(0));
  EXPECT_TRUE(batch.Truncated(1));
  EXPECT_LE(batch.Length(1), 128u);
  EXPECT_EQ(std::string(batch.Length(1), 'B'), std::string(reinterpret_cast<const char*>(batch.Data(1)), batch.Length(1)));
  EXPECT_FALSE(batch.Truncated(2));
  EXPECT_EQ("after", std::string(reinterpret_cast<const char*>(batch.Data(2)), batch.Length(2)));
  // The mark does not stay with the slot.
  client.SendTo("127.0.0.1", service.port(), "x");
  client.SendTo("127.0.0.1", service.port(), "y");
  service.AwaitReadable();
  ASSERT_EQ(2u, batch.Receive(service.fd()));
  EXPECT_FALSE(batch.Truncated(1));

  SendBatch replies(4);
  replies.Add(AddressOf("127.0.0.1", client.port()), {}, reinterpret_cast<const uint8_t*>(big.data()), big.size());
  EXPECT_EQ(1u, replies.Flush(service.fd()));
  EXPECT_EQ(big, client.Receive());
}

// The kernel stops a batch at a datagram it refuses (here one to port 0): that one is lost, the
// ones after it still go.
TEST(UdpBatchTest, ASendCutShortGoesOnAfterTheRefusedDatagram) {
  Socket service("0.0.0.0", true), first("127.0.0.1"), second("127.0.0.1");
  SendBatch replies(8);
  auto add = [&](const Address& to, const Address& local, const std::string& text) {
    ASSERT_TRUE(replies.Add(to, local, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  add(AddressOf("127.0.0.1", first.port()), AddressOf("127.0.0.2", 0), "one");
  add(AddressOf("127.0.0.1", 0), {}, "refused");
  add(AddressOf("127.0.0.1", second.port()), AddressOf("127.0.0.3", 0), "two");
  add(AddressOf("127.0.0.1", 0), {}, "refused too");
  add(AddressOf("127.0.0.1", first.port()), {}, "three");
  EXPECT_EQ(3u, replies.Flush(service.fd()));
  std::string from;
  EXPECT_EQ("one", first.Receive(&from));
  EXPECT_EQ("127.0.0.2", from);
  EXPECT_EQ("two", second.Receive(&from));
  EXPECT_EQ("127.0.0.3", from);
  EXPECT_EQ("three", first.Receive());
  EXPECT_EQ("", first.Receive());
}

std::string VersionCall() {
  std::string call(12 + 20, '\0');
  be::Store16(reinterpret_cast<uint8_t*>(&call[8]), 1);
  be::Store16(reinterpret_cast<uint8_t*>(&call[10]), 1);  // the version
  return call;
}

// A burst from agents that know the service by different addresses, taken in batches by a
// real meterd: every reply from the address its call reached. A call longer than the batch's
// room (what follows its record is not read) is answered as if whole, among the others.
TEST(UdpBatchTest, MeterdAnswersABurstFromTheAddressEachCallReached) {
  ::setenv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini", 1);
  testsupport::MeterdProcess meterd({"--address", "0.0.0.0"});
  ASSERT_TRUE(meterd.Start());
  uint16_t port = static_cast<uint16_t>(meterd.Rpc()[4] << 8 | meterd.Rpc()[5]);
  std::vector<Socket> agents;
  agents.reserve(8);
  for (int i = 0; i < 8; ++i) agents.emplace_back("127.0.0.1");
  const char* reached[] = {"127.0.0.2", "127.0.0.3"};
  std::string call = VersionCall(), oversized = call + std::string(4000, '\0');
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < agents.size(); ++i)
      agents[i].SendTo(reached[i % 2], port, round == 1 && i == 4 ? oversized : call);
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < agents.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", agent " + std::to_string(i));
      std::string from, reply = agents[i].Receive(&from);
      ASSERT_GE(reply.size(), 4u);
      EXPECT_EQ(reached[i % 2], from);
      EXPECT_EQ(2, reply[1]);  // the version's results
    }
}

}  // namespace
