// coordinator/store.cpp: SQLite statements, transactions and the schema migrations.
#include "coordinator/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

namespace vrek::coordinator {
namespace {

using core::ErrorCode;

// Each entry brings the schema from version i to i+1; entries are never edited once
// released, only appended.
constexpr std::array<std::string_view, kSchemaVersion> kMigrations = {
    R"sql(
CREATE TABLE repositories (
  project_id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  git_url TEXT NOT NULL,
  owner TEXT NOT NULL,
  repository TEXT NOT NULL,
  branch TEXT NOT NULL,
  vrek_enabled INTEGER NOT NULL,
  ready_to_claim INTEGER NOT NULL,
  private_repo INTEGER NOT NULL,
  github_token_required INTEGER NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;
CREATE TABLE claims (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL REFERENCES repositories(project_id),
  task_id INTEGER NOT NULL,
  agent_id TEXT NOT NULL,
  claimed_at INTEGER NOT NULL,
  received_at INTEGER NOT NULL,
  released_at INTEGER
) STRICT;
CREATE UNIQUE INDEX claims_standing ON claims(project_id, task_id) WHERE released_at IS NULL;
CREATE TABLE status_updates (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL REFERENCES repositories(project_id),
  task_id INTEGER,
  agent_id TEXT NOT NULL,
  status TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  received_at INTEGER NOT NULL,
  results TEXT NOT NULL,
  escalation_reason TEXT,
  conversation_length INTEGER
) STRICT;
CREATE INDEX status_updates_by_status ON status_updates(status, id);
)sql",
    // The time of a claim's last renewal (a repeated claim by its agent), by this server's clock.
    R"sql(
ALTER TABLE claims ADD COLUMN renewed_at INTEGER;
)sql",
    // Who acknowledged and resolved an escalation, and when; who released a claim from the page.
    R"sql(
ALTER TABLE status_updates ADD COLUMN acknowledged_at INTEGER;
ALTER TABLE status_updates ADD COLUMN acknowledged_by TEXT;
ALTER TABLE status_updates ADD COLUMN resolved_at INTEGER;
ALTER TABLE status_updates ADD COLUMN resolved_by TEXT;
ALTER TABLE claims ADD COLUMN released_by TEXT;
)sql",
};

// How long SQLite keeps retrying for a lock held by another connection before it gives up with
// SQLITE_BUSY, which sqlite_error turns into kUnavailable.
constexpr int kBusyTimeoutMs = 5000;

// Reads the error state of the connection, so it must be called before another SQLite call on `db`
// replaces that state. The comparisons are with primary result codes, which is what Open leaves
// the connection reporting.
core::Error sqlite_error(sqlite3* db, std::string_view what) {
  const int code = sqlite3_errcode(db);
  const ErrorCode kind = (code == SQLITE_BUSY || code == SQLITE_LOCKED) ? ErrorCode::kUnavailable
                         : (code == SQLITE_FULL)                        ? ErrorCode::kResourceExhausted
                                                                        : ErrorCode::kInternal;
  return core::Error(kind, "sqlite: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement; finalized on destruction. Values are only ever bound, never
// written into the SQL text.
class Statement {
 public:
  // The length is passed explicitly, so `sql` needs no terminating null. Only the first statement
  // of the text is compiled; scripts of several go through run_script.
  static core::Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      return core::fail(sqlite_error(db, "prepare"));
    }
    return Statement(db, stmt);
  }

  // Parameter indexes start at 1, while the column indexes of the readers below start at 0.
  // Returning *this lets the calls be chained.
  Statement& bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_.get(), index, value);
    return *this;
  }
  Statement& bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may go
    // away before step().
    sqlite3_bind_text(stmt_.get(), index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // A string literal passed to bind would land here, since pointer to bool is a standard
  // conversion and beats the one to string_view. Wrap text in std::string_view, as the callers do.
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  // Binds the held value through the matching overload, or SQL NULL when empty, so an absent task
  // or reason is stored as NULL and not as 0 or "".
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    sqlite3_bind_null(stmt_.get(), index);
    return *this;
  }

  // True with a row to read, false when done.
  core::Result<bool> step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return core::fail(sqlite_error(db_, "step"));
  }
  // For statements that return no rows. A single step carries an INSERT, UPDATE or DELETE through
  // to SQLITE_DONE, so no write is still pending when the caller commits.
  core::Status run() {
    auto r = step();
    if (!r) return core::fail(std::move(r).error());
    return {};
  }

  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }
  bool flag(int column) const { return integer(column) != 0; }
  bool is_null(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }
  std::string text(int column) const {
    // The text is fetched before its size: sqlite3_column_text may convert the value, and the byte
    // count must describe the converted form. A NULL column gives a null pointer and so an empty
    // string; use optional_text where the difference matters.
    const auto* p = sqlite3_column_text(stmt_.get(), column);
    const int n = sqlite3_column_bytes(stmt_.get(), column);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }
  std::optional<std::int64_t> optional_integer(int column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
  }
  std::optional<std::string> optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
  }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
  };
  // Private, so a Statement comes only from prepare(). The unique_ptr member makes it movable but
  // not copyable, and the statement is finalized once.
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;  // the connection outlives its statements: both live inside one Store call
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Runs every statement of `script` in turn, each prepared on its own (no values bound).
core::Status run_script(sqlite3* db, std::string_view script) {
  while (true) {
    const char* tail = nullptr;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, script.data(), static_cast<int>(script.size()), &raw, &tail) != SQLITE_OK) {
      return core::fail(sqlite_error(db, "prepare"));
    }
    // `tail` points just past the statement compiled, so dropping that prefix leaves the rest for
    // the next round. When nothing is left, prepare succeeds with a null statement and the loop
    // ends.
    script.remove_prefix(static_cast<std::size_t>(tail - script.data()));
    if (raw == nullptr) return {};  // only white space or comments were left
    const int rc = sqlite3_step(raw);
    sqlite3_finalize(raw);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return core::fail(sqlite_error(db, "run"));
  }
}

