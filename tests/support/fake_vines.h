// A scripted VINES library with a meter service behind it, installed as the agent's VINES
// table for one test. Each request's reply comes from the script of its procedure, else from
// the default service (a success with zero results).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/vines_client.h"

namespace testsupport {

struct Reply {
  uint16_t callStatus = 0;         // what the receive call itself returns
  std::vector<uint8_t> message;    // the reply message, when the receive succeeds
};

class FakeVines {
 public:
  FakeVines();
  ~FakeVines();
  FakeVines(const FakeVines&) = delete;
  FakeVines& operator=(const FakeVines&) = delete;

  static FakeVines& Current();

  // Replies.
  static Reply Results(const std::vector<uint8_t>& results);  // type 2
  static Reply Rejected(uint16_t code, uint16_t type = 1);
  static Reply Failure(uint16_t status);
  static Reply Raw(std::vector<uint8_t> message);
  // Queues a reply for the next request of that procedure.
  void Script(uint16_t procedure, Reply reply) { script[procedure].push_back(std::move(reply)); }
  // The service used when a procedure has no script left; default: zero results of its size.
  std::function<Reply(uint16_t procedure, const std::vector<uint8_t>& arguments)> service;

  std::map<uint16_t, std::deque<Reply>> script;
  std::deque<Reply> extraBeforeReply;   // arrive ahead of the next reply (stale or foreign)
  std::deque<uint16_t> bindStatuses;    // default 0
  std::deque<uint16_t> sendStatuses;    // default 0
  std::deque<uint16_t> openStatuses;    // default 0

  // Identity and station.
  std::string loginName = "alice@Sales@Acme";
  uint16_t loginStatus = 0;
  std::array<uint8_t, 16> nonce{};
  uint16_t nonceStatus = 0;
  std::optional<std::string> attribute;  // "!setstlegal"
  std::vector<uint8_t> physicalAddress{0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
  uint16_t physicalStatus = 0;
  uint32_t stationWord = 0;
  uint16_t stationStatus = 0;
  uint32_t networkNumber = 0x7F000001;
  std::string completedSuffix;  // appended by name completion (49)

  // Notification datagrams waiting on the channel socket, with their sender.
  struct Datagram {
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 16> sender{};
  };
  std::deque<Datagram> datagrams;

  struct Sent {
    uint32_t socket;
    uint32_t mode;
    int32_t timeLimit;
    uint32_t word11;
    uint32_t word12;
    uint32_t transferCount;
    std::array<uint8_t, 16> address;
    std::vector<uint8_t> bytes;
    uint16_t procedure;  // requests only
  };
  std::vector<Sent> requests;   // modes 0 and 2
  std::vector<Sent> reports;    // mode 3 datagrams
  std::vector<IoDescriptor> receiveCalls;
  std::vector<std::string> boundNames;
  int opens = 0;
  int endUses = 0;
  int sendsOnEndedSockets = 0;  // requests and datagrams tried after the end of use
  std::vector<uint32_t> closed;

  std::vector<uint16_t> Procedures() const;
  int CountRequests(uint16_t procedure) const;

 private:
  friend struct FakeVinesCalls;
  std::deque<Reply> m_pending;  // what the RPC socket's next receives find
  uint32_t m_nextSocket = 100;
  uint32_t m_firstLiveSocket = 0;  // sockets below this were closed by the end of use
  VinesApi m_saved;
};

// The size of each procedure's results, for the default service.
size_t ResultSize(uint16_t procedure);

}  // namespace testsupport
