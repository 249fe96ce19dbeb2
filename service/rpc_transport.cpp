// The RPC transport over VINES sockets.
#include "service/rpc_transport.h"

#include <cstring>

#include "protocol/call.h"
#include "protocol/status_codes.h"
#include "service/memory.h"
#include "service/vines_client.h"

namespace rpc {
namespace {

// Upper bound on the reserve that ReceiveReply checks for. A negative request is clamped to it,
// and so is anything larger, so -5 and 20000 both become 12000.
constexpr int32_t kLargestReserve = 12000;

// One socket shared by every call. kNoSocket means none is open, so the next GetSocketSlot opens
// one. Only CloseSocketSlot and ResetTransport clear it.
uint32_t g_cachedSocket = kNoSocket;
// Size of the next receive buffer. It grows to fit a reply that was too large for it. It drops
// back to kDefaultReceiveSize after a reply that fits the default, or when allocating the larger
// size fails.
int32_t g_receiveBufferSize = kDefaultReceiveSize;

uint32_t SocketSendSlot(IoDescriptor* io) { return Vines().Send(io); }
uint32_t SocketReceiveSlot(IoDescriptor* io) { return Vines().Receive(io); }
uint32_t ReleaseSocketSlot(uint32_t) { return 0; }  // the socket stays cached

// The destination is ignored, because every call shares the cached socket, which is opened on
// first use. If the open fails, its status is returned and nothing is cached, so the next call
// tries again.
uint32_t GetSocketSlot(const uint8_t*, uint32_t* socket) {
  if (g_cachedSocket == kNoSocket) {
    uint8_t ownAddress[16];
    uint32_t opened = kNoSocket;
    uint16_t status = Vines().OpenSocket(&opened, 3, 1, -1, ownAddress, 0);
    if (status != 0) return status;
    g_cachedSocket = opened;
  }
  *socket = g_cachedSocket;
  return 0;
}

// Closing forgets the cached socket, so the next GetSocket opens a fresh one.
uint32_t CloseSocketSlot(uint32_t socket) {
  Vines().CloseSocket(socket);
  g_cachedSocket = kNoSocket;
  return 0;
}

// Table results are 32-bit and only their low 16 bits are kept. For example, 0x0001009C becomes
// 0x009C, which is 156.
uint16_t Low16(uint32_t v) { return static_cast<uint16_t>(v & 0xFFFF); }

}  // namespace

// The slots are listed in TransportTable's declaration order, and the table is built once, on
// first use.
const TransportTable& Transport() {
  static const TransportTable table{SocketSendSlot, SocketReceiveSlot, ReleaseSocketSlot, GetSocketSlot,
                                    CloseSocketSlot};
  return table;
}

uint32_t CachedSocket() { return g_cachedSocket; }
int32_t ReceiveBufferSize() { return g_receiveBufferSize; }
// Restores both process-wide values to their starting state. A socket that is still open is not
// closed here.
void ResetTransport() {
  g_cachedSocket = kNoSocket;
  g_receiveBufferSize = kDefaultReceiveSize;
}

// Writes the header into the request, sends it, and frees the request whatever happens, leaving
// buffer null. With allowance 0 no reply is awaited and the socket is released at once. Otherwise
// ReceiveReply puts the reply into buffer.
uint16_t Call(const uint8_t destination[16], uint16_t procedure, uint8_t*& buffer, uint32_t length,
              int32_t allowance, uint16_t headerWord, int32_t reserve, uint32_t* replyLength) {
  protocol::WriteCallHeader(buffer, headerWord, procedure);
  IoDescriptor io{};
  uint16_t status = SendRequest(destination, io, length, buffer);
  MeterFree(buffer);
  buffer = nullptr;
  if (status != 0) return status;
  if (allowance != 0) return ReceiveReply(io, buffer, allowance, reserve, replyLength);
  Transport().ReleaseSocket(io.socket);
  return 0;
}

uint16_t SendRequest(const uint8_t destination[16], IoDescriptor& io, uint32_t length, uint8_t* buffer) {
  std::memcpy(io.address, destination, sizeof io.address);
  io.buffer = buffer;
  // Only the low 16 bits of length reach the descriptor, so 70000 is sent as 4464.
  io.length = length & 0xFFFF;
  io.transferCount = 0;
  io.timeLimit = 0;
  io.mode = 0;
  // A destination whose third byte is 0xFF keeps mode 0; every other destination gets mode 2.
  if (destination[2] != 0xFF) io.mode = 2;
  uint16_t status = Low16(Transport().GetSocket(destination, &io.socket));
  if (status != 0) return status;
  status = Low16(Transport().SocketSend(&io));
  // A send that the call accepted can still fail, and the completion status in the descriptor
  // reports it.
  if (status == 0) status = Low16(io.completionStatus);
  // On failure the socket is released and then closed, so the next call opens a new one.
  if (status != 0) {
    Transport().ReleaseSocket(io.socket);
    Transport().CloseSocket(io.socket);
  }
  return status;
}

uint16_t ReceiveReply(IoDescriptor& io, uint8_t*& buffer, int32_t allowance, int32_t reserve, uint32_t* replyLength) {
  buffer = nullptr;
  uint8_t* reply = MeterAlloc(static_cast<size_t>(g_receiveBufferSize));
  // If the grown size cannot be had, it falls back once to the default size. If even that fails,
  // it returns kOutOfMemory before the socket is used.
  while (!reply) {
    if (g_receiveBufferSize <= kDefaultReceiveSize) return status::kOutOfMemory;
    g_receiveBufferSize = kDefaultReceiveSize;
    reply = MeterAlloc(static_cast<size_t>(g_receiveBufferSize));
  }
  io.buffer = reply;
  io.length = static_cast<uint32_t>(g_receiveBufferSize);
  io.mode = 0;
  // An allowance of -1 means no time limit. Otherwise the limit is the current transferCount plus
  // allowance, for example 200 + 75 = 275.
  io.timeLimit = allowance == -1 ? -1 : static_cast<int32_t>(io.transferCount) + allowance;

  for (;;) {
    uint16_t status = Low16(Transport().SocketReceive(&io));
    if (status == 0) status = Low16(io.completionStatus);
    // For an oversized reply, transferCount holds the size needed. The buffer is replaced by one
    // of that size, the size is remembered for later calls, and the receive is retried. If that
    // allocation fails, the size goes back to the default and the call ends with kOutOfMemory.
    if (status == status::kReplyTooLarge) {
      MeterFree(reply);
      uint32_t needed = io.transferCount;
      reply = MeterAlloc(needed);
      if (reply) {
        io.buffer = reply;
        io.length = needed;
        g_receiveBufferSize = static_cast<int32_t>(needed);
        continue;
      }
      g_receiveBufferSize = kDefaultReceiveSize;
      status = status::kOutOfMemory;
    }
    if (status != 0) {
      Transport().ReleaseSocket(io.socket);
      if (reply) MeterFree(reply);
      // Only these two receive failures close the cached socket; other failures leave it open for
      // later calls.
      if (status == status::kReceiveFailed || status == status::kReceiveAborted) Transport().CloseSocket(io.socket);
      return status;
    }

    uint32_t received = io.transferCount;
    // A reply that fits the default size shrinks the next buffer back, for example a 900-byte
    // reply after a 4000-byte one.
    if (received <= static_cast<uint32_t>(kDefaultReceiveSize)) g_receiveBufferSize = kDefaultReceiveSize;
    Transport().ReleaseSocket(io.socket);
    // Every field is read within what arrived; a message too short for a reply is not one.
    protocol::ReplyFrame frame = protocol::ReadReply(reply, received);
    if (frame.IsRejection()) {
      MeterFree(reply);
      // A rejection whose code is 0 still fails, with kRejectedWithoutCode, so a rejection never
      // reads as success.
      return frame.code != 0 ? frame.code : status::kRejectedWithoutCode;
    }
    if (frame.HasResults(received)) {
      if (reserve < 0 || reserve > kLargestReserve) reserve = kLargestReserve;
      if (reserve != 0) {
        // This allocation only tests that reserve + 100 bytes are still available, and it is freed
        // at once. If the test fails, the reply is dropped and kOutOfMemory is returned.
        uint8_t* room = MeterAlloc(static_cast<size_t>(reserve) + 100);
        if (!room) {
          MeterFree(reply);
          return status::kOutOfMemory;
        }
        MeterFree(room);
      }
      // The reply now belongs to the caller, who must free it.
      buffer = reply;
      if (replyLength) *replyLength = received;
      return 0;
    }
    // Not a reply to this call: wait again, into the same buffer, within the same time limit.
  }
}

}  // namespace rpc
