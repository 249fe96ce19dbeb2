// Default menu, accelerators and a small program icon; the programs' windows are hidden, so
// none of this reaches a user, but the resources are there as the programs define them.
#include "resources/standard_menus.h"

#include "platform/appframe/object.h"

namespace res {

std::vector<appframe::MenuItem> StandardMenu(const std::string& aboutText) {
  using appframe::MenuItem;
  return {
      MenuItem{"&File",
               0,
               {{"&New\tCtrl+N", ID_FILE_NEW, {}},
                {"&Open...\tCtrl+O", ID_FILE_OPEN, {}},
                {"&Save\tCtrl+S", ID_FILE_SAVE, {}},
                {"Save &As...", ID_FILE_SAVE_AS, {}},
                {"", 0, {}},
                {"E&xit", ID_APP_EXIT, {}}}},
      MenuItem{"&Edit",
               0,
               {{"&Undo\tCtrl+Z", ID_EDIT_UNDO, {}},
                {"", 0, {}},
                {"Cu&t\tCtrl+X", ID_EDIT_CUT, {}},
                {"&Copy\tCtrl+C", ID_EDIT_COPY, {}},
                {"&Paste\tCtrl+V", ID_EDIT_PASTE, {}}}},
      MenuItem{"&Help", 0, {{aboutText, ID_APP_ABOUT, {}}}},
  };
}

std::vector<appframe::Accelerator> StandardAccelerators() {
  return {{"Ctrl+N", ID_FILE_NEW},  {"Ctrl+O", ID_FILE_OPEN}, {"Ctrl+S", ID_FILE_SAVE}, {"Ctrl+Z", ID_EDIT_UNDO},
          {"Ctrl+X", ID_EDIT_CUT}, {"Ctrl+C", ID_EDIT_COPY}, {"Ctrl+V", ID_EDIT_PASTE}};
}

std::vector<std::string> ProgramIcon(char mark) {
  // 8x8, two colours: a framed letter-like mark.
  std::string m(1, mark);
  return {"8 8 2 1", "  c None", m + " c #1F4E79", m + m + m + m + m + m + m + m, m + "      " + m,
          m + " " + m + m + m + m + " " + m, m + "    " + m + " " + m, m + "   " + m + "  " + m,
          m + "  " + m + "   " + m, m + " " + m + m + m + m + " " + m, m + m + m + m + m + m + m + m};
}

}  // namespace res
