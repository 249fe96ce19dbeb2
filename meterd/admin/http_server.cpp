// The web view on GNU libmicrohttpd, driven by a loop of our own. No client can starve the
// others: the loop never blocks on a socket, answers are computed by workers, and every
// connection is bounded in number (in all and per peer), in memory, in idle time and in the
// time it may take to send a request. No body is ever read: the view is read-only, so every
// request is answered on its headers alone. Every request passes the access check first, so
// with a token nothing (pages, API, metrics, unknown paths) answers without it.
#include "meterd/admin/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "meterd/admin/admin_socket.h"
#include "meterd/admin/audit.h"
#include "meterd/admin/capacity.h"
#include "meterd/admin/csv.h"
#include "meterd/admin/metrics.h"
#include "meterd/admin/period.h"
#include "meterd/admin/reader.h"
#include "meterd/admin/web_files.h"
#include "meterd/log.h"

namespace meterd {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// Limits. Together they bound the memory of the web view to about 16 MB whatever clients do.
constexpr unsigned kMostConnections = 512;
constexpr unsigned kMostPerPeer = 128;
constexpr size_t kConnectionMemory = 32 * 1024;  // the request's line and headers must fit
constexpr unsigned kIdleSeconds = 5;             // a keep-alive or silent connection
constexpr auto kRequestTime = std::chrono::seconds(10);  // from waiting for a request to its last header
constexpr auto kSendTime = std::chrono::seconds(60);     // for the answer to be taken
constexpr int kMostHeaders = 100;
constexpr int64_t kLargestBody = 64 * 1024;
constexpr auto kBindRetry = std::chrono::seconds(5);
constexpr int kWorkers = 2;
// Reports (a period's scan, the whole listings) have workers of their own, at a lower
// priority than the call loop's thread, so that on a busy machine the agents' calls come
// first; past this many waiting, a report is refused at once with 503 and Retry-After.
constexpr int kReportWorkers = 2;
constexpr size_t kMostReportsWaiting = 32;
constexpr int kReportNice = 5;

// A request as the routes see it: its headers and its query's arguments, decoded.
struct Request {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers, params;

  std::string get_header_value(const char* name) const {
    for (auto& [k, v] : headers)
      if (::strcasecmp(k.c_str(), name) == 0) return v;
    return std::string();
  }
  bool has_param(const char* name) const {
    for (auto& p : params)
      if (p.first == name) return true;
    return false;
  }
  std::string get_param_value(const char* name) const {
    for (auto& [k, v] : params)
      if (k == name) return v;
    return std::string();
  }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void set_header(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
  void set_content(std::string text, const char* type) {
    body = std::move(text);
    set_header("Content-Type", type);
  }
  void set_content(const char* data, size_t size, const char* type) { set_content(std::string(data, size), type); }
  void set_redirect(const char* to) {
    status = 302;
    set_header("Location", to);
  }
};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string Base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return std::string();
    bits = bits << 6 | static_cast<uint32_t>(v);
    if ((count += 6) >= 8) out += static_cast<char>(bits >> (count -= 8) & 0xFF);
  }
  return out;
}

// The token as a browser sends it (Basic, any user name) or as a script does (Bearer).
std::string PresentedToken(const Request& req) {
  std::string header = req.get_header_value("Authorization");
  if (header.size() > 7 && strncasecmp(header.c_str(), "Bearer ", 7) == 0) return Trim(header.substr(7));
  if (header.size() > 6 && strncasecmp(header.c_str(), "Basic ", 6) == 0) {
    std::string pair = Base64Decode(Trim(header.substr(6)));
    size_t colon = pair.find(':');
    return colon == std::string::npos ? std::string() : pair.substr(colon + 1);
  }
  return std::string();
}

