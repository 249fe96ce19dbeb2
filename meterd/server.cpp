// The event loop. Calls are taken in batches: one transaction, committed before any reply or
// notification leaves, so that a reply the agent saw is never lost to a crash. A failing call,
// report, admin command or commit is rolled back and answered as a failure; the loop goes on.
#include "meterd/server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fmt/core.h>

#include "meterd/admin.h"
#include "meterd/log.h"
#include "meterd/admin/admin_socket.h"
#include "meterd/admin/http_server.h"
#include "meterd/admin/reader.h"
#include "meterd/site/site.h"
#include "meterd/store/unanswered.h"
#include "meterd/udp_batch.h"
#include "protocol/procedures.h"
#include "protocol/wire_records.h"

namespace meterd {

namespace {

constexpr int kBatch = 256;
// Larger than any call or report has to be: what follows a call's or a report's record is not
// read, so a longer datagram, cut here, is answered as it would be whole.
constexpr size_t kDatagramRoom = 2048;
static_assert(kDatagramRoom >= 12 + std::max({kAppRecordWire, kWaitRecordWire, kRegistrationRecordWire}) &&
              kDatagramRoom >= 394);
constexpr size_t kExpirySlice = 250;
// An agent waits 0.75 s for a reply and then calls again; a reply arriving later is read as the
// answer to its next call. A call that waited this long gets none: the agent's recovery
// (register again, repeat) is recognised instead.
constexpr int64_t kReplyDeadlineNs = 600'000'000;

// What an instance answers without its database: the agent's handshake asks these before it
// registers. Everything else waits for the database; while it does not answer the call gets no
// reply, so the agent takes this instance for lost and registers with another. (Answered 151,
// the agent's library would bind to this same instance again: a reply clears its mark.)
bool AnsweredWithoutDatabase(uint16_t procedure) {
  return procedure == static_cast<uint16_t>(Procedure::kGetVersion) ||
         procedure == static_cast<uint16_t>(Procedure::kGetServiceInfo) ||
         procedure == static_cast<uint16_t>(Procedure::kGetNotifyAddress);
}

int OpenUdp(const std::string& host, uint16_t port, Address& bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("cannot open a UDP socket");
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + host);
  socklen_t length = sizeof in;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
    ::close(fd);
    throw std::runtime_error(fmt::format("cannot bind {}:{}: {}", host, port, std::strerror(errno)));
  }
  bound = ToAddress(in);
  int stamp = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);
  if (in.sin_addr.s_addr == htonl(INADDR_ANY)) {
    // Every address: learn which one each datagram reached, to answer from it.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  return fd;
}


std::string Format(const Address& a) { return fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], a[4] << 8 | a[5]); }

// Only a socket that nobody answers on is ours to replace: an ordinary file of that name is
// someone's data, and a socket that answers belongs to a meterd that is still serving.
void ClearAdminPath(const std::string& path, const sockaddr_un& un) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw std::runtime_error("cannot use " + path + " as the admin socket: " + std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode))
    throw std::runtime_error(path + " exists and is not a socket: give --admin-socket a path of its own");
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&un), sizeof un);
  int error = errno;
  ::close(probe);
  if (rc == 0 || error == EAGAIN)
    throw std::runtime_error("another meterd answers on " + path + ": give this one --admin-socket of its own");
  if (error != ECONNREFUSED && error != ENOENT)
    throw std::runtime_error("cannot tell whether " + path + " is in use: " + std::strerror(error));
  ::unlink(path.c_str());  // left behind by a meterd that ended without removing it
}

// The admin socket is the owner's alone: the file is 0600 and every peer is checked.
int OpenAdmin(const std::string& path, struct stat& bound) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.size() >= sizeof un.sun_path) throw std::runtime_error("admin socket path too long: " + path);
  std::strcpy(un.sun_path, path.c_str());
  ClearAdminPath(path, un);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0 || ::lstat(path.c_str(), &bound) != 0) {
    int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(error));
  }
  return fd;
}

}  // namespace

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

