// The database's identity, the record of the newest one served from, and the connect that
// refuses an older one.
#include "meterd/store/postgres_fence.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "meterd/log.h"

namespace meterd {

namespace {

// The timeline a primary writes on is in its current WAL file's name (the control file's copy
// changes only at the checkpoint after a promotion); a standby has no current WAL file.
constexpr const char* kIdentitySql =
    "SELECT current_database(), to_regclass('meta') IS NOT NULL, s.system_identifier::text, "
    "CASE WHEN pg_is_in_recovery() THEN c.timeline_id::bigint "
    "ELSE ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::bigint END "
    "FROM pg_control_system() s, pg_control_checkpoint() c";
// Where the control functions are not ours to call: the site's own count tells alone.
constexpr const char* kPlainIdentitySql = "SELECT current_database(), to_regclass('meta') IS NOT NULL, NULL, 0";
constexpr const char* kGenerationSql = "SELECT value FROM meta WHERE key = 'generation'";
constexpr const char* kRecordName = "store-identity";
// How often a rising generation is written down: a few seconds behind costs nothing but a
// slightly weaker check.
constexpr auto kSaveEvery = std::chrono::seconds(5);

PGresult* Query(PGconn* conn, const char* sql) {
  PGresult* r = PQexec(conn, sql);
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) return r;
  PQclear(r);
  return nullptr;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::string> Split(const char* list) {
  std::vector<std::string> out;
  if (!list || !*list) return out;
  std::string text = list;
  for (size_t from = 0;;) {
    size_t comma = text.find(',', from);
    out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

// The newest database each writing store of this process serves from, by its URI: the readers
// of reports and the web view, which keep no record of their own, refuse what it would.
std::mutex g_mutex;
std::map<std::string, DatabaseIdentity>& Published() {
  static std::map<std::string, DatabaseIdentity> newest;
  return newest;
}

std::string UriOf(const char* const* keys, const char* const* values) {
  std::string uri;
  for (size_t i = 0; keys[i]; ++i)
    if (std::strcmp(keys[i], "dbname") == 0 && values[i]) uri = values[i];
  return uri;
}

std::string Where(PGconn* conn) {
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  return std::string(host ? host : "?") + ":" + (port ? port : "?");
}

}  // namespace

std::string DatabaseIdentity::Describe() const {
  std::string out = system.empty() ? std::string("system unknown") : "system " + system + " timeline " + std::to_string(timeline);
  out += generation < 0 ? std::string(", no meterd tables") : ", generation " + std::to_string(generation);
  return out + " (database " + database + ")";
}

DatabaseIdentity ReadIdentity(PGconn* conn) {
  DatabaseIdentity id;
  PGresult* r = Query(conn, kIdentitySql);
  if (!r) r = Query(conn, kPlainIdentitySql);
  if (!r) throw std::runtime_error(Trimmed(PQerrorMessage(conn)));
  id.database = PQgetvalue(r, 0, 0);
  bool tables = std::strcmp(PQgetvalue(r, 0, 1), "t") == 0;
  if (!PQgetisnull(r, 0, 2)) {
    id.system = PQgetvalue(r, 0, 2);
    id.timeline = std::strtoll(PQgetvalue(r, 0, 3), nullptr, 10);
  }
  PQclear(r);
  if (tables) {
    r = PQexec(conn, kGenerationSql);
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    // Tables without the counter yet (made by a meterd that stopped half-way): nothing written.
    id.generation = ok && PQntuples(r) == 1 ? std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10) : 0;
    PQclear(r);
    if (!ok) throw std::runtime_error(Trimmed(PQerrorMessage(conn)));
  }
  return id;
}

std::string Staleness(const DatabaseIdentity& seen, const DatabaseIdentity& now, std::string* warning) {
  if (!seen.system.empty() && seen.system == now.system && seen.database == now.database) {
    // One database of one cluster: a promotion starts a higher timeline, so a lower one is a server that was
    // passed over, such as the old primary started again.
    if (now.timeline < seen.timeline)
      return "its timeline " + std::to_string(now.timeline) + " is older than timeline " + std::to_string(seen.timeline) +
             " of the same cluster (an old primary started again after a promotion?)";
    if (now.timeline > seen.timeline) {
      if (now.generation < seen.generation && warning)
        *warning = "a newer timeline, but behind what was served from before (generation " +
                   std::to_string(now.generation) + " < " + std::to_string(seen.generation) +
                   "): commits the promoted standby had not received are lost";
      return {};
    }
    if (now.generation < seen.generation)
      return "on the same timeline it is behind what was served from before (generation " +
             std::to_string(now.generation) + " < " + std::to_string(seen.generation) + "): a copy restored from an older state?";
    return {};
  }
  // Another cluster or database, or one whose identity cannot be read: only the site's own count tells.
  if (now.generation < seen.generation)
    return now.generation < 0
               ? std::string("it holds no meterd tables, where the database served from before held the site")
               : "it is behind what was served from before (generation " + std::to_string(now.generation) + " < " +
                     std::to_string(seen.generation) + ")";
  if (warning && !seen.system.empty() && !now.system.empty()) *warning = "another cluster or database than the one served from before";
  return {};
}

DatabaseFence::DatabaseFence(const std::string& folder) {
  if (folder.empty()) return;
  m_record = folder + "/" + kRecordName;
  std::ifstream in(m_record);
  if (!in) return;
  DatabaseIdentity id;
  bool generation = false;
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "system") id.system = value;
    else if (key == "timeline") id.timeline = std::strtoll(value.c_str(), nullptr, 10);
    else if (key == "generation") {
      id.generation = std::strtoll(value.c_str(), nullptr, 10);
      generation = true;
    } else if (key == "database") id.database = value;
  }
  if (!generation) {
    spdlog::warn("{} is not a record of a database; it is written again at the next connection", m_record);
    return;
  }
  m_newest = id;
  m_known = true;
  m_savedGeneration = id.generation;
}