bool IsLoopback(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

const char* ContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

int64_t Param(const Request& req, const char* name, int64_t otherwise) {
  if (!req.has_param(name)) return otherwise;
  std::string text = req.get_param_value(name);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument(std::string(name) + " is a whole number");
  return value;
}

Period ReadPeriod(const Request& req) {
  auto given = [&](const char* name) { return req.has_param(name) ? std::optional(Param(req, name, 0)) : std::nullopt; };
  return CheckPeriod(given("from"), given("to"), Param(req, "utc_offset", 0), static_cast<int64_t>(std::time(nullptr)));
}

// A page of a long table as the request asks: page, size (100 unless given), search, sort, order.
PageAsk ReadPageAsk(const Request& req, const std::vector<std::string>& sortable) {
  std::string order = req.get_param_value("order");
  if (!order.empty() && order != "asc" && order != "desc") throw std::invalid_argument("order is asc or desc");
  return CheckPageAsk(Param(req, "page", 1), Param(req, "size", 100), req.get_param_value("search"),
                      req.get_param_value("sort"), order == "desc", sortable);
}

// What reads a period's history or a whole listing: a report worker's.
bool IsReport(const std::string& path) {
  return path.starts_with("/api/usage") || path.starts_with("/api/report") || path.starts_with("/api/capacity");
}

bool AsksForAPage(const Request& req) {
  for (const char* name : {"page", "size", "search", "sort", "order"})
    if (req.has_param(name)) return true;
  return false;
}

// An answer over this size is a whole listing (agents, report, CSV): its memory is given back
// to the system after it, or each would leave meterd tens of megabytes bigger in its worker's
// arena. Paged answers are small and keep theirs for the next, which is faster.
constexpr size_t kGiveBackAfter = 1 << 20;

// The concurrent seats come from the Usage page's series; the other tables whole, as the page
// shows them filtered.
std::string UsageCsv(const json& usage, const json& table, const std::string& name) {
  if (name == "reported") return Csv({"program", "user", "runs", "seconds"}, table["rows"], {"app", "user", "runs", "seconds"});
  if (name == "users")
    return Csv({"program", "user", "grants", "denials", "runs", "seconds"}, table["rows"],
               {"app", "user", "grants", "denials", "runs", "seconds"});
  if (name == "days") return Csv({"day", "program", "denials", "peak"}, table["rows"], {"day", "program", "denials", "peak"});
  if (name == "waits") {
    json rows = table["rows"];
    for (auto& r : rows)  // a wait never served has no grant: an empty cell
      for (const char* key : {"granted", "waited"})
        if (r[key].is_null()) r[key] = "";
    return Csv({"time", "program", "user", "granted", "waited"}, rows, {"time", "program", "user", "granted", "waited"});
  }
  json rows = json::array();
  for (auto& p : usage["programs"])
    for (auto& point : p["series"])
      rows.push_back({{"time", point[0]}, {"program", p["name"]}, {"in_use", point[1]}, {"seats", p["seats"]}});
  return Csv({"time", "program", "in_use", "seats"}, rows, {"time", "program", "in_use", "seats"});
}

void Json(Response& res, const json& value) {
  res.set_content(DumpJson(value), "application/json");
}

// The capacity report, as JSON or as one CSV row per program.
void ServeCapacity(Reader& reader, const Request& req, Response& res) {
  auto now = static_cast<int64_t>(std::time(nullptr));
  auto param = [&](const char* name) { return req.has_param(name) ? std::optional(req.get_param_value(name)) : std::nullopt; };
  json report = Capacity(reader, ReadCapacityOptions(param, now), now);
  if (!req.path.ends_with(".csv")) return Json(res, report);
  res.set_content(CapacityCsv(report), "text/csv; charset=utf-8");
  res.set_header("Content-Disposition", "attachment; filename=\"meterd-capacity.csv\"");
}

// One connection, known to the loop only.
struct Peer {
  int fd;
  Clock::time_point deadline;  // cut off when this passes, unless a worker has its request
  bool working = false;
  bool cut = false;
};

// One request, from its headers to its answer; a worker fills in the answer.
struct Exchange {
  Request req;
  Response res;
  MHD_Connection* connection = nullptr;
  bool dispatched = false;  // handed to a worker
  std::atomic<bool> answered{false};
};

Peer* PeerOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Peer*>(info->socket_context) : nullptr;
}

// The library's callbacks are C: nothing may be thrown through them.
MHD_Result AddPair(void* cls, MHD_ValueKind, const char* key, const char* value) noexcept {
  try {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
  } catch (...) {
    return MHD_NO;
  }
}

