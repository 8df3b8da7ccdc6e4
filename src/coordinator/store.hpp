// coordinator/store.hpp: the coordinator's state in one SQLite database (repositories, claims,
// status updates), with its schema migrations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct sqlite3;

namespace vrek::coordinator {

// One repository as the active-repositories answer lists it.
struct RepositoryRecord {
  std::int64_t project_id = 0;
  std::string name;
  std::string git_url;
  std::string owner;
  std::string repository;
  std::string branch;
  bool vrek_enabled = true;  // only enabled repositories are listed as active
  bool ready_to_claim = false;
  bool private_repo = false;
  bool github_token_required = false;

  friend bool operator==(const RepositoryRecord&, const RepositoryRecord&) = default;
};

struct ClaimRecord {
  std::int64_t project_id = 0;
  std::int64_t task_id = 0;
  std::string agent_id;
  std::int64_t claimed_at = 0;   // Unix seconds, as the agent reported
  std::int64_t received_at = 0;  // Unix seconds, by this server's clock
  std::int64_t renewed_at = 0;   // the last repeated claim by its agent, this server's clock; 0: none
};

struct StatusRecord {
  std::int64_t id = 0;  // assigned by the store; higher is newer
  std::int64_t project_id = 0;
  std::optional<std::int64_t> task_id;  // unknown when no claim or body names it
  std::string agent_id;                 // empty when the update does not say
  std::string status;
  std::int64_t updated_at = 0;   // Unix seconds, as the agent reported
  std::int64_t received_at = 0;  // Unix seconds, by this server's clock
  std::string results_json;      // the results object as JSON text, "{}" when absent
  std::optional<std::string> escalation_reason;
  std::optional<std::int64_t> conversation_length;
  // Set from the page: when (Unix seconds; 0: not yet) and by whom.
  std::int64_t acknowledged_at = 0;
  std::string acknowledged_by;
  std::int64_t resolved_at = 0;
  std::string resolved_by;
};

enum class EscalationMark { kAcknowledged, kResolved };

enum class ClaimOutcome {
  kCreated,         // a new claim stands
  kAlreadyHeld,     // the same agent already held it: renewed (renewed_at set), nothing else changed
  kHeldByOther,     // refused: another agent holds it
  kUnknownProject,  // refused: no enabled repository with that project ID
  kNotReady,        // refused: the repository record says it is not ready to claim
};

enum class ReleaseOutcome {
  kReleased,
  kNoClaim,      // no claim of that task stands
  kHeldByOther,  // refused: another agent holds it
};

struct ClaimResult {
  ClaimOutcome outcome = ClaimOutcome::kCreated;
  ClaimRecord standing;  // the claim that stands after the call (unset for kUnknownProject)
};

// The schema version this build writes; older databases are migrated on open.
inline constexpr int kSchemaVersion = 3;

// Thread-safe: one connection behind a mutex, so every operation is one transaction in a
// total order (that is what makes two claims of one task impossible). Durable: WAL with
// synchronous=FULL, so an answered request survives a crash of the process or the machine.
// Several processes may open the same file (the command line beside a running server);
// SQLite's locking orders them and a busy database is waited for up to five seconds.
class Store {
 public:
  // Opens or creates the database at `path` (its directory is created, mode 0700, the file
  // mode 0600) and brings its schema to kSchemaVersion. Fails on a database written by a
  // newer build.
  static core::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  core::Result<int> schema_version();

  // InvalidArgument when the project ID is taken.
  core::Status add_repository(const RepositoryRecord& record);
  // NotFound when no repository has that project ID.
  core::Status set_enabled(std::int64_t project_id, bool enabled);
  // Whether agents may claim tasks of the project; NotFound as above.
  core::Status set_ready(std::int64_t project_id, bool ready);
  // Ordered by project ID.
  core::Result<std::vector<RepositoryRecord>> repositories(bool enabled_only);
  // NotFound when no repository has that project ID; InvalidArgument while claims or status
  // updates of it are on record (their history stays; disable the project instead).
  core::Status remove_repository(std::int64_t project_id);

  // A standing claim of another agent whose last sign (its claim or renewal) came at or before
  // `expired_at_or_before` (0: none expire) is released, by this call's time, for this one.
  core::Result<ClaimResult> claim(const ClaimRecord& claim, std::int64_t expired_at_or_before = 0);
  // Ends the standing claim of a task; NotFound when none stands.
  core::Status release_claim(std::int64_t project_id, std::int64_t task_id);
  // Ends the standing claim of a task when `agent_id` holds it.
  core::Result<ReleaseOutcome> release_claim_of(std::int64_t project_id, std::int64_t task_id,
                                                std::string_view agent_id);
  // Newest first, at most `limit`.
  // the `offset` newest skipped.
  core::Result<std::vector<ClaimRecord>> standing_claims(std::int64_t limit, std::int64_t offset = 0);
  core::Result<std::int64_t> standing_claim_count();

  // Records `update` (its id is assigned). When it names no task, the task is taken from the
  // one claim that its agent holds in the project, if it holds exactly one. NotFound when no
  // repository has the project ID. Returns the stored record.
  core::Result<StatusRecord> record_status(StatusRecord update);
  // Status updates whose status is "escalated", newest first, at most `limit`.
  core::Result<std::vector<StatusRecord>> escalations(std::int64_t limit, std::int64_t offset = 0);
  core::Result<std::int64_t> escalation_count();
  // Marks escalation `id` acknowledged or resolved by `who` at `at`; NotFound when no escalation
  // has that id.
  core::Status mark_escalation(std::int64_t id, EscalationMark mark, std::string_view who, std::int64_t at);
  // Every status update, oldest first.
  core::Result<std::vector<StatusRecord>> status_updates();

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  Store(std::filesystem::path path, std::unique_ptr<sqlite3, Closer> db)
      : path_(std::move(path)), db_(std::move(db)) {}
  core::Status migrate();
  core::Status set_flag(std::string_view sql, std::int64_t project_id, bool value);

  std::filesystem::path path_;
  std::mutex mutex_;
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace vrek::coordinator
