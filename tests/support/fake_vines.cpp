// The scripted VINES library.
#include "tests/support/fake_vines.h"

#include <cstring>

#include "protocol/big_endian.h"
#include "protocol/call.h"
#include "protocol/procedures.h"
#include "protocol/wire_records.h"

namespace testsupport {
namespace {
// The one live FakeVines that the static call table forwards to. The constructor sets it and the
// destructor clears it, so only one fake may exist at a time.
FakeVines* g_current = nullptr;
// Statuses the fake returns for an empty receive queue, for a message larger than the buffer, and
// for a socket ended by EndUse.
constexpr uint16_t kTimedOut = 151;
constexpr uint16_t kTooLarge = 156;
constexpr uint16_t kBadHandle = 3;
}  // namespace

// Sizes the zero-filled results sent when nothing is scripted, so each stub finds a reply it can
// decode. The listing's 6 bytes are a zero count and a 4-byte cursor.
size_t ResultSize(uint16_t procedure) {
  switch (static_cast<Procedure>(procedure)) {
    case Procedure::kGetVersion: return kVersionRecordWire;
    case Procedure::kGetServiceInfo: return kServiceInfoRecordWire;
    case Procedure::kRegisterAgent: return kRegistrationRecordWire;
    case Procedure::kGetNotifyAddress: return kNotifyAddressWire;
    case Procedure::kListApplications: return 6;  // an empty page and no cursor
    case Procedure::kRequestApplication:
    case Procedure::kReturnApplication: return kAppRecordWire;
    case Procedure::kJoinWaitingList: return kWaitRecordWire;
    default: return 0;
  }
}

// Dereferences g_current, so it is valid only while a FakeVines exists.
FakeVines& FakeVines::Current() { return *g_current; }

Reply FakeVines::Results(const std::vector<uint8_t>& results) { return Reply{0, protocol::ResultsReply(results)}; }
// Builds a rejecting reply carrying code, then writes type over its first two bytes.
Reply FakeVines::Rejected(uint16_t code, uint16_t type) {
  Reply r{0, protocol::RejectingReply(code)};
  be::Store16(r.message.data(), type);  // the library's other rejecting type, or one a test makes up
  return r;
}
// A Failure has no message; Receive returns its callStatus and drops it from the queue.
Reply FakeVines::Failure(uint16_t status) { return Reply{status, {}}; }
Reply FakeVines::Raw(std::vector<uint8_t> message) { return Reply{0, std::move(message)}; }

std::vector<uint16_t> FakeVines::Procedures() const {
  std::vector<uint16_t> out;
  for (auto& s : requests) out.push_back(s.procedure);
  return out;
}

int FakeVines::CountRequests(uint16_t procedure) const {
  int n = 0;
  for (auto& s : requests) n += s.procedure == procedure;
  return n;
}

// Returns otherwise once the queue is empty, so a status list scripts only the next few calls and
// all later ones succeed.
template <class T>
static T Pop(std::deque<T>& q, T otherwise) {
  if (q.empty()) return otherwise;
  T v = q.front();
  q.pop_front();
  return v;
}

struct FakeVinesCalls {
  static FakeVines& F() { return *g_current; }

  // A scripted failure is used up without counting an open or taking a socket number. On success,
  // sockets are numbered in order, and the low byte of the number goes into the last byte of the
  // own address.
  static uint16_t Open(uint32_t* socket, int32_t, int32_t, int32_t, uint8_t own[16], int32_t) {
    uint16_t status = Pop<uint16_t>(F().openStatuses, 0);
    if (status) return status;
    ++F().opens;
    *socket = F().m_nextSocket++;
    std::memset(own, 0, 16);
    own[0] = 127, own[3] = 1, own[4] = 0x30, own[5] = static_cast<uint8_t>(*socket);
    return 0;
  }

