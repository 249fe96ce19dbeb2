// A temporary directory file and login state for each test of the VINES library, sockets of
// the real library on loopback, and the `vines` tool run as a program.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/vines/vnsapi.h"

namespace vinestest {

class VinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vinestestXXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("VINES_DIRECTORY", (root + "/directory.ini").c_str(), 1);
    ::setenv("VINES_STATE_DIR", (root + "/state").c_str(), 1);
    ::unsetenv("VINES_HOST_ADDRESS");
  }
  void TearDown() override {
    for (uint32_t s : sockets) VnsCloseSocket(s);
    std::filesystem::remove_all(root);
  }
  uint32_t Open(uint8_t own[16]) {
    uint32_t s = 0;
    EXPECT_EQ(0, VnsOpenSocket(&s, 3, 1, -1, own, 0));
    sockets.push_back(s);
    return s;
  }
  // A socket on another loopback address, as an instance on another host would have.
  uint32_t OpenOn(const char* host, uint8_t own[16]) {
    ::setenv("VINES_HOST_ADDRESS", host, 1);
    uint32_t s = Open(own);
    ::unsetenv("VINES_HOST_ADDRESS");
    return s;
  }
  static uint16_t Send(uint32_t socket, const uint8_t to[16], std::vector<uint8_t> data, uint32_t mode) {
    IoDescriptor io{};
    io.socket = socket;
    io.buffer = data.data();
    io.length = static_cast<uint32_t>(data.size());
    io.mode = mode;
    std::memcpy(io.address, to, 16);
    return VnsSend(&io);
  }
  struct Received {
    uint16_t status;
    std::vector<uint8_t> data;
    uint32_t count;
    std::vector<uint8_t> from;
  };
  static Received Receive(uint32_t socket, uint32_t room, int32_t hundredths) {
    std::vector<uint8_t> buffer(room);
    IoDescriptor io{};
    io.socket = socket;
    io.buffer = buffer.data();
    io.length = room;
    io.timeLimit = hundredths;
    uint16_t status = VnsReceive(&io);
    buffer.resize(status == 0 ? io.transferCount : 0);
    return {status, buffer, io.transferCount, std::vector<uint8_t>(io.address, io.address + 16)};
  }
  // prefix: put before the tool on its command line (such as "env NAME=value ").
  int Tool(const std::string& args, std::string* out = nullptr, const std::string& prefix = "") {
    std::string capture = root + "/tool.out";
    int rc = std::system((prefix + VINES_TOOL + " " + args + " >" + capture + " 2>&1").c_str());
    if (out) {
      std::ifstream in(capture);
      out->assign(std::istreambuf_iterator<char>(in), {});
    }
    return WEXITSTATUS(rc);
  }
  void WriteDirectory(const std::string& text) { std::ofstream(root + "/directory.ini") << text; }

  std::string root;
  std::vector<uint32_t> sockets;
};

}  // namespace vinestest
