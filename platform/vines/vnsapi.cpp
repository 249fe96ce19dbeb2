// The VINES client library over UDP/IPv4.
#include "platform/vines/vnsapi.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/vines/address.h"
#include "platform/vines/directory.h"
#include "platform/vines/login_state.h"
#include "platform/vines/station.h"

namespace {

// VnsSend treats modes 0 and 2 alike as requests, and 3 as a datagram send; any other mode leaves
// the recorded request peer as it was but still marks the destination when the send is
// unreachable.
constexpr uint32_t kRequestModeAll = 0;
constexpr uint32_t kRequestMode = 2;
constexpr uint32_t kDatagramMode = 3;

// FindSocket hands out copies of this entry, so requestPeer changes only through SetRequestPeer,
// under the registry lock.
struct Socket {
  int fd;
  // After a request, only its destination's datagrams are replies; a datagram socket takes any.
  std::optional<sockaddr_in> requestPeer;
};

// The mutex guards both open and next; next holds the last handle given out, and the search for a
// free one starts just past it.
struct Sockets {
  std::mutex mutex;
  std::map<uint32_t, Socket> open;
  uint32_t next = 1;
};

Sockets& Registry() {
  static Sockets sockets;
  return sockets;
}

bool SamePeer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Destinations where a request timed out or was unreachable lately. A bind passes over them to
// the next instance the directory lists for the service; a reply from one clears its mark.
struct FailedPeers {
  std::mutex mutex;
  // Keys are address and port in network order; the value is when the mark expires. An expired
  // entry counts as unmarked but stays in the map until a reply or a full reset in ChooseInstance
  // erases it.
  std::map<std::pair<uint32_t, uint16_t>, std::chrono::steady_clock::time_point> until;
};

FailedPeers& Failed() {
  static FailedPeers failed;
  return failed;
}

std::pair<uint32_t, uint16_t> PeerKey(const sockaddr_in& peer) { return {peer.sin_addr.s_addr, peer.sin_port}; }

// Read on every mark, so a change to the variable applies to the next failure. Only a whole
// decimal from 0 to 86400 is taken: "45" gives 45 s, while "45s" or "-1" fall back to 30 s. With
// 0, a mark expires at once because ChooseInstance accepts an expiry equal to now.
std::chrono::steady_clock::duration FailedFor() {
  if (const char* env = std::getenv("VINES_RETRY_AFTER"); env && *env) {
    char* end = nullptr;
    long seconds = std::strtol(env, &end, 10);
    if (*end == '\0' && seconds >= 0 && seconds <= 86400) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(30);
}

void MarkFailed(const sockaddr_in& peer) {
  std::lock_guard lock(Failed().mutex);
  // A repeated failure overwrites the expiry, extending the mark from this moment.
  Failed().until[PeerKey(peer)] = std::chrono::steady_clock::now() + FailedFor();
}

void MarkAnswered(const sockaddr_in& peer) {
  std::lock_guard lock(Failed().mutex);
  Failed().until.erase(PeerKey(peer));
}

// The first listed address not marked failed; when every one is, the marks of the list are
// forgotten and the walk starts again from the first.
sockaddr_in ChooseInstance(const std::vector<sockaddr_in>& listed) {
  // listed must not be empty: front() is read when no address is free. With A marked until later
  // and B unmarked, B is returned; with both marked, both marks are erased and A is returned.
  std::lock_guard lock(Failed().mutex);
  auto now = std::chrono::steady_clock::now();
  for (auto& address : listed) {
    auto it = Failed().until.find(PeerKey(address));
    if (it == Failed().until.end() || it->second <= now) return address;
  }
  for (auto& address : listed) Failed().until.erase(PeerKey(address));
  return listed.front();
}

bool IsUnreachable(int err) { return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH; }

// Takes a pending network error off the socket; true when it says the peer cannot be reached.
bool TakeUnreachableError(int fd) {
  // The socket needs IP_RECVERR, which VnsOpenSocket sets, or no such control message arrives. The
  // loop drains every queued error until recvmsg fails with nothing left, so a single call clears
  // the whole queue.
  char data[64];
  char control[512];
  msghdr msg{};
  iovec iov{data, sizeof data};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  bool unreachable = false;
  while (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
        auto* err = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
        unreachable = unreachable || IsUnreachable(static_cast<int>(err->ee_errno));
      }
    }
    // recvmsg shrinks msg_controllen to what it filled, so it is restored before the next read.
    msg.msg_controllen = sizeof control;
  }
  return unreachable;
}

