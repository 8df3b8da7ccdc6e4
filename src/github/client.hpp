// github/client.hpp: GitHub issues of one repository as tasks; claiming an issue for the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "http/client.hpp"

namespace vrek::github {

// GitHub's public REST endpoint; GITHUB_API_URL, when set, replaces it (GitHub Enterprise).
inline constexpr std::string_view kDefaultAPIRoot = "https://api.github.com/";
inline constexpr std::string_view kAPIVersion = "2022-11-28";
inline constexpr std::string_view kUserAgent = http::kUserAgent;
// The listing asks for one page of this size and never for more.
inline constexpr int kTasksPerPage = 50;

// Settings of one client. NewClient fills the empty optional fields with their defaults in
// the caller's record.
struct Config {
  std::string AccessToken;
  std::string Owner;
  std::string Repository;
  std::string TaskLabel;        // default "vrek-task"
  std::string InProgressLabel;  // default "in-progress"
  std::string CompletedLabel;   // default "completed"; carried, not used
  std::string BaseBranch;       // default "main"
  std::string BranchPrefix;     // default "vrek/task-"
};

// One GitHub issue as the node sees it. TaskType, Priority, Requirements, Deliverables and
// Context are never filled from GitHub.
struct Task {
  std::int64_t ID = 0;
  std::int64_t Number = 0;
  std::string Title;
  std::string Description;
  std::string State;
  std::vector<std::string> Labels;
  std::string Assignee;
  core::Timestamp CreatedAt;
  core::Timestamp UpdatedAt;
  std::string TaskType;
  std::int64_t Priority = 0;
  std::vector<std::string> Requirements;
  std::vector<std::string> Deliverables;
  core::json::Value Context = core::json::Value::object();
};

// The task as JSON, fields in declaration order under their keys ("id", "number", "title",
// "description", "state", "labels", "assignee", "created_at", "updated_at", "task_type",
// "priority", "requirements", "deliverables", "context"); times in RFC 3339 with
// nanoseconds, empty lists and an empty context as null (as Go writes nil slices and maps).
std::string task_to_json(const Task& task);

// Builds a Task from one decoded issue of GitHub's answer. Absent and null values give zero
// values; a value of the wrong JSON type fails with Go's unmarshal text.
core::Result<Task> issueToTask(const core::json::OrderedValue& issue);

// Go's url.PathEscape: everything but letters, digits and -_.~$&+:=@ as %XX. A segment that
// is "." or ".." is escaped whole as well, so that no name can move a request to another
// API path.
std::string path_escape(std::string_view segment);
// Go's url.QueryEscape: form encoding, space as '+'.
std::string query_escape(std::string_view text);
// Go's time.Time String() of `when` in the local zone, without the monotonic reading:
// "2006-01-02 15:04:05.999999999 -0700 MST".
std::string go_time_string(std::chrono::system_clock::time_point when);

// True when git accepts `name` as a full reference name ("refs/heads/..."): git
// check-ref-format's rules.
bool valid_reference_name(std::string_view name);

// The task branch "<prefix><number>-<agentID>", unchanged whenever git accepts it. Otherwise
// the agent ID's part is made safe: every byte but letters, digits, '.', '_' and '-' becomes
// '-', runs of dots become one, and a trailing dot or ".lock" is mended, so that any agent ID
// (the default one is "<peer.ID 12*AbC123>") gives a branch GitHub can create.
std::string task_branch_name(std::string_view prefix, std::int64_t issueNumber, std::string_view agentID);

// The API root requests go to: `configured` when not empty, else GITHUB_API_URL when set and
// not empty, else GitHub's public endpoint; always ending in '/'.
std::string resolve_api_root(std::string_view configured);

// Test and deployment hooks that the settings record does not carry.
struct ClientOptions {
  // API root; when empty, GITHUB_API_URL or else GitHub's public endpoint. A missing
  // trailing slash is added.
  std::string api_root;
  // Wall clock of the rate-limit memory; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// The REST layer under Client: adds the token and the fixed headers to every request,
// turns GitHub's answers into values or errors, and remembers GitHub's rate limits so that
// it refuses requests, without sending them, that GitHub would refuse anyway.
// Thread-safe: the rate-limit memory has its own lock; nothing else changes after
// construction. The token appears only in the Authorization header.
class RestClient {
 public:
  struct Options {
    std::string token;
    std::string api_root;  // ends in '/'
    std::function<std::chrono::system_clock::time_point()> clock;
  };
  explicit RestClient(Options options);

