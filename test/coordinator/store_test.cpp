// coordinator/store_test.cpp: the database file, its schema version, the administration
// commands and the small pure helpers of the server.
#include "coordinator/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "coordinator/cli.hpp"
#include "coordinator/fixture.hpp"
#include "coordinator/page.hpp"
#include "coordinator/server.hpp"
#include "coordinator/settings.hpp"

namespace vrek::coordinator::test {
namespace {

// Checks the store, the admin commands and the server's helpers directly, mostly without any HTTP
// traffic. The store tests open a database in a temporary directory, then inspect or alter the
// file with plain SQLite calls, as set_user_version does to fake another schema version. The
// command tests go through run(), which captures status and output, and compare the store's
// contents afterwards. The rest feed fixed inputs to key comparison, address, settings and age
// functions, and race stop() against serve().
void set_user_version(const std::filesystem::path& db, int version) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  const std::string sql = "PRAGMA user_version = " + std::to_string(version);
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
}

TEST(CoordinatorStore, CreatesAPrivateWalDatabaseAtTheCurrentSchema) {
  TempDir dir;
  // Neither "nested" nor "dir" exists yet, so Open has to create the parents as well as the file.
  const auto db = dir.path() / "nested" / "dir" / "c.db";
  {
    // The scope destroys the store before the file is examined, so what follows sees only what was
    // left on disk.
    auto store = Store::Open(db);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ((*store)->schema_version().value_or(-1), kSchemaVersion);
    ASSERT_TRUE((*store)->add_repository(repository(1, "a", "b")));
  }
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(db.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // WAL mode is recorded in the database file, so a fresh connection that sets nothing still
  // reports it.
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The text belongs to the statement, so it is compared before sqlite3_finalize frees it.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(raw);

  auto reopened = Store::Open(db);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->repositories(false).value_or(std::vector<RepositoryRecord>{}).size(), 1u)
      << "opening again migrates nothing away";
}

TEST(CoordinatorStore, RefusesADatabaseOfANewerSchema) {
  TempDir dir;
  const auto db = dir.path() / "c.db";
  // The temporary store is destroyed at the end of this statement, so the file exists and is
  // closed when its version is rewritten.
  ASSERT_TRUE(Store::Open(db));
  set_user_version(db, kSchemaVersion + 1);
  auto store = Store::Open(db);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text().find("is newer than this build's"), std::string::npos)
      << store.error().text();
}

TEST(CoordinatorStore, RefusesAFileThatIsNotADatabase) {
  TempDir dir;
  const auto db = dir.path() / "c.db";
  { std::ofstream(db) << "this is not an SQLite database, only text long enough to be read as a header..."; }
  // The stream above was a temporary, so its text is already flushed and closed when Open reads
  // the file.
  auto store = Store::Open(db);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text().find("open database " + db.string()), std::string::npos)
      << store.error().text();
}

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

// Runs one admin command in-process, with string streams in place of the terminal, so a test can
// check exit status, output and error text separately.
CommandRun run(Store& store, std::vector<std::string> args) {
  std::ostringstream out, err;
  const int status = run_admin_command(store, args, out, err);
  return {status, out.str(), err.str()};
}

