// VELDRN32.EXE: starts the agent at the user's VINES login.
#include "starter/starter_app.h"

starter::StarterApp theApp;

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
