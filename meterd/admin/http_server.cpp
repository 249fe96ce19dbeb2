// The web view on cpp-httplib. Every request passes the access check first, so with a token
// nothing (pages, API, metrics, unknown paths) answers without it.
#include "meterd/admin/http_server.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "meterd/admin/admin_socket.h"
#include "meterd/admin/metrics.h"
#include "meterd/admin/reader.h"
#include "meterd/admin/web_files.h"
#include "meterd/log.h"

namespace meterd {

using nlohmann::json;

namespace {

constexpr int64_t kLongestPeriod = 400 * 86400;
constexpr int64_t kDay = 86400;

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
std::string PresentedToken(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  if (header.rfind("Bearer ", 0) == 0) return Trim(header.substr(7));
  if (header.rfind("Basic ", 0) == 0) {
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

int64_t Param(const httplib::Request& req, const char* name, int64_t otherwise) {
  if (!req.has_param(name)) return otherwise;
  std::string text = req.get_param_value(name);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument(std::string(name) + " is a whole number");
  return value;
}

struct Period {
  int64_t from, to, utcOffset;
};

Period ReadPeriod(const httplib::Request& req) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  Period p{};
  p.to = Param(req, "to", now);
  p.from = Param(req, "from", p.to - kDay);
  p.utcOffset = Param(req, "utc_offset", 0);
  if (p.from >= p.to) throw std::invalid_argument("from must be before to");
  if (p.to - p.from > kLongestPeriod) throw std::invalid_argument("a period is at most 400 days");
  if (p.utcOffset < -14 * 3600 || p.utcOffset > 14 * 3600) throw std::invalid_argument("utc_offset is out of range");
  return p;
}

// One CSV cell; a text that a spreadsheet would run as a formula is prefixed with '.
std::string Cell(const json& v) {
  if (!v.is_string()) return v.dump();
  std::string s = v.get<std::string>();
  if (!s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos) s.insert(0, "'");
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string Csv(const std::vector<std::string>& header, const json& rows, const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < header.size(); ++i) out += (i ? "," : "") + header[i];
  out += "\r\n";
  for (auto& r : rows) {
    for (size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + Cell(r.value(keys[i], json()));
    out += "\r\n";
  }
  return out;
}

std::string UsageCsv(const json& usage, const std::string& table) {
  if (table == "users" || table == "reported") {
    json rows = json::array();
    for (auto& r : usage["rows"])
      if (r["report_only"].get<bool>() == (table == "reported")) rows.push_back(r);
    if (table == "reported") return Csv({"program", "user", "runs", "seconds"}, rows, {"app", "user", "runs", "seconds"});
    return Csv({"program", "user", "grants", "denials", "runs", "seconds"}, rows,
               {"app", "user", "grants", "denials", "runs", "seconds"});
  }
  if (table == "days") return Csv({"day", "program", "denials", "peak"}, usage["days"], {"day", "program", "denials", "peak"});
  if (table == "concurrent") {
    json rows = json::array();
    for (auto& p : usage["programs"])
      for (auto& point : p["series"])
        rows.push_back({{"time", point[0]}, {"program", p["name"]}, {"in_use", point[1]}, {"seats", p["seats"]}});
    return Csv({"time", "program", "in_use", "seats"}, rows, {"time", "program", "in_use", "seats"});
  }
  throw std::invalid_argument("table is users, reported, days or concurrent");
}

void Json(httplib::Response& res, const json& value) {
  res.set_content(DumpJson(value), "application/json");
}

}  // namespace

std::string ReadTokenFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read the token file " + path);
  if (st.st_mode & 077) throw std::runtime_error("the token file " + path + " must be private to its owner (chmod 600)");
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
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

HttpServer::HttpServer(const std::string& listen, const std::string& tokenFile, const std::string& databasePath,
                       const Metrics& metrics)
    : m_reader(std::make_unique<Reader>(databasePath)), m_metrics(metrics), m_server(std::make_unique<httplib::Server>()) {
  size_t colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  int port = -1;
  if (colon != std::string::npos) {
    auto [end, error] = std::from_chars(listen.data() + colon + 1, listen.data() + listen.size(), port);
    if (error != std::errc() || end != listen.data() + listen.size()) port = -1;
  }
  in_addr probe{};
  if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &probe) != 1)
    throw std::runtime_error("--http takes IPv4ADDRESS:PORT, such as 127.0.0.1:7080");
  if (!tokenFile.empty()) m_token = ReadTokenFile(tokenFile);
  if (m_token.empty() && !IsLoopback(host))
    throw std::runtime_error("--http on " + host + " needs --http-token-file: only loopback is served without a token");