MHD_Result Queue(MHD_Connection* c, const Response& res) {
  MHD_Response* r =
      MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(
      r, "Content-Security-Policy",
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
  for (auto& [name, value] : res.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
  MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(res.status), r);
  MHD_destroy_response(r);
  return queued;
}

void Refusal(Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

}  // namespace

struct HttpServer::Impl {
  Impl(const std::string& listen, const std::string& tokenFile, const std::string& databasePath, const Metrics& metrics);
  ~Impl();

  int Bind(std::string& error);
  bool Serve(int listenFd);
  std::string Address() const {
    std::lock_guard<std::mutex> lock(addressMutex);
    return address;
  }
  void Loop();
  void Work(bool reports);
  void Sweep();
  // Answers what can be answered on the headers alone; false lets the request through.
  bool Refuse(const Request& req, Response& res, int headerCount, MHD_Connection* c) const;
  void Route(const Request& req, Response& res);
  // The pages' listings and the usage tables; false for any other path.
  bool RoutePages(const Request& req, Response& res);

  static MHD_Result Answer(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                           const char* uploadData, size_t* uploadSize, void** requestContext) noexcept;
  static MHD_Result Take(Impl& s, MHD_Connection* c, const char* url, const char* method, const char* version,
                         const char* uploadData, size_t* uploadSize, void** requestContext);
  static void Completed(void* cls, MHD_Connection* c, void** requestContext, MHD_RequestTerminationCode) noexcept;
  static void Notify(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code) noexcept;
  static void Log(void*, const char* format, va_list args) noexcept;

  std::unique_ptr<Reader> reader;
  const Metrics& metrics;
  std::string token, host;
  int port = -1;

  mutable std::mutex addressMutex;
  std::string address;

  MHD_Daemon* daemon = nullptr;
  std::unordered_set<Peer*> peers;  // the loop's alone

  int answers = -1;  // an eventfd: a worker has answered, or the loop is to stop
  std::atomic<bool> stopping{false};
  std::mutex wakeMutex;
  std::condition_variable wake;
  std::thread loop;

  std::mutex jobsMutex;
  std::condition_variable jobsReady, reportsReady;
  std::deque<Exchange*> jobs, reports;
  std::vector<std::thread> workers;
};

std::string ReadTokenFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    throw std::runtime_error("cannot read the token file " + path + ": " + std::strerror(errno));
  if (st.st_mode & 077) throw std::runtime_error("the token file " + path + " must be private to its owner (chmod 600)");
  // Read, not merely opened: a folder or a file denied to us is unreadable, not short.
  std::string line(4096, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : ::read(fd, line.data(), line.size());
  int error = errno;
  if (fd >= 0) ::close(fd);
  if (n < 0) throw std::runtime_error("cannot read the token file " + path + ": " + std::strerror(error));
  line.resize(static_cast<size_t>(n));
  line = line.substr(0, line.find('\n'));
  std::string token = Trim(line);
  if (token.size() < 16) throw std::runtime_error("the token in " + path + " is shorter than 16 characters");
  return token;
}

bool SameToken(const std::string& given, const std::string& expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i)
    difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  return difference == 0;
}

HttpServer::Impl::Impl(const std::string& listen, const std::string& tokenFile, const std::string& databasePath,
                       const Metrics& metrics)
    : reader(std::make_unique<Reader>(databasePath, kWorkers + kReportWorkers)), metrics(metrics), address(listen) {
  size_t colon = listen.rfind(':');
  host = listen.substr(0, colon);
  if (colon != std::string::npos) {
    auto [end, error] = std::from_chars(listen.data() + colon + 1, listen.data() + listen.size(), port);
    if (error != std::errc() || end != listen.data() + listen.size()) port = -1;
  }
  in_addr probe{};
  if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &probe) != 1)
    throw std::runtime_error("--http takes IPv4ADDRESS:PORT, such as 127.0.0.1:7080");
  if (!tokenFile.empty()) token = ReadTokenFile(tokenFile);
  if (token.empty() && !IsLoopback(host))
    throw std::runtime_error("--http on " + host + " needs --http-token-file: only loopback is served without a token");

  answers = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (answers < 0) throw std::runtime_error(std::string("the web view: eventfd: ") + std::strerror(errno));
  std::string error;
  int fd = Bind(error);
  if (fd < 0 || !Serve(fd))
    spdlog::warn("the web view cannot listen on {} ({}); calls are served, and the address is tried again every {} s",
                 listen, error.empty() ? "cannot start" : error, kBindRetry.count());
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back([this] { Work(false); });
  for (int i = 0; i < kReportWorkers; ++i) workers.emplace_back([this] { Work(true); });
  loop = std::thread([this] { Loop(); });
}

