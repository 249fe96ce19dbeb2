// One remote call to the meter service: the call header (protocol/call.h), one cached socket for
// every call, a receive buffer that grows to fit a reply, and rejecting replies turned into statuses.
#pragma once

#include <cstdint>

#include "platform/vines/vnsapi.h"

namespace rpc {

// The socket operations the call goes through, always in this slot order.
struct TransportTable {
  uint32_t (*SocketSend)(IoDescriptor* io);
  uint32_t (*SocketReceive)(IoDescriptor* io);
  uint32_t (*ReleaseSocket)(uint32_t socket);
  uint32_t (*GetSocket)(const uint8_t* destination, uint32_t* socket);
  uint32_t (*CloseSocket)(uint32_t socket);
};

const TransportTable& Transport();

constexpr uint32_t kNoSocket = 0xFFFFFFFF;
constexpr int32_t kDefaultReceiveSize = 1500;
constexpr int32_t kReplyAllowance = 75;

// buffer: in, the request (header room + arguments), always freed; out, on status 0 with a
// reply awaited, the reply message (the caller frees it) of replyLength bytes.
uint16_t Call(const uint8_t destination[16], uint16_t procedure, uint8_t*& buffer, uint32_t length,
              int32_t allowance, uint16_t headerWord, int32_t reserve, uint32_t* replyLength = nullptr);
uint16_t SendRequest(const uint8_t destination[16], IoDescriptor& io, uint32_t length, uint8_t* buffer);
uint16_t ReceiveReply(IoDescriptor& io, uint8_t*& buffer, int32_t allowance, int32_t reserve,
                      uint32_t* replyLength = nullptr);

// Process-wide state, exposed for tests.
uint32_t CachedSocket();
int32_t ReceiveBufferSize();
void ResetTransport();

}  // namespace rpc