// BEGIN IMMEDIATE takes the write lock at once, so two writers never both read a state the
// other is about to change; rolled back unless committed.
class Transaction {
 public:
  static core::Result<Transaction> begin(sqlite3* db) {
    // When another connection holds the write lock, this waits up to the busy timeout and then
    // fails, before anything has been read or written.
    if (auto ok = run_script(db, "BEGIN IMMEDIATE"); !ok) return core::fail(std::move(ok).error());
    return Transaction(db);
  }
  // Clears the source's pointer so that only one object ends the transaction. Without that, the
  // moved-from object would roll back work still in progress when begin() returns or when claim()
  // hands its transaction to insert_claim.
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    // Reached on every path without a successful commit, including early returns that only read.
    // The result is dropped because a destructor has no way to report it.
    if (db_ != nullptr) (void)run_script(db_, "ROLLBACK");
  }
  // On failure (a busy database) the transaction is rolled back by the destructor.
  core::Status commit() {
    auto ok = run_script(db_, "COMMIT");
    // Cleared only after COMMIT succeeded, which is what turns the destructor into a no-op.
    if (ok) db_ = nullptr;
    return ok;
  }

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // not owned
};

core::Result<std::int64_t> count_of(sqlite3* db, std::string_view sql) {
  auto st = Statement::prepare(db, sql);
  if (!st) return core::fail(std::move(st).error());
  auto row = st->step();
  if (!row) return core::fail(std::move(row).error());
  return st->integer(0);
}

// Whether `sql`, a query with one parameter ?1, finds a row for `id`.
core::Result<bool> has_row(sqlite3* db, std::string_view sql, std::int64_t id) {
  auto st = Statement::prepare(db, sql);
  if (!st) return core::fail(std::move(st).error());
  st->bind(1, id);
  // step() already gives the answer: true when a row is found, false when the query ends without
  // one. The row's content is not read.
  return st->step();
}