HttpServer::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    stopping = true;
  }
  wake.notify_all();
  uint64_t one = 1;
  (void)!::write(answers, &one, sizeof one);
  loop.join();
  {
    std::lock_guard<std::mutex> lock(jobsMutex);
  }
  jobsReady.notify_all();
  reportsReady.notify_all();
  for (auto& w : workers) w.join();
  if (daemon) {
    // The workers have given every request back: let the loop take them before it stops.
    MHD_run(daemon);
    MHD_stop_daemon(daemon);
  }
  ::close(answers);
}

int HttpServer::Impl::Bind(std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  socklen_t size = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  std::lock_guard<std::mutex> lock(addressMutex);
  address = host + ":" + std::to_string(ntohs(a.sin_port));
  return fd;
}

bool HttpServer::Impl::Serve(int listenFd) {
  // No thread of its own: the loop runs it, so that it may cut off a connection between runs.
  daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &Answer, this,
      MHD_OPTION_EXTERNAL_LOGGER, &Log, this, MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_CONNECTION_LIMIT, kMostConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMostPerPeer, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &Completed, this,
      MHD_OPTION_NOTIFY_CONNECTION, &Notify, this, MHD_OPTION_END);
  if (!daemon) ::close(listenFd);
  return daemon != nullptr;
}

void HttpServer::Impl::Loop() {
  while (!stopping) {
    if (!daemon) {
      std::unique_lock<std::mutex> lock(wakeMutex);
      if (wake.wait_for(lock, kBindRetry, [this] { return stopping.load(); })) break;
      lock.unlock();
      std::string error;
      int fd = Bind(error);
      if (fd >= 0 && Serve(fd)) spdlog::info("the web view listens on {} now", Address());
      continue;
    }
    // The library's sockets, and the workers' word that an answer is ready (its own signal
    // for that does not always wake an outside loop). Woken at least 5 times a second for the
    // deadlines.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    pollfd p[2] = {{info ? info->epoll_fd : -1, POLLIN, 0}, {answers, POLLIN, 0}};
    int timeout = 200;
    MHD_UNSIGNED_LONG_LONG due = 0;
    if (MHD_get_timeout(daemon, &due) == MHD_YES && due < static_cast<MHD_UNSIGNED_LONG_LONG>(timeout))
      timeout = static_cast<int>(due);
    ::poll(p, 2, timeout);
    if (p[1].revents & POLLIN) {
      uint64_t count;
      (void)!::read(answers, &count, sizeof count);
    }
    MHD_run(daemon);
    Sweep();
  }
}

void HttpServer::Impl::Sweep() {
  auto now = Clock::now();
  for (Peer* p : peers)
    if (!p->working && !p->cut && now > p->deadline) {
      // The library sees the end of the stream at its next run and closes the connection.
      ::shutdown(p->fd, SHUT_RDWR);
      p->cut = true;
    }
}

void HttpServer::Impl::Work(bool forReports) {
  // Only this thread's priority: Linux takes a thread's id for a process's.
  if (forReports) (void)!::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kReportNice);
  std::deque<Exchange*>& queue = forReports ? reports : jobs;
  std::condition_variable& ready = forReports ? reportsReady : jobsReady;
  for (;;) {
    Exchange* x = nullptr;
    {
      std::unique_lock<std::mutex> lock(jobsMutex);
      ready.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      x = queue.front();
      queue.pop_front();
    }
    if (stopping) Refusal(x->res, 503, "meterd is stopping\n");
    else Route(x->req, x->res);
    bool large = x->res.body.size() > kGiveBackAfter;
    x->answered = true;
    MHD_resume_connection(x->connection);
    uint64_t one = 1;
    (void)!::write(answers, &one, sizeof one);
    if (large) ::malloc_trim(0);  // once the answer is on its way
  }
}

