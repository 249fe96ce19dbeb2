// The meter service's tables, described once for both engines: one list of migrations, each
// written in a neutral text whose few engine-specific words (column types, a reserved name) come
// from one table. An engine's schema version is how many of the list's steps its database took.
#pragma once

#include <string>
#include <vector>

namespace meterd::schema {

enum class Engine { kSqlite, kPostgres };

// The steps, in the engine's own SQL, that bring an empty database of that engine to this
// meterd's schema; entry v brings version v to v + 1. Never edit a step that shipped: add one.
const std::vector<std::string>& Migrations(Engine engine);

}  // namespace meterd::schema
