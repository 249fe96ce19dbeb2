// Datagrams by the batch: one recvmmsg takes what waits on a socket, one sendmmsg sends the
// answers. Every received datagram keeps the local address it reached (IP_PKTINFO, when the
// socket asks for it) and the kernel's arrival time (SO_TIMESTAMPNS); every datagram sent can
// leave from a chosen local address. All room is taken once, up front: nothing is allocated per
// datagram once the batch has seen its largest.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace meterd {

// IPv4 address and port in network order, then zeros (as the ledger keeps them).
using Address = std::array<uint8_t, 16>;

Address ToAddress(const sockaddr_in& in);
sockaddr_in ToSocket(const Address& a);

class ReceiveBatch {
 public:
  // `room`: the largest datagram taken whole; a longer one is kept cut short and marked.
  explicit ReceiveBatch(size_t capacity, size_t room);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // Takes up to Capacity() datagrams waiting on a non-blocking socket; their count (0 when none
  // wait or the socket fails).
  size_t Receive(int fd);
  size_t Capacity() const { return m_messages.size(); }
  size_t Size() const { return m_size; }

  const uint8_t* Data(size_t i) const { return m_room.data() + i * m_slot; }
  size_t Length(size_t i) const { return m_messages[i].msg_len; }
  // Longer than the room: only its first bytes are here.
  bool Truncated(size_t i) const { return (m_messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  const sockaddr_in& From(size_t i) const { return m_names[i]; }
  // The local address it reached; zero when the socket does not ask for IP_PKTINFO.
  const Address& Local(size_t i) const { return m_local[i]; }
  // CLOCK_REALTIME nanoseconds of its arrival; 0 when the socket does not ask for SO_TIMESTAMPNS.
  int64_t ArrivedNs(size_t i) const { return m_arrived[i]; }

 private:
  void Reset();

  size_t m_slot;
  size_t m_size = 0, m_touched = 0;
  std::vector<uint8_t> m_room;
  std::vector<mmsghdr> m_messages;
  std::vector<iovec> m_iov;
  std::vector<sockaddr_in> m_names;
  std::vector<Address> m_local;
  std::vector<int64_t> m_arrived;
  std::vector<uint8_t> m_control;
};

class SendBatch {
 public:
  explicit SendBatch(size_t capacity);
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Queues a copy of `data` to `to`, leaving from `local` unless that is zero (then the socket's
  // own address). False when the batch is full: send it first.
  bool Add(const Address& to, const Address& local, const uint8_t* data, size_t size);
  size_t Size() const { return m_size; }
  bool Full() const { return m_size == m_messages.size(); }
  // Sends every queued datagram, as few calls as the kernel allows: after a short send the rest
  // go on from where it stopped; one the kernel refuses (unreachable, no buffer) is dropped, as a
  // lone sendmsg would drop it. Returns how many were sent; the batch is empty afterwards.
  size_t Flush(int fd);

 private:
  size_t m_size = 0;
  std::vector<std::vector<uint8_t>> m_data;
  std::vector<mmsghdr> m_messages;
  std::vector<iovec> m_iov;
  std::vector<sockaddr_in> m_names;
  std::vector<uint8_t> m_control;
};

}  // namespace meterd
