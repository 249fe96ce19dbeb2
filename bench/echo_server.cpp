// The benchmark's reference: a single-threaded UDP echo server shaped like meterd's loop (poll,
// up to 256 datagrams in one recvmmsg, then the replies in one sendmmsg, through the same batch
// code), in its own process. Prints "echo: rpc A.B.C.D:PORT".
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "meterd/udp_batch.h"

namespace {

constexpr int kBatch = 256;
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int size = 4 << 20;  // the buffers meterd asks for
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
    std::perror("echo");
    return 1;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  char address[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in.sin_addr, address, sizeof address);
  std::printf("echo: rpc %s:%u\n", address, ntohs(in.sin_port));
  std::fflush(stdout);

  meterd::ReceiveBatch received(kBatch, 2048);
  meterd::SendBatch replies(kBatch);
  while (!g_stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    size_t n = received.Receive(fd);
    // meterd too copies each reply into its batch
    for (size_t i = 0; i < n; ++i)
      replies.Add(meterd::ToAddress(received.From(i)), {}, received.Data(i), received.Length(i));
    replies.Flush(fd);
  }
  return 0;
}
