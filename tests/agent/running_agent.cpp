// The running-agent fixture.
#include "tests/agent/running_agent.h"

#include <cstring>

#include "agent/agent_clock.h"
#include "protocol/big_endian.h"
#include "service/memory.h"
#include "service/rpc_transport.h"

namespace testsupport {

// Fills a zero-filled buffer of ResultSize(procedure) with the fields each procedure's reply
// carries, and records what was asked. Any procedure not listed, such as 37, goes back as that
// zero buffer.
Reply FakeMeterService::Answer(uint16_t procedure, const std::vector<uint8_t>& args) {
  std::vector<uint8_t> r(ResultSize(procedure), 0);
  switch (procedure) {
    case 1:
      be::Store16(&r[0], major);
      be::Store16(&r[2], minor);
      be::Store16(&r[4], revision);
      break;
    case 30:
      be::Store16(&r[6], keepAliveInterval);
      break;
    case 32:
      // Echoes the first 130 argument bytes, then puts the registration number at offset 0 and the
      // agent number at 4 over them, so the request must carry at least 130 bytes.
      std::copy(args.begin(), args.begin() + 130, r.begin());
      be::Store32(&r[0], registrationNumber);
      be::Store16(&r[4], agentNumber);
      break;
    case 21:
      std::copy(datagramAddress.begin(), datagramAddress.end(), r.begin());
      break;
    case 31: {
      // The cursor is the big-endian word at argument offset 2. A cursor past the last page gets
      // six zero bytes: a count of 0 and a next cursor of 0.
      uint32_t cursor = be::Load32(&args[2]);
      cursors.push_back(cursor);
      if (cursor >= pages.size()) return FakeVines::Results({0, 0, 0, 0, 0, 0});
      auto& page = pages[cursor];
      // Each entry takes 266 bytes, with the name at 0 and the flags at 262, after a 2-byte count
      // and before a 4-byte next cursor. A page of 2 is 2 + 532 + 4 = 538 bytes, with the cursor
      // at 534.
      r.assign(2 + 266 * page.size() + 4, 0);
      be::Store16(&r[0], static_cast<uint16_t>(page.size()));
      for (size_t i = 0; i < page.size(); ++i) {
        std::memcpy(&r[2 + 266 * i], page[i].name.data(), page[i].name.size());
        be::Store32(&r[2 + 266 * i + 262], page[i].flags);
      }
      // The last page answers 0, so with three pages the agent asks for cursors 0, 1 and 2 and
      // then stops.
      be::Store32(&r[2 + 266 * page.size()], cursor + 1 < pages.size() ? cursor + 1 : 0);
      break;
    }
    case 38:
      keepAlives.push_back(be::Load16(&args[0]));
      break;
    case 4:
    case 5: {
      AppRecord record{};
      // Cleared before the decode reads the record out of the arguments.
      MarshalStatus() = 0;
      DecodeAppRecord(record, args.data(), kEncodeWrite);
      (procedure == 4 ? requests : returns).push_back(record);
      // The request is echoed back. Only a path found in verdicts gets its application number at
      // 832 and its verdict at 854 overwritten.
      std::copy(args.begin(), args.begin() + 856, r.begin());
      if (procedure == 4) {
        auto it = verdicts.find(record.application);
        if (it != verdicts.end()) {
          be::Store16(&r[832], it->second.applicationNumber);
          be::Store16(&r[854], it->second.verdict);
        }
      }
      break;
    }
    case 6: {
      WaitRecord record{};
      DecodeWaitRecord(record, args.data(), kEncodeWrite);
      waits.push_back(record);
      // The wait is recorded before a configured rejection is returned, so rejected waits are
      // still counted.
      if (waitStatus) return FakeVines::Rejected(waitStatus);
      break;
    }
    default:
      break;
  }
  return FakeVines::Results(r);
}

// Clears the transport, serial and restart counter so one test's values do not carry into the
// next. The agent's clock reads the fixture's now, and every launch is recorded and answered with
// 33.
void RunningAgentTest::SetUp() {
  rpc::ResetTransport();
  LastNotificationSerial() = 0;
  RestartTickCounter() = 0;
  SetAgentClock([this] { return now; });
  vines.attribute = "\"Meter Service@Servers@Acme\"";
  vines.service = [this](uint16_t procedure, const std::vector<uint8_t>& args) {
    return service.Answer(procedure, args);
  };
  win::testing::SetModulePath("Z:\\OPT\\METER\\ZENTORIX.EXE");
  win::testing::SetLauncher([this](const std::string& cmd, UINT show) {
    launched.emplace_back(cmd, show);
    return 33u;
  });
}

// Tests that close the agent leave no main window, so one is destroyed only if it is still there.
// The clock and allocation hooks are released.
void RunningAgentTest::TearDown() {
  if (CWnd* main = AfxGetMainWnd()) main->DestroyWindow();
  SetAgentClock(nullptr);
  SetAllocationFailure(nullptr);
}

// The frame is kept whenever InitInstance succeeds, so a caller can inspect an inactive one
// (m_retry) even when this returns false.
bool RunningAgentTest::StartAgent() {
  if (!app.InitInstance()) return false;
  frame = AgentMainFrame();
  return frame && frame->m_active;
}

// Type at 0 and serial at 68, in host order. The service name is cut to 63 bytes at 4, so the zero
// fill always terminates it. Type 1 is a fixed 337 bytes with the name at 72 and flags at 336.
// Other types have their payload at 76 plus a terminator, so type 4 with "n3" is 79 bytes.
std::vector<uint8_t> RunningAgentTest::Notification(uint32_t type, uint32_t serial, const std::string& payload,
                                                    uint8_t flags, const std::string& serviceName) {
  std::vector<uint8_t> d(type == 1 ? 337 : 76 + payload.size() + 1, 0);
  std::memcpy(&d[0], &type, 4);
  std::memcpy(&d[4], serviceName.data(), std::min<size_t>(serviceName.size(), 63));
  std::memcpy(&d[68], &serial, 4);
  if (type == 1) {
    std::memcpy(&d[72], payload.data(), payload.size());
    d[336] = flags;
  } else {
    std::memcpy(&d[76], payload.data(), payload.size());
  }
  return d;
}

// A stranger's sender address differs from the service's datagram address, which is all the
// channel's sender check needs.
void RunningAgentTest::Deliver(std::vector<uint8_t> datagram, bool fromService) {
  FakeVines::Datagram d;
  d.bytes = std::move(datagram);
  if (fromService) d.sender = service.datagramAddress;
  else d.sender = {127, 0, 0, 1, 0x66, 0x66};
  vines.datagrams.push_back(d);
}

std::vector<std::string> RunningAgentTest::Launched() const {
  std::vector<std::string> out;
  for (auto& l : launched) out.push_back(l.first);
  return out;
}

}  // namespace testsupport
