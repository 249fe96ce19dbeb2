// The agent's application object: single instance, hook library, hidden frame, own start report.
#pragma once

#include <cstdint>
#include <string>

#include "platform/appframe/afxwin.h"

class AgentApp : public CWinApp {
 public:
  AgentApp();

  BOOL InitInstance() override;
  int ExitInstance() override;
  BOOL OnCmdMsg(UINT id) override;

  std::string m_modulePath;              // the agent's own executable, set at start-up
  uint16_t m_keepAliveInterval = 150;    // seconds; the service's value after each handshake
};

AgentApp* GetAgentApp();

constexpr const char* kAgentWindowTitle = " - Application Metering Agent";
