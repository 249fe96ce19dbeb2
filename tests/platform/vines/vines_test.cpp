// The VINES library over real UDP sockets on 127.0.0.1, its directory and login state, and
// the `vines` tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/vines/vnsapi.h"
#include "tests/platform/vines/vines_fixture.h"

namespace fs = std::filesystem;

namespace {

using vinestest::VinesTest;

TEST_F(VinesTest, RequestAndReplyRoundTrip) {
  uint8_t clientAddress[16], serverAddress[16];
  uint32_t client = Open(clientAddress);
  uint32_t server = Open(serverAddress);
  EXPECT_NE(0u, client);
  EXPECT_NE(0xFFFFFFFFu, client);
  EXPECT_EQ(127, clientAddress[0]);
  EXPECT_EQ(1, clientAddress[3]);
  EXPECT_EQ(std::vector<uint8_t>(10, 0), std::vector<uint8_t>(clientAddress + 6, clientAddress + 16));

  // Mode 2 sends a request. The server replies to request.from, the client's full 16-byte address,
  // with a mode 3 datagram.
  ASSERT_EQ(0, Send(client, serverAddress, {1, 2, 3}, 2));
  auto request = Receive(server, 1500, 100);
  ASSERT_EQ(0, request.status);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), request.data);
  EXPECT_EQ(std::vector<uint8_t>(clientAddress, clientAddress + 16), request.from);
  ASSERT_EQ(0, Send(server, request.from.data(), {9, 8}, 3));
  auto reply = Receive(client, 1500, 100);
  ASSERT_EQ(0, reply.status);
  EXPECT_EQ((std::vector<uint8_t>{9, 8}), reply.data);
}

// The 2670 bytes hold i mod 256 so truncation or reordering would show. With 1500 bytes of room,
// VNS_TOO_LARGE comes back with the needed count 2670; the datagram stays queued, and a 2670-byte
// buffer then gets it whole.
TEST_F(VinesTest, ALargeDatagramWaitsForABufferThatFits) {
  uint8_t a[16], b[16];
  uint32_t sender = Open(a), receiver = Open(b);
  std::vector<uint8_t> big(2670);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(0, Send(sender, b, big, 3));
  auto first = Receive(receiver, 1500, 100);
  EXPECT_EQ(VNS_TOO_LARGE, first.status);
  EXPECT_EQ(2670u, first.count);
  auto second = Receive(receiver, 2670, 100);
  ASSERT_EQ(0, second.status);
  EXPECT_EQ(big, second.data);
}

// Time limits are in hundredths of a second: 5 waits 50 ms for an answer that never comes, and 0
// returns VNS_TIMED_OUT at once.
TEST_F(VinesTest, TimeLimitsAndSilence) {
  uint8_t a[16], b[16];
  uint32_t requester = Open(a);
  Open(b);  // a peer that never answers
  ASSERT_EQ(0, Send(requester, b, {1}, 2));
  EXPECT_EQ(VNS_TIMED_OUT, Receive(requester, 100, 5).status);
  EXPECT_EQ(VNS_TIMED_OUT, Receive(requester, 100, 0).status);  // returns at once
}

// After the mode 2 request, the client must get 0xCC only. It passes over 0xAA, which the server
// sent before the request, and 0xBB, which came from the stranger.
TEST_F(VinesTest, OnlyTheRequestsPeerAnswersIt) {
  uint8_t clientAddress[16], serverAddress[16], strangerAddress[16];
  uint32_t client = Open(clientAddress), server = Open(serverAddress), stranger = Open(strangerAddress);
  ASSERT_EQ(0, Send(server, clientAddress, {0xAA}, 3));  // a late reply to an earlier call
  ASSERT_EQ(0, Send(client, serverAddress, {1}, 2));
  ASSERT_EQ(0, Send(stranger, clientAddress, {0xBB}, 3));
  ASSERT_EQ(0, Receive(server, 100, 100).status);
  ASSERT_EQ(0, Send(server, clientAddress, {0xCC}, 3));
  auto reply = Receive(client, 100, 100);
  ASSERT_EQ(0, reply.status);
  EXPECT_EQ(std::vector<uint8_t>{0xCC}, reply.data);

  // A datagram socket (mode 3 last) takes any sender.
  ASSERT_EQ(0, Send(client, serverAddress, {2}, 3));
  // Once the last send was mode 3, any sender's datagram is delivered.
  ASSERT_EQ(0, Send(stranger, clientAddress, {0xDD}, 3));
  EXPECT_EQ(std::vector<uint8_t>{0xDD}, Receive(client, 100, 100).data);
}

TEST_F(VinesTest, AClosedPortIsReportedUnreachable) {
  uint8_t a[16], gone[16];
  uint32_t client = Open(a);
  uint32_t closed = Open(gone);
  VnsCloseSocket(closed);
  // The closed handle leaves the fixture's list so TearDown does not close it again; a second
  // close returns VNS_BAD_HANDLE.
  sockets.pop_back();
  ASSERT_EQ(0, Send(client, gone, {1}, 2));
  // The request goes out, but its reply wait ends with VNS_UNREACHABLE because no socket owns the
  // port any more.
  EXPECT_EQ(VNS_UNREACHABLE, Receive(client, 100, 100).status);
  EXPECT_EQ(VNS_BAD_HANDLE, VnsCloseSocket(closed));
}

