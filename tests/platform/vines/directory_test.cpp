// Writing the VINES directory: links planted beside it are never followed, the file keeps its
// mode, instances of one service share a line, and writers at the same moment lose nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/vines/directory.h"
#include "tests/platform/vines/vines_fixture.h"

namespace fs = std::filesystem;

namespace {

using vinestest::VinesTest;

// If the file cannot be opened, the stream yields nothing and this returns an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads through the same IniFile parser; an unreadable file or a missing key gives "".
std::string Service(const std::string& path, const std::string& name) {
  auto directory = win::IniFile::Load(path);
  return directory ? directory->Get("services", name).value_or("") : "";
}

TEST_F(VinesTest, AWriteNeverFollowsALinkPlantedBesideTheDirectory) {
  std::string path = root + "/directory.ini";
  // Mode 0640 is set so the test can check that the rewritten file keeps the mode of the file it
  // replaced.
  WriteDirectory("[services]\nOld@Servers@Acme = 127.0.0.1:7000\n");
  ::chmod(path.c_str(), 0640);
  std::string victim = root + "/victim";
  std::ofstream(victim) << "another user's file\n";
  // The names a writer used to open with an ordinary open, for this process and the tool's.
  for (pid_t pid = ::getpid(); pid < ::getpid() + 64; ++pid)
    fs::create_symlink(victim, path + ".tmp." + std::to_string(pid));

  // Two writers are tested, the library in this process and the tool in a child process; neither
  // may write through the planted links.
  EXPECT_EQ("", vines::EditDirectory([](win::IniFile& d) {
              d.Set("services", "New@Servers@Acme", "127.0.0.1:7001");
              return std::string();
            }));
  std::string out;
  // add-address appends to the line the library wrote, joined by ", ".
  EXPECT_EQ(0, Tool("directory add-address 'New@Servers@Acme' 127.0.0.2:7001", &out)) << out;

  EXPECT_EQ("another user's file\n", ReadFile(victim));
  EXPECT_EQ("127.0.0.1:7000", Service(path, "Old@Servers@Acme"));
  EXPECT_EQ("127.0.0.1:7001, 127.0.0.2:7001", Service(path, "New@Servers@Acme"));
  struct stat st {};
  // lstat, not stat, so a link left at the directory path would show up as a link and not as its
  // target.
  ASSERT_EQ(0, ::lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0640u, st.st_mode & 0777);  // the mode of the file it replaced
  // Counts only real files with ".tmp." in their names; the planted links are skipped, and any
  // real file means a write left its temporary file behind.
  size_t leftovers = 0;
  for (auto& entry : fs::directory_iterator(root))
    leftovers += entry.path().filename().string().find(".tmp.") != std::string::npos && !entry.is_symlink();
  EXPECT_EQ(0u, leftovers);
}

TEST_F(VinesTest, ADirectoryThatCannotBeReadIsNeverOverwritten) {
  std::string path = root + "/directory.ini";
  // The last line has no '=', so the file cannot be parsed; registration must fail and leave its
  // bytes as they were.
  const std::string malformed = "[services]\nMeter@Servers@Acme = 127.0.0.1:7000\nnot a key\n";
  WriteDirectory(malformed);
  EXPECT_NE("", vines::RegisterInstance("Meter@Servers@Acme", "127.0.0.1:7001", root + "/registered.ini"));
  EXPECT_EQ(malformed, ReadFile(path));
  fs::remove(path);
  // The path now exists but cannot be read as a file, so registration fails again and does not
  // replace it.
  fs::create_directory(path);  // exists, but is no file that can be read
  EXPECT_NE("", vines::RegisterInstance("Meter@Servers@Acme", "127.0.0.1:7001", root + "/registered.ini"));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(VinesTest, AnInstanceAddsOrKeepsItsAddressAndReplacesItsOldOne) {
  struct Case {
    const char* name;
    const char* before;      // the service's line, "" for none
    const char* remembered;  // what this instance registered at its last start, "" for nothing
    const char* expected;
  };
  const Case cases[] = {
      {"first instance", "", "", "10.77.0.2:7001"},
      {"joins another", "10.77.0.3:7001", "", "10.77.0.3:7001, 10.77.0.2:7001"},
      {"already listed keeps its place", "10.77.0.2:7001,10.77.0.3:7001", "10.77.0.2:7001",
       "10.77.0.2:7001, 10.77.0.3:7001"},
      {"its old port goes", "10.77.0.3:7001, 10.77.0.2:6999", "10.77.0.2:6999", "10.77.0.3:7001, 10.77.0.2:7001"},
      {"another instance's address stays", "10.77.0.3:7001", "10.77.0.9:7001", "10.77.0.3:7001, 10.77.0.2:7001"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string memory = root + "/registered.ini";
    // Removed in every case so no case inherits the address remembered from the case before.
    fs::remove(memory);
    // The unrelated service line checks that only the Meter line is changed.
    WriteDirectory(std::string("[services]\nOther@Servers@Acme = 127.0.0.1:9\n") +
                   (*c.before ? std::string("Meter@Servers@Acme = ") + c.before + "\n" : ""));
    if (*c.remembered) std::ofstream(memory) << "[registered]\nMeter@Servers@Acme = " << c.remembered << "\n";
    ASSERT_EQ("", vines::RegisterInstance("Meter@Servers@Acme", "10.77.0.2:7001", memory));
    EXPECT_EQ(c.expected, Service(root + "/directory.ini", "Meter@Servers@Acme"));
    EXPECT_EQ("127.0.0.1:9", Service(root + "/directory.ini", "Other@Servers@Acme"));
  }
}

TEST_F(VinesTest, InstancesRegisteringTogetherAreAllListed) {
  constexpr int kInstances = 8;
  std::vector<std::thread> starts;
  std::vector<std::string> errors(kInstances);
  for (int i = 0; i < kInstances; ++i)
    starts.emplace_back([&, i] {
      errors[i] = vines::RegisterInstance("Meter@Servers@Acme", "127.0.0." + std::to_string(i + 2) + ":7001",
                                          root + "/registered" + std::to_string(i) + ".ini");
    });
  for (auto& t : starts) t.join();
  for (auto& e : errors) EXPECT_EQ("", e);
  auto listed = vines::SplitServiceAddresses(Service(root + "/directory.ini", "Meter@Servers@Acme"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(static_cast<size_t>(kInstances), listed->size());
}

TEST_F(VinesTest, ToolKeepsAServicesList) {
  std::string path = root + "/directory.ini";
  std::string out;
  // A list given without spaces is written back with ", " between addresses.
  ASSERT_EQ(0, Tool("directory add-service 'Meter@Servers@Acme' '10.77.0.2:7001,10.77.0.3:7001'", &out)) << out;
  EXPECT_EQ("10.77.0.2:7001, 10.77.0.3:7001", Service(path, "Meter@Servers@Acme"));
  ASSERT_EQ(0, Tool("directory add-address 'Meter@Servers@Acme' 10.77.0.4:7001"));
  ASSERT_EQ(0, Tool("directory add-address 'Meter@Servers@Acme' 10.77.0.3:7001"));  // listed already
  EXPECT_EQ("10.77.0.2:7001, 10.77.0.3:7001, 10.77.0.4:7001", Service(path, "Meter@Servers@Acme"));
  ASSERT_EQ(0, Tool("directory remove-address 'Meter@Servers@Acme' 10.77.0.2:7001"));
  EXPECT_EQ("10.77.0.3:7001, 10.77.0.4:7001", Service(path, "Meter@Servers@Acme"));
  // Removing an address that is not listed exits with 1 and prints one message line.
  EXPECT_EQ(1, Tool("directory remove-address 'Meter@Servers@Acme' 10.77.0.2:7001", &out));
  EXPECT_EQ("vines: service Meter@Servers@Acme does not list 10.77.0.2:7001\n", out);
  ASSERT_EQ(0, Tool("directory remove-address 'Meter@Servers@Acme' 10.77.0.3:7001"));
  ASSERT_EQ(0, Tool("directory remove-address 'Meter@Servers@Acme' 10.77.0.4:7001"));
  auto directory = win::IniFile::Load(path);
  ASSERT_TRUE(directory);
  EXPECT_FALSE(directory->Get("services", "Meter@Servers@Acme"));  // the last address took the service
}

}  // namespace
