// The starter's resources: string table, document template, menu, accelerators, about box.
#pragma once

#include "platform/appframe/resources.h"

namespace starter_res {

enum : UINT {
  kIdrMainFrame = 2,
  kIddAboutBox = 100,
  kIdsAppTitle = 57344,
  kIdsOneInstanceOnly = 61204,
};

const appframe::ResourceSet& Resources();

}  // namespace starter_res
