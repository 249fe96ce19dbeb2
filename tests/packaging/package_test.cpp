// The two Debian packages: what they hold, lintian's verdict, the unit file, and the programs
// of an unpacked root run as installed (meterd with the installed config answers calls).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/vines/vnsapi.h"
#include "service/rpc_stubs.h"
#include "service/rpc_transport.h"
#include "tests/support/meterd_process.h"
#include "tests/packaging/run_command.h"

namespace {

using testsupport::RunCommand;

// Joins PACKAGES, the package name and VERSION into the path of the built .deb. `"_" VERSION
// "_amd64.deb"` is joined by the compiler as adjacent literals, so VERSION must expand to a string
// literal; "meterd" gives PACKAGES/meterd_<VERSION>_amd64.deb.
std::string Deb(const std::string& package) { return std::string(PACKAGES) + "/" + package + "_" VERSION "_amd64.deb"; }

// Turns command output into a set of its non-empty lines, so comparisons ignore order and
// duplicates, and a trailing newline adds no empty entry.
std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.insert(line);
  return lines;
}

// Files and conffiles are compared as whole sets, so an extra or missing entry fails; depends are
// only looked for inside the Depends field.
struct PackageCase {
  const char* package;
  std::set<std::string> files;      // every file and link, folders left out
  std::set<std::string> conffiles;  // exactly the files under /etc
  std::vector<std::string> depends;
};

const PackageCase kPackages[] = {
    {"meterd",
     {"./etc/meterd/meterd.conf", "./lib/systemd/system/meterd.service", "./usr/bin/meterctl", "./usr/sbin/meterd",
      "./usr/share/doc/meterd/changelog.gz", "./usr/share/doc/meterd/copyright", "./usr/share/doc/meterd/meterd.md",
      "./usr/share/doc/meterd/README.Debian", "./usr/share/bash-completion/completions/meterctl",
      "./usr/share/lintian/overrides/meterd", "./usr/share/man/man1/meterctl.1.gz", "./usr/share/man/man8/meterd.8.gz"},
     {"/etc/meterd/meterd.conf"},
     {"libsqlite3-0", "libsystemd0", "libspdlog", "libfmt", "procps", "libjs-chart.js"}},
    {"meter-agent",
     {"./etc/meter-agent/ZENTORIX.INI", "./etc/vines/directory.ini", "./etc/xdg/autostart/meter-agent.desktop",
      "./usr/bin/vines", "./usr/lib/meter-agent/VELDRN32.EXE", "./usr/lib/meter-agent/ZENTORIX.EXE",
      "./usr/lib/meter-agent/ZENTORIX.INI", "./usr/lib/meter-agent/libdesktop_adapters.so",
      "./usr/lib/meter-agent/libtivosh32.so", "./usr/lib/meter-agent/libvnsapi32.so", "./usr/lib/meter-agent/vines", "./usr/share/doc/meter-agent/changelog.gz",
      "./usr/share/doc/meter-agent/copyright", "./usr/share/doc/meter-agent/vines.md",
      "./usr/share/lintian/overrides/meter-agent", "./usr/share/man/man1/vines.1.gz",
      "./usr/share/bash-completion/completions/vines",
      "./usr/share/gnome-shell/extensions/window-meter@meter-agent/metadata.json",
      "./usr/share/gnome-shell/extensions/window-meter@meter-agent/extension.js",
      "./usr/share/meter-agent/kwin-window-events.js"},
     {"/etc/meter-agent/ZENTORIX.INI", "/etc/vines/directory.ini", "/etc/xdg/autostart/meter-agent.desktop"},
     {"libx11-6", "libxres1", "libstdc++6", "libsystemd0"}},
};

// For each package, the tar listing with `grep -v '/$'` drops folder entries, which tar prints
// with a trailing slash; the remaining names keep tar's "./" prefix, as the expected sets do.
TEST(Packages, HoldTheirFilesConffilesAndDependencies) {
  for (auto& c : kPackages) {
    SCOPED_TRACE(c.package);
    std::string listing;
    ASSERT_EQ(0, RunCommand("dpkg-deb --fsys-tarfile " + Deb(c.package) + " | tar -t | grep -v '/$'", &listing));
    EXPECT_EQ(c.files, Lines(listing));
    std::string conffiles;
    // With a control file named after the package, `dpkg-deb --info` prints that file's content,
    // one conffile path per line.
    ASSERT_EQ(0, RunCommand("dpkg-deb --info " + Deb(c.package) + " conffiles", &conffiles));
    EXPECT_EQ(c.conffiles, Lines(conffiles));
    std::string depends;
    ASSERT_EQ(0, RunCommand("dpkg-deb --field " + Deb(c.package) + " Depends", &depends));
    // A substring match, so "libsystemd0" also passes when the field reads "libsystemd0 (>= …)"
    // with a version constraint.
    for (auto& d : c.depends) EXPECT_NE(std::string::npos, depends.find(d)) << depends;
  }
  // The agent's profile is edited in /etc and read beside the agent.
  EXPECT_EQ("/etc/meter-agent/ZENTORIX.INI", std::filesystem::read_symlink(ROOT "/usr/lib/meter-agent/ZENTORIX.INI"));
  // The KWin adapter finds its script from the folder of its library.
  EXPECT_TRUE(std::filesystem::is_regular_file(ROOT "/usr/lib/meter-agent/../../share/meter-agent/kwin-window-events.js"));
}

