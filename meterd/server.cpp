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
#include "meterd/udp_batch.h"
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
    m_store = OpenStore(m_options.store, m_options.instance);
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

// One attempt at the batch just received, its replies in m_calls; false when it began on a
// wrong guess and nothing of it stands.
bool Server::HandleCalls(size_t count, int64_t now, std::chrono::steady_clock::time_point received, bool guess) {
  using Clock = std::chrono::steady_clock;
  auto& calls = m_calls;
  calls.clear();
  m_notifications.clear();
  bool inTransaction = true;
  try {
    guess ? m_store->BeginOnGuess() : m_store->Begin();
  } catch (const std::exception& e) {
    inTransaction = false;
    if (!m_writesFailing) spdlog::error("cannot begin a transaction: {}", e.what());
    m_writesFailing = true;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* data = m_received->Data(i);
    size_t n = m_received->Length(i);
    Address peer = ToAddress(m_received->From(i));
    Address local = m_anyAddress ? m_received->Local(i) : m_rpcAddress;
    Call call{peer, local, {}, true, false, CallProcedure(data, n), received, m_received->ArrivedNs(i)};
    if (!inTransaction) {
      call.reply = RejectingReply(kStorageFailure);
      calls.push_back(std::move(call));
      continue;
    }
    int64_t before = m_store->Changes(), touchesBefore = m_ledger->TouchWrites();
    size_t notified = m_notifications.size();
    try {
      m_store->Savepoint();
      call.reply = m_protocol->HandleCall(data, n, peer, local, now, m_notifications);
      m_store->ReleaseSavepoint();
    } catch (const std::exception& e) {
      if (guess && m_store->GuessFailed()) return false;
      // Only this call is undone; the batch's other calls stand.
      m_store->RollbackToSavepoint();
      m_notifications.resize(notified);
      if (InMeasure("call failed")) spdlog::error("a call from {} failed: {}", Format(peer), e.what());
      try {
        m_ledger->Reload();
      } catch (const std::exception&) {
      }
      call.reply = RejectingReply(kServiceFailure);
    }
    // A keep-alive whose only write was the stored last-seen time still stands if that is lost.
    call.wrote = m_store->Changes() - before != m_ledger->TouchWrites() - touchesBefore;
    if (!call.reply.empty()) calls.push_back(std::move(call));
  }
  if (!inTransaction) return true;
  bool wrote = std::any_of(calls.begin(), calls.end(), [](const Call& c) { return c.wrote; });
  try {
    auto commit = Clock::now();
    m_store->Commit();
    m_metrics.ObserveCommit(Clock::now() - commit);
    CommitSucceeded(wrote);
  } catch (const std::exception& e) {
    if (guess && m_store->GuessFailed()) return false;
    Recover("a batch of calls", e);
    m_writesFailing = true;
    // Reads stand; what was to be written is answered as a failure the agent retries.
    for (auto& c : calls)
      if (c.wrote) c.reply = RejectingReply(kStorageFailure);
    m_notifications.clear();
  }
  return true;
}

