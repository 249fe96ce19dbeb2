// The agent's resources: string table, document template, menu, accelerators, about box.
#pragma once

#include "platform/appframe/resources.h"

namespace agent_res {

enum : UINT {
  kIddAboutBox = 100,
  kIdsCaption = 101,
  kIdsRequestFailed = 105,
  kIdsAllCopiesInUse = 106,
  kIdsVersionRefused = 124,
  kIdrMainFrame = 128,
  kIdsNotYetAvailable = 1011,
  kIdsNowAvailable = 1012,
  kIdsAppTitle = 57344,
  kIdsServiceText = 57638,
  kIdsStarterFailed = 57639,
};

const appframe::ResourceSet& Resources();

}  // namespace agent_res