TEST(Packages, PassLintian) {
  // lintian warns when run as root and goes on; CI runs as root.
  std::string command = "LC_ALL=C.UTF-8 lintian --fail-on error,warning --display-level '>=warning' ";
  // geteuid() of 0 means root, the only case where --allow-root is added.
  if (::geteuid() == 0) command += "--allow-root ";
  std::string output;
  EXPECT_EQ(0, RunCommand(command + Deb("meterd") + " " + Deb("meter-agent") + " 2>&1", &output)) << output;
  // Nothing at warning level or above may be printed, even when lintian exits 0.
  EXPECT_EQ("", output);
}

TEST(Packages, ProgramsTellTheirVersion) {
  // Each program must print exactly its file name, a space, VERSION and a newline.
  for (const char* program : {"usr/sbin/meterd", "usr/bin/meterctl", "usr/bin/vines", "usr/lib/meter-agent/ZENTORIX.EXE",
                              "usr/lib/meter-agent/VELDRN32.EXE"}) {
    SCOPED_TRACE(program);
    std::string output;
    // No display: the GUI programs must answer before they look for one.
    EXPECT_EQ(0, RunCommand(std::string("env -u DISPLAY ") + ROOT "/" + program + " --version", &output));
    // filename() keeps only the last part, so "usr/lib/meter-agent/ZENTORIX.EXE" is compared as
    // "ZENTORIX.EXE".
    std::string name = std::filesystem::path(program).filename();
    EXPECT_EQ(name + " " VERSION "\n", output);
  }
}

TEST(Packages, ManPagesComeFromTheHelpText) {
  // Each subcommand has a section of its own help, with its arguments.
  struct {
    const char* page;
    // The pages are searched as raw roff, where a hyphen is written "\-", hence the doubled
    // backslashes in the option names.
    std::vector<const char*> says;
  } pages[] = {{"man8/meterd.8.gz", {"\\-\\-check\\-config", "/etc/meterd/credentials/http-token"}},
               {"man1/meterctl.1.gz", {"\\-\\-socket", ".SS \"meterctl apps add\"", "Usage: meterctl apps add [OPTIONS] name",
                                       ".SS \"meterctl rules allow\"", "/run/meterd/meterd.sock"}},
               {"man1/vines.1.gz", {".SS \"vines login\"", ".SS \"vines directory add-service\"", ".SH ENVIRONMENT",
                                    "XDG_RUNTIME_DIR", "/etc/vines/directory.ini"}}};
  for (auto& p : pages) {
    SCOPED_TRACE(p.page);
    std::string text;
    ASSERT_EQ(0, RunCommand(std::string("gzip -dc ") + ROOT "/usr/share/man/" + p.page, &text));
    // ".TH " opens a man page's title header; without it the text is no man page at all.
    EXPECT_NE(std::string::npos, text.find(".TH ")) << text;
    for (const char* says : p.says) EXPECT_NE(std::string::npos, text.find(says)) << says;
  }
}

