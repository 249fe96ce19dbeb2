#include "tests/support/meterd_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/eventually.h"

namespace testsupport {

namespace {
std::array<uint8_t, 16> Address(unsigned a, unsigned b, unsigned c, unsigned d, unsigned port) {
  return {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d),
          static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}
}  // namespace

MeterdProcess::MeterdProcess(std::vector<std::string> extraArgs) : m_extra(std::move(extraArgs)) {
  char pattern[] = "/tmp/meterdtestXXXXXX";
  m_folder = ::mkdtemp(pattern);
  std::filesystem::create_directory(m_folder + "/data");
}

MeterdProcess::~MeterdProcess() {
  if (Running()) Stop(SIGKILL);
  std::filesystem::remove_all(m_folder);
}

bool MeterdProcess::Start() {
  int out[2];
  if (::pipe(out) != 0) return false;
  std::vector<std::string> args{METERD, "--data", m_folder + "/data", "--rpc-port", std::to_string(m_rpcPort),
                                "--datagram-port", std::to_string(m_datagramPort)};
  args.insert(args.end(), m_extra.begin(), m_extra.end());
  int ns = m_namespace.empty() ? -1 : ::open(("/run/netns/" + m_namespace).c_str(), O_RDONLY | O_CLOEXEC);
  if (!m_namespace.empty() && ns < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  m_pid = ::fork();
  if (m_pid == 0) {
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies leaves no meterd behind
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(METERD, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (ns >= 0) ::close(ns);
  FILE* in = ::fdopen(out[0], "r");
  char line[512] = {};
  bool ok = std::fgets(line, sizeof line, in) != nullptr;
  std::fclose(in);
  unsigned a, b, c, d, rpcPort, e, f, g, h, datagramPort;
  if (!ok || std::sscanf(line, "meterd: rpc %u.%u.%u.%u:%u datagram %u.%u.%u.%u:%u", &a, &b, &c, &d, &rpcPort, &e,
                         &f, &g, &h, &datagramPort) != 10) {
    Stop(SIGKILL);
    return false;
  }
  if (const char* http = std::strstr(line, " http ")) m_http = std::string(http + 6, std::strcspn(http + 6, " \n"));
  m_rpcPort = static_cast<uint16_t>(rpcPort);
  m_datagramPort = static_cast<uint16_t>(datagramPort);
  m_rpc = Address(a, b, c, d, rpcPort);
  m_datagram = Address(e, f, g, h, datagramPort);
  return true;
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
  std::string command = std::string(METERCTL) + " --socket " + Socket() + " " + args + " >" + capture + " 2>&1";
  int rc = std::system(command.c_str());
  if (output) {
    std::ifstream in(capture);
    output->assign(std::istreambuf_iterator<char>(in), {});
  }
  return WEXITSTATUS(rc);
}

}  // namespace testsupport