void Server::ServeCalls(int64_t now) {
  using Clock = std::chrono::steady_clock;
  size_t count = m_received->Receive(m_rpc);
  if (count == 0) return;
  auto received = Clock::now();
  auto& calls = m_calls;
  // The first attempt may start on a guess that no other instance wrote meanwhile. When the
  // guess was wrong, the batch runs again on what the database holds: the plain transaction's
  // start reads again what the guessed work changed in memory.
  if (!HandleCalls(count, now, received, true)) {
    m_metrics.CountRedo();
    m_store->Rollback();
    HandleCalls(count, now, received, false);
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
  try {
    m_store->Begin();
    int64_t before = m_store->Changes();
    for (size_t i = 0; i < count; ++i) {
      Address from = ToAddress(m_received->From(i));
      try {
        m_store->Savepoint();
        m_protocol->HandleReport(m_received->Data(i), m_received->Length(i), from, now);
        m_store->ReleaseSavepoint();
      } catch (const std::exception& e) {
        m_store->RollbackToSavepoint();
        if (InMeasure("report failed")) spdlog::error("a report from {} failed: {}", Format(from), e.what());
      }
    }
    bool wrote = m_store->Changes() != before;
    m_store->Commit();
    CommitSucceeded(wrote);
  } catch (const std::exception& e) {
    // Reports carry no reply and agents do not repeat them: they are lost, nothing else is.
    Recover("a batch of event reports", e);
    m_writesFailing = true;
    while (m_received->Receive(m_datagram) != 0) {
    }
  }
}

// Changes from meterctl, handed over by the admin socket's thread; listings never come here.
void Server::ServeAdmin(int64_t now) {
  std::vector<Notification> notifications;
  try {
    m_store->Begin();
  } catch (const std::exception& e) {
    // Nothing began, so nothing needs undoing; the waiting changes are answered as failures,
    // which also empties the hand-over, or the loop would wake for them again at once.
    if (!m_writesFailing) spdlog::error("cannot begin a transaction: {}", e.what());
    m_writesFailing = true;
    std::string why = e.what();
    m_adminSocket->RunChanges([&](const nlohmann::json&) -> nlohmann::json { throw std::runtime_error(why); }, [] {});
    return;
  }
  bool wrote = false;
  try {
    m_adminSocket->RunChanges(
        [&](const nlohmann::json& request) {
          // A failing command is undone alone; the others handed over with it stand.
          int64_t before = m_store->Changes();
          m_store->Savepoint();
          try {
            auto reply = HandleAdmin(*m_ledger, request, now, notifications);
            m_store->ReleaseSavepoint();
            wrote = wrote || m_store->Changes() != before;
            return reply;
          } catch (const std::exception&) {
            m_store->RollbackToSavepoint();
            m_ledger->Reload();
            throw;
          }
        },
        [&] {
          m_store->Commit();
          CommitSucceeded(wrote);
        });
  } catch (const std::exception& e) {
    Recover("an admin command", e);
    m_writesFailing = true;
    notifications.clear();
  }
  Send(notifications);
}

bool Server::ExpireSlice(int64_t now) {
  std::vector<Notification> notifications;
  bool more = false;
  try {
    m_store->Begin();
    int64_t before = m_store->Changes();
    more = m_ledger->Expire(now, notifications, kExpirySlice);
    bool wrote = m_store->Changes() != before;
    m_store->Commit();
    CommitSucceeded(wrote);
  } catch (const std::exception& e) {
    Recover("expiry", e);
    m_writesFailing = true;
    return false;
  }
  Send(notifications);
  return more;
}

// The database file deleted (or replaced) under us: the open connection still holds every row,
// so write it back to its path and carry on with the new file.
void Server::CheckDatabaseFile() {
  if (!m_store->Replaced()) return;  // never on a database server
  std::string path = m_store->Path(), copy = path + ".restore";
  try {
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((copy + suffix).c_str());
    m_store->BackupTo(copy);
  } catch (const std::exception& e) {
    spdlog::error("{} is gone and cannot be written back: {}", path, e.what());
    return;
  }
  // A file put in its place by someone else is kept beside it, not overwritten.
  struct stat there {};
  if (::stat(path.c_str(), &there) == 0) ::rename(path.c_str(), (path + ".replaced").c_str());
  // Close the old file first: its write-ahead log still goes by the path's name.
  auto memory = m_ledger->Registrations();
  // The readers let go of the old file too, or they would go on reading what is gone.
  std::vector<Reader*> readers{&m_adminSocket->reader()};
  if (m_http) readers.push_back(&m_http->reader());
  for (Reader* r : readers) r->Close();
  m_protocol.reset();
  m_ledger.reset();
  m_store.reset();
  if (::rename(copy.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot put the database back at " + path + ": " + std::strerror(errno));
  m_store = std::make_unique<SqliteStore>(path);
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
                     {m_store->WakeFd(), POLLIN, 0}};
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
    bool woken = m_store->TakeWakes();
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
