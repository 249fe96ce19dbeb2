// The ledger's and the store's pure string functions: program names, user patterns, and store
// URIs as the logs show them. No store is opened.
#include <gtest/gtest.h>

#include "meterd/ledger/ledger.h"
#include "meterd/store/store.h"

namespace {

TEST(ProgramNames, LoseOnlyAFinalExe) {
  struct Case {
    const char* name;
    const char* normal;
  };
  for (Case c : {Case{"edit.exe", "EDIT"}, Case{"C:\\TOOLS.EXE\\ZAPP", "C:\\TOOLS.EXE\\ZAPP"},
                 Case{"MY.EXEC", "MY.EXEC"}, Case{"c:\\apps\\my.exec.exe", "C:\\APPS\\MY.EXEC"},
                 Case{".EXE", ""}, Case{"EXE", "EXE"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.normal, meterd::NormalName(c.name));
  }
}

TEST(UserPatterns, MatchPartByPartWithoutRegardToCase) {
  struct Case {
    const char* pattern;
    const char* user;
    bool matches;
  };
  for (Case c : {Case{"*", "x@y@z", true}, Case{"a@*", "a@b@c", false}, Case{"*@Sales@Acme", "ann@sales@ACME", true},
                 Case{"guest@*@*", "guest@Ops@Acme", true}, Case{"guest@*@*", "ann@Ops@Acme", false},
                 Case{"boss@Sales@Acme", "ann@Sales@Acme", false}}) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.user);
    EXPECT_EQ(c.matches, meterd::UserMatches(c.pattern, c.user));
  }
}

// Store URIs reach the logs only with their passwords masked.
TEST(StoreSpecTest, PasswordsNeverShow) {
  struct Case {
    const char* spec;
    const char* shown;
  };
  for (Case c : {Case{"postgresql://meter:s3cr@t@db.example:5432/site", "postgresql://meter:****@db.example:5432/site"},
                 Case{"postgres://meter:pw@127.0.0.1/site?sslmode=require", "postgres://meter:****@127.0.0.1/site?sslmode=require"},
                 Case{"postgresql://127.0.0.1/site?user=meter&password=pw&sslmode=disable",
                      "postgresql://127.0.0.1/site?user=meter&password=****&sslmode=disable"},
                 Case{"postgresql://meter@127.0.0.1/site", "postgresql://meter@127.0.0.1/site"},
                 Case{"sqlite:/var/lib/meterd/meterd.db", "sqlite:/var/lib/meterd/meterd.db"}})
    EXPECT_EQ(c.shown, meterd::MaskPassword(c.spec)) << c.spec;
}

}  // namespace
