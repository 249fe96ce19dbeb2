// Decoding calls and encoding replies with the records the agents use.
#include "meterd/protocol.h"

#include <cstring>

#include "protocol/big_endian.h"
#include "protocol/event_record.h"
#include "protocol/procedures.h"
#include "protocol/wire_records.h"

namespace meterd {

namespace {

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

bool SameHost(const Address& a, const Address& b) { return std::memcmp(a.data(), b.data(), 4) == 0; }

bool IsAnyAddress(const Address& a) { return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0; }

}  // namespace

// Calls carry numbers anyone could copy: they count only from the socket that registered. A call
// from a registration this service does not know (expired, or never made) is told its binding is
// lost: the agent binds, registers again and repeats the call.
Registration* Protocol::Caller(uint32_t number, uint16_t agent, const Address& from) {
  Registration* r = m_ledger.Find(number, agent);
  return r && r->rpc == from ? r : MovedCaller(number, agent, from);
}

Registration* Protocol::CallerByAgent(uint16_t agent, const Address& from) {
  Registration* r = m_ledger.FindByAgent(agent);
  return r && r->rpc == from ? r : MovedCaller(std::nullopt, agent, from);
}

Registration* Protocol::MovedCaller(std::optional<uint32_t> number, uint16_t agent, const Address& from) {
  auto it = m_moved.find({from, agent});
  if (it == m_moved.end()) return nullptr;
  Registration* r = m_ledger.Find(it->second.now.number, it->second.now.agent);
  if (!r || r->rpc != from || !m_ledger.Mine(*r)) {
    m_moved.erase(it);  // registered again since, or gone
    return nullptr;
  }
  return !number || *number == it->second.oldNumber ? r : nullptr;
}

std::vector<uint8_t> Protocol::HandleCall(const uint8_t* data, size_t length, const Address& from,
                                          const Address& local, int64_t now, std::vector<Notification>& out) {
  auto header = protocol::ReadCallHeader(data, length);
  if (!header || header->headerWord != protocol::kHeaderWord) return RejectingReply(kMalformedCall);
  auto procedure = static_cast<Procedure>(header->procedure);
  const uint8_t* args = data + protocol::kCallHeaderSize;
  size_t argLength = length - protocol::kCallHeaderSize;
  MarshalStatus() = 0;
  auto needs = [&](size_t n) { return argLength >= n; };

  switch (procedure) {
    case Procedure::kGetVersion: {
      if (!needs(kVersionRecordWire)) return RejectingReply(kMalformedCall);
      VersionRecord v{};
      v.major = m_ledger.settings().major;
      v.minor = m_ledger.settings().minor;
      v.revision = m_ledger.settings().revision;
      std::vector<uint8_t> r(kVersionRecordWire);
      EncodeVersionRecord(v, r.data(), kEncodeWrite);
      return ResultsReply(r);
    }
    case Procedure::kGetServiceInfo: {
      ServiceInfoRecord info{};
      info.words[3] = m_ledger.settings().keepAliveInterval;
      std::vector<uint8_t> r(kServiceInfoRecordWire);
      EncodeServiceInfoRecord(info, r.data(), kEncodeWrite);
      return ResultsReply(r);
    }
    case Procedure::kRegisterAgent: {
      if (!needs(kRegistrationRecordWire)) return RejectingReply(kMalformedCall);
      RegistrationRecord record{};
      DecodeRegistrationRecord(record, args, kEncodeWrite);
      std::string user = FieldText(record.userName, sizeof record.userName);
      if (user.empty()) return RejectingReply(kMalformedCall);
      // Who the agent is: its user, login nonce and station, exactly as sent.
      std::string identity(reinterpret_cast<const char*>(args + kRegistrationUserNameAt), sizeof record.userName);
      identity.append(reinterpret_cast<const char*>(args + kRegistrationStationAt), kStationBlockWire);
      identity.append(reinterpret_cast<const char*>(args + kRegistrationNonceAt), kNonceBlockWire);
      // From the same socket as on another instance (that instance died): its repeated call will
      // carry the numbers given there.
      std::optional<NumberPair> elsewhere;
      if (const Registration* old = m_ledger.FindByIdentity(identity); old && !m_ledger.Mine(*old) && old->rpc == from)
        elsewhere = NumberPair{old->number, old->agent};
      Registration* r = m_ledger.Register(identity, user, from, now);
      if (!r) return RejectingReply(kNoAgentNumberFree);
      if (elsewhere) {
        // Repeats come within seconds of the move: old entries may go at any time.
        if (m_moved.size() >= 65536) m_moved.clear();
        m_moved[{from, elsewhere->agent}] = Moved{elsewhere->number, {r->number, r->agent}};
      }
      record.registrationNumber = r->number;
      record.agentNumber = r->agent;
      std::vector<uint8_t> reply(kRegistrationRecordWire);
      EncodeRegistrationRecord(record, reply.data(), kEncodeWrite);
      return ResultsReply(reply);
    }
    case Procedure::kGetNotifyAddress: {
      NotifyAddressResult result{};
      // Bound to every address: the agent's sender check needs the one its calls reach.
      Address datagram = m_datagramAddress;
      if (IsAnyAddress(datagram) && !IsAnyAddress(local)) std::memcpy(datagram.data(), local.data(), 4);
      std::memcpy(result.address, datagram.data(), 16);
      std::vector<uint8_t> r(kNotifyAddressWire);
      EncodeNotifyAddress(result, r.data(), kEncodeWrite);
      return ResultsReply(r);
    }
    case Procedure::kRegisterNotifyAddress: {
      if (!needs(18)) return RejectingReply(kMalformedCall);
      Registration* r = CallerByAgent(be::Load16(args), from);
      if (!r) return RejectingReply(status::kBindingLost);
      Address address;
      std::memcpy(address.data(), args + 2, 16);
      // Notifications go only to the agent's own host, never to a third party it names.
      if (!SameHost(address, from)) return RejectingReply(kForeignNotifyAddress);
      m_ledger.SetNotifyAddress(*r, address, local);
      m_ledger.Touch(*r, now);
      // Told at least once: an offer lost, or sent where the agent no longer listens, comes again.
      m_ledger.RemindHolds(*r, out);
      return ResultsReply({});
    }
    case Procedure::kListApplications: {
      if (!needs(6)) return RejectingReply(kMalformedCall);
      // A short call with a long answer: only for agents, never for a forged sender.
      if (!m_ledger.HasRegistrationAt(from)) return RejectingReply(status::kBindingLost);
      uint32_t next = 0;
      auto page = m_ledger.ListPage(be::Load32(args + 2), next);
      AppListPage listed{};
      listed.count = static_cast<uint16_t>(page.size());
      for (size_t i = 0; i < page.size(); ++i) {
        std::memcpy(listed.entries[i].name, page[i]->name.data(), std::min<size_t>(page[i]->name.size(), 259));
        listed.entries[i].flags = page[i]->reportOnly ? kNotMeteredFlag : 0;
      }
      std::vector<uint8_t> r(2 + kAppListEntryWire * page.size() + 4);
      size_t n = EncodeAppListPage(listed, r.data(), kEncodeWrite);
      be::Store32(&r[n], next);
      return ResultsReply(r);
    }
    case Procedure::kKeepAlive: {
      if (!needs(2)) return RejectingReply(kMalformedCall);
      Registration* r = CallerByAgent(be::Load16(args), from);
      if (!r) return RejectingReply(status::kBindingLost);
      m_ledger.Touch(*r, now);
      return ResultsReply({});
    }
    case Procedure::kRequestApplication:
    case Procedure::kReturnApplication: {
      if (!needs(kAppRecordWire)) return RejectingReply(kMalformedCall);
      AppRecord record{};
      DecodeAppRecord(record, args, kEncodeWrite);
      Registration* r = Caller(record.registrationNumber, record.agentNumber, from);
      if (!r) return RejectingReply(status::kBindingLost);
      std::string application = FieldText(record.application, sizeof record.application);
      if (application.empty()) return RejectingReply(kMalformedCall);
      if (procedure == Procedure::kRequestApplication) {
        RequestResult result = m_ledger.Request(*r, application, now);
        record.verdict = result.verdict;
        record.applicationNumber = result.appNumber;
      } else {
        m_ledger.Return(*r, application, now, out);
        record.verdict = 0;
      }
      std::vector<uint8_t> reply(kAppRecordWire);
      EncodeAppRecord(record, reply.data(), kEncodeWrite);
      return ResultsReply(reply);
    }
    case Procedure::kJoinWaitingList: {
      if (!needs(kWaitRecordWire)) return RejectingReply(kMalformedCall);
      WaitRecord record{};
      DecodeWaitRecord(record, args, kEncodeWrite);
      Registration* r = Caller(record.registrationNumber, record.agentNumber, from);
      if (!r) return RejectingReply(status::kBindingLost);
      uint16_t status = m_ledger.Join(*r, record.applicationNumber, now, out);
      if (status != 0) return RejectingReply(status);
      std::vector<uint8_t> reply(kWaitRecordWire);
      EncodeWaitRecord(record, reply.data(), kEncodeWrite);
      return ResultsReply(reply);
    }
  }
  return RejectingReply(kUnknownProcedure);
}

bool Protocol::HandleReport(const uint8_t* data, size_t length, const Address& from, int64_t now) {
  if (length < kEventRecordWire) return false;
  MarshalStatus() = 0;
  EventRecord report{};
  DecodeEventRecord(report, data, kEncodeWrite);
  if (report.event != kEventStart && report.event != kEventEnd) return false;
  Registration* r = m_ledger.Find(report.registrationNumber, report.agentNumber);
  // Reports come from the agent's datagram socket: same host as its calls, another port.
  if (!r || !SameHost(r->rpc, from)) return false;
  std::string path = FieldText(report.modulePath, sizeof report.modulePath);
  if (path.empty()) return false;
  m_ledger.RecordRun(*r, report.event, path, now);
  return true;
}

}  // namespace meterd
