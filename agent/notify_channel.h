// The datagram path between the agent and the meter service: notifications in (metered names,
// texts, availability), event reports out.
#pragma once

#include <cstdint>
#include <string>

#include "platform/vines/vnsapi.h"
#include "platform/win/win32.h"

class MeterSession;

class NotifyChannel {
 public:
  explicit NotifyChannel(MeterSession* owner) : m_owner(owner) {}
  ~NotifyChannel() { Close(); }
  NotifyChannel(const NotifyChannel&) = delete;
  NotifyChannel& operator=(const NotifyChannel&) = delete;

  BOOL Open();
  void Close();
  // Learns the service's datagram address and tells the service the channel's own.
  uint16_t Announce();
  // TRUE when a datagram was received, acted on or not.
  BOOL ReceiveOne();
  // Acts on the datagram in the receive area: length received, and who sent it.
  BOOL Dispatch(uint32_t length, const uint8_t sender[16]);
  uint16_t SendDatagram(IoDescriptor& io);

  const uint8_t* OwnAddress() const { return m_ownAddress; }
  const uint8_t* ServiceAddress() const { return m_serviceAddress; }
  uint32_t OversizedDropped() const { return m_oversizedDropped; }

 private:
  void OfferAvailableApplication(const std::string& name, uint32_t holdSeconds);
  // Takes a datagram larger than the receive area off the queue; TRUE when it was dropped.
  BOOL DropOversized(uint32_t size);
  uint16_t ReceiveInto(uint8_t* buffer, uint32_t length, IoDescriptor& io);

  uint8_t m_ownAddress[16] = {};
  uint32_t m_socket = 0;
  uint8_t m_receiveArea[521] = {};
  uint8_t m_serviceAddress[16] = {};
  MeterSession* m_owner;
  uint32_t m_oversizedDropped = 0;
};

// The serial of the last notification acted on; lives as long as the process.
uint32_t& LastNotificationSerial();