TEST(CoordinatorCommands, ManageRepositoriesAndClaims) {
  TempDir dir;
  auto store = Store::Open(dir.path() / "c.db");
  ASSERT_TRUE(store);
  Store& s = **store;
  // Project 3 leaves branch, URL and name to their defaults, which the listing below shows as
  // main, the GitHub HTTPS URL and acme/widgets. Project 4 overrides all three.
  auto added = run(s, {"repo", "add", "3", "acme", "widgets", "--ready-to-claim", "--token-required"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added project 3: acme/widgets (enabled)\n");
  added = run(s, {"repo", "add", "4", "acme", "gadgets.js", "--git-url", "git@github.com:acme/gadgets.js.git",
                  "--branch", "release/2", "--name", "Gadgets", "--disabled", "--private"});
  EXPECT_EQ(added.status, 0) << added.err;

  auto list = run(s, {"repo", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out,
            "PROJECT\tENABLED\tREADY\tPRIVATE\tTOKEN\tREPOSITORY\tBRANCH\tGIT_URL\tNAME\n"
            "3\tyes\tyes\tno\tyes\tacme/widgets\tmain\thttps://github.com/acme/widgets.git\tacme/widgets\n"
            "4\tno\tno\tyes\tno\tacme/gadgets.js\trelease/2\tgit@github.com:acme/gadgets.js.git\tGadgets\n");

  // Project 4 was added disabled and project 3 enabled, so swapping both must leave 4 as the only
  // active one.
  EXPECT_EQ(run(s, {"repo", "enable", "4"}).status, 0);
  EXPECT_EQ(run(s, {"repo", "disable", "3"}).status, 0);
  auto active = s.repositories(/*enabled_only=*/true);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->front().project_id, 4);

  // Project 4 was added without --ready-to-claim. The refusal arrives as an outcome inside a
  // successful result, not as an error, so value() can be called on it.
  EXPECT_EQ(s.claim(ClaimRecord{4, 9, "agent-a", 1, 2}).value().outcome, ClaimOutcome::kNotReady);
  auto ready = run(s, {"repo", "ready", "4"});
  EXPECT_EQ(ready.out, "project 4 ready to claim\n") << ready.err;
  ASSERT_TRUE(s.claim(ClaimRecord{4, 9, "agent-a", 1, 2}));
  // RECEIVED_AT shows 2, the last field of the claim record, not the 1 before it. The row also
  // proves that the claim was stored.
  EXPECT_EQ(run(s, {"claim", "list"}).out, "PROJECT\tTASK\tAGENT\tRECEIVED_AT\n4\t9\tagent-a\t2\n");
  EXPECT_EQ(run(s, {"claim", "release", "4", "9"}).status, 0);
  EXPECT_EQ(s.claim(ClaimRecord{4, 9, "agent-b", 3, 4}).value().outcome, ClaimOutcome::kCreated)
      << "a released task can be claimed again";
}

TEST(CoordinatorCommands, RefuseBadCommandsWithoutChangingAnything) {
  TempDir dir;
  auto store = Store::Open(dir.path() / "c.db");
  ASSERT_TRUE(store);
  Store& s = **store;
  ASSERT_EQ(run(s, {"repo", "add", "3", "acme", "widgets"}).status, 0);
  // Taken after project 3 exists, so the refused commands have a record they could damage.
  const std::string before = snapshot(s);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 1 marks a well-formed command that the store's contents rule out, such as a project ID
  // already taken or not found; kExitUsage marks arguments that are wrong in themselves. Each err
  // is only a fragment of the expected message.
  const std::vector<Case> cases = {
      {{"repo", "add", "3", "acme", "other"}, 1, "project 3 already has a repository"},
      {{"repo", "add", "0", "acme", "x"}, kExitUsage, "project ID must be a positive integer, not \"0\""},
      {{"repo", "add", "5x", "acme", "x"}, kExitUsage, "project ID must be a positive integer"},
      {{"repo", "add", "5", "acme'; DROP TABLE repositories;--", "x"}, kExitUsage, "owner must be"},
      {{"repo", "add", "5", "-acme", "x"}, kExitUsage, "owner must be"},
      {{"repo", "add", "5", "acme", ".."}, kExitUsage, "repository must be"},
      {{"repo", "add", "5", "acme", "x", "--git-url", "file:///etc/passwd"}, kExitUsage, "git URL must be"},
      {{"repo", "add", "5", "acme", "x", "--git-url", "https://h/x y"}, kExitUsage, "git URL must be"},
      {{"repo", "add", "5", "acme", "x", "--branch", "--upload-pack=evil"}, kExitUsage, "branch must be"},
      {{"repo", "add", "5", "acme", "x", "--name", "a\nb"}, kExitUsage, "name must hold"},
      {{"repo", "add", "5", "acme", "x", "--colour"}, kExitUsage, "unknown option --colour"},
      {{"repo", "add", "5", "acme"}, kExitUsage, "repo add takes PROJECT_ID OWNER REPOSITORY"},
      {{"repo", "add", "5", "acme", "x", "--branch"}, kExitUsage, "--branch needs a value"},
      {{"repo", "enable", "9"}, 1, "no repository with project ID 9"},
      {{"repo", "disable"}, kExitUsage, "repo disable takes PROJECT_ID"},
      {{"claim", "release", "3", "1"}, 1, "no standing claim of task 1 in project 3"},
      {{"repo", "rename", "3"}, kExitUsage, "unknown command \"repo rename 3\""},
      {{"repo", "remove", "x"}, kExitUsage, "project ID must be a positive integer, not \"x\""},
      {{"repo", "remove"}, kExitUsage, "repo remove takes PROJECT_ID"},
  };
  for (const Case& k : cases) {
    std::string joined;
    for (const auto& a : k.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // The cases share one store, so project 5 stays free for the next case only because each add
    // before it was refused.
    auto r = run(s, k.args);
    EXPECT_EQ(r.status, k.status);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(r.err.starts_with("vrek-coordinator: ")) << r.err;
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
  }
  // Compared once after the whole table, so a change made by any of the cases fails here.
  EXPECT_EQ(snapshot(s), before);
}

TEST(CoordinatorServer, ComparesKeysWholeAndTellsLoopbackCallers) {
  EXPECT_TRUE(keys_equal("secret-key", "secret-key"));
  // The near misses are an empty key, one character short, one too many, a different first letter
  // and a different last one, so neither a prefix match nor a case-insensitive one passes.
  for (const char* other : {"", "secret-ke", "secret-key ", "Secret-key", "secret-kez"}) {
    EXPECT_FALSE(keys_equal(other, "secret-key")) << other;
  }
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(is_loopback_address(a)) << a;
  for (const char* a : {"10.0.0.1", "::ffff:10.0.0.1", "fe80::1", "1.127.0.0", "", "::2"}) {
    EXPECT_FALSE(is_loopback_address(a)) << a;
  }
}

TEST(CoordinatorServer, StopsWhenAskedBeforeItServes) {
  TempDir dir;
  auto store = Store::Open(dir.path() / "c.db");
  ASSERT_TRUE(store);
  // Whether stop() lands before or after serve() begins depends on scheduling, so the race is
  // repeated. RunningCoordinator's destructor relies on the same guarantee when a test ends
  // quickly.
  for (int i = 0; i < 50; ++i) {
    ServerOptions options;
    options.port = 0;
    options.api_key = kKey;
    auto server = Server::Bind(**store, options);
    ASSERT_TRUE(server) << server.error().text();
    // launch::async forces a separate thread; a deferred call would not start until get(), and
    // wait_for would never report it ready.
    auto served = std::async(std::launch::async, [&] { return (*server)->serve(); });
    (*server)->stop();  // as a SIGTERM during start-up does
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << i;
    // Being stopped counts as a normal end, so serve() returns success even when the request came
    // first.
    EXPECT_TRUE(served.get());
  }
}

TEST(CoordinatorSettings, ReadsTheEnvironment) {
  TempDir dir;
  std::map<std::string, std::string> vars;
  // Captures vars by reference, so later edits to the map are seen through the same env. An absent
  // name gives nullopt, which keeps unset apart from empty.
  const Environment env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // Variables are added from the weakest to the strongest: HOME gets .local/share appended,
  // XDG_DATA_HOME replaces that base, and VREK_COORDINATOR_DB is taken as the complete path.
  vars = {{"HOME", "/home/u"}};
  EXPECT_EQ(database_path(env).value(), "/home/u/.local/share/vrek/coordinator.db");
  vars["XDG_DATA_HOME"] = "/data";
  EXPECT_EQ(database_path(env).value(), "/data/vrek/coordinator.db");
  vars["VREK_COORDINATOR_DB"] = "/srv/c.db";
  EXPECT_EQ(database_path(env).value(), "/srv/c.db");
  // Assigning a new map also drops HOME, so nothing is left to fall back on when the relative path
  // is rejected.
  vars = {{"XDG_DATA_HOME", "relative"}};
  EXPECT_FALSE(database_path(env)) << "neither a usable XDG_DATA_HOME nor HOME";

  vars = {};
  auto missing_key = load_serve_settings(env);
  ASSERT_FALSE(missing_key);
  EXPECT_NE(missing_key.error().text().find("an API key is required"), std::string::npos);

  const auto key_file = dir.path() / "key";
  // The spaces and newline around the key must be trimmed: the settings below hold exactly
  // "file-key".
  std::ofstream(key_file) << "  file-key\n";
  vars = {{"VREK_COORDINATOR_API_KEY_FILE", key_file.string()},
          {"VREK_COORDINATOR_LISTEN", "[::1]:9000"},
          {"VREK_COORDINATOR_MAX_BODY_BYTES", "65536"},
          {"VREK_COORDINATOR_REFRESH_SECONDS", "30"}};
  auto s = load_serve_settings(env);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->api_key, "file-key");
  // The brackets only separate the IPv6 address from the port, so "[::1]:9000" becomes host "::1"
  // and port 9000.
  EXPECT_EQ(s->listen.host, "::1");
  EXPECT_EQ(s->listen.port, 9000);
  EXPECT_EQ(s->max_body_bytes, 65536u);
  EXPECT_EQ(s->refresh_seconds, 30);

  // Each entry spoils one variable of the valid set above. The addresses lack a host, exceed port
  // 65535 or lack the closing bracket; "second-key" fails because a key file is already set, so
  // the key would have two sources.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"VREK_COORDINATOR_LISTEN", "8080"},
      {"VREK_COORDINATOR_LISTEN", "127.0.0.1:70000"},
      {"VREK_COORDINATOR_LISTEN", "[::1:80"},
      {"VREK_COORDINATOR_MAX_BODY_BYTES", "12"},
      {"VREK_COORDINATOR_MAX_BODY_BYTES", "1MiB"},
      {"VREK_COORDINATOR_REFRESH_SECONDS", "0"},
      {"VREK_COORDINATOR_API_KEY", "second-key"},
      {"VREK_COORDINATOR_API_KEY_FILE", (dir.path() / "absent").string()},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name + "=" + value);
    // A fresh copy for each case keeps one bad value from causing the next case's failure.
    auto with = vars;
    with[name] = value;
    const Environment e = [&](std::string_view n) -> std::optional<std::string> {
      auto it = with.find(std::string(n));
      if (it == with.end()) return std::nullopt;
      return it->second;
    };
    auto r = load_serve_settings(e);
    ASSERT_FALSE(r);
    // The error must name a setting by its variable prefix, so the operator can tell what to
    // correct.
    EXPECT_NE(r.error().text().find("VREK_COORDINATOR_"), std::string::npos) << r.error().text();
  }
}

TEST(CoordinatorPage, FormatsAges) {
  // At most two units are shown and smaller ones are dropped, not rounded: 90061 seconds is 1 day,
  // 1 hour, 1 minute and 1 second, and gives "1d 1h". A negative age, as from clocks that
  // disagree, is shown as "0s".
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-5, "0s"},        {0, "0s"},       {59, "59s"},     {60, "1m 0s"},
      {3599, "59m 59s"}, {3600, "1h 0m"}, {90061, "1d 1h"}};
  for (const auto& [seconds, want] : cases) EXPECT_EQ(format_age(seconds), want) << seconds;
}

}  // namespace
}  // namespace vrek::coordinator::test
