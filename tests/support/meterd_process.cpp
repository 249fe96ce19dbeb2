/*
 * Runs meterd as a child of the test, inside a temporary folder that the constructor makes and the
 * destructor deletes after killing any meterd still running. Setters for namespace, environment,
 * user and logging must come before the start or run they are meant to shape. Spawn builds the
 * arguments and environment, then forks; the child enters the namespace, redirects its output,
 * switches user and execs. Start reads meterd's first output line to learn its addresses and keeps
 * the ports for later starts, while Run waits for a one-shot run to end.
 */
#include "tests/support/meterd_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/eventually.h"

namespace testsupport {

namespace {
std::array<uint8_t, 16> Address(unsigned a, unsigned b, unsigned c, unsigned d, unsigned port) {
  // The first four bytes hold the IPv4 address and the next two the port, high byte first: port
  // 5000 gives 0x13, 0x88. The rest stay zero.
  return {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d),
          static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

// An unreadable or missing file gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One line from `fd`, or what came before its end or the limit.
std::string ReadLine(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Everything read is returned, including any bytes after the newline; on timeout, end of file or
  // a read error, the partial line comes back.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  return line;
}
}  // namespace

MeterdProcess::MeterdProcess(std::vector<std::string> extraArgs) : m_extra(std::move(extraArgs)) {
  char pattern[] = "/tmp/meterdtestXXXXXX";
  m_folder = ::mkdtemp(pattern);
  std::filesystem::create_directory(m_folder + "/data");
}

MeterdProcess::~MeterdProcess() {
  // The kill is reaped before the folder and its data are removed.
  if (Running()) Stop(SIGKILL);
  for (int fd : m_pipe)
    if (fd >= 0) ::close(fd);
  std::filesystem::remove_all(m_folder);
}

void MeterdProcess::LogToFile(bool journal) {
  m_logToFile = true;
  m_journal = journal;
}

// A pipe is made only once: false when one already exists or pipe2 fails.
bool MeterdProcess::LogToPipe() { return m_pipe[0] < 0 && ::pipe2(m_pipe, O_CLOEXEC) == 0; }

bool MeterdProcess::PipeShows(const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Read text piles up in m_piped across calls, so text already read by an earlier call counts.
  // False on timeout, on end of file, or when there is no pipe.
  while (m_piped.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{m_pipe[0], POLLIN, 0};
    if (m_pipe[0] < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[65536];
    ssize_t n = ::read(m_pipe[0], buffer, sizeof buffer);
    if (n <= 0) return false;
    m_piped.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

std::string MeterdProcess::Log() const { return ReadAll(m_folder + "/log"); }
std::string MeterdProcess::Out() const { return ReadAll(m_folder + "/out"); }

pid_t MeterdProcess::Spawn(const std::vector<std::string>& args, int out) {
  int ns = -1;
  // The namespace is opened before the fork; if that fails, nothing is forked and -1 is returned.
  if (!m_namespace.empty() && (ns = ::open(("/run/netns/" + m_namespace).c_str(), O_RDONLY | O_CLOEXEC)) < 0) return -1;
  int err = m_pipe[1];
  // Standard error goes to the pipe if there is one, else appends to the log file, else stays the
  // test's own.
  if (err < 0 && m_logToFile) err = ::open((m_folder + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The environment is made before the fork: between fork and exec only the plainest calls.
  auto env = m_env;
  if (err >= 0) {
    struct stat st {};
    // JOURNAL_STREAM is set only for the log file; for the pipe it is removed even when the test's
    // own environment has it.
    if (m_journal && err != m_pipe[1] && ::fstat(err, &st) == 0)
      env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    else
      env["JOURNAL_STREAM"] = std::nullopt;  // standard error is no journal
  }
  std::vector<std::string> entries;
  // The test's variables are kept unless the overrides name them; overrides set to nullopt are
  // then left out, which removes them.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (auto& [name, value] : env)
    if (value) entries.push_back(name + "=" + *value);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The user is switched only when it differs from the effective uid; setgid uses the same number
  // as the uid.
  bool switchUser = m_user && *m_user != ::geteuid();
  uid_t user = m_user.value_or(0);

  pid_t pid = ::fork();
  if (pid == 0) {
    // Exit code 126 means the namespace or user switch failed, and 127 means exec failed; Run
    // reports these as plain exit codes.
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    if (switchUser && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(126);
    // A test that dies leaves no meterd behind (asked after the switch of user, which clears it).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execve(METERD, argv.data(), envp.data());
    ::_exit(127);
  }
  if (ns >= 0) ::close(ns);
  if (err >= 0 && err != m_pipe[1]) ::close(err);
  // The parent's write end is closed, so the reader sees end of file once meterd ends. Only this
  // first spawn gets the pipe.
  if (m_pipe[1] >= 0) {
    ::close(m_pipe[1]);
    m_pipe[1] = -1;
  }
  return pid;
}

bool MeterdProcess::Start(const std::vector<std::string>& more) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  // A port of 0 is passed on the first start; later starts pass the ports meterd reported.
  std::vector<std::string> args{METERD, "--data", m_folder + "/data", "--rpc-port", std::to_string(m_rpcPort),
                                "--datagram-port", std::to_string(m_datagramPort)};
  args.insert(args.end(), m_extra.begin(), m_extra.end());
  args.insert(args.end(), more.begin(), more.end());
  m_pid = Spawn(args, out[1]);
  ::close(out[1]);
  std::string line = m_pid > 0 ? ReadLine(out[0], std::chrono::seconds(60)) : "";
  ::close(out[0]);
  if (m_pid <= 0) {
    m_pid = -1;
    return false;
  }
  unsigned a, b, c, d, rpcPort, e, f, g, h, datagramPort;
  if (std::sscanf(line.c_str(), "meterd: rpc %u.%u.%u.%u:%u datagram %u.%u.%u.%u:%u", &a, &b, &c, &d, &rpcPort, &e,
                  &f, &g, &h, &datagramPort) != 10) {
    Stop(SIGKILL);
    return false;
  }
  // An optional " http ADDRESS:PORT" is read up to the next space or newline.
  if (const char* http = std::strstr(line.c_str(), " http "))
    m_http = std::string(http + 6, std::strcspn(http + 6, " \n"));
  m_rpcPort = static_cast<uint16_t>(rpcPort);
  m_datagramPort = static_cast<uint16_t>(datagramPort);
  m_rpc = Address(a, b, c, d, rpcPort);
  m_datagram = Address(e, f, g, h, datagramPort);
  return true;
}

int MeterdProcess::Run(const std::vector<std::string>& args, std::chrono::seconds limit) {
  // The output file is truncated for each run.
  int out = ::open((m_folder + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> argv{METERD};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = Spawn(argv, out);
  if (out >= 0) ::close(out);
  if (pid < 0) return -1;
  int status = 0;
  // On timeout the run is killed and reaped so it leaves no zombie.
  if (!Reaped(pid, &status, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void MeterdProcess::Signal(int signal) {
  if (m_pid > 0) ::kill(m_pid, signal);
}

int MeterdProcess::Wait(std::chrono::seconds limit) {
  if (m_pid <= 0) return -1;
  int status = 0;
  // On timeout m_pid stays set, so the test can wait again or Stop it.
  if (!Reaped(m_pid, &status, limit)) return -2;
  m_pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MeterdProcess::Pause() {
  if (m_pid <= 0 || ::kill(m_pid, SIGSTOP) != 0) return false;
  // The signal is delivered at the process's own pace: wait for the state to say so.
  return Eventually(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        // The state letter is read after the last ')', since the command name itself may hold
        // parentheses. It is polled every millisecond for up to ten seconds.
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
      },
      std::chrono::seconds(10), std::chrono::milliseconds(1));
}

void MeterdProcess::Resume() {
  if (m_pid > 0) ::kill(m_pid, SIGCONT);
}

int MeterdProcess::Stop(int signal) {
  if (m_pid <= 0) return -1;
  ::kill(m_pid, signal);
  int status = -1;
  ::waitpid(m_pid, &status, 0);
  m_pid = -1;
  return status;
}

int MeterdProcess::Ctl(const std::string& args, std::string* output) const {
  std::string capture = m_folder + "/ctl.out";
  // The arguments go unquoted through the shell. Both output streams overwrite ctl.out on each
  // call.
  std::string command = std::string(METERCTL) + " --socket " + Socket() + " " + args + " >" + capture + " 2>&1";
  int rc = std::system(command.c_str());
  if (output) {
    std::ifstream in(capture);
    output->assign(std::istreambuf_iterator<char>(in), {});
  }
  return WEXITSTATUS(rc);
}

}  // namespace testsupport
