// The agent's resources. Texts are the agent's own words, shown to users exactly as written.
#include "resources/agent_resources.h"

#include "resources/standard_menus.h"

namespace agent_res {

// Built once, on the first call, and the same set is returned from then on.
const appframe::ResourceSet& Resources() {
  // The format strings fix what callers pass: kIdsRequestFailed a name and an int,
  // kIdsVersionRefused two ints for major and minor, kIdsStarterFailed a name and an int. The main
  // frame's template string is ten fields split by '\n', only the first filled.
  static const appframe::ResourceSet set{
      /*strings=*/{
          {kIdsCaption, "Application Metering"},
          {kIdsRequestFailed, "Request to use application %s failed.\n(Error: %d.)"},
          {kIdsAllCopiesInUse,
           "Currently all copies of the application you wish to start are in use.  Would you like to be "
           "notified when a copy becomes available?"},
          {kIdsVersionRefused,
           "The version of the service is incompatible with Application Metering Agent.\nThe agent requires the "
           "service version to be in the range of 1.00 and 1.10 (the service has version %d.%d).\nThis agent "
           "will terminate."},
          {kIdrMainFrame, "Application Metering Agent\n\n\n\n\n\n\n\n\n"},
          {kIdsNotYetAvailable, "Sorry, the application has not yet become available."},
          {kIdsNowAvailable,
           "The application, %Fs, that you requested, has become available.\nDo you wish to use it?"},
          {kIdsAppTitle, "Application Metering"},
          {kIdsServiceText, "%Fs"},
          {kIdsStarterFailed,
           "Unable to start Application Metering Agent Executor (%s). Please contact you administrator. (WinExec "
           "error: %d)"},
      },
      /*dialogs=*/{{kIddAboutBox, {"About Zentorix", {"Zentorix Version 1.0"}, "OK"}}},
      /*menus=*/{{kIdrMainFrame, res::StandardMenu("&About Zentorix...")}},
      /*accelerators=*/{{kIdrMainFrame, res::StandardAccelerators()}},
      /*icons=*/{{kIdrMainFrame, res::ProgramIcon('Z')}},
  };
  return set;
}

}  // namespace agent_res
