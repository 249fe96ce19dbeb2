// The starter's resources.
#include "resources/starter_resources.h"

#include "resources/standard_menus.h"

namespace starter_res {

const appframe::ResourceSet& Resources() {
  // Built once, on the first call. The main frame's template string has seven '\n'-separated
  // fields, only the first filled; kIdsOneInstanceOnly takes no format arguments.
  static const appframe::ResourceSet set{
      /*strings=*/{
          {kIdrMainFrame, "Veldrin Windows Application\n\n\n\n\n\n"},
          {kIdsAppTitle, "Veldrin Windows Application"},
          {kIdsOneInstanceOnly,
           "Only one instance of this application can run at a time.\nThere is one running already."},
      },
      /*dialogs=*/{{kIddAboutBox, {"About Veldrin", {"Veldrin Version 1.0"}, "OK"}}},
      /*menus=*/{{kIdrMainFrame, res::StandardMenu("&About Veldrin...")}},
      /*accelerators=*/{{kIdrMainFrame, res::StandardAccelerators()}},
      /*icons=*/{{kIdrMainFrame, res::ProgramIcon('V')}},
  };
  return set;
}

}  // namespace starter_res