  // Sends `method` to `path` (relative to the API root, already escaped; `query` without
  // '?', may be empty) and returns the decoded first JSON value of a successful answer
  // (null for an empty body). `body` is sent with Content-Type application/json when set.
  core::Result<core::json::OrderedValue> call(const core::Context& ctx, std::string_view method,
                                              std::string_view path, std::string_view query,
                                              std::string_view accept,
                                              const std::optional<std::string>& body);

  const std::string& api_root() const noexcept { return api_root_; }

 private:
  struct RateMemory {
    std::int64_t limit = 0;
    std::int64_t remaining = 0;
    std::optional<std::chrono::system_clock::time_point> reset;
    std::optional<std::chrono::system_clock::time_point> secondary_until;
  };

  std::chrono::system_clock::time_point now() const;
  std::optional<core::Error> refusal(std::string_view method, const std::string& url);
  void remember(const http::Response& response, bool secondary_limited,
                std::optional<std::chrono::system_clock::time_point> secondary_until);
  core::Error answer_error(std::string_view method, const std::string& url, const http::Response& response);

  std::string token_;
  std::string api_root_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  // Shared by every RestClient of the process: all of them talk to one API host, so one
  // pool of connections serves them all instead of one idle connection per repository.
  const http::Client& http_;
  std::mutex mutex_;
  RateMemory rate_;
};

// The task client of one repository. Built by NewClient, which checks access first; never
// changed afterwards. Its calls block and must not run on an io thread; every request is
// bound to the context given to NewClient and has no time limit of its own.
class Client {
 public:
  // Use NewClient.
  Client(std::unique_ptr<RestClient> client, core::Context ctx, Config config);

  // The open, unassigned issues with the task label, newest first, one page of at most 50.
  // Pull requests, which GitHub lists among issues, are left out.
  core::Result<std::vector<Task>> ListAvailableTasks();
  // Assigns the issue to `agentID`, adds the in-progress label and creates the task branch
  // (a failed branch only prints a warning). Returns the task as GitHub reports it after
  // the edit. GitHub answers an edit whose assignee is no collaborator with success and
  // without that assignee: such a claim fails (code kUnauthenticated, the text naming
  // VREK_AGENT_ID), the in-progress label it added is taken off again, and no branch is made.
  core::Result<Task> ClaimTask(std::int64_t issueNumber, const std::string& agentID);
  // Undoes a claim: removes `agentID` from the issue's assignees and the in-progress label
  // from its labels (a label already gone counts as removed). Bound to `ctx` rather than the
  // client's context, so that it can run at shutdown with a limit of its own.
  core::Status ReleaseTask(const core::Context& ctx, std::int64_t issueNumber, const std::string& agentID);
  // ClaimTask's read and assignee check alone, for a dry run: the issue as GitHub reports it
  // now, with the same errors, and nothing written.
  core::Result<Task> PreviewClaim(std::int64_t issueNumber);
  // Posts `body` as a new comment on the issue. Error: "failed to post comment: %w".
  core::Status CreateComment(std::int64_t issueNumber, std::string_view body);

  // The settings with their defaults filled in. The client keeps its own copy, so that its
  // life does not depend on the caller's record.
  const Config& config() const noexcept { return config_; }

 private:
  friend core::Result<std::shared_ptr<Client>> NewClient(const core::Context& ctx, Config& config,
                                                         ClientOptions options);
  core::Status verifyAccess();
  core::Status createTaskBranch(std::int64_t issueNumber, const std::string& agentID);
  core::Status removeInProgressLabel(const core::Context& ctx, std::int64_t issueNumber);
  std::string repo_path() const;
  std::string issue_path(std::int64_t issueNumber) const;
  // The issue read for a claim, refused when it has an assignee.
  core::Result<Task> readUnassigned(std::int64_t issueNumber);

  std::unique_ptr<RestClient> client_;
  core::Context ctx_;
  Config config_;
};

// Fills the defaults into `config`, builds the client and checks that the repository can
// be read with the token. On failure no client is made.
core::Result<std::shared_ptr<Client>> NewClient(const core::Context& ctx, Config& config,
                                                ClientOptions options = {});

}  // namespace vrek::github
