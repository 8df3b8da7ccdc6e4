// state/task_store.cpp: the SQLite schema and statements of the task store.
#include "state/task_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vrek::state {
namespace {

using core::ErrorCode;

constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
  agent_id TEXT NOT NULL,
  project_id INTEGER NOT NULL,
  issue_number INTEGER NOT NULL,
  owner TEXT NOT NULL,
  repository TEXT NOT NULL,
  git_url TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  escalated INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (agent_id, project_id, issue_number)
);
CREATE TABLE IF NOT EXISTS entries (
  agent_id TEXT NOT NULL,
  project_id INTEGER NOT NULL,
  issue_number INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  text TEXT NOT NULL,
  PRIMARY KEY (agent_id, project_id, issue_number, seq)
);
)sql";

core::Error db_error(sqlite3* db, const std::string& what) {
  return core::Error(ErrorCode::kUnavailable, "state: " + what + ": " + sqlite3_errmsg(db));
}

// One prepared statement, finalized on every path out; text is bound by value (copied).
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Prepares, binds and runs a statement that returns no rows.
template <class... Args>
core::Status execute(sqlite3* db, const char* what, const char* sql, const Args&... args) {
  Statement st(db, sql);
  if (!st.ok()) return core::fail(db_error(db, what));
  int i = 0;
  (st.bind(++i, args), ...);
  if (st.step() != SQLITE_DONE) return core::fail(db_error(db, what));
  return {};
}

}  // namespace

void TaskStore::CloseDatabase::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

TaskStore::TaskStore(Key, Database db, std::string path, std::string agentID)
    : db_(std::move(db)), path_(std::move(path)), agent_(std::move(agentID)) {}

core::Result<std::unique_ptr<TaskStore>> TaskStore::Open(const std::string& directory, std::string agentID) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::fail(ErrorCode::kUnavailable,
                      "state: create directory " + directory + ": " + std::strerror(errno));
  }
  const std::string path = directory + "/" + std::string(kStateFileName);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    return core::fail(
        ErrorCode::kUnavailable,
        "state: open " + path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // WAL so that a crash mid-write never loses a committed change; FULL so that a commit that
  // returned is on disk.
  {
    Statement wal(db.get(), "PRAGMA journal_mode = WAL");
    if (!wal.ok() || wal.step() != SQLITE_ROW || wal.text(0) != "wal") {
      return core::fail(db_error(db.get(), "set WAL mode on " + path));
    }
  }
  if (sqlite3_exec(db.get(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return core::fail(db_error(db.get(), "set synchronous writes on " + path));
  }
  if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return core::fail(db_error(db.get(), "create schema in " + path));
  }
  return std::make_unique<TaskStore>(Key{}, std::move(db), path, std::move(agentID));
}

template <class Fn>
core::Status TaskStore::in_transaction(const char* what, Fn&& fn) {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return core::fail(db_error(db, what));
  }
  core::Status done = fn(db);
  if (done && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    done = core::fail(db_error(db, what));
  }
  if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return done;
}

core::Status TaskStore::PutTask(const StoredTask& task) {
  return in_transaction("store task", [&](sqlite3* db) -> core::Status {
    if (auto st = execute(db, "store task",
                          "DELETE FROM entries WHERE agent_id=? AND project_id=? AND issue_number=?", agent_,
                          task.ProjectID, task.Number);
        !st) {
      return st;
    }
    if (auto st =
            execute(db, "store task",
                    "INSERT OR REPLACE INTO tasks (agent_id, project_id, issue_number, owner, repository, "
                    "git_url, title, description, escalated) VALUES (?,?,?,?,?,?,?,?,?)",
                    agent_, task.ProjectID, task.Number, task.Owner, task.Repository, task.GitURL, task.Title,
                    task.Description, std::int64_t{task.Escalated ? 1 : 0});
        !st) {
      return st;
    }
    std::int64_t seq = 0;
    for (const std::string& entry : task.History) {
      if (auto st = execute(
              db, "store task",
              "INSERT INTO entries (agent_id, project_id, issue_number, seq, text) VALUES (?,?,?,?,?)",
              agent_, task.ProjectID, task.Number, seq++, entry);
          !st) {
        return st;
      }
    }
    return {};
  });
}

