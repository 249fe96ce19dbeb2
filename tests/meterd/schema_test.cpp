// The schema, described once for both engines, against the schema steps as they shipped (kept
// verbatim in fixtures/): a fresh database of each engine comes out the same, and a database of
// every earlier version opens, keeps its rows and ends up the same as a fresh one.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "meterd/store/store.h"
#include "tests/support/postgres_cluster.h"

namespace fs = std::filesystem;

namespace {

// The steps as they shipped, one per schema version.
std::vector<std::string> ShippedSteps(const std::string& engine) {
  std::ifstream in(std::string(SCHEMA_FIXTURES) + "/schema_" + engine + ".sql");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> steps;
  std::string all = text.str(), separator = "-- next version";
  for (size_t from = 0;;) {
    size_t at = all.find(separator, from);
    steps.push_back(all.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + separator.size();
  }
  return steps;
}

// One engine's database seen from outside the store: built by hand as an earlier meterd left
// it, or read back to compare catalogues.
class Engine {
 public:
  virtual ~Engine() = default;
  // A new empty database, and the store's spec for it.
  virtual std::string Create(const std::string& name) = 0;
  virtual void Exec(const std::string& spec, const std::string& sql) = 0;
  // Each row's columns joined by '|', one row a line.
  virtual std::string Rows(const std::string& spec, const std::string& sql) = 0;
  // As the shipped code migrated: each step with the version written after it.
  virtual void Migrate(const std::string& spec, const std::vector<std::string>& steps, size_t to) = 0;
  virtual int64_t Version(const std::string& spec) = 0;
  // Tables, columns with types, nullability and defaults, indexes, constraints, and what else
  // the schema makes (sequences, functions, triggers).
  virtual std::string Catalogue(const std::string& spec) = 0;
};

class SqliteEngine : public Engine {
 public:
  SqliteEngine() {
    char pattern[] = "/tmp/schemaXXXXXX";
    m_folder = ::mkdtemp(pattern);
  }
  ~SqliteEngine() override { fs::remove_all(m_folder); }
  std::string Create(const std::string& name) override { return "sqlite:" + m_folder + "/" + name + ".db"; }
  void Exec(const std::string& spec, const std::string& sql) override {
    Rows(spec, sql);
  }
  std::string Rows(const std::string& spec, const std::string& sql) override {
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(spec.substr(7).c_str(), &db));
    std::string out;
    char* error = nullptr;
    int rc = sqlite3_exec(
        db, sql.c_str(),
        [](void* to, int n, char** values, char**) {
          std::string& rows = *static_cast<std::string*>(to);
          for (int i = 0; i < n; ++i) rows += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          rows += '\n';
          return 0;
        },
        &out, &error);
    EXPECT_EQ(SQLITE_OK, rc) << (error ? error : "") << "\n" << sql;
    sqlite3_free(error);
    sqlite3_close(db);
    return out;
  }
  void Migrate(const std::string& spec, const std::vector<std::string>& steps, size_t to) override {
    for (size_t v = 0; v < to; ++v)
      Exec(spec, "BEGIN;" + steps[v] + "; PRAGMA user_version = " + std::to_string(v + 1) + "; COMMIT;");
  }
  int64_t Version(const std::string& spec) override { return std::stoll(Rows(spec, "PRAGMA user_version")); }
  std::string Catalogue(const std::string& spec) override {
    // The text each object was made with, as SQLite keeps it, and what SQLite reads from it.
    return Rows(spec, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name") +
           Rows(spec,
                "SELECT m.name, c.cid, c.name, c.type, c.\"notnull\", c.dflt_value, c.pk FROM sqlite_master m, "
                "pragma_table_xinfo(m.name) c WHERE m.type = 'table' ORDER BY m.name, c.cid") +
           Rows(spec,
                "SELECT m.name, i.name, i.\"unique\", i.origin, i.partial, x.seqno, x.name FROM sqlite_master m, "
                "pragma_index_list(m.name) i, pragma_index_info(i.name) x WHERE m.type = 'table' "
                "ORDER BY m.name, i.name, x.seqno");
  }

 private:
  std::string m_folder;
};

class PostgresEngine : public Engine {
 public:
  explicit PostgresEngine(testsupport::PostgresCluster& cluster) : m_cluster(cluster) {}
  std::string Create(const std::string& name) override {
    EXPECT_TRUE(m_cluster.CreateDatabase(name)) << m_cluster.Error();
    return m_cluster.Uri(name);
  }
  void Exec(const std::string& spec, const std::string& sql) override { Rows(spec, sql); }
  std::string Rows(const std::string& spec, const std::string& sql) override {
    PGconn* conn = PQconnectdb(spec.c_str());
    EXPECT_EQ(CONNECTION_OK, PQstatus(conn)) << PQerrorMessage(conn);
    std::string out;
    PGresult* result = PQexec(conn, sql.c_str());
    EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK)
        << PQerrorMessage(conn) << "\n" << sql;
    for (int r = 0; r < PQntuples(result); ++r) {
      for (int c = 0; c < PQnfields(result); ++c)
        out += (c ? "|" : "") + std::string(PQgetisnull(result, r, c) ? "NULL" : PQgetvalue(result, r, c));
      out += '\n';
    }
    PQclear(result);
    PQfinish(conn);
    return out;
  }
  void Migrate(const std::string& spec, const std::vector<std::string>& steps, size_t to) override {
    std::string sql = "BEGIN; CREATE TABLE IF NOT EXISTS meterd_schema(version BIGINT NOT NULL);"
                      "INSERT INTO meterd_schema(version) VALUES(0);";
    for (size_t v = 0; v < to; ++v)
      sql += steps[v] + "; UPDATE meterd_schema SET version = " + std::to_string(v + 1) + ";";
    if (to > 0)
      sql += "INSERT INTO meta(key, value) VALUES('generation', 0), ('people', 0) ON CONFLICT(key) DO NOTHING;";
    Exec(spec, sql + "COMMIT;");
  }
  int64_t Version(const std::string& spec) override {
    return std::stoll(Rows(spec, "SELECT version FROM meterd_schema"));
  }
  std::string Catalogue(const std::string& spec) override {
    return Rows(spec,
                "SELECT table_name, ordinal_position, column_name, data_type, is_nullable, column_default "
                "FROM information_schema.columns WHERE table_schema = 'public' ORDER BY table_name, ordinal_position") +
           Rows(spec, "SELECT tablename, indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY 1, 2") +
           Rows(spec,
                "SELECT conrelid::regclass::text, conname, contype, pg_get_constraintdef(oid) FROM pg_constraint "
                "WHERE connamespace = 'public'::regnamespace ORDER BY 1, 2") +
           Rows(spec,
                "SELECT sequencename, data_type, start_value, increment_by FROM pg_sequences "
                "WHERE schemaname = 'public' ORDER BY 1") +
           Rows(spec,
                "SELECT proname, pg_get_function_identity_arguments(oid), prorettype::regtype, prosrc FROM pg_proc "
                "WHERE pronamespace = 'public'::regnamespace ORDER BY 1") +
           Rows(spec,
                "SELECT tgrelid::regclass::text, tgname, pg_get_triggerdef(oid) FROM pg_trigger WHERE NOT tgisinternal "
                "ORDER BY 1, 2");
  }

 private:
  testsupport::PostgresCluster& m_cluster;
};

class SchemaTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }
  void SetUp() override {
    if (GetParam() == "postgresql") {
      if (!cluster) cluster = new testsupport::PostgresCluster();
      ASSERT_TRUE(cluster->Ok()) << cluster->Error();
      engine = std::make_unique<PostgresEngine>(*cluster);
    } else {
      engine = std::make_unique<SqliteEngine>();
    }
    shipped = ShippedSteps(GetParam());
  }
  std::string NewName() { return "schema" + std::to_string(++databases); }
  // A database as the shipped steps leave it at `version`.
  std::string Shipped(size_t version) {
    std::string spec = engine->Create(NewName());
    engine->Migrate(spec, shipped, version);
    return spec;
  }

  static inline testsupport::PostgresCluster* cluster = nullptr;
  static inline int databases = 0;
  std::unique_ptr<Engine> engine;
  std::vector<std::string> shipped;
};

