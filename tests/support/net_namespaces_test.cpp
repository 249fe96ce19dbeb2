// Hosts in network namespaces: a datagram crosses the bridge between two of them, their
// addresses exist only inside, and the namespaces are gone afterwards.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/net_namespaces.h"

namespace {

sockaddr_in At(const char* host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

bool ThisNamespaceHas(const char* host) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return false;
  bool found = false;
  for (ifaddrs* i = all; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      found = found || reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == At(host, 0).sin_addr.s_addr;
  ::freeifaddrs(all);
  return found;
}

TEST(NetNamespacesTest, ADatagramCrossesBetweenTwoHosts) {
  std::string nsOne;
  {
    testsupport::NetNamespaces net;
    if (!net.Ok()) GTEST_SKIP() << net.Error();
    ASSERT_TRUE(net.AddHost("one", "10.77.0.11")) << net.Error();
    ASSERT_TRUE(net.AddHost("two", "10.77.0.12")) << net.Error();
    nsOne = net.Namespace("one");
    EXPECT_FALSE(ThisNamespaceHas("10.77.0.11"));

    int sender = net.Socket("one", SOCK_DGRAM);
    int receiver = net.Socket("two", SOCK_DGRAM);
    ASSERT_GE(sender, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in from = At("10.77.0.11", 0), to = At("10.77.0.12", 0);
    ASSERT_EQ(0, ::bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from));
    ASSERT_EQ(0, ::bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to));
    socklen_t length = sizeof to;
    ASSERT_EQ(0, ::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length));
    // Each host sees only its own address: the other one's is not local there.
    sockaddr_in foreign = At("10.77.0.12", 0);
    int probe = net.Socket("one", SOCK_DGRAM);
    EXPECT_NE(0, ::bind(probe, reinterpret_cast<sockaddr*>(&foreign), sizeof foreign));
    ::close(probe);

    const char text[] = "across the bridge";
    ASSERT_EQ(static_cast<ssize_t>(sizeof text),
              ::sendto(sender, text, sizeof text, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    pollfd p{receiver, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 10000)) << "nothing arrived";
    char got[64] = {};
    sockaddr_in sentBy{};
    length = sizeof sentBy;
    ASSERT_EQ(static_cast<ssize_t>(sizeof text),
              ::recvfrom(receiver, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&sentBy), &length));
    EXPECT_STREQ(text, got);
    EXPECT_EQ(At("10.77.0.11", 0).sin_addr.s_addr, sentBy.sin_addr.s_addr);
    ::close(sender);
    ::close(receiver);

    // A program started on a host runs there: it sees the host's address and not the other's.
    pid_t shell = net.Spawn(
        "two", {"/bin/sh", "-c", "ip -o -4 addr | grep -q 10.77.0.12 && ! ip -o -4 addr | grep -q 10.77.0.11"});
    ASSERT_GT(shell, 0);
    int status = -1;
    ASSERT_EQ(shell, ::waitpid(shell, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + nsOne));
}

}  // namespace
