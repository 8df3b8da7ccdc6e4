// tolm/client.cpp: requests to Tolm and the decoding of its answers.
#include "tolm/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/time.hpp"
#include "metrics/instruments.hpp"

namespace vrek::tolm {
namespace {

using core::Error;
using core::ErrorCode;
namespace json = core::json;

// The type name a decoding error gives for the whole answer, in the wording of Go's encoding/json.
// The messages for nested values name client.Repository in the same style.
constexpr std::string_view kRecordsType = "client.ActiveRepositoriesResponse";

// The kind of a status error, for callers that act on it.
ErrorCode status_code_kind(int status) {
  if (status == 401 || status == 403) return ErrorCode::kUnauthenticated;
  if (status == 404 || status == 405) return ErrorCode::kNotFound;
  if (status == 409) return ErrorCode::kInvalidArgument;
  return ErrorCode::kUnavailable;
}

// Meant for NaN and the infinities alone: a finite number would come out as an infinity too, so
// the caller tests with std::isfinite first.
std::string go_float_word(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// JSON has no text for NaN or infinities; refuse them as encoding/json does. Walks with an
// explicit stack so a deeply nested value cannot exhaust ours.
core::Status check_encodable(const json::Value& root) {
  // Holds pointers into `root` and copies nothing, so the value must stay unchanged during the
  // walk.
  std::vector<const json::Value*> stack{&root};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    // Only floating-point numbers can be NaN or infinite; integers, strings, booleans and nulls
    // fall through both branches and pass.
    if (v->is_number_float()) {
      const double d = v->get<double>();
      if (!std::isfinite(d))
        return core::fail(ErrorCode::kInvalidArgument, "json: unsupported value: " + go_float_word(d));
    } else if (v->is_structured()) {
      // Items are pushed in order and popped from the back, so the last bad one at a level is
      // reported: for a list of NaN and then +Inf, the message names +Inf.
      for (const auto& item : *v) stack.push_back(&item);
    }
  }
  return {};
}

// The path a type error shows for one key: "name" gives "Repository.repositories.name".
std::string field_path(std::string_view key) { return "Repository.repositories." + std::string(key); }

core::Result<struct Repository> decode_repository(const json::OrderedValue& v) {
  struct Repository r;
  // A null entry becomes a record of zero values instead of an error, so the decoded list is as
  // long as the one received.
  if (v.is_null()) return r;
  if (!v.is_object())
    return core::fail(json::type_error(v, "ActiveRepositoriesResponse.repositories", "client.Repository"));
  // Reads one string key into `out`, which is written only on success; on a type error the field
  // keeps its empty default and the error goes back as a status.
  auto text = [&](std::string_view key, std::string& out) -> core::Status {
    auto got = json::get_string(v, key, field_path(key));
    if (!got) return core::fail(std::move(got).error());
    out = std::move(*got);
    return {};
  };
  auto flag = [&](std::string_view key, bool& out) -> core::Status {
    auto got = json::get_bool(v, key, field_path(key));
    if (!got) return core::fail(std::move(got).error());
    out = *got;
    return {};
  };
  // Read and checked ahead of the other fields, so a bad project number is the error reported even
  // when later keys are wrong as well.
  auto id = json::get_int64(v, "project_id", field_path("project_id"));
  if (!id) return core::fail(std::move(id).error());
  r.ProjectID = *id;
  // The braced list runs all nine reads, left to right, before the loop looks at the first status.
  // A bad field therefore does not stop the later ones from being read, and the error returned is
  // the first in this order: with both "owner" and "branch" wrong, it is the one for "owner".
  for (auto st :
       {text("name", r.Name), text("git_url", r.GitURL), text("owner", r.Owner),
        text("repository", r.Repository), text("branch", r.Branch), flag("vrek_enabled", r.VrekEnabled),
        flag("ready_to_claim", r.ReadyToClaim), flag("private_repo", r.PrivateRepo),
        flag("github_token_required", r.GitHubTokenRequired)}) {
    if (!st) return core::fail(std::move(st).error());
  }
  return r;
}

// For the operations that return a plain status. GetActiveRepositories builds its error itself,
// since its result type is a different one.
core::Status status_error(int status, std::string message) {
  return core::fail(status_code_kind(status), std::move(message));
}

}  // namespace

// The order of the field calls is the order of the keys. Task 7, agent "a" and time 100 give
// {"task_id":7,"agent_id":"a","claimed_at":100}.
core::Result<std::string> encode(const TaskClaimRequest& request) {
  json::ObjectWriter w;
  w.field("task_id", json::Value(request.TaskID));
  w.field("agent_id", json::Value(request.AgentID));
  w.field("claimed_at", json::Value(request.ClaimedAt));
  return std::move(w).finish();
}

core::Result<std::string> encode(const TaskStatusUpdate& update) {
  if (!update.Results.is_null() && !update.Results.is_object()) {
    return core::fail(ErrorCode::kInvalidArgument,
                      "json: results must be an object, not " + std::string(update.Results.type_name()));
  }
  if (auto ok = check_encodable(update.Results); !ok) return core::fail(std::move(ok).error());
  json::ObjectWriter w;
  w.field("status", json::Value(update.Status));
  w.field("updated_at", json::Value(update.UpdatedAt));
  // Issue numbers start at 1: 0 means the caller did not name the task.
  if (update.TaskID != 0) w.field("task_id", json::Value(update.TaskID));
  if (update.Results.is_object() && !update.Results.empty()) w.field("results", update.Results);
  return std::move(w).finish();
}

core::Result<ActiveRepositoriesResponse> decode_active_repositories(std::string_view body) {
  auto parsed = json::parse_first(body);
  if (!parsed) return core::fail(std::move(parsed).error());
  const json::OrderedValue& v = *parsed;
  ActiveRepositoriesResponse out;
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return core::fail(ErrorCode::kInvalidArgument, "json: cannot unmarshal " +
                                                       std::string(json::json_type_word(v)) +
                                                       " into Go value of type " + std::string(kRecordsType));
  }
  const json::OrderedValue* list = json::find_field(v, "repositories");
  // A missing list and a null one both mean no active repositories, which is a success; only a
  // value of another type is an error.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    return core::fail(
        json::type_error(*list, "ActiveRepositoriesResponse.repositories", "[]client.Repository"));
  }
  out.Repositories.reserve(list->size());
  for (const auto& item : *list) {
    auto r = decode_repository(item);
    // One bad entry fails the whole answer, and the entries decoded before it are dropped with
    // `out`. The caller gets a complete list or an error.
    if (!r) return core::fail(std::move(r).error());
    out.Repositories.push_back(std::move(*r));
  }
  return out;
}

