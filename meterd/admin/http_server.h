// The web view: the Now, Usage and Agents pages, the JSON API under /api/ that they use, CSV
// downloads and /metrics. Read-only; its own thread pool and its own reader.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace meterd {

class Metrics;
class Reader;

class HttpServer {
 public:
  // listen: IPv4ADDRESS:PORT (port 0: any free one). An address outside 127.0.0.0/8 needs a
  // token file; a token file, when given, guards every address. Throws when it cannot serve.
  HttpServer(const std::string& listen, const std::string& tokenFile, const std::string& databasePath,
             const Metrics& metrics);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& Address() const { return m_address; }  // ADDRESS:PORT actually bound
  Reader& reader() { return *m_reader; }

 private:
  void Routes();

  std::unique_ptr<Reader> m_reader;
  const Metrics& m_metrics;
  std::string m_token;
  std::string m_address;
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
};

// The token in a file: its first line without surrounding blanks. The file must be private to
// its owner; throws otherwise, or when it is empty.
std::string ReadTokenFile(const std::string& path);
// Constant time in the contents: the time depends only on the lengths.
bool SameToken(const std::string& given, const std::string& expected);

}  // namespace meterd