  // Copies the descriptor fields and the buffer bytes; procedure stays 0 until Send reads the
  // header.
  static FakeVines::Sent Record(const IoDescriptor* io) {
    FakeVines::Sent s{io->socket, io->mode, io->timeLimit, io->word11, io->word12, io->transferCount, {}, {}, 0};
    std::memcpy(s.address.data(), io->address, 16);
    s.bytes.assign(io->buffer, io->buffer + io->length);
    return s;
  }

  // Ending the use of the library closes every socket it gave out, as the library does.
  static bool Ended(uint32_t socket) { return socket < F().m_firstLiveSocket; }

  // The scripted status is popped first, but the request is still recorded, so a failed send
  // appears in requests. Mode 3 sends go to reports and queue no reply.
  static uint16_t Send(IoDescriptor* io) {
    if (Ended(io->socket)) {
      ++F().sendsOnEndedSockets;
      return kBadHandle;
    }
    uint16_t status = Pop<uint16_t>(F().sendStatuses, 0);
    auto sent = Record(io);
    if (io->mode == 3) {
      F().reports.push_back(sent);
      return status;
    }
    auto header = protocol::ReadCallHeader(sent.bytes.data(), sent.bytes.size());
    sent.procedure = header ? header->procedure : 0;
    F().requests.push_back(sent);
    // A failed send queues no reply, so the next receive times out unless something else is
    // pending.
    if (status) return status;
    // A request discards what waited before it, as the library does.
    F().m_pending.clear();
    for (auto& extra : F().extraBeforeReply) F().m_pending.push_back(extra);
    F().extraBeforeReply.clear();
    Reply reply;
    // A reply scripted for the procedure comes first, then the service callback with the bytes
    // after the 12-byte header (empty for a shorter message), then zero-filled results.
    auto& queue = F().script[sent.procedure];
    if (!queue.empty()) {
      reply = queue.front();
      queue.pop_front();
    } else {
      std::vector<uint8_t> args(sent.bytes.begin() + std::min<size_t>(12, sent.bytes.size()), sent.bytes.end());
      reply = F().service ? F().service(sent.procedure, args)
                          : FakeVines::Results(std::vector<uint8_t>(ResultSize(sent.procedure), 0));
    }
    // Queued behind any extraBeforeReply messages, so receives meet those first.
    F().m_pending.push_back(reply);
    return 0;
  }

  static uint16_t Receive(IoDescriptor* io) {
    // Every receive is recorded, failed ones included, which is what the transport tests count.
    F().receiveCalls.push_back(*io);
    if (Ended(io->socket)) return kBadHandle;
    if (io->word12 == 4) {  // the notification channel
      if (F().datagrams.empty()) return kTimedOut;
      auto d = F().datagrams.front();
      // As the library does: a datagram larger than the buffer stays queued, and the needed
      // size comes back in the transfer count.
      if (d.bytes.size() > io->length) {
        io->transferCount = static_cast<uint32_t>(d.bytes.size());
        return kTooLarge;
      }
      F().datagrams.pop_front();
      std::memcpy(io->buffer, d.bytes.data(), d.bytes.size());
      io->transferCount = static_cast<uint32_t>(d.bytes.size());
      std::memcpy(io->address, d.sender.data(), 16);
      return 0;
    }
    // With nothing pending, the receive reports a time-out.
    if (F().m_pending.empty()) return kTimedOut;
    if (uint16_t status = F().m_pending.front().callStatus) {
      F().m_pending.pop_front();
      return status;
    }
    auto& message = F().m_pending.front().message;
    // The message stays pending, so a retry with a buffer of the reported size gets this same
    // message.
    if (message.size() > io->length) {
      io->transferCount = static_cast<uint32_t>(message.size());
      return kTooLarge;
    }
    std::memcpy(io->buffer, message.data(), message.size());
    io->transferCount = static_cast<uint32_t>(message.size());
    F().m_pending.pop_front();
    return 0;
  }

