// One schema for both engines. Steps are written with {word}s that each engine spells its own
// way; a step that only one engine needs (the site's change log lives on PostgreSQL alone) says
// so, and the other engine's versions do not count it, so that its database files stay as they
// were.
#include "meterd/store/schema.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace meterd::schema {

namespace {

// Where the engines differ. Texts that come from agents (names, paths, identities) are
// Windows-1252, not the database's encoding: PostgreSQL keeps them as bytes.
struct Word {
  const char* word;
  const char* sqlite;
  const char* postgres;
};
constexpr Word kWords[] = {
    {"{id}", "INTEGER", "BIGSERIAL"},  // a row id the database hands out
    {"{int}", "INTEGER", "BIGINT"},
    {"{agent_text}", "TEXT", "BYTEA"},
    {"{bytes}", "BLOB", "BYTEA"},
    {"{user}", "user", "\"user\""},  // a reserved word in PostgreSQL
};

enum Engines { kBoth, kPostgresOnly };

struct Step {
  Engines engines;
  const char* sql;
};

const Step kSteps[] = {
    {kBoth, R"sql(
    CREATE TABLE meta(key TEXT PRIMARY KEY, value {int} NOT NULL);
    CREATE TABLE apps(id {int} PRIMARY KEY, name TEXT UNIQUE NOT NULL, seats {int} NOT NULL,
                      report_only {int} NOT NULL DEFAULT 0);
    CREATE TABLE rules(id {id} PRIMARY KEY, app TEXT, pattern TEXT NOT NULL, allow {int} NOT NULL);
    CREATE TABLE registrations(id {id} PRIMARY KEY, number {int} NOT NULL, agent {int} NOT NULL,
                               {user} {agent_text} NOT NULL, identity {bytes} UNIQUE NOT NULL, rpc_address {bytes} NOT NULL,
                               notify_address {bytes}, last_seen {int} NOT NULL, registered {int} NOT NULL);
    CREATE TABLE aliases(number {int} NOT NULL, agent {int} NOT NULL, registration {int} NOT NULL,
                         PRIMARY KEY(number, agent));
    CREATE TABLE seats(id {id} PRIMARY KEY, app {int} NOT NULL, registration {int} NOT NULL,
                       path {agent_text} NOT NULL, since {int} NOT NULL, usage {int} NOT NULL);
    CREATE TABLE holds(app {int} NOT NULL, registration {int} NOT NULL, until {int} NOT NULL);
    CREATE TABLE waiters(id {id} PRIMARY KEY, app {int} NOT NULL, registration {int} NOT NULL,
                         path {agent_text} NOT NULL, since {int} NOT NULL, UNIQUE(app, registration));
    CREATE TABLE usage(id {id} PRIMARY KEY, kind TEXT NOT NULL, app {agent_text} NOT NULL, {user} {agent_text} NOT NULL,
                       registration {int} NOT NULL, started {int} NOT NULL, ended {int});
    CREATE TABLE events(id {id} PRIMARY KEY, time {int} NOT NULL, kind TEXT NOT NULL, app {agent_text} NOT NULL,
                        {user} {agent_text} NOT NULL, detail {agent_text} NOT NULL DEFAULT '');
    CREATE INDEX usage_open ON usage(registration, app) WHERE ended IS NULL;
    CREATE INDEX events_time ON events(time);
    )sql"},
    // Dropping a registration looks up only its own rows; where a notification leaves from.
    {kBoth, R"sql(
    CREATE INDEX seats_registration ON seats(registration);
    CREATE INDEX holds_registration ON holds(registration);
    CREATE INDEX holds_app ON holds(app);
    CREATE INDEX holds_until ON holds(until);
    CREATE INDEX waiters_registration ON waiters(registration);
    CREATE INDEX aliases_registration ON aliases(registration);
    ALTER TABLE registrations ADD COLUMN local_address {bytes};
    )sql"},
    // Several instances on one database: which one serves each registration, which are alive,
    // and notifications one instance leaves for another to send.
    {kBoth, R"sql(
    ALTER TABLE registrations ADD COLUMN instance TEXT NOT NULL DEFAULT '';
    CREATE INDEX registrations_instance ON registrations(instance);
    CREATE TABLE instances(name TEXT PRIMARY KEY, address TEXT NOT NULL, started {int} NOT NULL,
                           heartbeat {int} NOT NULL);
    CREATE TABLE outbox(id {id} PRIMARY KEY, instance TEXT NOT NULL, registration {int} NOT NULL,
                        "user" {bytes} NOT NULL, type {int} NOT NULL, payload {bytes} NOT NULL, flags {int} NOT NULL);
    CREATE INDEX outbox_instance ON outbox(instance);
    )sql"},
    // Instances sharing the database: a guessed transaction's check, and the change log another
    // instance catches up from.
    {kPostgresOnly, R"sql(
    CREATE FUNCTION meterd_expect(generation BIGINT, people BIGINT) RETURNS BIGINT LANGUAGE plpgsql AS $fn$
    BEGIN
      IF (SELECT value FROM meta WHERE key = 'generation') IS DISTINCT FROM generation
         OR (SELECT value FROM meta WHERE key = 'people') IS DISTINCT FROM people THEN
        RAISE EXCEPTION 'another instance wrote since this one last looked' USING ERRCODE = 'serialization_failure';
      END IF;
      RETURN 0;
    END $fn$;
    -- What each transaction took away from what instances hold in memory, so that another
    -- instance catches up by reading only that, and the rows added since (seats and waiters
    -- get their ids in the order of the transactions). Holds have no id: they are logged both
    -- ways. Programs and rules change rarely: their tables are read again whole.
    CREATE TABLE changes(id BIGSERIAL PRIMARY KEY, tab TEXT NOT NULL, added BOOLEAN NOT NULL, row_id BIGINT,
                         app BIGINT, registration BIGINT, until BIGINT);
    CREATE FUNCTION meterd_rows_removed() RETURNS trigger LANGUAGE plpgsql AS $fn$
    BEGIN
      INSERT INTO changes(tab, added, row_id) SELECT TG_TABLE_NAME, false, id FROM old_rows;
      RETURN NULL;
    END $fn$;
    CREATE FUNCTION meterd_holds_changed() RETURNS trigger LANGUAGE plpgsql AS $fn$
    BEGIN
      IF TG_OP = 'INSERT' THEN
        INSERT INTO changes(tab, added, app, registration, until) SELECT 'holds', true, app, registration, until FROM new_rows;
      ELSE
        INSERT INTO changes(tab, added, app, registration, until) SELECT 'holds', false, app, registration, until FROM old_rows;
      END IF;
      RETURN NULL;
    END $fn$;
    CREATE FUNCTION meterd_table_changed() RETURNS trigger LANGUAGE plpgsql AS $fn$
    BEGIN
      INSERT INTO changes(tab, added) VALUES(TG_TABLE_NAME, true);
      RETURN NULL;
    END $fn$;
    CREATE TRIGGER seats_removed AFTER DELETE ON seats REFERENCING OLD TABLE AS old_rows
      FOR EACH STATEMENT EXECUTE FUNCTION meterd_rows_removed();
    CREATE TRIGGER waiters_removed AFTER DELETE ON waiters REFERENCING OLD TABLE AS old_rows
      FOR EACH STATEMENT EXECUTE FUNCTION meterd_rows_removed();
    CREATE TRIGGER holds_added AFTER INSERT ON holds REFERENCING NEW TABLE AS new_rows
      FOR EACH STATEMENT EXECUTE FUNCTION meterd_holds_changed();
    CREATE TRIGGER holds_removed AFTER DELETE ON holds REFERENCING OLD TABLE AS old_rows
      FOR EACH STATEMENT EXECUTE FUNCTION meterd_holds_changed();
    CREATE TRIGGER apps_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON apps
      FOR EACH STATEMENT EXECUTE FUNCTION meterd_table_changed();
    CREATE TRIGGER rules_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON rules
      FOR EACH STATEMENT EXECUTE FUNCTION meterd_table_changed();
    CREATE TRIGGER seats_changed AFTER UPDATE OR TRUNCATE ON seats FOR EACH STATEMENT EXECUTE FUNCTION meterd_table_changed();
    CREATE TRIGGER waiters_changed AFTER UPDATE OR TRUNCATE ON waiters FOR EACH STATEMENT EXECUTE FUNCTION meterd_table_changed();
    CREATE TRIGGER holds_changed AFTER UPDATE OR TRUNCATE ON holds FOR EACH STATEMENT EXECUTE FUNCTION meterd_table_changed();
    )sql"},
    // Every admin change of programs, seats and rules: who made it, when, and the state before
    // and after, as text. Kept as long as the usage history.
    {kBoth, R"sql(
    CREATE TABLE audit(id {id} PRIMARY KEY, time {int} NOT NULL, uid {int}, who TEXT NOT NULL, what TEXT NOT NULL,
                       before_text TEXT NOT NULL DEFAULT '', after_text TEXT NOT NULL DEFAULT '',
                       instance TEXT NOT NULL DEFAULT '');
    CREATE INDEX audit_time ON audit(time);
    )sql"},
    // Each registration's last metering call, written with the call: an agent whose reply was
    // lost may repeat it on another instance, which answers it as the first call was.
    {kPostgresOnly, R"sql(
    -- One row per registration (its id), made with it, so that each call's write is an update
    -- of one row by its id, which travels with the batch's other writes; kind -1: none.
    CREATE TABLE last_calls(id BIGINT PRIMARY KEY, kind INTEGER NOT NULL, key BYTEA NOT NULL,
                            verdict INTEGER NOT NULL, app_number INTEGER NOT NULL, seat BIGINT NOT NULL,
                            at BIGINT NOT NULL);
    INSERT INTO last_calls(id, kind, key, verdict, app_number, seat, at) SELECT id, -1, '', 0, 0, 0, 0 FROM registrations;
    )sql"},
};

// The step in the engine's words; a {word} the table does not know is a slip in a step above.
std::string Spell(std::string_view sql, Engine engine) {
  std::string out;
  for (size_t open; (open = sql.find('{')) != std::string_view::npos;) {
    out += sql.substr(0, open);
    sql.remove_prefix(open);
    auto known = std::find_if(std::begin(kWords), std::end(kWords),
                              [&](const Word& w) { return sql.substr(0, std::strlen(w.word)) == w.word; });
    if (known == std::end(kWords))
      throw std::logic_error("a schema step names an unknown word: " + std::string(sql.substr(0, 20)));
    out += engine == Engine::kSqlite ? known->sqlite : known->postgres;
    sql.remove_prefix(std::strlen(known->word));
  }
  return out += sql;
}

std::vector<std::string> Spelled(Engine engine) {
  std::vector<std::string> steps;
  for (const Step& step : kSteps)
    if (step.engines == kBoth || engine == Engine::kPostgres) steps.push_back(Spell(step.sql, engine));
  return steps;
}

}  // namespace

const std::vector<std::string>& Migrations(Engine engine) {
  static const std::vector<std::string> sqlite = Spelled(Engine::kSqlite), postgres = Spelled(Engine::kPostgres);
  return engine == Engine::kSqlite ? sqlite : postgres;
}

}  // namespace meterd::schema
