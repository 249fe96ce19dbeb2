// meterd's one event loop: the RPC port, the datagram port, the admin socket and the clock.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "meterd/admin/metrics.h"
#include "meterd/ledger/ledger.h"
#include "meterd/protocol.h"
#include "meterd/store/store.h"

namespace meterd {

class AdminSocket;
class HttpServer;
class ReceiveBatch;
class SendBatch;

struct ServerOptions {
  std::string dataFolder;
  // sqlite:PATH or postgresql://...; empty: the data folder's own database.
  std::string store;
  // This instance's name on a shared store; empty: ADDRESS:PORT of its call port.
  std::string instance;
  std::string address = "127.0.0.1";
  uint16_t rpcPort = 0;       // 0: any free port
  uint16_t datagramPort = 0;  // 0: any free port
  std::string adminSocket;    // default: <data>/meterd.sock
  std::string http;           // ADDRESS:PORT of the web view; empty: none
  std::string httpTokenFile;  // the bearer token of the web view
  Settings settings;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Address& RpcAddress() const { return m_rpcAddress; }
  const Address& DatagramAddress() const { return m_datagramAddress; }
  const std::string& AdminSocket() const { return m_options.adminSocket; }
  Ledger& ledger() { return *m_ledger; }
  Store& store() { return *m_store; }
  std::string HttpAddress() const;  // empty without --http
  // turned, when given, is called each time the loop turns (at least every half second while
  // it is not stuck): the watchdog's sign of life.
  void Run(const std::atomic<bool>& stop, const std::function<void()>& turned = {});

 private:
  // How a transaction of the loop begins, and who answers for a begin that failed.
  enum class Kind {
    // A batch of calls: begins on a guess that no other instance wrote meanwhile, and runs once
    // more in a plain transaction when that was wrong; the caller answers a failed begin; its
    // commit is timed.
    kCalls,
    // Changes from meterctl: the caller answers a failed begin.
    kChanges,
    // Reports and expiry: a failed begin is a failure like any other.
    kUpkeep,
  };
  enum class Ended { kCommitted, kNotBegun, kFailed };
  // The body does the work and says whether it wrote; it may commit sooner itself, through the
  // function it is handed (with what it wrote), as the admin socket does before it answers.
  using Body = std::function<bool(const std::function<void(bool wrote)>& commit)>;
  // The one shell of the loop's transactions: begin, the body, commit. A failure undoes all of
  // it, in the database and in memory (Recover); kNotBegun comes with why, for the caller's
  // answers.
  Ended RunInTransaction(Kind kind, const char* what, const Body& body, std::string* whyNotBegun = nullptr);
  // One call, report or command of a batch in a savepoint of its own: when it fails, only its
  // changes are undone and `failed` hears why, and the batch goes on; false then.
  template <typename Work, typename Failed>
  bool OneOfBatch(Work&& work, Failed&& failed);

  void ServeCalls(int64_t now);
  // The batch just received, its replies in m_calls; true when it wrote.
  bool HandleCalls(size_t count, int64_t now, std::chrono::steady_clock::time_point received);
  void ServeReports(int64_t now);
  void ServeAdmin(int64_t now);
  // One slice of expiry; true when more registrations wait to be dropped.
  bool ExpireSlice(int64_t now);
  void Send(const std::vector<Notification>& notifications);
  void SendFrom(int fd, const Address& to, const Address& local, const uint8_t* data, size_t size);
  // After a failed transaction: the database is as before it, and so must memory be.
  void Recover(const char* what, const std::exception& error);
  // The guess a shared store's transaction began on was wrong: its work runs again.
  bool GuessFailed() const { return m_store->Site() && m_store->Site()->GuessFailed(); }
  void CommitSucceeded(bool wrote);
  void CheckDatabaseFile();

  // One call of a batch, from its arrival to its reply.
  struct Call {
    Address from, local;
    std::vector<uint8_t> reply;
    bool wrote, withheld;
    uint16_t procedure;
    std::chrono::steady_clock::time_point received;
    int64_t arrivedNs;
  };
  // The received batch's call i, not yet answered.
  Call Arrived(size_t i, std::chrono::steady_clock::time_point received) const;

  ServerOptions m_options;
  Metrics m_metrics;
  std::unique_ptr<Store> m_store;
  std::unique_ptr<Ledger> m_ledger;
  std::unique_ptr<Protocol> m_protocol;
  int m_rpc = -1, m_datagram = -1, m_admin = -1;
  struct stat m_adminFile {};  // the socket file we made, known by device and inode
  std::unique_ptr<meterd::AdminSocket> m_adminSocket;  // its thread answers listings from the reader
  std::unique_ptr<HttpServer> m_http;
  Address m_rpcAddress{}, m_datagramAddress{};
  bool m_anyAddress = false;  // bound to 0.0.0.0: replies and notifications name their source
  bool m_writesFailing = false;
  bool m_onGuess = false;  // the open transaction began on a guess
  bool m_unanswered = false;  // the last transaction failed because the database did not answer
  // Kept from batch to batch, so that their room is taken once.
  std::unique_ptr<ReceiveBatch> m_received;
  std::unique_ptr<SendBatch> m_outgoing;
  std::vector<Call> m_calls;
  std::vector<Notification> m_notifications;
};


int64_t Now();

}  // namespace meterd