PGconn* DatabaseFence::Connect(const char* const* keys, const char* const* values) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_uri = UriOf(keys, values);
  if (m_record.empty()) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = Published().find(m_uri);
    // The writer's, unless what this reader saw itself is newer still.
    if (found != Published().end() && (!m_known || !Staleness(found->second, m_newest, nullptr).empty())) {
      m_newest = found->second;
      m_known = true;
    }
  }
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn || PQstatus(conn) != CONNECTION_OK) return conn;
  std::string where = Where(conn);
  std::string refusal = Admit(conn, where);
  if (refusal.empty()) return conn;

  // The list's other hosts, in its order, as libpq took them from the URI or the environment.
  std::vector<std::string> hosts, addresses, ports;
  if (PQconninfoOption* options = PQconninfo(conn)) {
    for (PQconninfoOption* o = options; o->keyword; ++o) {
      std::string key = o->keyword;
      if (key == "host") hosts = Split(o->val);
      else if (key == "hostaddr") addresses = Split(o->val);
      else if (key == "port") ports = Split(o->val);
    }
    PQconninfoFree(options);
  }
  std::string refusedHost = PQhost(conn) ? PQhost(conn) : "", refusedPort = PQport(conn) ? PQport(conn) : "";
  PQfinish(conn);
  std::string reasons = where + ": " + refusal;
  std::vector<const char*> moreKeys, moreValues;
  for (size_t i = 0; keys[i]; ++i) {
    moreKeys.push_back(keys[i]);
    moreValues.push_back(values[i]);
  }
  const size_t base = moreKeys.size();
  size_t count = std::max(hosts.size(), addresses.size());
  for (size_t i = 0; i < count; ++i) {
    std::string host = i < hosts.size() ? hosts[i] : "", address = i < addresses.size() ? addresses[i] : "";
    std::string port = ports.size() == 1 ? ports[0] : i < ports.size() ? ports[i] : "";
    if ((host == refusedHost || address == refusedHost) && port == refusedPort) continue;
    moreKeys.resize(base);
    moreValues.resize(base);
    // After the URI: these win over its list.
    for (auto [key, value] : {std::pair{"host", &host}, std::pair{"hostaddr", &address}, std::pair{"port", &port}}) {
      if (value->empty()) continue;
      moreKeys.push_back(key);
      moreValues.push_back(value->c_str());
    }
    moreKeys.push_back(nullptr);
    moreValues.push_back(nullptr);
    PGconn* other = PQconnectdbParams(moreKeys.data(), moreValues.data(), 1);
    moreKeys.pop_back();
    moreValues.pop_back();
    std::string at = (host.empty() ? address : host) + ":" + port;
    if (!other || PQstatus(other) != CONNECTION_OK) {
      reasons += "; " + at + ": " + (other ? Trimmed(PQerrorMessage(other)) : std::string("out of memory"));
      if (other) PQfinish(other);
      continue;
    }
    std::string why = Admit(other, at);
    if (why.empty()) return other;
    reasons += "; " + at + ": " + why;
    PQfinish(other);
  }
  throw std::runtime_error("no database to serve from that is not older than the newest served from (" +
                           m_newest.Describe() + "): " + reasons);
}