Server::Server(ServerOptions options) : m_options(std::move(options)) {
  if (m_options.adminSocket.empty()) m_options.adminSocket = m_options.dataFolder + "/meterd.sock";
  if (m_options.store.empty()) m_options.store = "sqlite:" + m_options.dataFolder + "/meterd.db";
  // The ports first: an instance is known by its call address unless it is given a name.
  m_rpc = OpenUdp(m_options.address, m_options.rpcPort, m_rpcAddress);
  m_datagram = OpenUdp(m_options.address, m_options.datagramPort, m_datagramAddress);
  m_anyAddress = m_rpcAddress[0] == 0 && m_rpcAddress[1] == 0 && m_rpcAddress[2] == 0 && m_rpcAddress[3] == 0;
  m_options.settings.instanceAddress = Format(m_rpcAddress);
  if (m_options.instance.empty()) m_options.instance = m_options.settings.instanceAddress;
  m_options.settings.instance = m_options.instance;
  try {
    m_store = OpenStore(m_options.store, m_options.instance, false, m_options.dataFolder);
    m_ledger = std::make_unique<Ledger>(*m_store, m_options.settings);
  } catch (...) {
    ::close(m_rpc);
    ::close(m_datagram);
    throw;
  }
  // Agents could not reach us while we were down: their silence counts from now.
  m_ledger->RestartClocks(Now());
  m_admin = OpenAdmin(m_options.adminSocket, m_adminFile);
  m_protocol = std::make_unique<Protocol>(*m_ledger, m_datagramAddress);
  m_received = std::make_unique<ReceiveBatch>(kBatch, kDatagramRoom);
  m_outgoing = std::make_unique<SendBatch>(kBatch);
  // Listings, reports and the web view read through connections of their own.
  std::string database = m_store->ReaderSpec();
  m_adminSocket = std::make_unique<meterd::AdminSocket>(m_admin, database);
  if (!m_options.http.empty())
    m_http = std::make_unique<HttpServer>(m_options.http, m_options.httpTokenFile, database, m_metrics);
}

std::string Server::HttpAddress() const { return m_http ? m_http->Address() : std::string(); }

