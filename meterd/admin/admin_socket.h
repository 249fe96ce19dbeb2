// The admin socket on a thread of its own: clients are read and answered without blocking and
// within a deadline; listings and reports are answered there from the reader, and only changes
// are handed to the call loop, which runs them between batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "meterd/admin/audit.h"
#include "meterd/admin/reader.h"

namespace meterd {

class AdminSocket {
 public:
  static constexpr auto kDeadline = std::chrono::seconds(5);  // to send a request, and to read the answer
  static constexpr size_t kMaxClients = 32;
  static constexpr size_t kMaxRequest = 1 << 20;

  // listenFd: a listening Unix socket the caller owns; peers must be its uid or root.
  AdminSocket(int listenFd, const std::string& databasePath);
  ~AdminSocket();
  AdminSocket(const AdminSocket&) = delete;
  AdminSocket& operator=(const AdminSocket&) = delete;

  // Readable while changes wait for the call loop.
  int LoopFd() const { return m_loopWake; }
  Reader& reader() { return m_reader; }
  // On the call loop: each waiting change through `handle`, with the admin who sent it (known
  // by the socket's peer credentials), then `commit`; answers leave only once it returned, so a
  // client that was told "ok" reads its change back.
  void RunChanges(const std::function<nlohmann::json(const nlohmann::json&, const Actor&)>& handle,
                  const std::function<void()>& commit);

 private:
  using Clock = std::chrono::steady_clock;
  struct Client {
    int fd;
    uint64_t id;
    uid_t uid;
    std::string in, out;
    Clock::time_point deadline;
    bool answered = false;  // out holds the whole answer
    bool queued = false;    // waiting for the call loop
  };
  void Run();
  void Accept();
  void Read(Client& c);
  void Answer(Client& c, const nlohmann::json& reply);
  void Dispatch(Client& c);

  int m_listen;
  int m_loopWake = -1, m_selfWake = -1;
  Reader m_reader;
  std::mutex m_mutex;  // guards what follows
  struct Change {
    uint64_t client;
    nlohmann::json request;
    Actor who;
  };
  std::deque<Change> m_changes;
  std::vector<std::pair<uint64_t, nlohmann::json>> m_answers;
  bool m_stop = false;
  std::vector<Client> m_clients;  // the thread's own
  uint64_t m_nextId = 1;
  std::thread m_thread;
};

// Every answer is dumped this way: a text that is not UTF-8 is replaced, never thrown over.
std::string DumpJson(const nlohmann::json& value, int indent = -1);

}  // namespace meterd
