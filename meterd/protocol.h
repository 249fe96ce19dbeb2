// The meter service's side of the wire: one call in, one reply out; event reports in.
// A malformed call gets a rejecting reply and changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "meterd/ledger/ledger.h"
#include "protocol/call.h"
#include "protocol/status_codes.h"

namespace meterd {

// Rejection codes of calls the service cannot take (docs/meterd.md lists them all).
using status::kForeignNotifyAddress;
using status::kMalformedCall;
using status::kServiceFailure;
using status::kStorageFailure;
using status::kUnknownProcedure;

class Protocol {
 public:
  Protocol(Ledger& ledger, const Address& datagramAddress) : m_ledger(ledger), m_datagramAddress(datagramAddress) {}

  // The reply to a call that came from `from` and reached the service at `local` (the address
  // the agent knows the service by; zero when the sockets are bound to one address).
  std::vector<uint8_t> HandleCall(const uint8_t* data, size_t length, const Address& from, const Address& local,
                                  int64_t now, std::vector<Notification>& out);
  // An event report (start or end of a program that is not metered).
  bool HandleReport(const uint8_t* data, size_t length, const Address& from, int64_t now);

 private:
  Registration* Caller(uint32_t number, uint16_t agent, const Address& from);
  Registration* CallerByAgent(uint16_t agent, const Address& from);

  // The numbers another instance gave an agent that registered here again from the same socket:
  // its call repeated after the move still carries them. Checked against the registration's
  // numbers at the move, so a later registration ends it.
  struct Moved {
    uint32_t oldNumber;
    NumberPair now;
  };
  Registration* MovedCaller(std::optional<uint32_t> number, uint16_t agent, const Address& from);

  Ledger& m_ledger;
  Address m_datagramAddress;
  std::map<std::pair<Address, uint16_t>, Moved> m_moved;  // by socket and old agent number
};

using protocol::RejectingReply;
using protocol::ResultsReply;

}  // namespace meterd