  // A few workers: the pages are light, and a slow client is cut off by the time limits.
  m_server->new_task_queue = [] { return new httplib::ThreadPool(4); };
  m_server->set_read_timeout(5, 0);
  m_server->set_write_timeout(5, 0);
  m_server->set_keep_alive_timeout(5);
  m_server->set_payload_max_length(64 * 1024);
  Routes();
  if (port == 0) port = m_server->bind_to_any_port(host);
  else if (!m_server->bind_to_port(host, port)) port = -1;
  if (port <= 0) throw std::runtime_error("cannot listen on " + listen);
  m_address = host + ":" + std::to_string(port);
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
}

HttpServer::~HttpServer() {
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

void HttpServer::Routes() {
  httplib::Server& s = *m_server;
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
    if (!m_token.empty() && !SameToken(PresentedToken(req), m_token)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"meterd\", charset=\"UTF-8\"");
      res.set_content("a token is needed\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Without a token, only names of this machine: a page elsewhere that rebinds its own
    // name to 127.0.0.1 must not read the view through the user's browser.
    if (m_token.empty()) {
      std::string host = req.get_header_value("Host");
      host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
      if (host != "localhost" && !IsLoopback(host)) {
        res.status = 403;
        res.set_content("only loopback names are served without a token\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("read-only: changes are made with meterctl\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    std::string what = "failed";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::invalid_argument& e) {
      res.status = 400;
      what = e.what();
    } catch (const std::exception& e) {
      res.status = 500;
      what = e.what();
    } catch (...) {
      res.status = 500;
    }
    res.set_content(DumpJson(json{{"ok", false}, {"error", what}}) + "\n", "application/json");
  });

  s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/now"); });
  for (const char* page : {"now", "usage", "agents"}) {
    s.Get(std::string("/") + page, [page](const httplib::Request&, httplib::Response& res) {
      const WebFile* f = FindWebFile(std::string(page) + ".html");
      res.set_content(f->bytes.data(), f->bytes.size(), ContentType(f->name));
    });
  }
  s.Get(R"(/static/([a-z.]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (name == "chart.min.js") {
      // Read from its package at each request: an update of the library needs no restart.
      std::ifstream in(CHART_JS, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (!in.good() && !in.eof()) bytes.clear();
      if (bytes.empty()) {
        spdlog::warn("the chart library {} cannot be read (is libjs-chart.js installed?)", CHART_JS);
        res.status = 404;
        return;
      }
      res.set_content(std::move(bytes), ContentType(name));
      return;
    }
    const WebFile* f = name.ends_with(".html") ? nullptr : FindWebFile(name);
    if (!f) {
      res.status = 404;
      return;
    }
    res.set_content(f->bytes.data(), f->bytes.size(), ContentType(f->name));
  });

  s.Get("/api/apps", [this](const httplib::Request&, httplib::Response& res) { Json(res, m_reader->Apps()); });
  s.Get("/api/rules", [this](const httplib::Request&, httplib::Response& res) { Json(res, m_reader->Rules()); });
  s.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) { Json(res, m_reader->Status()); });
  s.Get("/api/agents", [this](const httplib::Request&, httplib::Response& res) { Json(res, m_reader->Agents()); });
  s.Get("/api/report", [this](const httplib::Request& req, httplib::Response& res) {
    Period p = ReadPeriod(req);
    Json(res, m_reader->Report(p.from, p.to, static_cast<int64_t>(std::time(nullptr))));
  });
  s.Get("/api/usage", [this](const httplib::Request& req, httplib::Response& res) {
    Period p = ReadPeriod(req);
    Json(res, m_reader->Usage(p.from, p.to, static_cast<int64_t>(std::time(nullptr)), p.utcOffset));
  });
  s.Get("/api/usage.csv", [this](const httplib::Request& req, httplib::Response& res) {
    Period p = ReadPeriod(req);
    std::string table = req.get_param_value("table");
    json usage = m_reader->Usage(p.from, p.to, static_cast<int64_t>(std::time(nullptr)), p.utcOffset);
    res.set_content(UsageCsv(usage, table), "text/csv; charset=utf-8");
    res.set_header("Content-Disposition", "attachment; filename=\"meterd-" +
                                              std::string(table == "users" || table == "reported" || table == "days"
                                                              ? table
                                                              : "concurrent") +
                                              ".csv\"");
  });
  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(m_metrics.Render(*m_reader), "text/plain; version=0.0.4; charset=utf-8");
  });
}

}  // namespace meterd
