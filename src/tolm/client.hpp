// tolm/client.hpp: the client of the Tolm coordinator API (health, active repositories,
// task claims, status updates).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "http/client.hpp"

namespace vrek::tolm {

// One active repository as Tolm lists it. Fields beyond the project number, the git URL and
// the GitHub owner and name are carried along untouched.
struct Repository {
  std::int64_t ProjectID = 0;
  std::string Name;
  std::string GitURL;
  std::string Owner;
  std::string Repository;
  std::string Branch;
  bool VrekEnabled = false;
  bool ReadyToClaim = false;
  bool PrivateRepo = false;
  bool GitHubTokenRequired = false;

  friend bool operator==(const struct Repository&, const struct Repository&) = default;
};

struct ActiveRepositoriesResponse {
  std::vector<struct Repository> Repositories;
};

// Body of a claim report; keys are written in field order.
struct TaskClaimRequest {
  std::int64_t TaskID = 0;
  std::string AgentID;
  std::int64_t ClaimedAt = 0;  // Unix seconds
};

// Body of a status update; `Results` is left out of the body when null or empty. "task_id"
// names the task, so that a coordinator can file the update under its issue when an agent
// holds more than one claim; it is left out when 0 (no task named).
struct TaskStatusUpdate {
  std::string Status;
  std::int64_t UpdatedAt = 0;  // Unix seconds
  core::json::Value Results;
  std::int64_t TaskID = 0;
};

// Every request's whole-exchange limit, from connecting to the end of the body.
inline constexpr std::chrono::seconds kRequestTimeout{30};

// Compact JSON bodies as Tolm receives them: keys in field order, results keys sorted,
// < > & U+2028 U+2029 escaped, no trailing newline. Fail when `Results` is neither null nor
// an object, or holds a number JSON cannot carry (NaN, infinities).
core::Result<std::string> encode(const TaskClaimRequest& request);
core::Result<std::string> encode(const TaskStatusUpdate& update);
// Decodes the first JSON value of `body` leniently: unknown keys ignored, missing keys and
// nulls left at zero, whatever follows the first value unread.
core::Result<ActiveRepositoriesResponse> decode_active_repositories(std::string_view body);

// Stateless and immutable after construction, so one client serves any number of threads.
// Each operation is one blocking request bound to `ctx`: never call it on an io thread.
// Nothing is retried.
class TolmClient {
 public:
  TolmClient(std::string base_url, std::string api_key, std::shared_ptr<const http::Client> client)
      : base_url_(std::move(base_url)), api_key_(std::move(api_key)), client_(std::move(client)) {}

  // The verbatim prefix of every request URL.
  const std::string& BaseURL() const noexcept { return base_url_; }
  const std::string& APIKey() const noexcept { return api_key_; }
  const http::Client& HTTPClient() const noexcept { return *client_; }

  core::Status HealthCheck(const core::Context& ctx) const;
  core::Result<std::vector<struct Repository>> GetActiveRepositories(const core::Context& ctx) const;
  core::Status ClaimTask(const core::Context& ctx, std::int64_t projectID, std::int64_t taskID,
                         std::string_view agentID) const;
  // Gives the claim up: POST /api/vrek/projects/{projectID}/release with the claim's body.
  // Only 200 is success: 404 (no such claim, or a coordinator without the endpoint) and 405
  // fail with kNotFound, 409 (another agent's claim) with kInvalidArgument.
  core::Status ReleaseClaim(const core::Context& ctx, std::int64_t projectID, std::int64_t taskID,
                            std::string_view agentID) const;
  // The path names the project, the body's "task_id" the task.
  core::Status UpdateTaskStatus(const core::Context& ctx, std::int64_t projectID, std::int64_t taskID,
                                std::string_view status, const core::json::Value& results) const;

 private:
  // POST of the claim body to the project's `action` path; `success` lists the statuses that
  // mean it was done.
  core::Status post_claim(const core::Context& ctx, std::int64_t projectID, std::int64_t taskID,
                          std::string_view agentID, std::string_view action, std::vector<int> success) const;
  // Authorization (when a key is set) and Content-Type, in that order.
  std::vector<http::Header> api_headers() const;

  std::string base_url_;
  std::string api_key_;
  std::shared_ptr<const http::Client> client_;
};

// A client for `baseURL` with its own HTTP client limited to `timeout` per request.
TolmClient NewTolmClient(std::string baseURL, std::string apiKey,
                         core::Clock::duration timeout = kRequestTimeout);

}  // namespace vrek::tolm