TolmClient NewTolmClient(std::string baseURL, std::string apiKey, core::Clock::duration timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  return TolmClient(std::move(baseURL), std::move(apiKey), std::make_shared<const http::Client>(options));
}

namespace {

// The body is wanted only when it carries the answer: the first JSON value of a success
// (when the operation decodes one), the whole text of a failure.
std::function<http::BodyReading(int)> reading(std::vector<int> success, http::BodyReading on_success) {
  // The returned function owns its copy of the status list, since it is called after this one has
  // returned. With {200, 201} and kNone, a 201 leaves the body unread, while a 409 has it read
  // whole so that its text can go into the error.
  return [success = std::move(success), on_success](int status) {
    for (int s : success) {
      if (s == status) return on_success;
    }
    return http::BodyReading::kWhole;
  };
}

}  // namespace

std::vector<http::Header> TolmClient::api_headers() const {
  std::vector<http::Header> headers;
  // Without a key the header is left out altogether, instead of being sent as a bare "Bearer ".
  if (!api_key_.empty()) headers.push_back({"Authorization", "Bearer " + api_key_});
  headers.push_back({"Content-Type", "application/json"});
  return headers;
}

core::Status TolmClient::HealthCheck(const core::Context& ctx) const {
  // The body is never needed: the status alone tells health.
  http::Request req{"GET", base_url_ + "/health", {}, {}, [](int) { return http::BodyReading::kNone; }};
  if (auto ok = http::validate_url(req.url); !ok) {
    return core::fail(std::move(ok).error().wrap("failed to create health check request"));
  }
  auto resp = metrics::timed(metrics::instruments().coordinator, [&] { return client_->Do(ctx, req); });
  if (!resp) return core::fail(std::move(resp).error().wrap("health check request failed"));
  if (resp->status != 200) {
    return status_error(
        resp->status, "Tolm API health check failed with status: " + std::to_string(resp->status) + " (GET " +
                          http::redacted_url(req.url) + ")");
  }
  return {};
}

