// ZENTORIX.EXE: the hidden application-metering agent.
#include "agent/agent_app.h"

AgentApp theApp;

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