Server::~Server() {
  m_http.reset();
  m_adminSocket.reset();
  for (int fd : {m_rpc, m_datagram, m_admin})
    if (fd >= 0) ::close(fd);
  // Only the socket this process made: what another put there since is left alone.
  struct stat st {};
  if (m_admin >= 0 && ::lstat(m_options.adminSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_dev == m_adminFile.st_dev && st.st_ino == m_adminFile.st_ino)
    ::unlink(m_options.adminSocket.c_str());
}

// Queued in the outgoing batch; sent when it is full and at the end of the caller's batch.
void Server::SendFrom(int fd, const Address& to, const Address& local, const uint8_t* data, size_t size) {
  if (m_outgoing->Full()) m_outgoing->Flush(fd);
  // Leave from the address the agent knows us by: it accepts nothing from any other.
  bool named = m_anyAddress && (local[0] | local[1] | local[2] | local[3]) != 0;
  m_outgoing->Add(to, named ? local : Address{}, data, size);
}

void Server::Send(const std::vector<Notification>& notifications) {
  for (auto& n : notifications) SendFrom(m_datagram, n.to, n.from, n.bytes.data(), n.bytes.size());
  m_outgoing->Flush(m_datagram);
  m_metrics.CountNotifications(notifications.size());
}

void Server::Recover(const char* what, const std::exception& error) {
  m_store->Rollback();
  if (!m_writesFailing) spdlog::error("{} failed, nothing of it kept: {}", what, error.what());
  try {
    m_ledger->Reload();
  } catch (const std::exception& e) {
    // The next transaction reads it all again; a database that is gone is told once.
    if (!m_writesFailing) spdlog::error("cannot read the database back: {}", e.what());
  }
}

void Server::CommitSucceeded(bool wrote) {
  // A transaction that only read proves nothing about writes.
  if (!m_writesFailing || !wrote) return;
  m_writesFailing = false;
  spdlog::info("writes to the database work again");
}

Server::Ended Server::RunInTransaction(Kind kind, const char* what, const Body& body, std::string* whyNotBegun) {
  using Clock = std::chrono::steady_clock;
  for (bool guess = kind == Kind::kCalls;; guess = false) {
    m_unanswered = false;
    if (kind != Kind::kChanges) m_store->Brief();
    try {
      SiteStore* site = m_store->Site();
      guess && site ? site->BeginOnGuess() : m_store->Begin();
    } catch (const std::exception& e) {
      m_unanswered = dynamic_cast<const DatabaseUnanswered*>(&e) != nullptr;
      if (kind == Kind::kUpkeep) {
        Recover(what, e);
        m_writesFailing = true;
        return Ended::kFailed;
      }
      // Nothing began, so nothing needs undoing.
      if (!m_writesFailing) spdlog::error("cannot begin a transaction: {}", e.what());
      m_writesFailing = true;
      if (whyNotBegun) *whyNotBegun = e.what();
      return Ended::kNotBegun;
    }
    m_onGuess = guess;
    bool committed = false;
    auto commit = [&](bool wrote) {
      auto start = Clock::now();
      m_store->Commit();
      if (kind == Kind::kCalls) m_metrics.ObserveCommit(Clock::now() - start);
      committed = true;
      CommitSucceeded(wrote);
    };
    try {
      bool wrote = body(commit);
      // Also when the body had nothing to do: no transaction stays open into the next one.
      if (!committed) commit(wrote);
      m_onGuess = false;
      return Ended::kCommitted;
    } catch (const std::exception& e) {
      m_onGuess = false;
      if (guess && GuessFailed()) {
        // Nothing of it stands: it runs again on what the database holds, and the plain
        // transaction's start reads back what the guessed work changed in memory.
        m_metrics.CountRedo();
        m_store->Rollback();
        continue;
      }
      m_unanswered = dynamic_cast<const DatabaseUnanswered*>(&e) != nullptr;
      Recover(what, e);
      m_writesFailing = true;
      return Ended::kFailed;
    }
  }
}

template <typename Work, typename Failed>
bool Server::OneOfBatch(Work&& work, Failed&& failed) {
  try {
    m_store->Savepoint();
    work();
    m_store->ReleaseSavepoint();
    return true;
  } catch (const std::exception& e) {
    // A wrong guess undoes the whole batch, which runs again.
    if (m_onGuess && GuessFailed()) throw;
    m_store->RollbackToSavepoint();
    failed(e);
    return false;
  }
}

Server::Call Server::Arrived(size_t i, std::chrono::steady_clock::time_point received) const {
  const uint8_t* data = m_received->Data(i);
  Address local = m_anyAddress ? m_received->Local(i) : m_rpcAddress;
  return Call{ToAddress(m_received->From(i)), local, {}, true, false, CallProcedure(data, m_received->Length(i)),
              received, m_received->ArrivedNs(i)};
}

bool Server::HandleCalls(size_t count, int64_t now, std::chrono::steady_clock::time_point received) {
  m_calls.clear();
  m_notifications.clear();
  bool wrote = false;
  timespec clock{};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  const int64_t realNs = int64_t{clock.tv_sec} * 1'000'000'000 + clock.tv_nsec;
  size_t late = 0;
  for (size_t i = 0; i < count; ++i) {
    Call call = Arrived(i, received);
    // Its agent gave up on it and asks again, here or at another instance (after this process
    // was stopped, say): done now, it would be done twice.
    if (call.arrivedNs != 0 && realNs - call.arrivedNs > kReplyDeadlineNs &&
        !AnsweredWithoutDatabase(call.procedure)) {
      ++late;
      continue;
    }
    int64_t before = m_store->Changes(), touchesBefore = m_ledger->TouchWrites();
    size_t notified = m_notifications.size();
    // Only a failing call is undone; the batch's other calls stand.
    OneOfBatch(
        [&] {
          call.reply = m_protocol->HandleCall(m_received->Data(i), m_received->Length(i), call.from, call.local, now,
                                              m_notifications);
        },
        [&](const std::exception& e) {
          m_notifications.resize(notified);
          if (InMeasure("call failed")) spdlog::error("a call from {} failed: {}", Format(call.from), e.what());
          try {
            m_ledger->Reload();
          } catch (const std::exception&) {
          }
          call.reply = RejectingReply(kServiceFailure);
        });
    // A keep-alive whose only write was the stored last-seen time still stands if that is lost.
    call.wrote = m_store->Changes() - before != m_ledger->TouchWrites() - touchesBefore;
    wrote = wrote || call.wrote;
    if (!call.reply.empty()) m_calls.push_back(std::move(call));
  }
  if (late != 0 && InMeasure("late"))
    spdlog::warn("{} call(s) came too late for their agents' allowance; left undone", late);
  return wrote;
}

void Server::ServeCalls(int64_t now) {
  using Clock = std::chrono::steady_clock;
  size_t count = m_received->Receive(m_rpc);
  if (count == 0) return;
  auto received = Clock::now();
  auto& calls = m_calls;
  Ended ended = RunInTransaction(Kind::kCalls, "a batch of calls",
                                 [&](const auto&) { return HandleCalls(count, now, received); });
  if (ended != Ended::kCommitted && m_unanswered) {
    // Cut from the database: its agents are sent elsewhere (see AnsweredWithoutDatabase).
    calls.clear();
    m_notifications.clear();
    for (size_t i = 0; i < count; ++i) {
      Call call = Arrived(i, received);
      if (!AnsweredWithoutDatabase(call.procedure)) continue;
      call.reply = m_protocol->HandleCall(m_received->Data(i), m_received->Length(i), call.from, call.local, now,
                                          m_notifications);
      calls.push_back(std::move(call));
    }
    if (calls.size() < count && InMeasure("unanswered"))
      spdlog::warn("{} call(s) left unanswered: the database does not answer", count - calls.size());
  } else if (ended == Ended::kNotBegun) {
    calls.clear();
    m_notifications.clear();
    for (size_t i = 0; i < count; ++i) {
      Call call = Arrived(i, received);
      call.reply = RejectingReply(kStorageFailure);
      calls.push_back(std::move(call));
    }
  } else if (ended == Ended::kFailed) {
    // Reads stand; what was to be written is answered as a failure the agent retries.
    for (auto& c : calls)
      if (c.wrote) c.reply = RejectingReply(kStorageFailure);
    m_notifications.clear();
  }
  timespec clock{};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  int64_t realNs = int64_t{clock.tv_sec} * 1'000'000'000 + clock.tv_nsec;
  size_t withheld = 0;
  for (auto& c : calls) {
    if (c.arrivedNs != 0 && realNs - c.arrivedNs > kReplyDeadlineNs) {
      c.withheld = true;
      ++withheld;
      continue;
    }
    SendFrom(m_rpc, c.from, c.local, c.reply.data(), c.reply.size());
  }
  m_outgoing->Flush(m_rpc);
  auto sent = Clock::now();
  for (auto& c : calls)
    if (!c.withheld) m_metrics.ObserveCall(c.procedure, c.reply, sent - c.received);
  if (withheld != 0 && InMeasure("withheld"))
    spdlog::warn("{} call(s) waited past the agents' allowance; their replies were withheld", withheld);
  Send(m_notifications);
}

void Server::ServeReports(int64_t now) {
  size_t count = m_received->Receive(m_datagram);
  if (count == 0) return;
  Ended ended = RunInTransaction(Kind::kUpkeep, "a batch of event reports", [&](const auto&) {
    int64_t before = m_store->Changes();
    for (size_t i = 0; i < count; ++i) {
      Address from = ToAddress(m_received->From(i));
      OneOfBatch([&] { m_protocol->HandleReport(m_received->Data(i), m_received->Length(i), from, now); },
                 [&](const std::exception& e) {
                   if (InMeasure("report failed")) spdlog::error("a report from {} failed: {}", Format(from), e.what());
                 });
    }
    return m_store->Changes() != before;
  });
  // Reports carry no reply and agents do not repeat them: they are lost, nothing else is.
  if (ended == Ended::kFailed)
    while (m_received->Receive(m_datagram) != 0) {
    }
}

// Changes from meterctl, handed over by the admin socket's thread; listings never come here.
void Server::ServeAdmin(int64_t now) {
  std::vector<Notification> notifications;
  std::string why;
  Ended ended = RunInTransaction(
      Kind::kChanges, "an admin command",
      [&](const std::function<void(bool)>& commit) {
        bool wrote = false;
        m_adminSocket->RunChanges(
            [&](const nlohmann::json& request, const Actor& who) {
              // A failing command is undone alone; the others handed over with it stand.
              int64_t before = m_store->Changes();
              nlohmann::json reply;
              OneOfBatch([&] { reply = HandleAdmin(*m_ledger, request, who, now, notifications); },
                         [&](const std::exception&) {
                           m_ledger->Reload();
                           throw;  // the command's answer tells why
                         });
              wrote = wrote || m_store->Changes() != before;
              return reply;
            },
            [&] { commit(wrote); });
        return wrote;
      },
      &why);
  if (ended == Ended::kNotBegun) {
    // The waiting changes are answered as failures, which also empties the hand-over, or the
    // loop would wake for them again at once.
    m_adminSocket->RunChanges(
        [&](const nlohmann::json&, const Actor&) -> nlohmann::json { throw std::runtime_error(why); }, [] {});
    return;
  }
  if (ended == Ended::kFailed) notifications.clear();
  Send(notifications);
}

bool Server::ExpireSlice(int64_t now) {
  std::vector<Notification> notifications;
  bool more = false;
  Ended ended = RunInTransaction(Kind::kUpkeep, "expiry", [&](const auto&) {
    int64_t before = m_store->Changes();
    m_ledger->site().Tick(now, notifications);
    more = m_ledger->Expire(now, notifications, kExpirySlice);
    return m_store->Changes() != before;
  });
  if (ended == Ended::kFailed) return false;
  Send(notifications);
  return more;
}

// The database file deleted (or replaced) under us: the store writes what its connection still
// holds back to the path, and everything that had the old file open opens the new one.
void Server::CheckDatabaseFile() {
  auto reopen = m_store->WriteBackIfReplaced();
  if (!reopen) return;
  std::string path = m_store->Path();
  auto memory = m_ledger->Registrations();
  // The readers let go of the old file too, or they would go on reading what is gone.
  std::vector<Reader*> readers{&m_adminSocket->reader()};
  if (m_http) readers.push_back(&m_http->reader());
  for (Reader* r : readers) r->Close();
  m_protocol.reset();
  m_ledger.reset();
  m_store.reset();
  m_store = reopen();
  m_ledger = std::make_unique<Ledger>(*m_store, m_options.settings);
  m_ledger->KeepVolatile(memory);
  m_protocol = std::make_unique<Protocol>(*m_ledger, m_datagramAddress);
  for (Reader* r : readers) r->Open();
  spdlog::warn("{} was deleted or replaced while in use; written back from memory", path);
}

void Server::Run(const std::atomic<bool>& stop, const std::function<void()>& turned) {
  int64_t lastSecond = 0;
  bool moreToExpire = false;
  while (!stop.load()) {
    // The last one: another instance wakes this one through the shared database (-1: none).
    pollfd fds[4] = {{m_rpc, POLLIN, 0},
                     {m_datagram, POLLIN, 0},
                     {m_adminSocket->LoopFd(), POLLIN, 0},
                     {m_store->Site() ? m_store->Site()->WakeFd() : -1, POLLIN, 0}};
    // A long expiry goes on in slices, with the calls that came meanwhile served in between.
    int ready = ::poll(fds, 4, moreToExpire ? 0 : 500);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    int64_t now = Now();
    if (turned) turned();
    if (ready > 0) {
      if (fds[0].revents & POLLIN) ServeCalls(now);
      if (fds[1].revents & POLLIN) ServeReports(now);
      if (fds[2].revents & POLLIN) ServeAdmin(now);
    }
    // Notifications left here by another instance go out at once (they ride on expiry's pass).
    bool woken = m_store->Site() && m_store->Site()->TakeWakes();
    if (now != lastSecond || woken) {
      lastSecond = now;
      TickLog();
      CheckDatabaseFile();
      moreToExpire = ExpireSlice(now);
    } else if (moreToExpire) {
      moreToExpire = ExpireSlice(now);
    }
  }
}

}  // namespace meterd
