// The notification channel.
#include "agent/notify_channel.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "agent/app_table.h"
#include "agent/meter_session.h"
#include "agent/show_agent_message.h"
#include "resources/agent_resources.h"
#include "common/debug_log.h"
#include "service/memory.h"
#include "protocol/notification.h"
#include "service/service_binding.h"
#include "protocol/status_codes.h"
#include "service/vines_client.h"

namespace {

using namespace notification;

constexpr uint32_t kReceiveMode = 0;
constexpr uint32_t kReceiveWord12 = 4;
constexpr uint32_t kSendMode = 3;
constexpr int32_t kSendTimeLimit = 100;
constexpr uint32_t kSendWord12 = 1;

}  // namespace

uint32_t& LastNotificationSerial() {
  static uint32_t serial = 0;
  return serial;
}

BOOL NotifyChannel::Open() {
  if (Vines().OpenSocket(&m_socket, 3, 1, -1, m_ownAddress, 0) == 0) return TRUE;
  m_socket = 0;
  return FALSE;
}

void NotifyChannel::Close() {
  if (m_socket != 0) Vines().CloseSocket(m_socket);
  m_socket = 0;
}

uint16_t NotifyChannel::Announce() {
  uint32_t value = 0;
  uint8_t block[16];
  ServiceBinding& binding = *m_owner->GetBinding();
  uint16_t status = binding.GetNotifyAddress(m_serviceAddress, value, block);
  if (status != 0) return status;
  return binding.RegisterNotifyAddress(m_owner->AgentNumber(), m_ownAddress);
}

// One datagram into the buffer, without waiting, from any sender.
uint16_t NotifyChannel::ReceiveInto(uint8_t* buffer, uint32_t length, IoDescriptor& io) {
  io = IoDescriptor{};
  io.socket = m_socket;
  io.buffer = buffer;
  io.length = length;
  io.mode = kReceiveMode;
  io.timeLimit = 0;
  io.word12 = kReceiveWord12;
  Vines().PrepareReceiveAddress(io.address);
  return Vines().Receive(&io);
}

BOOL NotifyChannel::ReceiveOne() {
  IoDescriptor io;
  m_receiveArea[0] = 0;
  uint16_t status = ReceiveInto(m_receiveArea, kMaxLength, io);
  // The library keeps a datagram too large for the area queued: left there, it would stand in
  // front of every later notification. It is taken off and dropped, and the drain goes on.
  if (status == status::kReplyTooLarge) return DropOversized(io.transferCount);
  if (status != 0 || io.completionStatus != 0) return FALSE;
  uint8_t sender[16];
  std::memcpy(sender, io.address, sizeof sender);
  Dispatch(std::min<uint32_t>(io.transferCount, kMaxLength), sender);
  return TRUE;
}

BOOL NotifyChannel::DropOversized(uint32_t size) {
  if (size <= kMaxLength) return FALSE;  // the library said nothing usable: end the drain
  uint8_t* buffer = MeterAlloc(size);
  if (!buffer) return FALSE;
  IoDescriptor io;
  uint16_t status = ReceiveInto(buffer, size, io);
  MeterFree(buffer);
  if (status != 0 || io.completionStatus != 0) return FALSE;
  ++m_oversizedDropped;
  DebugLog("notification channel: dropped a datagram of %u bytes (%u so far)", size, m_oversizedDropped);
  return TRUE;
}

BOOL NotifyChannel::Dispatch(uint32_t length, const uint8_t sender[16]) {
  auto received = notification::Read(m_receiveArea, length);
  if (!received) return FALSE;
  // A datagram can start a program: only the service's own datagram address is listened to.
  if (std::memcmp(sender, m_serviceAddress, sizeof m_serviceAddress) != 0) return FALSE;
  if (received->serial == LastNotificationSerial()) return FALSE;
  if (lstrcmpiA(received->serviceName.c_str(), m_owner->GetBinding()->ServiceName().c_str()) != 0) return FALSE;
  LastNotificationSerial() = received->serial;

  switch (received->type) {
    case kMeteredName:
      if (received->flags & kAddNameFlag) {
        m_owner->GetAppTable()->AddMeteredName(received->name);
        // Copies already running take their seats now, as new ones would.
        m_owner->GetAppTable()->MeterRunning();
      } else
        m_owner->GetAppTable()->RemoveMeteredName(received->name);
      return TRUE;
    case kText:
      ShowAgentMessage(agent_res::kIdsServiceText, MB_ICONINFORMATION, received->text.c_str());
      return TRUE;
    case kAvailable:
      OfferAvailableApplication(received->text, received->holdSeconds);
      return TRUE;
    default:
      return FALSE;
  }
}

namespace {

// How long the offer may stay up: the seat's hold, less the one timer period the datagram may
// have waited for the drain (a Yes after the hold would meet "all copies in use").
DWORD OfferTimeLimitMs(uint32_t holdSeconds) {
  constexpr uint32_t kDrainDelay = 15;
  if (holdSeconds == 0) return kNoTimeLimit;
  uint32_t seconds = holdSeconds > 2 * kDrainDelay ? holdSeconds - kDrainDelay : (holdSeconds + 1) / 2;
  return std::min<uint32_t>(seconds, 24 * 3600) * 1000;
}

}  // namespace

void NotifyChannel::OfferAvailableApplication(const std::string& name, uint32_t holdSeconds) {
  if (ShowAgentMessageFor(OfferTimeLimitMs(holdSeconds), agent_res::kIdsNowAvailable, MB_YESNO | MB_ICONQUESTION,
                          name.c_str()) != IDYES)
    return;
  std::string command = name;
  for (auto& c : command) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The box ran the loop and the session may have been closed meanwhile; its table lives on
  // while this notification is handled, so the waiting list still says what the user asked for.
  auto& waiting = m_owner->GetAppTable()->WaitingList();
  auto entry = std::find_if(waiting.begin(), waiting.end(),
                            [&](const std::string& path) { return path.find(command) != std::string::npos; });
  if (entry != waiting.end()) {
    command = *entry;
    waiting.erase(entry);
  } else if (m_owner->IsClosed()) {
    // A bare name would be looked up in the current folder and the search path: after a close
    // nothing vouches for what that finds.
    return;
  }
  WinExec(command.c_str(), SW_SHOWNORMAL);
}

uint16_t NotifyChannel::SendDatagram(IoDescriptor& io) {
  io.socket = m_socket;
  io.mode = kSendMode;
  io.timeLimit = kSendTimeLimit;
  io.word12 = kSendWord12;
  Vines().ToDescriptorAddress(m_serviceAddress, io.address);
  return static_cast<uint16_t>(Vines().Send(&io) & 0xFFFF);
}