MHD_Result HttpServer::Impl::Answer(void* cls, MHD_Connection* c, const char* url, const char* method,
                                    const char* version, const char* uploadData, size_t* uploadSize,
                                    void** requestContext) noexcept {
  try {
    return Take(*static_cast<Impl*>(cls), c, url, method, version, uploadData, uploadSize, requestContext);
  } catch (...) {
    return MHD_NO;  // the library closes the connection; the request's context goes at its completion
  }
}

MHD_Result HttpServer::Impl::Take(Impl& s, MHD_Connection* c, const char* url, const char* method, const char*,
                                  const char*, size_t* uploadSize, void** requestContext) {
  Peer* peer = PeerOf(c);
  auto* x = static_cast<Exchange*>(*requestContext);
  if (!x) {
    x = new Exchange;
    *requestContext = x;
    x->connection = c;
    x->req.method = method;
    x->req.path = url;
    int headerCount = MHD_get_connection_values(c, MHD_HEADER_KIND, &AddPair, &x->req.headers);
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &AddPair, &x->req.params);
    // Answered on the headers: a body, if one is announced, is never read (and the connection
    // is closed after the answer).
    if (s.Refuse(x->req, x->res, headerCount, c)) {
      if (peer) peer->deadline = Clock::now() + kSendTime;
      return Queue(c, x->res);
    }
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    bool body = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
                (length && std::strcmp(length, "0") != 0);
    // Without a body the library calls again at once, and the connection can be kept alive.
    if (!body) return MHD_YES;
  }
  if (x->dispatched) {
    // Called again once a worker has answered: nothing else wakes a suspended request.
    if (!x->answered) return MHD_NO;
    if (peer) {
      peer->working = false;
      peer->deadline = Clock::now() + kSendTime;
    }
    return Queue(c, x->res);
  }
  if (*uploadSize != 0) return MHD_NO;  // a body was never asked for
  bool report = IsReport(x->req.path), busy = false;
  {
    // Queued before it is suspended, and suspended before a worker can take it and resume it.
    std::lock_guard<std::mutex> lock(s.jobsMutex);
    if (report && s.reports.size() >= kMostReportsWaiting) {
      busy = true;
    } else {
      (report ? s.reports : s.jobs).push_back(x);
      x->dispatched = true;
      MHD_suspend_connection(c);
    }
  }
  if (busy) {
    Refusal(x->res, 503, "meterd is busy with other reports; try again shortly\n");
    x->res.set_header("Retry-After", "5");
    if (peer) peer->deadline = Clock::now() + kSendTime;
    return Queue(c, x->res);
  }
  if (peer) peer->working = true;
  (report ? s.reportsReady : s.jobsReady).notify_one();
  return MHD_YES;
}

void HttpServer::Impl::Completed(void*, MHD_Connection* c, void** requestContext, MHD_RequestTerminationCode) noexcept {
  delete static_cast<Exchange*>(*requestContext);
  *requestContext = nullptr;
  // A kept-alive connection has the same time again for its next request.
  if (Peer* p = PeerOf(c)) {
    p->working = false;
    p->deadline = Clock::now() + kRequestTime;
  }
}

void HttpServer::Impl::Notify(void* cls, MHD_Connection* c, void** socketContext,
                              MHD_ConnectionNotificationCode code) noexcept {
  Impl& s = *static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    // Without memory for it, the connection has no request deadline; the idle limit still holds.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* p = new (std::nothrow) Peer{info ? info->connect_fd : -1, Clock::now() + kRequestTime};
    if (!p) return;
    try {
      s.peers.insert(p);
      *socketContext = p;
    } catch (...) {
      delete p;
    }
  } else if (auto* p = static_cast<Peer*>(*socketContext)) {
    s.peers.erase(p);
    delete p;
    *socketContext = nullptr;
  }
}

// The library's complaints are about single clients (a connection refused at a limit, a
// request too big): at debug, or one client could fill the log.
void HttpServer::Impl::Log(void*, const char* format, va_list args) noexcept {
  if (!spdlog::should_log(spdlog::level::debug)) return;
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  try {
    spdlog::debug("web view: {}", line);
  } catch (...) {
  }
}

