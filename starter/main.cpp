// VELDRN32.EXE: starts the agent at the user's VINES login.
#include "common/version.h"
#include "starter/starter_app.h"

starter::StarterApp theApp;

int main(int argc, char** argv) {
  if (meter::PrintVersionIfAsked(argc, argv, "VELDRN32.EXE")) return 0;
  return AfxWinMain(argc, argv);
}