TEST_F(VinesTest, ServicesAndAttributesFromTheDirectory) {
  WriteDirectory(
      "[services]\nMeter Service@Servers@Acme = 127.0.0.1:7000\nBroken@Servers@Acme = nowhere\n"
      "[attributes]\nalice@Sales@Acme:!setstlegal = \"Meter Service@Servers@Acme\"\n");
  uint8_t address[16] = {}, scratch[64];
  ASSERT_EQ(0, VnsBindService("meter service@SERVERS@acme", address, scratch));
  EXPECT_EQ((std::vector<uint8_t>{127, 0, 0, 1, 0x1B, 0x58}), std::vector<uint8_t>(address, address + 6));
  EXPECT_EQ(VNS_NO_SUCH_NAME, VnsBindService("Other@Servers@Acme", address, scratch));
  // A missing name gives VNS_NO_SUCH_NAME, but a listed name with a bad address gives
  // VNS_BAD_HOST_PORT.
  EXPECT_EQ(VNS_BAD_HOST_PORT, VnsBindService("Broken@Servers@Acme", address, scratch));

  char value[68], second[68];
  ASSERT_EQ(0, VnsReadAttribute("alice@Sales@Acme", "!setstlegal", value, second));
  // The attribute value comes back as written in the directory, quotes included.
  EXPECT_STREQ("\"Meter Service@Servers@Acme\"", value);
  EXPECT_EQ(VNS_NO_SUCH_NAME, VnsReadAttribute("bob@Sales@Acme", "!setstlegal", value, second));

  // A single line without '=' makes the whole directory unreadable, the same status as a deleted
  // file.
  WriteDirectory("[services]\nthis line has no equals sign\n");
  EXPECT_EQ(VNS_DIRECTORY_UNREADABLE, VnsBindService("Meter Service@Servers@Acme", address, scratch));
  fs::remove(root + "/directory.ini");
  EXPECT_EQ(VNS_DIRECTORY_UNREADABLE, VnsBindService("Meter Service@Servers@Acme", address, scratch));
}

TEST_F(VinesTest, LoginThroughTheToolIsSeenByTheLibrary) {
  char name[65];
  char shortName[64];
  EXPECT_EQ(VNS_NOT_LOGGED_IN, VnsGetLoginName(name));
  std::string out;
  // The tool runs as a separate process, so its login reaches the library only through the state
  // directory set in SetUp.
  ASSERT_EQ(0, Tool("login alice@Sales@Acme", &out)) << out;
  ASSERT_EQ(0, VnsGetLoginName(name));
  EXPECT_STREQ("alice@Sales@Acme", name);
  uint8_t nonce[16] = {}, again[16] = {};
  ASSERT_EQ(0, VnsGetLoginNonce(nonce));
  EXPECT_NE(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(nonce, nonce + 16));
  EXPECT_EQ(0, VnsGetUserName(shortName));
  EXPECT_STREQ("alice@Sales@Acme", shortName);
  EXPECT_EQ(0, Tool("whoami", &out));
  EXPECT_EQ("alice@Sales@Acme\n", out);

  char partial[65] = "Meter";
  // Missing parts come from the login name alice@Sales@Acme: "Meter" gets "@Sales@Acme", and
  // "Meter@Servers" gets only "@Acme".
  EXPECT_EQ(0, VnsCompleteName(partial));
  EXPECT_STREQ("Meter@Sales@Acme", partial);
  char group[65] = "Meter@Servers";
  VnsCompleteName(group);
  EXPECT_STREQ("Meter@Servers@Acme", group);

  ASSERT_EQ(0, Tool("login alice@Sales@Acme"));
  ASSERT_EQ(0, VnsGetLoginNonce(again));
  EXPECT_NE(std::vector<uint8_t>(nonce, nonce + 16), std::vector<uint8_t>(again, again + 16));  // fresh per login

  ASSERT_EQ(0, Tool("logout"));
  EXPECT_EQ(VNS_NOT_LOGGED_IN, VnsGetLoginName(name));
  // After logout, VnsGetUserName fails and leaves an empty string in the buffer.
  EXPECT_NE(0, VnsGetUserName(shortName));
  EXPECT_STREQ("", shortName);
  EXPECT_EQ(1, Tool("whoami", &out));
  EXPECT_EQ("vines: nobody is logged in\n", out);
}