bool HttpServer::Impl::Refuse(const Request& req, Response& res, int headerCount, MHD_Connection* c) const {
  if (headerCount > kMostHeaders) {
    Refusal(res, 431, "too many header fields\n");
    return true;
  }
  if (!token.empty() && !SameToken(PresentedToken(req), token)) {
    Refusal(res, 401, "a token is needed\n");
    res.set_header("WWW-Authenticate", "Basic realm=\"meterd\", charset=\"UTF-8\"");
    return true;
  }
  // Without a token, only names of this machine: a page elsewhere that rebinds its own
  // name to 127.0.0.1 must not read the view through the user's browser.
  if (token.empty()) {
    std::string name = req.get_header_value("Host");
    name = name.substr(0, name.rfind(':') == std::string::npos ? name.size() : name.rfind(':'));
    if (name != "localhost" && !IsLoopback(name)) {
      Refusal(res, 403, "only loopback names are served without a token\n");
      return true;
    }
  }
  const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length) {
    uint64_t declared = 0;
    auto [end, error] = std::from_chars(length, length + std::strlen(length), declared);
    if (error != std::errc() || declared > static_cast<uint64_t>(kLargestBody)) {
      Refusal(res, 413, "a request body is at most 64 KiB\n");
      return true;
    }
  }
  if (req.method != "GET" && req.method != "HEAD") {
    Refusal(res, 405, "read-only: changes are made with meterctl\n");
    res.set_header("Allow", "GET, HEAD");
    return true;
  }
  return false;
}