core::Result<std::vector<struct Repository>> TolmClient::GetActiveRepositories(
    const core::Context& ctx) const {
  http::Request req{"GET",
                    base_url_ + "/api/vrek/active-repos",
                    api_headers(),
                    {},
                    reading({200}, http::BodyReading::kFirstJsonValue)};
  if (auto ok = http::validate_url(req.url); !ok) {
    return core::fail(std::move(ok).error().wrap("failed to create request"));
  }
  auto resp = metrics::timed(metrics::instruments().coordinator, [&] { return client_->Do(ctx, req); });
  if (!resp) return core::fail(std::move(resp).error().wrap("failed to execute request"));
  if (resp->status != 200) {
    // A body that broke off part-way still goes into the text as far as it came.
    return core::fail(
        Error(status_code_kind(resp->status),
              "API request failed with status " + std::to_string(resp->status) + ": " + resp->body));
  }
  // Looked at only after the status, so a failed request keeps its status error even if its body
  // broke off. On a 200 the body is the answer itself, so a broken one fails the call.
  if (resp->body_error) return core::fail(std::move(*resp->body_error).wrap("failed to decode response"));
  auto decoded = decode_active_repositories(resp->body);
  if (!decoded) return core::fail(std::move(decoded).error().wrap("failed to decode response"));
  return std::move(decoded->Repositories);
}

core::Status TolmClient::post_claim(const core::Context& ctx, std::int64_t projectID, std::int64_t taskID,
                                    std::string_view agentID, std::string_view action,
                                    std::vector<int> success) const {
  std::string url = base_url_ + "/api/vrek/projects/" + std::to_string(projectID) + "/" + std::string(action);
  auto body = encode(TaskClaimRequest{taskID, std::string(agentID), core::unix_now()});
  if (!body)
    return core::fail(std::move(body).error().wrap("failed to marshal " + std::string(action) + " request"));
  http::Request req{"POST", std::move(url), api_headers(), std::move(*body),
                    reading(success, http::BodyReading::kNone)};
  if (auto ok = http::validate_url(req.url); !ok) {
    return core::fail(std::move(ok).error().wrap("failed to create request"));
  }
  auto resp = metrics::timed(metrics::instruments().coordinator, [&] { return client_->Do(ctx, req); });
  if (!resp) return core::fail(std::move(resp).error().wrap("failed to execute request"));
  if (std::find(success.begin(), success.end(), resp->status) == success.end()) {
    return status_error(
        resp->status, fmt::format("{} request failed with status {}: {}", action, resp->status, resp->body));
  }
  return {};
}

core::Status TolmClient::ClaimTask(const core::Context& ctx, std::int64_t projectID, std::int64_t taskID,
                                   std::string_view agentID) const {
  return post_claim(ctx, projectID, taskID, agentID, "claim", {200, 201});
}

core::Status TolmClient::ReleaseClaim(const core::Context& ctx, std::int64_t projectID, std::int64_t taskID,
                                      std::string_view agentID) const {
  return post_claim(ctx, projectID, taskID, agentID, "release", {200});
}

core::Status TolmClient::UpdateTaskStatus(const core::Context& ctx, std::int64_t projectID,
                                          std::int64_t taskID, std::string_view status,
                                          const core::json::Value& results) const {
  std::string url = base_url_ + "/api/vrek/projects/" + std::to_string(projectID) + "/status";
  auto body = encode(TaskStatusUpdate{std::string(status), core::unix_now(), results, taskID});
  if (!body) return core::fail(std::move(body).error().wrap("failed to marshal status update"));
  http::Request req{"PUT", std::move(url), api_headers(), std::move(*body),
                    reading({200}, http::BodyReading::kNone)};
  if (auto ok = http::validate_url(req.url); !ok) {
    return core::fail(std::move(ok).error().wrap("failed to create request"));
  }
  auto resp = metrics::timed(metrics::instruments().coordinator, [&] { return client_->Do(ctx, req); });
  if (!resp) return core::fail(std::move(resp).error().wrap("failed to execute request"));
  if (resp->status != 200) {
    return status_error(
        resp->status, "status update failed with status " + std::to_string(resp->status) + ": " + resp->body);
  }
  return {};
}

}  // namespace vrek::tolm