// Creates the file with mode 0600 before SQLite sees it, so that neither the database nor its
// WAL and shared-memory files (which take the database's mode) are readable by others.
core::Status create_private(const std::filesystem::path& path) {
  std::error_code ec;
  const auto dir = path.parent_path();
  // An empty parent means a bare file name in the working directory, with nothing to create.
  // Permissions are narrowed only on a directory made here, and only on the innermost one; a
  // directory that already exists is left as it is.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec)
      return core::fail(ErrorCode::kUnavailable, "create directory " + dir.string() + ": " + ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  // There is no O_TRUNC, so an existing database keeps its contents. The mode applies only when
  // this call creates the file. SQLite accepts the resulting empty file as a new database.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return core::fail(ErrorCode::kUnavailable, "open " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
  return {};
}

// Reads by position, so the indexes must follow the order of kStatusColumns; a column added there
// needs its line here. The marks are NULL until set and come back as 0 and "", while task_id,
// escalation_reason and conversation_length stay optional.
StatusRecord read_status(const Statement& st) {
  StatusRecord r;
  r.id = st.integer(0);
  r.project_id = st.integer(1);
  r.task_id = st.optional_integer(2);
  r.agent_id = st.text(3);
  r.status = st.text(4);
  r.updated_at = st.integer(5);
  r.received_at = st.integer(6);
  r.results_json = st.text(7);
  r.escalation_reason = st.optional_text(8);
  r.conversation_length = st.optional_integer(9);
  r.acknowledged_at = st.optional_integer(10).value_or(0);
  r.acknowledged_by = st.optional_text(11).value_or("");
  r.resolved_at = st.optional_integer(12).value_or(0);
  r.resolved_by = st.optional_text(13).value_or("");
  return r;
}

// Shared by the queries whose rows go through read_status, which keeps their column order the
// same.
constexpr std::string_view kStatusColumns =
    "id, project_id, task_id, agent_id, status, updated_at, received_at, results, escalation_reason, "
    "conversation_length, acknowledged_at, acknowledged_by, resolved_at, resolved_by";

}  // namespace

// sqlite3_close_v2 does nothing for a null handle, and with statements still open it postpones the
// close until they are finalized.
void Store::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

// The order matters: the file exists before SQLite opens it, the connection is configured before
// the first transaction, and the schema is migrated before any caller gets the Store. A failure at
// any step closes the connection through its unique_ptr.
core::Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& path) {
  const std::string where = "open database " + path.string();
  if (auto ok = create_private(path); !ok) return core::fail(std::move(ok).error().wrap(where));
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_CREATE is left out because create_private has made the file. NOMUTEX turns off
  // SQLite's own lock on the connection, so it must not be used by two threads at once; the
  // methods take mutex_ for that reason.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is looked at: SQLite usually returns a handle even when opening fails, and
  // that handle carries the error message and must still be closed. It is null only when memory
  // ran out.
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return core::fail(ErrorCode::kResourceExhausted, where + ": out of memory");
    return core::fail(sqlite_error(db.get(), "open").wrap(where));
  }
  // Keeps sqlite3_errcode to primary codes. An extended code such as SQLITE_BUSY_SNAPSHOT would
  // not equal SQLITE_BUSY in sqlite_error and would be reported as kInternal.
  sqlite3_extended_result_codes(db.get(), 0);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // synchronous=FULL: in WAL mode NORMAL may lose the last commits on power loss.
  if (auto ok = run_script(db.get(), "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL"); !ok) {
    return core::fail(std::move(ok).error().wrap(where));
  }
  {
    // Not done by run_script, because the answer is in the row: when SQLite cannot switch, it
    // returns the mode still in force instead of an error. The block finalizes this statement
    // before the migration starts.
    auto st = Statement::prepare(db.get(), "PRAGMA journal_mode = WAL");
    if (!st) return core::fail(std::move(st).error().wrap(where));
    auto row = st->step();
    if (!row) return core::fail(std::move(row).error().wrap(where));
    if (!*row || st->text(0) != "wal") {
      return core::fail(ErrorCode::kUnavailable, where + ": the file system does not support WAL mode");
    }
  }
  std::unique_ptr<Store> store(new Store(path, std::move(db)));
  if (auto ok = store->migrate(); !ok) return core::fail(std::move(ok).error().wrap(where));
  return store;
}

// All pending steps and the new version number share one transaction, so a failure part-way leaves
// the old schema with its old number.
core::Status Store::migrate() {
  std::lock_guard lock(mutex_);
  auto tx = Transaction::begin(db_.get());
  if (!tx) return core::fail(std::move(tx).error());
  // Read after the write lock is taken. Of two processes opening the same old database, the second
  // waits, then reads the version the first one wrote and finds nothing to apply.
  auto version = count_of(db_.get(), "PRAGMA user_version");
  if (!version) return core::fail(std::move(version).error());
  if (*version > kSchemaVersion) {
    return core::fail(ErrorCode::kInvalidArgument, "schema version " + std::to_string(*version) +
                                                       " is newer than this build's (" +
                                                       std::to_string(kSchemaVersion) + ")");
  }
  // Entry v leads from version v to v + 1. A new file reports 0 and runs them all; one at version
  // 1 starts with entry 1, which adds claims.renewed_at. The error names the version being
  // reached, v + 1.
  for (auto v = *version; v < kSchemaVersion; ++v) {
    if (auto ok = run_script(db_.get(), kMigrations[static_cast<std::size_t>(v)]); !ok) {
      return core::fail(std::move(ok).error().wrap("migrate to schema version " + std::to_string(v + 1)));
    }
  }
  // PRAGMA takes no bound values; the version is this build's own constant.
  if (auto ok = run_script(db_.get(), "PRAGMA user_version = " + std::to_string(kSchemaVersion)); !ok)
    return core::fail(std::move(ok).error());
  return tx->commit();
}

