// A whole agent on the in-process desktop, talking to a fake meter service through the fake
// VINES library: the fixture of the registration, table and notification tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/agent_app.h"
#include "agent/app_table.h"
#include "agent/main_frame.h"
#include "agent/meter_session.h"
#include "agent/notify_channel.h"
#include "tests/support/fake_vines.h"
#include "tests/support/local_desktop.h"

namespace testsupport {

// Answers the ten procedures the way a service would, and keeps what it was asked.
struct FakeMeterService {
  uint16_t major = 1, minor = 10, revision = 0;
  uint16_t keepAliveInterval = 150;
  uint32_t registrationNumber = 0x1234;
  uint16_t agentNumber = 7;
  std::array<uint8_t, 16> datagramAddress{127, 0, 0, 1, 0x1F, 0x91};
  struct Entry {
    std::string name;
    uint32_t flags;
  };
  std::vector<std::vector<Entry>> pages;  // page i's cursor is i+1, the last one's 0
  struct Verdict {
    uint16_t verdict;
    uint16_t applicationNumber;
  };
  std::map<std::string, Verdict> verdicts;  // by the requested path
  uint16_t waitStatus = 0;                  // 0, or a rejecting code such as 11018

  std::vector<AppRecord> requests, returns;
  std::vector<WaitRecord> waits;
  std::vector<uint32_t> cursors;
  std::vector<uint16_t> keepAlives;

  Reply Answer(uint16_t procedure, const std::vector<uint8_t>& arguments);
};

class RunningAgentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the agent; true when its session started.
  bool StartAgent();
  HWND Main() const { return frame->m_hWnd; }
  MeterSession* Session() const { return frame->m_meterSession; }
  AppTable* Table() const { return frame->m_appTable; }
  HWND Foreign(const std::string& path, HWND handle = 0) { return desktop->CreateForeignWindow(path, path, handle); }
  // A notification datagram as the service sends it (host-order integers).
  std::vector<uint8_t> Notification(uint32_t type, uint32_t serial, const std::string& payload, uint8_t flags = 0,
                                    const std::string& service = "Meter Service@Servers@Acme");
  void Deliver(std::vector<uint8_t> datagram, bool fromService = true);
  std::vector<std::string> Launched() const;
  void AnswerBoxes(int answer) {
    desktop->SetResponder([answer](const win::BoxRequest&) { return answer; });
  }

  LocalDesktop desktop;
  FakeVines vines;
  FakeMeterService service;
  AgentApp app;
  MainFrame* frame = nullptr;
  uint32_t now = 1000000;
  std::vector<std::pair<std::string, UINT>> launched;
};

}  // namespace testsupport