TEST(Packages, CopyrightIsMachineReadableWithEveryLicenceInFull) {
  std::ifstream in(ROOT "/usr/share/doc/meterd/copyright");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // find() returning 0 means the file begins with this Format line, not merely contains it.
  EXPECT_EQ(0u, text.find("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  // Every licence a Files paragraph names has a paragraph of its own with the text.
  std::set<std::string> named, given;
  std::istringstream paragraphs(text);
  std::string line, first;
  bool files = false;
  // `start` is true on a paragraph's first line and after each blank line; that first line alone
  // decides `files` for the whole paragraph.
  for (bool start = true; std::getline(paragraphs, line);) {
    if (line.empty()) {
      start = true;
      continue;
    }
    if (start) files = line.rfind("Files:", 0) == 0;
    // A License line in a Files paragraph is a name to be given; one in any other paragraph is a
    // given text. "Files: *", "License: Expat", blank, "License: Expat" puts Expat in both sets.
    if (line.rfind("License: ", 0) == 0) (files ? named : given).insert(line.substr(9));
    start = false;
  }
  // Equal sets also rule out a licence text that no Files paragraph uses.
  EXPECT_EQ(named, given);
  EXPECT_TRUE(named.count("Expat") && named.count("BSD-3-clause")) << text;
}

TEST(Packages, UnitFileVerifies) {
  // The unit as installed, its program taken from the unpacked root; the man pages it names
  // must be found among the package's.
  char pattern[] = "/tmp/unitverifyXXXXXX";
  std::string folder = ::mkdtemp(pattern);
  std::string unit;
  // The `#` delimiter spares escaping the slashes; only `=/usr/sbin/meterd` is rewritten, so the
  // config path in ExecStart stays /etc/meterd/meterd.conf.
  ASSERT_EQ(0, RunCommand("sed 's#=/usr/sbin/meterd#=" ROOT "/usr/sbin/meterd#' " ROOT
                          "/lib/systemd/system/meterd.service > " + folder + "/meterd.service", nullptr));
  std::string output;
  // stderr is merged into the output, so any complaint from verify makes the output non-empty.
  EXPECT_EQ(0, RunCommand("MANPATH=" ROOT "/usr/share/man systemd-analyze verify " + folder + "/meterd.service 2>&1",
                          &output));
  EXPECT_EQ("", output);
  // What the service must be: notify, its own user, its state folder, a sandbox.
  std::ifstream in(folder + "/meterd.service");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  for (const char* line : {"Type=notify", "DynamicUser=yes", "StateDirectory=meterd", "NoNewPrivileges=yes",
                           "ProtectSystem=strict", "PrivateTmp=yes", "RestrictAddressFamilies=AF_UNIX AF_INET",
                           "ExecStart=" ROOT "/usr/sbin/meterd --config /etc/meterd/meterd.conf"})
    EXPECT_NE(std::string::npos, text.find(std::string("\n") + line + "\n")) << line;
  std::filesystem::remove_all(folder);
}

TEST(Packages, InstalledMeterdAnswersWithTheInstalledConfig) {
  {
    testsupport::MeterdProcess check;
    check.LogToFile();
    // --check-config must exit 0 on the installed config; on failure its standard output and log
    // are shown.
    EXPECT_EQ(0, check.Run({"--check-config", "--config", ROOT "/etc/meterd/meterd.conf"})) << check.Out() << check.Log();
  }
  std::string output;
  // Only what a test cannot have is moved: the data, the sockets and the ports.
  char pattern[] = "/tmp/installedmeterdXXXXXX";
  std::string folder = ::mkdtemp(pattern);
  ::setenv("VINES_DIRECTORY", "/nonexistent/vines-directory.ini", 1);
  rpc::ResetTransport();
  {
    testsupport::MeterdProcess meterd({"--config", ROOT "/etc/meterd/meterd.conf", "--admin-socket", folder + "/admin"});
    ASSERT_TRUE(meterd.Start());
    VersionRecord version{};
    // The installed config must give version 1.10 and 150 in the fourth word of the service
    // information.
    ASSERT_EQ(0, rpcGetVersion(meterd.Rpc().data(), version));
    EXPECT_EQ(1, version.major);
    EXPECT_EQ(10, version.minor);
    ServiceInfoRecord info{};
    ASSERT_EQ(0, rpcGetServiceInfo(meterd.Rpc().data(), info));
    EXPECT_EQ(150u, info.words[3]);
    // `output` is reused, so the later find sees only the listing; the name added as xclock is
    // expected in capitals.
    EXPECT_EQ(0, RunCommand(METERCTL " --socket " + folder + "/admin apps add xclock --seats 2", &output)) << output;
    EXPECT_EQ(0, RunCommand(METERCTL " --socket " + folder + "/admin apps", &output));
    EXPECT_NE(std::string::npos, output.find("XCLOCK")) << output;
    // meterd is stopped inside the block, before the cached socket is closed and the transport
    // reset.
    meterd.Stop(SIGTERM);
  }
  // Closes the cached socket only when one exists, so a run that made no calls closes nothing.
  if (rpc::CachedSocket() != rpc::kNoSocket) VnsCloseSocket(rpc::CachedSocket());
  rpc::ResetTransport();
  std::filesystem::remove_all(folder);
}

}  // namespace