core::Result<int> Store::schema_version() {
  std::lock_guard lock(mutex_);
  auto v = count_of(db_.get(), "PRAGMA user_version");
  if (!v) return core::fail(std::move(v).error());
  return static_cast<int>(*v);
}

// Looks for the project before inserting so that a duplicate is reported as kInvalidArgument with
// its ID; the primary key would also refuse it, but as a kInternal constraint error. The write
// lock covers both steps, so no other connection can add the project in between.
core::Status Store::add_repository(const RepositoryRecord& r) {
  std::lock_guard lock(mutex_);
  auto tx = Transaction::begin(db_.get());
  if (!tx) return core::fail(std::move(tx).error());
  {
    auto row = has_row(db_.get(), "SELECT 1 FROM repositories WHERE project_id = ?1", r.project_id);
    if (!row) return core::fail(std::move(row).error());
    if (*row) {
      return core::fail(ErrorCode::kInvalidArgument,
                        "project " + std::to_string(r.project_id) + " already has a repository");
    }
  }
  auto st =
      Statement::prepare(db_.get(),
                         "INSERT INTO repositories (project_id, name, git_url, owner, repository, branch, "
                         "vrek_enabled, ready_to_claim, private_repo, github_token_required, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, unixepoch())");
  if (!st) return core::fail(std::move(st).error());
  // The numbers follow the VALUES list, not the field order of the record. created_at has no
  // parameter, as SQLite fills it with unixepoch().
  st->bind(1, r.project_id)
      .bind(2, std::string_view(r.name))
      .bind(3, std::string_view(r.git_url))
      .bind(4, std::string_view(r.owner))
      .bind(5, std::string_view(r.repository))
      .bind(6, std::string_view(r.branch))
      .bind(7, r.vrek_enabled)
      .bind(8, r.ready_to_claim)
      .bind(9, r.private_repo)
      .bind(10, r.github_token_required);
  if (auto ok = st->run(); !ok) return core::fail(std::move(ok).error());
  return tx->commit();
}

core::Status Store::set_enabled(std::int64_t project_id, bool enabled) {
  return set_flag("UPDATE repositories SET vrek_enabled = ?2 WHERE project_id = ?1", project_id, enabled);
}

core::Status Store::set_ready(std::int64_t project_id, bool ready) {
  return set_flag("UPDATE repositories SET ready_to_claim = ?2 WHERE project_id = ?1", project_id, ready);
}

// Both callers' statements must use ?1 for the project and ?2 for the flag. A single UPDATE is
// atomic by itself, so no Transaction is opened.
core::Status Store::set_flag(std::string_view sql, std::int64_t project_id, bool value) {
  std::lock_guard lock(mutex_);
  auto st = Statement::prepare(db_.get(), sql);
  if (!st) return core::fail(std::move(st).error());
  st->bind(1, project_id).bind(2, value);
  if (auto ok = st->run(); !ok) return core::fail(std::move(ok).error());
  // SQLite counts the rows matched, even when the new value equals the old one. Enabling an
  // enabled repository therefore succeeds, and 0 means that the project does not exist.
  if (sqlite3_changes(db_.get()) == 0) {
    return core::fail(ErrorCode::kNotFound, "no repository with project ID " + std::to_string(project_id));
  }
  return {};
}

// With enabled_only false, NOT ?1 is 1 and all rows pass; with true it is 0 and vrek_enabled alone
// decides. The selected columns are in the order in which the RepositoryRecord is built below.
core::Result<std::vector<RepositoryRecord>> Store::repositories(bool enabled_only) {
  std::lock_guard lock(mutex_);
  auto st = Statement::prepare(db_.get(),
                               "SELECT project_id, name, git_url, owner, repository, branch, vrek_enabled, "
                               "ready_to_claim, private_repo, github_token_required FROM repositories "
                               "WHERE vrek_enabled OR NOT ?1 ORDER BY project_id");
  if (!st) return core::fail(std::move(st).error());
  st->bind(1, enabled_only);
  std::vector<RepositoryRecord> out;
  while (true) {
    auto row = st->step();
    if (!row) return core::fail(std::move(row).error());
    if (!*row) break;
    out.push_back(RepositoryRecord{st->integer(0), st->text(1), st->text(2), st->text(3), st->text(4),
                                   st->text(5), st->flag(6), st->flag(7), st->flag(8), st->flag(9)});
  }
  return out;
}