core::Status TaskStore::AppendEntry(std::int64_t projectID, std::int64_t number, const std::string& entry) {
  return in_transaction("append entry", [&](sqlite3* db) -> core::Status {
    Statement held(db, "SELECT COUNT(*) FROM tasks WHERE agent_id=? AND project_id=? AND issue_number=?");
    if (!held.ok()) return core::fail(db_error(db, "append entry"));
    held.bind(1, agent_).bind(2, projectID).bind(3, number);
    if (held.step() != SQLITE_ROW) return core::fail(db_error(db, "append entry"));
    if (held.integer(0) == 0) {
      return core::fail(ErrorCode::kNotFound, "state: append entry: task " + std::to_string(projectID) + ":" +
                                                  std::to_string(number) + " is not kept");
    }
    return execute(db, "append entry",
                   "INSERT INTO entries (agent_id, project_id, issue_number, seq, text) SELECT ?1, ?2, ?3, "
                   "COALESCE(MAX(seq) + 1, 0), ?4 FROM entries WHERE agent_id=?1 AND project_id=?2 AND "
                   "issue_number=?3",
                   agent_, projectID, number, entry);
  });
}

core::Status TaskStore::SetEscalated(std::int64_t projectID, std::int64_t number) {
  return in_transaction("mark escalated", [&](sqlite3* db) {
    return execute(db, "mark escalated",
                   "UPDATE tasks SET escalated=1 WHERE agent_id=? AND project_id=? AND issue_number=?",
                   agent_, projectID, number);
  });
}

core::Status TaskStore::RemoveTask(std::int64_t projectID, std::int64_t number) {
  return in_transaction("remove task", [&](sqlite3* db) -> core::Status {
    if (auto st = execute(db, "remove task",
                          "DELETE FROM entries WHERE agent_id=? AND project_id=? AND issue_number=?", agent_,
                          projectID, number);
        !st) {
      return st;
    }
    return execute(db, "remove task",
                   "DELETE FROM tasks WHERE agent_id=? AND project_id=? AND issue_number=?", agent_,
                   projectID, number);
  });
}

core::Result<std::vector<StoredTask>> TaskStore::Load() const {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  std::vector<StoredTask> out;
  {
    Statement st(db,
                 "SELECT project_id, issue_number, owner, repository, git_url, title, description, escalated "
                 "FROM tasks WHERE agent_id=? ORDER BY project_id, issue_number");
    if (!st.ok()) return core::fail(db_error(db, "load tasks"));
    st.bind(1, agent_);
    int rc = 0;
    while ((rc = st.step()) == SQLITE_ROW) {
      out.push_back(StoredTask{st.integer(0),
                               st.integer(1),
                               st.text(2),
                               st.text(3),
                               st.text(4),
                               st.text(5),
                               st.text(6),
                               {},
                               st.integer(7) != 0});
    }
    if (rc != SQLITE_DONE) return core::fail(db_error(db, "load tasks"));
  }
  for (StoredTask& task : out) {
    Statement one(
        db, "SELECT text FROM entries WHERE agent_id=? AND project_id=? AND issue_number=? ORDER BY seq");
    if (!one.ok()) return core::fail(db_error(db, "load entries"));
    one.bind(1, agent_).bind(2, task.ProjectID).bind(3, task.Number);
    int rc = 0;
    while ((rc = one.step()) == SQLITE_ROW) task.History.push_back(one.text(0));
    if (rc != SQLITE_DONE) return core::fail(db_error(db, "load entries"));
  }
  return out;
}

}  // namespace vrek::state
