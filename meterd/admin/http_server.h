// The web view: the Now, Usage and Agents pages, the JSON API under /api/ that they use, CSV
// downloads and /metrics. Read-only; its own event loop, its own workers and its own reader.
#pragma once

#include <memory>
#include <string>

namespace meterd {

class Metrics;
class Reader;

class HttpServer {
 public:
  // listen: IPv4ADDRESS:PORT (port 0: any free one). An address outside 127.0.0.0/8 needs a
  // token file; a token file, when given, guards every address. Throws on a wrong address or
  // token file. An address that cannot be bound yet (another program holds the port) is tried
  // again every few seconds: metering never waits for the web view.
  HttpServer(const std::string& listen, const std::string& tokenFile, const std::string& databasePath,
             const Metrics& metrics);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // ADDRESS:PORT actually bound; the address as given while it cannot be bound.
  std::string Address() const;
  Reader& reader();

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// The token in a file: its first line without surrounding blanks. The file must be private to
// its owner; throws otherwise, or when it is empty.
std::string ReadTokenFile(const std::string& path);
// Constant time in the contents: the time depends only on the lengths.
bool SameToken(const std::string& given, const std::string& expected);

}  // namespace meterd