// Returns a copy taken under the lock; a later SetRequestPeer does not show in it.
std::optional<Socket> FindSocket(uint32_t handle) {
  std::lock_guard lock(Registry().mutex);
  auto it = Registry().open.find(handle);
  if (it == Registry().open.end()) return std::nullopt;
  return it->second;
}

// An unknown or already closed handle is ignored.
void SetRequestPeer(uint32_t handle, std::optional<sockaddr_in> peer) {
  std::lock_guard lock(Registry().mutex);
  auto it = Registry().open.find(handle);
  if (it != Registry().open.end()) it->second.requestPeer = peer;
}

// size must be at least 1; text is cut to size - 1 bytes, so a 70-character text with size 65
// keeps 64 characters plus the terminator.
void CopyText(char* out, size_t size, const std::string& text) {
  size_t n = std::min(size - 1, text.size());
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

extern "C" {

// The type, flags, port and reserved arguments are ignored. The socket is bound to the workstation
// address with port 0, and getsockname then reads back the port the kernel chose, which goes into
// ownAddress.
uint16_t VnsOpenSocket(uint32_t* socket, int32_t, int32_t, int32_t, uint8_t ownAddress[16], int32_t) {
  if (!socket || !ownAddress) return VNS_BAD_ARGUMENT;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return VNS_NO_RESOURCES;
  int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = vines::WorkstationAddress();
  socklen_t length = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    return VNS_NO_RESOURCES;
  }
  std::lock_guard lock(Registry().mutex);
  uint32_t handle = Registry().next;
  // Handles are never 0 or -1: callers use both as "none".
  do {
    // next starts at 1, so the first handle given out is 2; after 0xFFFFFFFE the next candidate
    // wraps to 1, and the loop skips any handle still open.
    handle = handle + 1 == 0xFFFFFFFF ? 1 : handle + 1;
  } while (Registry().open.count(handle));
  Registry().next = handle;
  // A new socket has no request peer, so it accepts datagrams from any sender.
  Registry().open[handle] = Socket{fd, std::nullopt};
  *socket = handle;
  vines::ToVinesAddress(local, ownAddress);
  return 0;
}

uint16_t VnsCloseSocket(uint32_t socket) {
  std::lock_guard lock(Registry().mutex);
  auto it = Registry().open.find(socket);
  if (it == Registry().open.end()) return VNS_BAD_HANDLE;
  ::close(it->second.fd);
  Registry().open.erase(it);
  return 0;
}

uint16_t VnsSend(IoDescriptor* io) {
  // A null buffer is accepted only with a zero length.
  if (!io || (!io->buffer && io->length)) return VNS_BAD_ARGUMENT;
  auto socket = FindSocket(io->socket);
  if (!socket) return VNS_BAD_HANDLE;
  sockaddr_in peer = vines::ToSocketAddress(io->address);
  if (io->mode == kRequestMode || io->mode == kRequestModeAll) {
    // What waits now is older than this request: it can be no reply to it.
    char drop;
    // Each one-byte read takes a whole queued datagram and discards the rest of it; the loop stops
    // once the queue is empty.
    while (::recv(socket->fd, &drop, 1, MSG_DONTWAIT) >= 0) {
    }
    // Clears older ICMP errors so that an earlier unreachable report is not blamed on this
    // request's peer.
    TakeUnreachableError(socket->fd);
    SetRequestPeer(io->socket, peer);
  } else if (io->mode == kDatagramMode) {
    SetRequestPeer(io->socket, std::nullopt);
  }
  ssize_t sent = ::sendto(socket->fd, io->buffer, io->length, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  io->completionStatus = 0;
  // Only an unreachable send marks the destination, and a datagram send never does; other send
  // errors return VNS_SEND_FAILED.
  if (sent < 0 && IsUnreachable(errno)) {
    if (io->mode != kDatagramMode) MarkFailed(peer);
    return VNS_UNREACHABLE;
  }
  return sent < 0 ? VNS_SEND_FAILED : 0;
}

uint16_t VnsReceive(IoDescriptor* io) {
  if (!io || (!io->buffer && io->length)) return VNS_BAD_ARGUMENT;
  auto socket = FindSocket(io->socket);
  if (!socket) return VNS_BAD_HANDLE;
  using Clock = std::chrono::steady_clock;
  // Any negative limit means no limit. Otherwise the deadline is timeLimit × 10 ms, so 150 gives
  // 1500 ms; the 64-bit product cannot overflow.
  const bool forever = io->timeLimit < 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : int64_t{io->timeLimit} * 10);
  for (;;) {
    int wait = -1;
    // Recomputed on each pass so that skipped datagrams and interrupted polls do not stretch the
    // total wait.
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd p{socket->fd, POLLIN, 0};
    int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return VNS_RECEIVE_FAILED;
    // A request's destination that never answers, or cannot be reached, is marked for the bind.
    if (ready == 0) {
      // A zero limit only checks what is already queued, so an empty queue then says nothing
      // against the peer.
      if (socket->requestPeer && io->timeLimit != 0) MarkFailed(*socket->requestPeer);
      return VNS_TIMED_OUT;
    }
    // A non-unreachable error has now been drained; without POLLIN there is nothing to read, so
    // the poll starts again.
    if (p.revents & POLLERR) {
      if (TakeUnreachableError(socket->fd)) {
        if (socket->requestPeer) MarkFailed(*socket->requestPeer);
        return VNS_UNREACHABLE;
      }
      if (!(p.revents & POLLIN)) continue;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    char probe;
    // With MSG_PEEK and MSG_TRUNC the call returns the datagram's full length, fills in the sender
    // and leaves the datagram queued.
    ssize_t size = ::recvfrom(socket->fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (size < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (!IsUnreachable(errno)) return VNS_RECEIVE_FAILED;
      if (socket->requestPeer) MarkFailed(*socket->requestPeer);
      return VNS_UNREACHABLE;
    }
    // Fetched again to see the request peer as it stands now. If the handle was closed meanwhile,
    // there is no entry and the datagram is taken without filtering.
    auto current = FindSocket(io->socket);
    if (current && current->requestPeer && !SamePeer(*current->requestPeer, from)) {
      ::recv(socket->fd, &probe, 1, MSG_DONTWAIT);  // not from the peer of the request: no reply
      continue;
    }
    // With a 512-byte buffer and a 1400-byte datagram, transferCount becomes 1400 and the caller
    // can retry with at least that much room.
    if (static_cast<size_t>(size) > io->length) {
      io->transferCount = static_cast<uint32_t>(size);  // it stays queued for a larger buffer
      return VNS_TOO_LARGE;
    }
    ssize_t got = ::recvfrom(socket->fd, io->buffer, io->length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (!IsUnreachable(errno)) return VNS_RECEIVE_FAILED;
      if (socket->requestPeer) MarkFailed(*socket->requestPeer);
      return VNS_UNREACHABLE;
    }
    // The filter above ensures from is the request peer, so this clears that peer's mark.
    if (current && current->requestPeer) MarkAnswered(from);
    io->transferCount = static_cast<uint32_t>(got);
    io->completionStatus = 0;
    vines::ToVinesAddress(from, io->address);
    return 0;
  }
}

// Only the word is set; the address bytes are left untouched.
uint16_t VnsQueryStation(VnsAddressRecord* record) {
  if (!record) return VNS_BAD_ARGUMENT;
  record->word = 0;
  return 0;
}

// scratch is optional and only zeroed. A nonzero status from the directory lookup is returned
// unchanged.
uint16_t VnsBindService(const char* name, uint8_t address[16], uint8_t scratch[64]) {
  if (!name || !address) return VNS_BAD_ARGUMENT;
  if (scratch) std::memset(scratch, 0, 64);
  std::vector<sockaddr_in> listed;
  uint16_t status = vines::LookUpService(name, listed);
  if (status != 0) return status;
  vines::ToVinesAddress(ChooseInstance(listed), address);
  return 0;
}

// At most 64 characters are read. A name with two or more '@', or an empty name, is left as it is.
// With the login "Ann@Sales@Acme", "Bob" becomes "Bob@Sales@Acme" and "Bob@Eng" becomes
// "Bob@Eng@Acme".
uint16_t VnsCompleteName(char name[65]) {
  if (!name) return VNS_BAD_ARGUMENT;
  vines::Login login;
  if (uint16_t status = vines::ReadLogin(login)) return status;
  std::string partial(name, strnlen(name, 64));
  size_t given = static_cast<size_t>(std::count(partial.begin(), partial.end(), '@'));
  if (given >= 2 || partial.empty()) return 0;
  // The missing parts come from the user's own name: Item@Group@Organization.
  auto firstAt = login.name.find('@');
  auto secondAt = login.name.find('@', firstAt + 1);
  std::string completed = partial + (given == 0 ? login.name.substr(firstAt) : login.name.substr(secondAt));
  CopyText(name, 65, completed);
  return 0;
}

// next is not reset, so handles keep rising after this.
uint16_t VnsEndUse(void) {
  std::lock_guard lock(Registry().mutex);
  for (auto& [handle, socket] : Registry().open) ::close(socket.fd);
  Registry().open.clear();
  return 0;
}

// The caller's buffer must hold 65 bytes.
uint16_t VnsGetLoginName(char* name) {
  if (!name) return VNS_BAD_ARGUMENT;
  vines::Login login;
  if (uint16_t status = vines::ReadLogin(login)) return status;
  CopyText(name, 65, login.name);
  return 0;
}

uint16_t VnsGetLoginNonce(uint8_t nonce[16]) {
  if (!nonce) return VNS_BAD_ARGUMENT;
  vines::Login login;
  if (uint16_t status = vines::ReadLogin(login)) return status;
  std::memcpy(nonce, login.nonce, 16);
  return 0;
}

// size is in and out: it must be at least 6 on entry and is set to 6. The word is left untouched.
uint16_t VnsGetPhysicalAddress(VnsAddressRecord* record, int32_t* size) {
  if (!record || !size || *size < 6) return VNS_BAD_ARGUMENT;
  uint8_t mac[6];
  if (!vines::PhysicalAddress(mac)) return VNS_NO_INTERFACE;
  std::memcpy(record->bytes, mac, 6);
  *size = 6;
  return 0;
}

// second is only cleared. value holds at most 67 characters plus the terminator.
uint16_t VnsReadAttribute(const char* user, const char* attribute, char value[68], char second[68]) {
  if (!user || !attribute || !value) return VNS_BAD_ARGUMENT;
  if (second) second[0] = '\0';
  std::string found;
  if (uint16_t status = vines::LookUpAttribute(user, attribute, found)) return status;
  CopyText(value, 68, found);
  return 0;
}

uint16_t VnsToDescriptorAddress(const uint8_t in[16], uint8_t out[16]) {
  if (!in || !out) return VNS_BAD_ARGUMENT;
  // memmove lets in and out be the same buffer.
  std::memmove(out, in, 16);
  return 0;
}

// The first four bytes, the IPv4 address, are read most significant first, so 10, 0, 0, 5 gives
// 0x0A000005. The other arguments are ignored.
uint16_t VnsNetworkNumber(const uint8_t address[16], int32_t, uint32_t* number, int32_t, int32_t, int32_t, int32_t,
                          int32_t) {
  if (!address || !number) return VNS_BAD_ARGUMENT;
  *number = static_cast<uint32_t>(address[0]) << 24 | static_cast<uint32_t>(address[1]) << 16 |
            static_cast<uint32_t>(address[2]) << 8 | address[3];
  return 0;
}

uint16_t VnsPrepareReceiveAddress(uint8_t addressWords[16]) {
  if (!addressWords) return VNS_BAD_ARGUMENT;
  std::memset(addressWords, 0, 16);
  return 0;
}

// The name is cleared first so that a failed read leaves an empty string. The limit is 63
// characters, one fewer than VnsGetLoginName.
uint16_t VnsGetUserName(char name[64]) {
  if (!name) return VNS_BAD_ARGUMENT;
  name[0] = '\0';
  vines::Login login;
  if (uint16_t status = vines::ReadLogin(login)) return status;
  CopyText(name, 64, login.name);
  return 0;
}

// Releases nothing; VnsEndUse is what closes the sockets.
void VnsDone(void) {}

}  // extern "C"