void HttpServer::Impl::Route(const Request& req, Response& res) {
  const std::string& path = req.path;
  try {
    if (path == "/") {
      res.set_redirect("/now");
    } else if (path == "/now" || path == "/usage" || path == "/agents" || path == "/capacity" || path == "/audit") {
      const WebFile* f = FindWebFile(path.substr(1) + ".html");
      res.set_content(f->bytes.data(), f->bytes.size(), ContentType(f->name));
    } else if (path.starts_with("/static/") && path.size() > 8 &&
               path.find_first_not_of("abcdefghijklmnopqrstuvwxyz.", 8) == std::string::npos) {
      std::string name = path.substr(8);
      if (name == "chart.min.js") {
        // Read from its package at each request: an update of the library needs no restart.
        std::ifstream in(CHART_JS, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (!in.good() && !in.eof()) bytes.clear();
        if (bytes.empty()) {
          spdlog::warn("the chart library {} cannot be read (is libjs-chart.js installed?)", CHART_JS);
          Refusal(res, 404, "no such file\n");
        } else {
          res.set_content(std::move(bytes), ContentType(name));
        }
      } else if (const WebFile* f = name.ends_with(".html") ? nullptr : FindWebFile(name); !f) {
        Refusal(res, 404, "no such file\n");
      } else {
        res.set_content(f->bytes.data(), f->bytes.size(), ContentType(f->name));
      }
    } else if (path == "/api/apps") {
      Json(res, reader->Apps());
    } else if (path == "/api/rules") {
      Json(res, reader->Rules());
    } else if (path == "/api/status") {
      Json(res, reader->Status());
    } else if (path == "/api/capacity" || path == "/api/capacity.csv") {
      ServeCapacity(*reader, req, res);
    } else if (RoutePages(req, res)) {
    } else if (path == "/metrics") {
      res.set_content(metrics.Render(*reader), "text/plain; version=0.0.4; charset=utf-8");
    } else {
      Refusal(res, 404, "no such page\n");
    }
  } catch (const std::exception& e) {
    res = Response();
    res.status = dynamic_cast<const std::invalid_argument*>(&e) ? 400 : 500;
    res.set_content(DumpJson(json{{"ok", false}, {"error", e.what()}}) + "\n", "application/json");
  } catch (...) {
    res = Response();
    res.status = 500;
    res.set_content(DumpJson(json{{"ok", false}, {"error", "failed"}}) + "\n", "application/json");
  }
}

bool HttpServer::Impl::RoutePages(const Request& req, Response& res) {
  const std::string& path = req.path;
  auto now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  if (path == "/api/agents") {
    // Without paging, the list as meterctl prints it (scripts read it so), a part at a time:
    // a Link header names the next part.
    if (!AsksForAPage(req)) {
      json part = reader->AgentsAfter(Param(req, "after", 0), kMostRowsAWholePart);
      if (!part["next"].is_null())
        res.set_header("Link", "</api/agents?after=" + std::to_string(part["next"].get<int64_t>()) + ">; rel=\"next\"");
      Json(res, part["rows"]);
    } else {
      Json(res, reader->AgentsPage(ReadPageAsk(req, Reader::AgentSortable())));
    }
  } else if (path == "/api/audit") {
    Json(res, AuditPage(*reader, Param(req, "since", INT64_MIN), ReadPageAsk(req, AuditSortable())));
  } else if (path == "/api/now") {
    Json(res, reader->NowSummary(req.get_param_value("search"), now()));
  } else if (path == "/api/holders") {
    Json(res, reader->Holders(req.get_param_value("program"), ReadPageAsk(req, {"user", "workstation", "since"})));
  } else if (path == "/api/report") {
    // A part of the rows (the first unless `page` says), and a Link header to the next.
    Period p = ReadPeriod(req);
    PageAsk rows = CheckWholePart(Param(req, "page", 1), Param(req, "size", kMostRowsAWholePart));
    json report = reader->Report(p.from, p.to, now(), &rows);
    int64_t total = report["rows_total"].get<int64_t>();
    // A report of one part, not asked as pages, is what meterctl prints, as before.
    if (total <= rows.size && !AsksForAPage(req))
      for (const char* key : {"rows_total", "rows_page", "rows_size"}) report.erase(key);
    if (rows.page * rows.size < total)
      res.set_header("Link", "</api/report?from=" + std::to_string(p.from) + "&to=" + std::to_string(p.to) +
                                 "&page=" + std::to_string(rows.page + 1) + "&size=" + std::to_string(rows.size) +
                                 ">; rel=\"next\"");
    Json(res, report);
  } else if (path == "/api/usage") {
    Period p = ReadPeriod(req);
    // rows=0: the charts' series alone (the Usage page reads its tables apart).
    PageAsk rows = ReadPageAsk(req, {});
    if (req.has_param("rows")) {
      if (req.get_param_value("rows") != "0") throw std::invalid_argument("rows is 0, or not given");
      rows.size = 0;
    }
    Json(res, reader->Usage(p.from, p.to, now(), p.utcOffset, req.get_param_value("program"), req.get_param_value("user"),
                            rows));
  } else if (path == "/api/usage/table") {
    Period p = ReadPeriod(req);
    std::string table = req.get_param_value("table");
    PageAsk ask = ReadPageAsk(req, Reader::UsageSortable(table));
    Json(res, reader->UsageTable(table, p.from, p.to, now(), p.utcOffset, req.get_param_value("program"),
                                 req.get_param_value("user"), &ask));
  } else if (path == "/api/usage.csv") {
    Period p = ReadPeriod(req);
    std::string table = req.get_param_value("table"), program = req.get_param_value("program"),
                user = req.get_param_value("user");
    if (table != "concurrent" && table != "users" && table != "reported" && table != "days" && table != "waits")
      throw std::invalid_argument("table is users, reported, days, waits or concurrent");
    json usage, rows;
    if (table == "concurrent") usage = reader->Usage(p.from, p.to, now(), p.utcOffset, program, user);
    else rows = reader->UsageTable(table, p.from, p.to, now(), p.utcOffset, program, user, nullptr);
    res.set_content(UsageCsv(usage, rows, table), "text/csv; charset=utf-8");
    res.set_header("Content-Disposition", "attachment; filename=\"meterd-" + table + ".csv\"");
  } else {
    return false;
  }
  return true;
}

HttpServer::HttpServer(const std::string& listen, const std::string& tokenFile, const std::string& databasePath,
                       const Metrics& metrics)
    : m_impl(std::make_unique<Impl>(listen, tokenFile, databasePath, metrics)) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::Address() const { return m_impl->Address(); }

Reader& HttpServer::reader() { return *m_impl->reader; }

}  // namespace meterd