namespace {

// Inserts `c` as the standing claim of its task and commits `tx`.
core::Result<ClaimResult> insert_claim(sqlite3* db, Transaction tx, const ClaimRecord& c) {
  auto st = Statement::prepare(db,
                               "INSERT INTO claims (project_id, task_id, agent_id, claimed_at, received_at) "
                               "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return core::fail(std::move(st).error());
  st->bind(1, c.project_id)
      .bind(2, c.task_id)
      .bind(3, std::string_view(c.agent_id))
      .bind(4, c.claimed_at)
      .bind(5, c.received_at);
  if (auto ok = st->run(); !ok) return core::fail(std::move(ok).error());
  if (auto ok = tx.commit(); !ok) return core::fail(std::move(ok).error());
  ClaimRecord stored = c;
  // The new row's renewed_at is NULL, which the queries read as 0; the returned record says the
  // same, whatever `c` held.
  stored.renewed_at = 0;
  return ClaimResult{ClaimOutcome::kCreated, std::move(stored)};
}

}  // namespace

// Works only for a repository without history. The checks and the DELETE run under one write lock,
// so no claim or status update can arrive between them.
core::Status Store::remove_repository(std::int64_t project_id) {
  std::lock_guard lock(mutex_);
  auto tx = Transaction::begin(db_.get());
  if (!tx) return core::fail(std::move(tx).error());
  // A table name cannot be a bound parameter, so it is joined into the text from this fixed list.
  // Released claims count as well: their rows still refer to the repository.
  for (const char* table : {"claims", "status_updates"}) {
    auto row = has_row(db_.get(), std::string("SELECT 1 FROM ") + table + " WHERE project_id = ?1", project_id);
    if (!row) return core::fail(std::move(row).error());
    if (*row) {
      return core::fail(ErrorCode::kInvalidArgument,
                        "project " + std::to_string(project_id) +
                            " has claims or status updates on record; disable it instead (repo disable)");
    }
  }
  auto st = Statement::prepare(db_.get(), "DELETE FROM repositories WHERE project_id = ?1");
  if (!st) return core::fail(std::move(st).error());
  st->bind(1, project_id);
  if (auto ok = st->run(); !ok) return core::fail(std::move(ok).error());
  if (sqlite3_changes(db_.get()) == 0) {
    return core::fail(ErrorCode::kNotFound, "no repository with project ID " + std::to_string(project_id));
  }
  return tx->commit();
}

// Decides and writes under one write lock, so of two agents claiming a free task at once, one
// inserts and the other then sees that claim. Refusals are ordinary results with their own
// outcome, not errors, and return before anything is written. The cutoff is a time, not a
// duration; 0 or less turns expiry off.
core::Result<ClaimResult> Store::claim(const ClaimRecord& c, std::int64_t expired_at_or_before) {
  std::lock_guard lock(mutex_);
  auto tx = Transaction::begin(db_.get());
  if (!tx) return core::fail(std::move(tx).error());
  {
    auto row =
        has_row(db_.get(), "SELECT 1 FROM repositories WHERE project_id = ?1 AND vrek_enabled", c.project_id);
    if (!row) return core::fail(std::move(row).error());
    // A disabled repository gives the same outcome as one that does not exist. Both repository
    // checks come before the claim is looked up, so they also stop a renewal by the current
    // holder.
    if (!*row) return ClaimResult{ClaimOutcome::kUnknownProject, {}};
    auto ready = has_row(db_.get(), "SELECT 1 FROM repositories WHERE project_id = ?1 AND ready_to_claim",
                         c.project_id);
    if (!ready) return core::fail(std::move(ready).error());
    if (!*ready) return ClaimResult{ClaimOutcome::kNotReady, {}};
  }
  {
    auto st = Statement::prepare(db_.get(),
                                 "SELECT agent_id, claimed_at, received_at, id, coalesce(renewed_at, 0) FROM claims "
                                 "WHERE project_id = ?1 AND task_id = ?2 AND released_at IS NULL");
    if (!st) return core::fail(std::move(st).error());
    st->bind(1, c.project_id).bind(2, c.task_id);
    // One step is enough: the unique index claims_standing allows at most one unreleased claim for
    // a project and task.
    auto row = st->step();
    if (!row) return core::fail(std::move(row).error());
    if (*row) {
      ClaimRecord standing{c.project_id, c.task_id, st->text(0), st->integer(1), st->integer(2), st->integer(4)};
      const std::int64_t id = st->integer(3);
      // The later of arrival and last renewal counts; claimed_at plays no part. With received_at
      // 1000, renewed_at 1600 and a cutoff of 1500, the claim stands because 1600 > 1500. Without
      // the renewal the value is 1000, and the claim has expired.
      const std::int64_t last_sign = std::max(standing.received_at, standing.renewed_at);
      const bool expired = expired_at_or_before > 0 && last_sign <= expired_at_or_before;
      // Expiry takes effect only when another agent asks. The holder falls through to the renewal
      // below, however old its claim is.
      if (standing.agent_id != c.agent_id && !expired) {
        return ClaimResult{ClaimOutcome::kHeldByOther, std::move(standing)};
      }
      if (standing.agent_id != c.agent_id) {
        // The old claim must be released before the insert, or claims_standing would reject a
        // second standing row for the task. It stays in the table as history, with released_at
        // equal to the new claim's received_at.
        auto release = Statement::prepare(db_.get(), "UPDATE claims SET released_at = ?1 WHERE id = ?2");
        if (!release) return core::fail(std::move(release).error());
        release->bind(1, c.received_at).bind(2, id);
        if (auto ok = release->run(); !ok) return core::fail(std::move(ok).error());
        // The release is still uncommitted here; insert_claim commits it together with the new
        // claim.
        return insert_claim(db_.get(), std::move(*tx), c);
      }
      // Its agent claims it again: a renewal.
      auto renew = Statement::prepare(db_.get(), "UPDATE claims SET renewed_at = ?1 WHERE id = ?2");
      if (!renew) return core::fail(std::move(renew).error());
      // Only renewed_at moves forward. claimed_at and received_at keep the values of the first
      // claim, and the record returned shows those and not the ones in `c`.
      renew->bind(1, c.received_at).bind(2, id);
      if (auto ok = renew->run(); !ok) return core::fail(std::move(ok).error());
      if (auto ok = tx->commit(); !ok) return core::fail(std::move(ok).error());
      standing.renewed_at = c.received_at;
      return ClaimResult{ClaimOutcome::kAlreadyHeld, std::move(standing)};
    }
  }
  // Reached when the task has no standing claim, either because it was never claimed or because
  // earlier claims were released.
  return insert_claim(db_.get(), std::move(*tx), c);
}

// Releases whoever holds the task, without asking for an agent; release_claim_of is the variant
// that checks. The released_at IS NULL condition leaves the times of earlier releases alone and
// makes a second call report kNotFound.
core::Status Store::release_claim(std::int64_t project_id, std::int64_t task_id) {
  std::lock_guard lock(mutex_);
  auto st = Statement::prepare(db_.get(),
                               "UPDATE claims SET released_at = unixepoch() "
                               "WHERE project_id = ?1 AND task_id = ?2 AND released_at IS NULL");
  if (!st) return core::fail(std::move(st).error());
  st->bind(1, project_id).bind(2, task_id);
  if (auto ok = st->run(); !ok) return core::fail(std::move(ok).error());
  if (sqlite3_changes(db_.get()) == 0) {
    return core::fail(ErrorCode::kNotFound, "no standing claim of task " + std::to_string(task_id) +
                                                " in project " + std::to_string(project_id));
  }
  return {};
}

core::Result<ReleaseOutcome> Store::release_claim_of(std::int64_t project_id, std::int64_t task_id,
                                                    std::string_view agent_id) {
  std::lock_guard lock(mutex_);
  // Takes the write lock before reading the holder. Otherwise another connection could release the
  // claim and give the task to a different agent between the check and the UPDATE.
  auto tx = Transaction::begin(db_.get());
  if (!tx) return core::fail(std::move(tx).error());
  auto st = Statement::prepare(db_.get(),
                               "SELECT id, agent_id FROM claims "
                               "WHERE project_id = ?1 AND task_id = ?2 AND released_at IS NULL");
  if (!st) return core::fail(std::move(st).error());
  st->bind(1, project_id).bind(2, task_id);
  auto row = st->step();
  if (!row) return core::fail(std::move(row).error());
  // This and the next refusal return without a commit; the rollback has nothing to undo.
  if (!*row) return ReleaseOutcome::kNoClaim;
  if (st->text(1) != agent_id) return ReleaseOutcome::kHeldByOther;
  const std::int64_t id = st->integer(0);
  // Updates by the row ID just read, so exactly the claim whose agent was compared is released.
  auto release = Statement::prepare(db_.get(), "UPDATE claims SET released_at = unixepoch() WHERE id = ?1");
  if (!release) return core::fail(std::move(release).error());
  release->bind(1, id);
  if (auto ok = release->run(); !ok) return core::fail(std::move(ok).error());
  if (auto ok = tx->commit(); !ok) return core::fail(std::move(ok).error());
  return ReleaseOutcome::kReleased;
}

// Newest claim first. Each call is a query of its own, so a claim made or released between two
// pages shifts the rows that follow. Expired claims are listed too, since they stand until another
// agent takes the task or they are released.
core::Result<std::vector<ClaimRecord>> Store::standing_claims(std::int64_t limit, std::int64_t offset) {
  std::lock_guard lock(mutex_);
  auto st = Statement::prepare(db_.get(),
                               "SELECT project_id, task_id, agent_id, claimed_at, received_at, "
                               "coalesce(renewed_at, 0) FROM claims "
                               "WHERE released_at IS NULL ORDER BY id DESC LIMIT ?1 OFFSET ?2");
  if (!st) return core::fail(std::move(st).error());
  st->bind(1, limit).bind(2, offset);
  std::vector<ClaimRecord> out;
  while (true) {
    auto row = st->step();
    if (!row) return core::fail(std::move(row).error());
    if (!*row) break;
    out.push_back(
        ClaimRecord{st->integer(0), st->integer(1), st->text(2), st->integer(3), st->integer(4), st->integer(5)});
  }
  return out;
}

core::Result<std::int64_t> Store::standing_claim_count() {
  std::lock_guard lock(mutex_);
  // The same condition as in standing_claims, so the count fits its pages.
  return count_of(db_.get(), "SELECT count(*) FROM claims WHERE released_at IS NULL");
}

// Takes the update by value, completes it with the task found and the new row ID, and returns it
// as stored. Checking the project, finding the task and inserting share one transaction, so the
// claim that supplies the task cannot change before the row is written.
core::Result<StatusRecord> Store::record_status(StatusRecord u) {
  std::lock_guard lock(mutex_);
  auto tx = Transaction::begin(db_.get());
  if (!tx) return core::fail(std::move(tx).error());
  {
    // vrek_enabled is not looked at: an agent can still report on a repository that was disabled
    // after it took a task.
    auto row = has_row(db_.get(), "SELECT 1 FROM repositories WHERE project_id = ?1", u.project_id);
    if (!row) return core::fail(std::move(row).error());
    if (!*row) {
      return core::fail(ErrorCode::kNotFound,
                        "no repository with project ID " + std::to_string(u.project_id));
    }
  }
  // An update that names a task is stored with that task, whether or not the agent holds a claim
  // on it.
  if (!u.task_id && !u.agent_id.empty()) {
    // The update names no task: it is the agent's task in this project when it holds one only.
    auto st = Statement::prepare(db_.get(),
                                 "SELECT task_id FROM claims WHERE project_id = ?1 AND agent_id = ?2 "
                                 "AND released_at IS NULL LIMIT 2");
    if (!st) return core::fail(std::move(st).error());
    st->bind(1, u.project_id).bind(2, std::string_view(u.agent_id));
    std::vector<std::int64_t> tasks;
    while (true) {
      auto row = st->step();
      if (!row) return core::fail(std::move(row).error());
      if (!*row) break;
      tasks.push_back(st->integer(0));
    }
    // LIMIT 2 is enough to tell one claim from several. An agent holding only task 7 gets task 7;
    // one holding 7 and 9 yields two rows, and the update keeps a NULL task instead of a guess. No
    // claim gives the same NULL.
    if (tasks.size() == 1) u.task_id = tasks.front();
  }
  auto st =
      Statement::prepare(db_.get(),
                         "INSERT INTO status_updates (project_id, task_id, agent_id, status, updated_at, "
                         "received_at, results, escalation_reason, conversation_length) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st) return core::fail(std::move(st).error());
  // The acknowledgement and resolution columns are not in the INSERT, so a new row starts with
  // them NULL; mark_escalation fills them later.
  st->bind(1, u.project_id)
      .bind(2, u.task_id)
      .bind(3, std::string_view(u.agent_id))
      .bind(4, std::string_view(u.status))
      .bind(5, u.updated_at)
      .bind(6, u.received_at)
      .bind(7, std::string_view(u.results_json))
      .bind(8, u.escalation_reason)
      .bind(9, u.conversation_length);
  if (auto ok = st->run(); !ok) return core::fail(std::move(ok).error());
  // The rowid belongs to the connection's latest insert. mutex_ is still held, so no other
  // thread's insert can have replaced it.
  u.id = sqlite3_last_insert_rowid(db_.get());
  if (auto ok = tx->commit(); !ok) return core::fail(std::move(ok).error());
  return u;
}

// Newest first, including escalations already acknowledged or resolved; the marks in each record
// tell them apart. The index on (status, id) serves both the filter and the order.
core::Result<std::vector<StatusRecord>> Store::escalations(std::int64_t limit, std::int64_t offset) {
  std::lock_guard lock(mutex_);
  auto st = Statement::prepare(db_.get(), "SELECT " + std::string(kStatusColumns) +
                                              " FROM status_updates WHERE status = 'escalated' "
                                              "ORDER BY id DESC LIMIT ?1 OFFSET ?2");
  if (!st) return core::fail(std::move(st).error());
  st->bind(1, limit).bind(2, offset);
  std::vector<StatusRecord> out;
  while (true) {
    auto row = st->step();
    if (!row) return core::fail(std::move(row).error());
    if (!*row) break;
    out.push_back(read_status(*st));
  }
  return out;
}

// An update acknowledged at 100 by one person and resolved at 200 by another keeps both pairs.
// Resolved at 200 with no earlier acknowledgement, it gets 200 and the same name in both.
// Repeating a mark succeeds and changes nothing.
core::Status Store::mark_escalation(std::int64_t id, EscalationMark mark, std::string_view who, std::int64_t at) {
  std::lock_guard lock(mutex_);
  // Resolving also acknowledges one that was not yet; a mark once set keeps its first who and when.
  const char* sql = mark == EscalationMark::kAcknowledged
                        ? "UPDATE status_updates SET acknowledged_at = coalesce(acknowledged_at, ?1), "
                          "acknowledged_by = coalesce(acknowledged_by, ?2) WHERE id = ?3 AND status = 'escalated'"
                        : "UPDATE status_updates SET acknowledged_at = coalesce(acknowledged_at, ?1), "
                          "acknowledged_by = coalesce(acknowledged_by, ?2), resolved_at = coalesce(resolved_at, ?1), "
                          "resolved_by = coalesce(resolved_by, ?2) WHERE id = ?3 AND status = 'escalated'";
  auto st = Statement::prepare(db_.get(), sql);
  if (!st) return core::fail(std::move(st).error());
  // Both statements number their parameters alike, so one chain of binds serves either choice.
  st->bind(1, at).bind(2, who).bind(3, id);
  if (auto ok = st->run(); !ok) return core::fail(std::move(ok).error());
  // The row is matched by ID and status together, so an existing update that is not an escalation
  // is also reported as not found. A repeated mark still matches its row and does not end up here.
  if (sqlite3_changes(db_.get()) == 0) {
    return core::fail(ErrorCode::kNotFound, "no escalation " + std::to_string(id));
  }
  return {};
}

// Counts resolved escalations as well, matching what escalations() pages through.
core::Result<std::int64_t> Store::escalation_count() {
  std::lock_guard lock(mutex_);
  return count_of(db_.get(), "SELECT count(*) FROM status_updates WHERE status = 'escalated'");
}

// Returns the whole table, oldest first and without a limit. mutex_ is held until the last row is
// read, so other calls on this Store wait for a long table.
core::Result<std::vector<StatusRecord>> Store::status_updates() {
  std::lock_guard lock(mutex_);
  auto st = Statement::prepare(db_.get(),
                               "SELECT " + std::string(kStatusColumns) + " FROM status_updates ORDER BY id");
  if (!st) return core::fail(std::move(st).error());
  std::vector<StatusRecord> out;
  while (true) {
    auto row = st->step();
    if (!row) return core::fail(std::move(row).error());
    if (!*row) break;
    out.push_back(read_status(*st));
  }
  return out;
}

}  // namespace vrek::coordinator