  // Only records the close; a socket becomes unusable only through EndUse.
  static uint16_t Close(uint32_t socket) {
    F().closed.push_back(socket);
    return 0;
  }
  static uint16_t QueryStation(VnsAddressRecord* record) {
    if (F().stationStatus) return F().stationStatus;
    record->word = F().stationWord;
    return 0;
  }
  // Every name is recorded. A successful bind returns an address whose first six bytes match the
  // tests' kService.
  static uint16_t Bind(const char* name, uint8_t address[16], uint8_t*) {
    F().boundNames.push_back(name);
    uint16_t status = Pop<uint16_t>(F().bindStatuses, 0);
    if (status == 0) {
      std::memset(address, 0, 16);
      address[0] = 127, address[3] = 1, address[4] = 0x1F, address[5] = 0x90;
    }
    return status;
  }
  // Appends completedSuffix and cuts the result to 64 characters plus the terminator.
  static uint16_t Complete(char name[65]) {
    std::string s = name + F().completedSuffix;
    std::strncpy(name, s.c_str(), 64);
    name[64] = '\0';
    return 0;
  }
  // Marks every socket handed out so far as ended; later opens still get working sockets.
  static uint16_t EndUse() {
    ++F().endUses;
    F().m_firstLiveSocket = F().m_nextSocket;
    return 0;
  }
  static uint16_t LoginName(char* name) {
    if (F().loginStatus) return F().loginStatus;
    std::strncpy(name, F().loginName.c_str(), 64);
    name[64] = '\0';
    return 0;
  }
  static uint16_t Nonce(uint8_t nonce[16]) {
    if (F().nonceStatus) return F().nonceStatus;
    std::memcpy(nonce, F().nonce.data(), 16);
    return 0;
  }
  static uint16_t Physical(VnsAddressRecord* record, int32_t* size) {
    if (F().physicalStatus) return F().physicalStatus;
    std::memcpy(record->bytes, F().physicalAddress.data(), F().physicalAddress.size());
    *size = static_cast<int32_t>(F().physicalAddress.size());
    return 0;
  }
  // Answers only the "!setstlegal" attribute, and only when a value is set; any other query gets
  // status 1.
  static uint16_t Attribute(const char*, const char* attribute, char value[68], char*) {
    if (!F().attribute || std::strcmp(attribute, "!setstlegal") != 0) return 1;
    std::strncpy(value, F().attribute->c_str(), 67);
    value[67] = '\0';
    return 0;
  }
  static uint16_t ToDescriptor(const uint8_t in[16], uint8_t out[16]) {
    std::memcpy(out, in, 16);
    return 0;
  }
  static uint16_t NetNumber(const uint8_t*, int32_t, uint32_t* number, int32_t, int32_t, int32_t, int32_t, int32_t) {
    *number = F().networkNumber;
    return 0;
  }
  static uint16_t PrepareReceive(uint8_t words[16]) {
    std::memset(words, 0, 16);
    return 0;
  }
};

// Saves the installed call table and routes all later VINES calls to this fake; the destructor
// puts the saved table back.
FakeVines::FakeVines() : m_saved(Vines()) {
  g_current = this;
  SetVinesApi(VinesApi{FakeVinesCalls::Open, FakeVinesCalls::Receive, FakeVinesCalls::Send, FakeVinesCalls::Close,
                       FakeVinesCalls::QueryStation, FakeVinesCalls::Bind, FakeVinesCalls::Complete,
                       FakeVinesCalls::EndUse, FakeVinesCalls::LoginName, FakeVinesCalls::Nonce,
                       FakeVinesCalls::Physical, FakeVinesCalls::Attribute, FakeVinesCalls::ToDescriptor,
                       FakeVinesCalls::NetNumber, FakeVinesCalls::PrepareReceive});
}

FakeVines::~FakeVines() {
  SetVinesApi(m_saved);
  g_current = nullptr;
}

}  // namespace testsupport
