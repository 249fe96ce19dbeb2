// The admin socket's thread: poll, accept, read a line, answer, close; a client that is too
// slow is dropped at its deadline, so one stuck meterctl never holds anything up.
#include "meterd/admin/admin_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace meterd {

using nlohmann::json;

namespace {

// Adds one to the eventfd's counter, which makes it readable to the other side's poll; the write's
// result is ignored.
void Signal(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// One read of an eventfd returns its whole counter and resets it, so a single drain clears any
// number of Signal calls.
void Drain(int fd) {
  uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

json Fail(const std::string& error) { return {{"ok", false}, {"error", error}}; }

}  // namespace

std::string DumpJson(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

AdminSocket::AdminSocket(int listenFd, const std::string& databasePath)
    : m_listen(listenFd), m_reader(databasePath) {
  // Both eventfds exist before the thread starts, because Run polls m_selfWake at once; a throw
  // here leaves no thread to join.
  m_loopWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_selfWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_loopWake < 0 || m_selfWake < 0) throw std::runtime_error("cannot make an eventfd");
  m_thread = std::thread([this] { Run(); });
}

AdminSocket::~AdminSocket() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The thread sees m_stop only after its poll returns, so the flag is set under the mutex and
    // then the thread is woken.
    m_stop = true;
  }
  Signal(m_selfWake);
  m_thread.join();
  // Client sockets belong to the thread and are closed only after the join.
  for (auto& c : m_clients) ::close(c.fd);
  ::close(m_loopWake);
  ::close(m_selfWake);
}

void AdminSocket::RunChanges(const std::function<json(const json&, const Actor&)>& handle,
                             const std::function<void()>& commit) {
  // Draining before the swap means a change queued after the swap signals again, and no wake is
  // lost.
  Drain(m_loopWake);
  std::deque<Change> changes;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    changes.swap(m_changes);
  }
  if (changes.empty()) return;
  std::vector<std::pair<uint64_t, json>> answers;
  for (auto& [id, request, who] : changes) {
    json reply;
    try {
      reply = handle(request, who);
    } catch (const std::exception& e) {
      reply = Fail(std::string("failed: ") + e.what());
    }
    answers.emplace_back(id, std::move(reply));
  }
  auto post = [&] {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (auto& a : answers) m_answers.push_back(std::move(a));
    }
    Signal(m_selfWake);
  };
  try {
    commit();
  } catch (const std::exception& e) {
    // If commit throws, every reply in the batch becomes a "not stored" failure, so no client is
    // told ok; each client is still answered before the exception reaches the caller.
    for (auto& a : answers) a.second = Fail(std::string("not stored: ") + e.what());
    post();
    throw;
  }
  post();
}

void AdminSocket::Accept() {
  for (;;) {
    int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Accepting stops at the first failure, normally no pending connection on the non-blocking
    // socket.
    if (fd < 0) return;
    ucred peer{};
    socklen_t length = sizeof peer;
    // A peer is refused when the table is full, its credentials cannot be read, or its uid is
    // neither this process's nor root.
    if (m_clients.size() >= kMaxClients || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != ::getuid() && peer.uid != 0)) {
      ::close(fd);
      continue;
    }
    m_clients.push_back({fd, m_nextId++, peer.uid, {}, {}, Clock::now() + kDeadline});
  }
}

void AdminSocket::Answer(Client& c, const json& reply) {
  c.out = DumpJson(reply) + "\n";
  c.answered = true;
  c.queued = false;
  // The deadline restarts here: the client then has kDeadline to read its answer.
  c.deadline = Clock::now() + kDeadline;
}

void AdminSocket::Dispatch(Client& c) {
  // Only the text before the first newline is parsed, and bad JSON gives a discarded value instead
  // of an exception.
  json request = json::parse(c.in.substr(0, c.in.find('\n')), nullptr, false);
  if (request.is_discarded()) return Answer(c, Fail("not JSON"));
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
    return Answer(c, Fail("no command"));
  try {
    // A result from the reader is answered at once; without one, the request is queued as a change
    // for the call loop.
    if (auto result = m_reader.Command(request, static_cast<int64_t>(std::time(nullptr))))
      return Answer(c, {{"ok", true}, {"result", std::move(*result)}});
  } catch (const std::exception& e) {
    return Answer(c, Fail(std::string("failed: ") + e.what()));
  }
  // A queued client is polled for nothing and is exempt from its deadline until its answer
  // arrives.
  c.queued = true;
  Actor who = AdminActor(c.uid);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changes.push_back(Change{c.id, std::move(request), std::move(who)});
  }
  Signal(m_loopWake);
}

void AdminSocket::Read(Client& c) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      c.in.append(chunk, static_cast<size_t>(n));
      // The size is checked after each chunk, so in can grow up to one chunk past kMaxRequest.
      if (c.in.size() > kMaxRequest) return Answer(c, Fail("request too long"));
      continue;
    }
    // The request ends at its newline, or when the client stops sending.
    if (n == 0 || c.in.find('\n') != std::string::npos) break;
    // Nothing more to read yet: the client keeps its deadline and is polled again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    c.deadline = Clock::time_point::min();  // a broken connection: dropped below
    return;
  }
  if (!c.in.empty()) Dispatch(c);
  else c.deadline = Clock::time_point::min();
}

void AdminSocket::Run() {
  for (;;) {
    // fds[0] and fds[1] are the wake and listen sockets, and fds[2 + i] is m_clients[i]. Clients
    // are added by Accept only at the loop's end, so these indices hold until then.
    std::vector<pollfd> fds{{m_selfWake, POLLIN, 0}, {m_listen, POLLIN, 0}};
    auto next = Clock::now() + std::chrono::seconds(1);
    for (auto& c : m_clients) {
      fds.push_back({c.fd, static_cast<short>(c.answered ? POLLOUT : c.queued ? 0 : POLLIN), 0});
      if (!c.queued) next = std::min(next, c.deadline);
    }
    // duration_cast truncates, so 1 ms is added to avoid waking just before a deadline. For
    // example, 2.3 ms left gives 2 + 1 = 3. The clamp keeps the wait between 0 and 1000 ms.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait + 1, 0, 1000)));
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop) return;
    }
    if (fds[0].revents & POLLIN) {
      Drain(m_selfWake);
      std::vector<std::pair<uint64_t, json>> answers;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        answers.swap(m_answers);
      }
      // An answer whose id matches no client is dropped.
      for (auto& [id, reply] : answers)
        for (auto& c : m_clients)
          if (c.id == id) Answer(c, reply);
    }
    for (size_t i = 0; i < m_clients.size(); ++i) {
      Client& c = m_clients[i];
      short revents = fds[2 + i].revents;
      if (c.queued || c.answered || !(revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Read(c);
    }
    for (auto& c : m_clients) {
      while (c.answered && !c.out.empty()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A failed send clears out, so the
        // client counts as done and is closed below.
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          c.out.clear();
          break;
        }
        c.out.erase(0, static_cast<size_t>(n));
      }
    }
    auto now = Clock::now();
    // A long report may have kept this thread from a request that came in time: look once more.
    for (auto& c : m_clients)
      if (!c.queued && !c.answered && now >= c.deadline && c.deadline != Clock::time_point::min()) Read(c);
    std::erase_if(m_clients, [&](Client& c) {
      // A client that is past its deadline is dropped even if answered, unless it is queued. This
      // includes clients marked with time_point::min.
      bool done = (c.answered && c.out.empty()) || (!c.queued && now >= c.deadline);
      if (done) ::close(c.fd);
      return done;
    });
    if (fds[1].revents & POLLIN) Accept();
  }
}

}  // namespace meterd
