// The benchmark's reference: a single-threaded UDP echo server shaped like meterd's loop (poll,
// up to 256 receives, then the replies), in its own process. Prints "echo: rpc A.B.C.D:PORT".
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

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

  struct Call {
    sockaddr_in from;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> buffer(65536);
  std::vector<Call> calls;
  while (!g_stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    calls.clear();
    for (int i = 0; i < kBatch; ++i) {
      Call c{};
      socklen_t fromLength = sizeof c.from;
      ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&c.from), &fromLength);
      if (n < 0) break;
      c.bytes.assign(buffer.begin(), buffer.begin() + n);  // meterd too builds each reply apart
      calls.push_back(std::move(c));
    }
    for (auto& c : calls)
      ::sendto(fd, c.bytes.data(), c.bytes.size(), 0, reinterpret_cast<sockaddr*>(&c.from), sizeof c.from);
  }
  return 0;
}