std::string DatabaseFence::Admit(PGconn* conn, const std::string& where) {
  DatabaseIdentity now;
  try {
    now = ReadIdentity(conn);
  } catch (const std::exception& e) {
    return std::string("cannot tell which database it is: ") + e.what();
  }
  std::string warning;
  std::string why = m_known ? Staleness(m_newest, now, &warning) : std::string();
  if (!why.empty()) {
    spdlog::error("REFUSED the database at {}: {}. It says {}; the newest this meterd served from says {}{}. "
                  "Serving from it would grant seats the site's database never sees: it must not take writes "
                  "again (fence it, or make it a standby of the new primary). Trying the other hosts.",
                  where, why, now.Describe(), m_newest.Describe(),
                  m_record.empty() ? std::string() : " (kept in " + m_record + ")");
    return why;
  }
  if (!warning.empty())
    spdlog::warn("the database at {} ({}) is taken in place of {}: {}", where, now.Describe(), m_newest.Describe(), warning);
  bool moved = !m_known || now.system != m_newest.system || now.timeline != m_newest.timeline ||
               now.database != m_newest.database;
  if (moved) spdlog::info("serving from the database at {}: {}", where, now.Describe());
  if (!m_known || moved || now.generation > m_newest.generation) {
    m_newest = now;
    m_known = true;
    Save(moved);
  }
  if (!m_record.empty()) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Published()[m_uri] = m_newest;
  }
  return {};
}

void DatabaseFence::Advanced(int64_t generation) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_known || generation <= m_newest.generation) return;
  m_newest.generation = generation;
  if (m_record.empty() || std::chrono::steady_clock::now() - m_saved < kSaveEvery) return;
  Save(false);
}

void DatabaseFence::Save(bool durable) {
  if (m_record.empty() || (!durable && m_newest.generation == m_savedGeneration)) return;
  m_saved = std::chrono::steady_clock::now();
  std::string text = "# The newest database this meterd served from: an older one is refused at connection.\n"
                     "# Remove this file only to start on another database on purpose.\n";
  text += "system=" + m_newest.system + "\ntimeline=" + std::to_string(m_newest.timeline) +
          "\ngeneration=" + std::to_string(m_newest.generation) + "\ndatabase=" + m_newest.database + "\n";
  // A whole record or the one before, never half of one; a new identity survives a power cut.
  std::string part = m_record + ".new";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            (!durable || ::fsync(fd) == 0);
  int error = errno;
  if (fd >= 0) ::close(fd);
  if (ok && ::rename(part.c_str(), m_record.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    spdlog::warn("cannot keep the database's identity in {}: {}", m_record, std::strerror(error));
    ::unlink(part.c_str());
    return;
  }
  m_savedGeneration = m_newest.generation;
}

}  // namespace meterd
