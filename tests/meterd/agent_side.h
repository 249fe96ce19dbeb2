// The agent's side of a test, run in the test's own process: a VINES directory and state of the
// test's own, and the user who meters.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "agent/notify_channel.h"
#include "platform/vines/directory.h"
#include "platform/vines/login_state.h"
#include "platform/win/testing.h"
#include "service/rpc_transport.h"
#include "service/vines_client.h"

namespace testsupport {

// A new folder /tmp/<prefix>XXXXXX for the VINES directory and state, and this process's VINES
// connections and notification count as at its start. The folder's path.
inline std::string FreshAgentSide(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  std::string root = ::mkdtemp(pattern.data());
  ::setenv("VINES_DIRECTORY", (root + "/directory.ini").c_str(), 1);
  ::setenv("VINES_STATE_DIR", (root + "/state").c_str(), 1);
  SetVinesApi(LibraryVinesApi());
  rpc::ResetTransport();
  LastNotificationSerial() = 0;
  return root;
}

// alice@Sales@Acme logged in and metered by `service`; the agent's own path as installed, and
// programs it starts reported started (nothing runs).
inline void AliceMeteredBy(const std::string& service) {
  ASSERT_EQ("", vines::EditDirectory([&](win::IniFile& d) {
              d.Set("attributes", "alice@Sales@Acme:!setstlegal", "\"" + service + "\"");
              return std::string();
            }));
  ASSERT_EQ(0, vines::WriteLogin("alice@Sales@Acme"));
  win::testing::SetModulePath("Z:\\OPT\\METER\\ZENTORIX.EXE");
  win::testing::SetLauncher([](const std::string&, UINT) { return 33u; });
}

}  // namespace testsupport