TEST_P(SchemaTest, AFreshDatabaseIsTheSameAsTheShippedStepsMadeIt) {
  std::string before = Shipped(shipped.size());
  std::string now = engine->Create(NewName());
  meterd::OpenStore(now, "here");
  EXPECT_EQ(static_cast<int64_t>(shipped.size()), engine->Version(now));
  EXPECT_EQ(engine->Catalogue(before), engine->Catalogue(now));
}

// Version 0 is a database the shipped code made nothing in yet; the last one opens as it is.
TEST_P(SchemaTest, ADatabaseOfEveryEarlierVersionMigratesKeepingItsRows) {
  std::string fresh = engine->Catalogue(Shipped(shipped.size()));
  for (size_t version = 0; version <= shipped.size(); ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    std::string spec = Shipped(version);
    std::string user = GetParam() == "sqlite" ? "user" : "\"user\"";
    auto bytes = [&](const std::string& s) { return GetParam() == "sqlite" ? "X'" + s + "'" : "'\\x" + s + "'::bytea"; };
    if (version >= 1) {
      engine->Exec(spec, "INSERT INTO apps(id, name, seats) VALUES(7, 'CALC', 2)");
      engine->Exec(spec, "INSERT INTO registrations(number, agent, " + user + ", identity, rpc_address, last_seen, "
                         "registered) VALUES(1, 2, " + (GetParam() == "sqlite" ? "'ann'" : "'ann'::bytea") + ", " +
                         bytes("0102") + ", " + bytes("7f000001") + ", 10, 9)");
    }
    meterd::OpenStore(spec, "here");
    EXPECT_EQ(static_cast<int64_t>(shipped.size()), engine->Version(spec));
    EXPECT_EQ(fresh, engine->Catalogue(spec));
    if (version >= 1) {
      EXPECT_EQ("7|CALC|2|0\n", engine->Rows(spec, "SELECT id, name, seats, report_only FROM apps"));
      EXPECT_EQ("1|2|10|9|NULL|\n",
                engine->Rows(spec, "SELECT number, agent, last_seen, registered, local_address, instance FROM registrations"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SchemaTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
