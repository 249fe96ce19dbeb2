// ZENTORIX.EXE: the hidden application-metering agent.
#include "agent/agent_app.h"
#include "common/version.h"

AgentApp theApp;

int main(int argc, char** argv) {
  if (meter::PrintVersionIfAsked(argc, argv, "ZENTORIX.EXE")) return 0;
  return AfxWinMain(argc, argv);
}