TEST_F(VinesTest, ToolRefusesBadInputInOneLine) {
  struct Case {
    const char* args;
  };
  // Bad inputs include a name without its parts, a logout with nobody logged in, an address
  // without a port, an octet of 300, '=' in a name, a list item that is not an address, and a
  // trailing comma.
  const Case cases[] = {
      {"login alice"},
      {"login 'al\tice@Sales@Acme'"},
      {"logout"},
      {"directory add-service 'Meter@Servers@Acme' 127.0.0.1"},
      {"directory add-service 'Meter@Servers@Acme' 300.0.0.1:80"},
      {"directory add-service 'Meter=x@Servers@Acme' 127.0.0.1:80"},
      {"directory remove-service 'Nope@Servers@Acme'"},
      {"directory add-service 'Meter@Servers@Acme' '127.0.0.1:80, nowhere'"},
      {"directory add-service 'Meter@Servers@Acme' '127.0.0.1:80,'"},
      {"directory add-address 'Meter@Servers@Acme' 127.0.0.1"},
      {"directory add-address 'Meter' 127.0.0.1:80"},
      {"directory remove-address 'Nope@Servers@Acme' 127.0.0.1:80"},
      {"directory set-station nowhere"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(1, Tool(c.args, &out));
    EXPECT_EQ(0u, out.find("vines: "));
    // Each refusal is exactly one line that starts with "vines: ".
    EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n'));
  }
}

TEST_F(VinesTest, ToolKeepsTheDirectory) {
  // Whatever the tool writes, the library must be able to read back.
  ASSERT_EQ(0, Tool("directory add-service 'Meter Service@Servers@Acme' 127.0.0.1:7100"));
  ASSERT_EQ(0, Tool("directory set-attribute 'alice@Sales@Acme:!setstlegal' '\"Meter Service@Servers@Acme\"'"));
  uint8_t address[16], scratch[64];
  EXPECT_EQ(0, VnsBindService("Meter Service@Servers@Acme", address, scratch));
  char value[68], second[68];
  EXPECT_EQ(0, VnsReadAttribute("alice@Sales@Acme", "!setstlegal", value, second));
  std::string out;
  EXPECT_EQ(0, Tool("directory", &out));
  // The listing prints name=address with no spaces around '='.
  EXPECT_NE(std::string::npos, out.find("Meter Service@Servers@Acme=127.0.0.1:7100"));
  ASSERT_EQ(0, Tool("directory remove-service 'Meter Service@Servers@Acme'"));
  EXPECT_EQ(VNS_NO_SUCH_NAME, VnsBindService("Meter Service@Servers@Acme", address, scratch));
}

TEST_F(VinesTest, ALoginStateOthersCanWriteIsNotBelieved) {
  ASSERT_EQ(0, Tool("login alice@Sales@Acme"));
  ::chmod((root + "/state").c_str(), 0777);
  char name[65];
  EXPECT_EQ(VNS_STATE_UNSAFE, VnsGetLoginName(name));
  std::string out;
  EXPECT_EQ(1, Tool("login bob@Sales@Acme", &out));
  EXPECT_NE(std::string::npos, out.find("is not private")) << out;
}

TEST_F(VinesTest, ALoginWhoseRuntimeFolderIsMissingSaysMissing) {
  // The session's runtime folder named but never made: the fault is the missing folder.
  std::string runtime = root + "/run-user-gone";
  std::string out;
  // env -u removes VINES_STATE_DIR, so the tool falls back to XDG_RUNTIME_DIR, which points at a
  // folder that was never made.
  EXPECT_EQ(1, Tool("login alice@Sales@Acme", &out, "env -u VINES_STATE_DIR XDG_RUNTIME_DIR=" + runtime + " "));
  EXPECT_NE(std::string::npos, out.find(runtime + " ($XDG_RUNTIME_DIR) is missing")) << out;
  EXPECT_EQ(std::string::npos, out.find("private")) << out;
}

TEST_F(VinesTest, StationValues) {
  uint8_t own[16];
  Open(own);
  uint32_t network = 0;
  EXPECT_EQ(0, VnsNetworkNumber(own, 0, &network, 0, 0, 0, 0, 0));
  EXPECT_EQ(0x7F000001u, network);
  VnsAddressRecord record{};
  record.word = 77;
  EXPECT_EQ(0, VnsQueryStation(&record));
  // The query overwrites the 77 placed in word, leaving 0.
  EXPECT_EQ(0u, record.word);
  int32_t size = 16;
  uint16_t status = VnsGetPhysicalAddress(&record, &size);
  // A test host may have no physical interface, so either 6 bytes or VNS_NO_INTERFACE is accepted.
  if (status == 0) {
    EXPECT_EQ(6, size);
  } else {
    EXPECT_EQ(VNS_NO_INTERFACE, status);
  }
  uint8_t words[16];
  // Filled with 0xFF first, so a clear that misses any of the 16 bytes would show.
  std::memset(words, 0xFF, sizeof words);
  VnsPrepareReceiveAddress(words);
  EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(words, words + 16));
}

TEST_F(VinesTest, ConfiguredWorkstationAddressIsBound) {
  // The directory's station address is used when VINES_HOST_ADDRESS is unset; once set, the
  // variable takes its place, so own[3] goes from 2 to 3.
  WriteDirectory("[station]\naddress = 127.0.0.2\n");
  uint8_t own[16];
  Open(own);
  EXPECT_EQ(2, own[3]);
  ::setenv("VINES_HOST_ADDRESS", "127.0.0.3", 1);
  Open(own);
  EXPECT_EQ(3, own[3]);
  ::unsetenv("VINES_HOST_ADDRESS");
}

}  // namespace
