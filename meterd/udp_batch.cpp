/*
 * Fills and drains mmsghdr arrays for Linux recvmmsg and sendmmsg. ReceiveBatch gives each
 * datagram a fixed slot in one buffer and points every header at its slot, name and control area
 * once, in the constructor. Each Receive then only resets the header fields the kernel may have
 * written, and reads IP_PKTINFO and SCM_TIMESTAMPNS control messages into a per-datagram local
 * address and arrival time. SendBatch copies each reply into its own vector and builds its header
 * in Add. Flush passes the queue to sendmmsg and steps past any datagram that is refused.
 */
#include "meterd/udp_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace meterd {

namespace {

// The receive control room per datagram is sized for both control messages at once, since a socket
// may ask for both.
constexpr size_t kReceiveControl = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec));
constexpr size_t kSendControl = CMSG_SPACE(sizeof(in_pktinfo));

// Only the four address bytes are tested, so a local Address with a port but no address still
// counts as zero.
bool IsZero(const Address& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

}  // namespace

Address ToAddress(const sockaddr_in& in) {
  Address a{};
  // Bytes 0 to 3 hold the address and bytes 4 to 5 the port, both copied as they are in network
  // order. The remaining ten bytes stay zero from the value initialization.
  std::memcpy(a.data(), &in.sin_addr.s_addr, 4);
  std::memcpy(a.data() + 4, &in.sin_port, 2);
  return a;
}

sockaddr_in ToSocket(const Address& a) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr.s_addr, a.data(), 4);
  std::memcpy(&in.sin_port, a.data() + 4, 2);
  return in;
}

// The slot size is rounded up to a multiple of 64, so a room of 1500 gives 1536-byte slots. The
// control buffer has alignof(cmsghdr) spare bytes so that an aligned start still leaves room for
// every datagram's area.
ReceiveBatch::ReceiveBatch(size_t capacity, size_t room)
    // Slots stay aligned, so that each one's first bytes share no cache line with another's.
    : m_slot((room + 63) / 64 * 64),
      m_room(capacity * m_slot),
      m_messages(capacity),
      m_iov(capacity),
      m_names(capacity),
      m_local(capacity),
      m_arrived(capacity),
      m_control(capacity * kReceiveControl + alignof(cmsghdr)) {
  auto* control = m_control.data();
  // Rounds the pointer up to cmsghdr alignment. The outer modulo leaves an already aligned pointer
  // where it is, rather than moving it a full alignment. For example, with alignment 8 and an
  // address ending in 5, it moves forward 3.
  control += (alignof(cmsghdr) - reinterpret_cast<uintptr_t>(control) % alignof(cmsghdr)) % alignof(cmsghdr);
  for (size_t i = 0; i < capacity; ++i) {
    m_iov[i] = {m_room.data() + i * m_slot, m_slot};
    msghdr& h = m_messages[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &m_names[i];
    h.msg_iov = &m_iov[i];
    h.msg_iovlen = 1;
    h.msg_control = control + i * kReceiveControl;
  }
  // Makes the first Reset initialize every header, not just those a previous receive touched.
  m_touched = capacity;  // every header's lengths still to be set
  Reset();
}

// The kernel writes lengths and flags back into the headers it filled (and perhaps into the one
// that found the socket empty): set them afresh.
void ReceiveBatch::Reset() {
  // Only the first m_touched headers can have been written by the kernel since the last reset, so
  // the rest already hold these values.
  for (size_t i = 0; i < m_touched; ++i) {
    msghdr& h = m_messages[i].msg_hdr;
    h.msg_namelen = sizeof m_names[i];
    h.msg_controllen = kReceiveControl;
    h.msg_flags = 0;
    m_messages[i].msg_len = 0;
  }
  m_size = m_touched = 0;
}

size_t ReceiveBatch::Receive(int fd) {
  Reset();
  int n;
  do {
    // MSG_DONTWAIT makes an empty socket fail at once instead of blocking, and that failure counts
    // as zero datagrams. A call interrupted by a signal is retried.
    n = ::recvmmsg(fd, m_messages.data(), static_cast<unsigned>(m_messages.size()), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  m_size = n < 0 ? 0 : static_cast<size_t>(n);
  // The header after the last filled one is counted as touched too, capped at the capacity.
  m_touched = std::min(m_size + 1, m_messages.size());
  for (size_t i = 0; i < m_size; ++i) {
    // Cleared for every datagram, so one that arrives without a control message reads zero rather
    // than an earlier batch's value.
    m_local[i] = Address{};
    m_arrived[i] = 0;
    msghdr& h = m_messages[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out with memcpy because CMSG_DATA gives no alignment guarantee for in_pktinfo.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        std::memcpy(m_local[i].data(), &info.ipi_addr.s_addr, 4);
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec arrived;
        std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
        // For example, tv_sec 2 and tv_nsec 5 give 2000000005.
        m_arrived[i] = int64_t{arrived.tv_sec} * 1'000'000'000 + arrived.tv_nsec;
      }
    }
  }
  return m_size;
}

SendBatch::SendBatch(size_t capacity)
    : m_data(capacity),
      m_messages(capacity),
      m_iov(capacity),
      m_names(capacity),
      m_control(capacity * kSendControl + alignof(cmsghdr)) {
  // Room for a usual reply from the start; a longer one grows its slot once, for good.
  for (auto& d : m_data) d.reserve(1024);
}

bool SendBatch::Add(const Address& to, const Address& local, const uint8_t* data, size_t size) {
  if (Full()) return false;
  size_t i = m_size++;
  // The iovec below takes the data pointer after assign, so a reallocation while copying a longer
  // reply cannot leave it stale.
  m_data[i].assign(data, data + size);
  m_names[i] = ToSocket(to);
  m_iov[i] = {m_data[i].data(), size};
  msghdr& h = m_messages[i].msg_hdr;
  // The header is rebuilt from zero on every Add, so a slot reused with a zero local address
  // carries no control data from its last use.
  h = msghdr{};
  h.msg_name = &m_names[i];
  h.msg_namelen = sizeof m_names[i];
  h.msg_iov = &m_iov[i];
  h.msg_iovlen = 1;
  if (!IsZero(local)) {
    auto* control = m_control.data();
    control += (alignof(cmsghdr) - reinterpret_cast<uintptr_t>(control) % alignof(cmsghdr)) % alignof(cmsghdr);
    control += i * kSendControl;
    // Zeroes the whole control slot, including the padding CMSG_SPACE adds, before the one message
    // is written into it.
    std::memset(control, 0, kSendControl);
    h.msg_control = control;
    h.msg_controllen = kSendControl;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst.s_addr, local.data(), 4);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  return true;
}

size_t SendBatch::Flush(int fd) {
  size_t sent = 0, next = 0;
  while (next < m_size) {
    // MSG_NOSIGNAL keeps a send failure from raising SIGPIPE.
    int n = ::sendmmsg(fd, m_messages.data() + next, static_cast<unsigned>(m_size - next), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // For example, with 5 queued: a first call that sends 2 sets next to 2, and if the following
      // call fails, next becomes 3 and the remaining two are tried again.
      ++next;  // the first of the rest was refused: it alone is lost
      continue;
    }
    sent += static_cast<size_t>(n);
    next += static_cast<size_t>(n);
  }
  // The copies stay in m_data with their capacity kept; the next Add overwrites them.
  m_size = 0;
  return sent;
}

}  // namespace meterd
