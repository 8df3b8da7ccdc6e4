// state/task_store.hpp: the tasks an agent holds and their conversations, kept in SQLite so
// that a restarted node takes them up again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"

struct sqlite3;

namespace vrek::state {

// One held task as it is kept: what the node needs to answer for it after a restart.
struct StoredTask {
  std::int64_t ProjectID = 0;
  std::int64_t Number = 0;
  std::string Owner;
  std::string Repository;
  std::string GitURL;
  std::string Title;
  std::string Description;
  std::vector<std::string> History;  // the conversation's entries, oldest first; empty before a plan
  bool Escalated = false;

  friend bool operator==(const StoredTask&, const StoredTask&) = default;
};

// The file in the state directory.
inline constexpr std::string_view kStateFileName = "vrek-state.sqlite3";

// One SQLite database in WAL mode, one transaction per change, synchronous writes, so that a
// change that returned is on disk. Rows belong to the agent ID given to Open; another agent
// sharing the directory sees none of them. Thread-safe (one lock around the connection);
// every call blocks on the disk: never call it on an io thread.
class TaskStore {
 public:
  // Creates `directory` (mode 0700) when missing and opens or creates the database in it.
  static core::Result<std::unique_ptr<TaskStore>> Open(const std::string& directory, std::string agentID);

  // Stores the task with its history, replacing whatever was kept for that project and issue.
  core::Status PutTask(const StoredTask& task);
  // Adds one entry at the end of the task's history; fails with kNotFound for a task not kept.
  core::Status AppendEntry(std::int64_t projectID, std::int64_t number, const std::string& entry);
  core::Status SetEscalated(std::int64_t projectID, std::int64_t number);
  // Forgets the task and its history; a task not kept is no error.
  core::Status RemoveTask(std::int64_t projectID, std::int64_t number);
  // Every task of the agent, by project and issue number.
  core::Result<std::vector<StoredTask>> Load() const;

  const std::string& path() const noexcept { return path_; }

  struct CloseDatabase {
    void operator()(sqlite3* db) const noexcept;
  };
  using Database = std::unique_ptr<sqlite3, CloseDatabase>;
  // Use Open; the key keeps other callers out.
  class Key {
    friend class TaskStore;
    Key() = default;
  };
  TaskStore(Key, Database db, std::string path, std::string agentID);

 private:
  // Runs `fn` inside BEGIN IMMEDIATE ... COMMIT, rolled back when it fails.
  template <class Fn>
  core::Status in_transaction(const char* what, Fn&& fn);

  Database db_;
  std::string path_;
  std::string agent_;
  mutable std::mutex mutex_;
};

}  // namespace vrek::state
