// The private PostgreSQL cluster: reachable through its socket and on 127.0.0.1 with its
// password, databases apart, and nothing left running or on disk after it stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <pqxx/pqxx>

#include "tests/support/postgres_cluster.h"

namespace {

TEST(PostgresClusterTest, ServesQueriesAndLeavesNothingBehind) {
  std::string folder, uri;
  {
    testsupport::PostgresCluster cluster;
    ASSERT_TRUE(cluster.Ok()) << cluster.Error();
    ASSERT_TRUE(cluster.CreateDatabase("meter"));
    ASSERT_TRUE(cluster.CreateDatabase("other"));
    EXPECT_FALSE(cluster.CreateDatabase("meter; DROP DATABASE other"));
    folder = cluster.Folder();
    uri = cluster.Uri("meter");

    pqxx::connection tcp(uri);
    pqxx::work write(tcp);
    write.exec("CREATE TABLE seats(app TEXT PRIMARY KEY, total INTEGER NOT NULL)");
    write.exec_params("INSERT INTO seats VALUES ($1, $2)", "XCLOCK", 2);
    write.commit();

    pqxx::connection socket(cluster.SocketConnection("meter"));
    pqxx::work read(socket);
    EXPECT_EQ(2, read.exec1("SELECT total FROM seats WHERE app = 'XCLOCK'")[0].as<int>());
    read.commit();

    pqxx::connection other(cluster.Uri("other"));
    pqxx::work look(other);
    EXPECT_EQ(0, look.exec1("SELECT count(*) FROM pg_tables WHERE tablename = 'seats'")[0].as<int>());
    look.commit();

    std::string wrong = uri;
    wrong.replace(wrong.find(':', 13) + 1, 8, "00000000");  // the password's first characters
    EXPECT_THROW(pqxx::connection{wrong}, pqxx::broken_connection);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_THROW(pqxx::connection{uri + "?connect_timeout=2"}, pqxx::broken_connection);
}

}  // namespace
