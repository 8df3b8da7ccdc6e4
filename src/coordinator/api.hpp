// coordinator/api.hpp: the coordinator's JSON API (active repositories, claims, status
// updates) as functions from a checked request to a reply; no sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/store.hpp"

namespace vrek::coordinator {

// Longest agent ID and status text accepted; agent IDs are peer IDs or configured names.
inline constexpr std::size_t kMaxAgentIDBytes = 256;
inline constexpr std::size_t kMaxStatusBytes = 64;
// Longest escalation reason kept; a longer one is cut there, the cut marked. The page shows at
// most its row limit of them, so the page's size is bounded too.
inline constexpr std::size_t kMaxStoredTextBytes = 4096;
// Longest results object kept (its reason cut first).
inline constexpr std::size_t kMaxResultsBytes = 16384;
// Deepest nesting of a request body; the API's bodies nest two levels.
inline constexpr std::size_t kMaxBodyDepth = 32;

struct ApiReply {
  int status = 200;
  std::string body;  // JSON text
};

// The body of the active-repositories answer: {"repositories":[...]}, each record's keys in
// field order.
std::string active_repositories_json(const std::vector<RepositoryRecord>& repositories);

// `text` when it holds at most `max_bytes`; else its first `max_bytes` or fewer (whole UTF-8
// characters) and " … [cut: N more bytes]".
std::string cut_text(std::string text, std::size_t max_bytes);

// The JSON API behind the page: every repository, the newest standing claims, the newest
// escalations (at most the page's row limit each), with totals.
std::string repositories_json(const std::vector<RepositoryRecord>& repositories);
std::string claims_json(const std::vector<ClaimRecord>& claims, std::int64_t total, std::int64_t now,
                        std::int64_t stale_seconds);
std::string escalations_json(const std::vector<StatusRecord>& escalations, std::int64_t total);

// {"error":"<message>"} with `status`.
ApiReply error_reply(int status, std::string_view message);

// Thread-safe as the store is. `clock` gives the current Unix seconds.
class Api {
 public:
  // A standing claim not renewed for `expire_seconds` (0: never) gives way to another agent's.
  Api(Store& store, std::function<std::int64_t()> clock, std::int64_t expire_seconds = 0)
      : store_(store), clock_(std::move(clock)), expire_seconds_(expire_seconds) {}

  // GET /api/vrek/active-repos
  ApiReply active_repositories();
  // POST /api/vrek/projects/<project>/claim: 201 for a new claim, 200 when the same agent
  // already holds it (a renewal: "renewed_at" is set), 409 when another agent does or the
  // repository record is not ready to claim, 404 for a project that is not enabled.
  ApiReply claim(std::string_view project, std::string_view body);
  // POST /api/vrek/projects/<project>/release with the claim's body: 200 released, 404 when no
  // claim of the task stands, 409 when another agent holds it.
  ApiReply release(std::string_view project, std::string_view body);
  // PUT /api/vrek/projects/<project>/status: 200 when recorded, 404 for an unknown project.
  ApiReply status(std::string_view project, std::string_view body);

 private:
  Store& store_;  // owned by the caller, who keeps it alive for the Api's life
  std::function<std::int64_t()> clock_;
  std::int64_t expire_seconds_ = 0;
};

}  // namespace vrek::coordinator
