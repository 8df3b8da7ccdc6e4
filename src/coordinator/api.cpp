// coordinator/api.cpp: request bodies checked field by field, then the store.
#include "coordinator/api.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "core/json.hpp"
#include "core/output.hpp"

namespace vrek::coordinator {
namespace {

namespace json = core::json;

// A field's problem, told to the client in a 400 answer.
struct BadField {
  std::string message;
};

// Nesting depth of JSON text without parsing it, so that a body of a million brackets is
// refused before a parser builds it (and before anything walks it recursively).
bool nesting_within(std::string_view text, std::size_t limit) {
  // Only brackets outside string literals count. Whether they match is left to the parser, so "[}"
  // passes here and fails there. With a limit of 2, "[[1]]" reaches depth 2 and passes, while
  // "[[[" is refused at its third byte without reading further.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skip the escaped byte, so that \" does not end the string and a bracket after it is not
        // counted. A backslash as the last byte moves i past the end, which simply ends the loop.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The depth is raised before the comparison, so exactly `limit` open levels are still
      // accepted.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned counter
      // round to a huge value.
      --depth;
    }
  }
  return true;
}

// The whole body as one JSON object (nothing after it but white space), or a message.
std::expected<json::Value, BadField> parse_object(std::string_view body) {
  // This has to run before the parse below, since its purpose is to keep deep input away from the
  // parser.
  if (!nesting_within(body, kMaxBodyDepth)) {
    return std::unexpected(
        BadField{"request body nests deeper than " + std::to_string(kMaxBodyDepth) + " levels"});
  }
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before anything else is asked of it.
  json::Value v = json::Value::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::unexpected(BadField{"request body is not valid JSON"});
  if (!v.is_object()) return std::unexpected(BadField{"request body must be a JSON object"});
  return v;
}

// Null when the key is absent; a key holding JSON null still gives a pointer, so callers test for
// both. The pointer refers into `object` and lasts only as long as that value stays alive and the
// member stays in place.
const json::Value* member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON integer that fits int64 (5.0 and "5" are not integers here, as for Go's decoder).
std::optional<std::int64_t> as_int64(const json::Value& v) {
  // The unsigned case comes first because the JSON library also counts unsigned numbers as
  // integers. Read directly as int64, 9223372036854775808 would turn negative; here it gives
  // nullopt.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// An absent key and an explicit null get the same "is required" answer; a value of the wrong type,
// or an integer beyond int64, gets "must be an integer". The range is the caller's to check: zero
// and negative numbers pass.
std::expected<std::int64_t, BadField> required_int64(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::unexpected(BadField{std::string(key) + " is required"});
  auto n = as_int64(*v);
  if (!n) return std::unexpected(BadField{std::string(key) + " must be an integer"});
  return *n;
}

// The length is counted in bytes, not characters: "é" uses two of max_bytes. An empty string is
// refused as well, so a returned text has at least one byte.
std::expected<std::string, BadField> required_text(const json::Value& object, std::string_view key,
                                                   std::size_t max_bytes) {
  const json::Value* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::unexpected(BadField{std::string(key) + " is required"});
  if (!v->is_string()) return std::unexpected(BadField{std::string(key) + " must be a string"});
  auto text = v->get<std::string>();
  if (text.empty() || text.size() > max_bytes) {
    return std::unexpected(
        BadField{std::string(key) + " must hold 1 to " + std::to_string(max_bytes) + " bytes"});
  }
  return text;
}

// The project number of a URL path segment: decimal digits only, in int64 range.
std::optional<std::int64_t> parse_project(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first byte it can't use, so ptr != end is what refuses "12abc"; a
  // number too large for int64 shows up in ec.
  if (text.empty() || ec != std::errc() || ptr != end || text.front() == '+') return std::nullopt;
  return value;
}

ApiReply bad_request(const BadField& bad) { return error_reply(400, bad.message); }

std::string claim_json(const ClaimRecord& c) {
  json::ObjectWriter w;
  w.field("project_id", json::Value(c.project_id));
  w.field("task_id", json::Value(c.task_id));
  w.field("agent_id", json::Value(c.agent_id));
  w.field("claimed_at", json::Value(c.claimed_at));
  // Left out for a claim that was never renewed, where the value is 0. The listing in claims_json
  // writes null in that case instead.
  if (c.renewed_at != 0) w.field("renewed_at", json::Value(c.renewed_at));
  return std::move(w).finish();
}

// The store's failure goes to the log; the client learns only that it was ours.
ApiReply internal_error(const core::Error& error) {
  core::printf("⚠️ coordinator: {}\n", error.text());
  return error_reply(500, "internal error; see the coordinator's log");
}

// An agent ID is shown on the page and printed by the command line: no control characters.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative wherever char is signed and would
    // count as below 0x20, so that any non-ASCII UTF-8 text would be refused.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// What a claim and a release share: the project of the path, the body's task and agent.
struct ClaimRequest {
  std::int64_t project = 0;
  std::int64_t task = 0;
  std::string agent;
  // The parsed body is kept so that claim can read its further field, "claimed_at", without
  // parsing again.
  json::Value object;
};

// The checks run in a fixed order (path, body, task_id, agent_id) and the first failure decides
// the answer. The error is a finished 400 reply that claim and release return unchanged.
std::expected<ClaimRequest, ApiReply> parse_claim(std::string_view project_text, std::string_view body) {
  auto project = parse_project(project_text);
  if (!project) return std::unexpected(error_reply(400, "project ID must be a decimal integer"));
  auto object = parse_object(body);
  if (!object) return std::unexpected(bad_request(object.error()));
  auto task = required_int64(*object, "task_id");
  if (!task) return std::unexpected(bad_request(task.error()));
  if (*task <= 0) return std::unexpected(error_reply(400, "task_id must be positive"));
  auto agent = required_text(*object, "agent_id", kMaxAgentIDBytes);
  if (!agent) return std::unexpected(bad_request(agent.error()));
  if (has_control_character(*agent)) {
    return std::unexpected(error_reply(400, "agent_id must not hold control characters"));
  }
  return ClaimRequest{*project, *task, std::move(*agent), std::move(*object)};
}

}  // namespace

// The limit applies to the kept text; the marker comes on top, so a cut result can be longer than
// max_bytes. With max_bytes 5, the six bytes of "abcdé" are cut inside the é, so keep drops to 4
// and the result is "abcd" followed by a marker naming 2 more bytes.
std::string cut_text(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const std::size_t total = text.size();
  // text[keep] is the first byte to be dropped. It exists because the text is longer than
  // max_bytes. If it is a continuation byte, the cut would split a character.
  std::size_t keep = max_bytes;
  // Back to the start of a UTF-8 sequence, so that the cut leaves no broken character.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text += " … [cut: " + std::to_string(total - keep) + " more bytes]";
  return text;
}

namespace {

// "[a,b,...]" of each item's JSON text.
template <class T, class ToJson>
std::string json_array(const std::vector<T>& items, ToJson to_json) {
  // The items' texts are joined as they are, without escaping, so to_json must return complete
  // JSON. No items give "[]".
  std::string list = "[";
  for (const auto& item : items) {
    // A length of 1 means that only the opening bracket is there, so the first item gets no comma
    // before it.
    if (list.size() > 1) list += ',';
    list += to_json(item);
  }
  list += ']';
  return list;
}

// {"<key>":[...],"total":N}
std::string list_with_total(std::string_view key, const std::string& list, std::int64_t total) {
  json::ObjectWriter w;
  // `list` is already JSON text and goes in raw; as an ordinary field it would become a quoted
  // string.
  w.raw_field(std::string(key), list);
  // The total is the caller's figure and is not counted from the list, so the two may differ.
  w.field("total", json::Value(total));
  return std::move(w).finish();
}

}  // namespace

std::string repository_json(const RepositoryRecord& r) {
  json::ObjectWriter w;
  w.field("project_id", json::Value(r.project_id));
  w.field("name", json::Value(r.name));
  w.field("git_url", json::Value(r.git_url));
  w.field("owner", json::Value(r.owner));
  w.field("repository", json::Value(r.repository));
  w.field("branch", json::Value(r.branch));
  w.field("vrek_enabled", json::Value(r.vrek_enabled));
  w.field("ready_to_claim", json::Value(r.ready_to_claim));
  w.field("private_repo", json::Value(r.private_repo));
  w.field("github_token_required", json::Value(r.github_token_required));
  return std::move(w).finish();
}

// Same body as for active repositories; only the records the caller passes make a difference.
std::string repositories_json(const std::vector<RepositoryRecord>& repositories) {
  return active_repositories_json(repositories);
}

std::string claims_json(const std::vector<ClaimRecord>& claims, std::int64_t total, std::int64_t now,
                        std::int64_t stale_seconds) {
  const std::string list = json_array(claims, [&](const ClaimRecord& c) {
    json::ObjectWriter w;
    w.field("project_id", json::Value(c.project_id));
    w.field("task_id", json::Value(c.task_id));
    w.field("agent_id", json::Value(c.agent_id));
    w.field("claimed_at", json::Value(c.claimed_at));
    w.field("received_at", json::Value(c.received_at));
    // Null rather than absent, so that the entries of the listing all have the same keys.
    w.field("renewed_at", c.renewed_at != 0 ? json::Value(c.renewed_at) : json::Value());
    // The age is measured from received_at, which claim takes from the coordinator's clock, and
    // not from claimed_at, which the client sends. A renewed_at of 0 loses to received_at in the
    // max.
    const std::int64_t last_sign = std::max(c.received_at, c.renewed_at);
    // A stale_seconds of 0 or less turns the mark off. With received_at 1000, renewed_at 1300 and
    // a limit of 600, the claim becomes stale at 1900, not at 1899.
    w.field("stale", json::Value(stale_seconds > 0 && now - last_sign >= stale_seconds));
    return std::move(w).finish();
  });
  return list_with_total("claims", list, total);
}

std::string escalations_json(const std::vector<StatusRecord>& escalations, std::int64_t total) {
  const std::string list = json_array(escalations, [](const StatusRecord& e) {
    json::ObjectWriter w;
    w.field("id", json::Value(e.id));
    w.field("project_id", json::Value(e.project_id));
    // Optional values that are unset are written as null, so the keys stay the same from entry to
    // entry.
    w.field("task_id", e.task_id ? json::Value(*e.task_id) : json::Value());
    w.field("agent_id", json::Value(e.agent_id));
    w.field("received_at", json::Value(e.received_at));
    w.field("escalation_reason", e.escalation_reason ? json::Value(*e.escalation_reason) : json::Value());
    w.field("conversation_length", e.conversation_length ? json::Value(*e.conversation_length) : json::Value());
    return std::move(w).finish();
  });
  return list_with_total("escalations", list, total);
}

std::string active_repositories_json(const std::vector<RepositoryRecord>& repositories) {
  json::ObjectWriter w;
  w.raw_field("repositories", json_array(repositories, repository_json));
  return std::move(w).finish();
}

ApiReply error_reply(int status, std::string_view message) {
  json::ObjectWriter w;
  // The message goes through a JSON value, so quotes in it, for example from an agent ID, are
  // escaped and cannot break the body.
  w.field("error", json::Value(std::string(message)));
  return ApiReply{status, std::move(w).finish()};
}

ApiReply Api::active_repositories() {
  auto repos = store_.repositories(/*enabled_only=*/true);
  if (!repos) return internal_error(repos.error());
  return ApiReply{200, active_repositories_json(*repos)};
}

ApiReply Api::claim(std::string_view project_text, std::string_view body) {
  auto parsed = parse_claim(project_text, body);
  if (!parsed) return parsed.error();
  // These names are references into *parsed, which lets agent be moved out below.
  auto& [project, task, agent, object] = *parsed;
  auto claimed_at = required_int64(object, "claimed_at");
  if (!claimed_at) return bad_request(claimed_at.error());

  // One clock reading serves as both the time of receipt and the base of the expiry cutoff, so the
  // two cannot disagree.
  const std::int64_t now = clock_();
  // The second argument is the expiry cutoff: at now 10000 with expire_seconds_ 3600 it is 6400,
  // and it is 0 when expiry is off. agent is moved from here, so the answers below take agent IDs
  // from result->standing.
  auto result = store_.claim(ClaimRecord{project, task, std::move(agent), *claimed_at, now},
                             expire_seconds_ > 0 ? now - expire_seconds_ : 0);
  if (!result) return internal_error(result.error());
  switch (result->outcome) {
    case ClaimOutcome::kCreated: return ApiReply{201, claim_json(result->standing)};
    case ClaimOutcome::kAlreadyHeld: return ApiReply{200, claim_json(result->standing)};
    case ClaimOutcome::kHeldByOther:
      return error_reply(409, "task " + std::to_string(task) + " of project " + std::to_string(project) +
                                  " is already claimed by agent " + result->standing.agent_id);
    case ClaimOutcome::kUnknownProject:
      return error_reply(404, "no enabled repository with project ID " + std::to_string(project));
    case ClaimOutcome::kNotReady:
      return error_reply(409, "project " + std::to_string(project) +
                                  " is not ready to claim (vrek-coordinator repo ready " + std::to_string(project) +
                                  ")");
  }
  // Reached only if the outcome is none of the values above; the switch has no default, so
  // compilers can warn when a new one is not handled.
  return error_reply(500, "internal error");
}

// Takes the same path and body as a claim, without claimed_at. The agent named in the body goes to
// the store with the project and task, and the store's outcome decides between 200, 404 and 409.
ApiReply Api::release(std::string_view project_text, std::string_view body) {
  auto parsed = parse_claim(project_text, body);
  if (!parsed) return parsed.error();
  const auto& [project, task, agent, object] = *parsed;
  auto released = store_.release_claim_of(project, task, agent);
  if (!released) return internal_error(released.error());
  const std::string what = "task " + std::to_string(task) + " of project " + std::to_string(project);
  switch (*released) {
    case ReleaseOutcome::kReleased: {
      json::ObjectWriter w;
      w.field("project_id", json::Value(project));
      w.field("task_id", json::Value(task));
      w.field("released", json::Value(true));
      return ApiReply{200, std::move(w).finish()};
    }
    case ReleaseOutcome::kNoClaim: return error_reply(404, "no standing claim of " + what);
    case ReleaseOutcome::kHeldByOther: return error_reply(409, what + " is claimed by another agent");
  }
  return error_reply(500, "internal error");
}

// All checks of the request come before the store is called, so a refused update records nothing.
// Fields of `results` that are used on their own are copied into the record, and the object is
// also kept whole as JSON text.
ApiReply Api::status(std::string_view project_text, std::string_view body) {
  auto project = parse_project(project_text);
  if (!project) return error_reply(400, "project ID must be a decimal integer");
  auto object = parse_object(body);
  if (!object) return bad_request(object.error());
  StatusRecord update;
  update.project_id = *project;
  auto status = required_text(*object, "status", kMaxStatusBytes);
  if (!status) return bad_request(status.error());
  update.status = std::move(*status);
  auto updated_at = required_int64(*object, "updated_at");
  if (!updated_at) return bad_request(updated_at.error());
  update.updated_at = *updated_at;
  // The node's update names no task; a client that knows it may add "task_id".
  if (const json::Value* t = member(*object, "task_id"); t != nullptr && !t->is_null()) {
    auto task = as_int64(*t);
    // A task_id that is present but unusable is refused rather than treated as absent.
    if (!task || *task <= 0) return error_reply(400, "task_id must be a positive integer");
    update.task_id = *task;
  }
  // Starts as an empty object, so that with "results" absent or null the lookups below find
  // nothing and an empty object is what gets stored.
  json::Value results = json::Value::object();
  if (const json::Value* r = member(*object, "results"); r != nullptr && !r->is_null()) {
    if (!r->is_object()) return error_reply(400, "results must be a JSON object");
    // A copy, because the escalation reason in it may be replaced below.
    results = *r;
  }
  if (const json::Value* v = member(results, "escalated_by"); v != nullptr && !v->is_null()) {
    // Unlike agent_id in a claim, this field is optional and may be empty; only its type, control
    // characters and upper length are checked.
    if (!v->is_string()) return error_reply(400, "results.escalated_by must be a string");
    update.agent_id = v->get<std::string>();
    if (has_control_character(update.agent_id)) {
      return error_reply(400, "results.escalated_by must not hold control characters");
    }
    if (update.agent_id.size() > kMaxAgentIDBytes) {
      return error_reply(
          400, "results.escalated_by must hold at most " + std::to_string(kMaxAgentIDBytes) + " bytes");
    }
  }
  if (const json::Value* v = member(results, "escalation_reason"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return error_reply(400, "results.escalation_reason must be a string");
    update.escalation_reason = cut_text(v->get<std::string>(), kMaxStoredTextBytes);
    // The shortened text must go back into results before the marshal below. Otherwise
    // results_json would carry the full reason, and a long one would fail the size check instead
    // of being cut.
    results["escalation_reason"] = *update.escalation_reason;
  }
  if (const json::Value* v = member(results, "conversation_length"); v != nullptr && !v->is_null()) {
    auto n = as_int64(*v);
    if (!n || *n < 0) return error_reply(400, "results.conversation_length must be a non-negative integer");
    update.conversation_length = *n;
  }
  update.results_json = json::marshal(results);
  // The limit applies to the marshalled text after the cut, not to the bytes the client sent.
  if (update.results_json.size() > kMaxResultsBytes) {
    return error_reply(413, "results must hold at most " + std::to_string(kMaxResultsBytes) +
                                " bytes of JSON besides a long escalation_reason");
  }
  update.received_at = clock_();

  auto stored = store_.record_status(std::move(update));
  if (!stored) {
    // Not found is the one store error whose message reaches the client; the others go to the log
    // through internal_error.
    if (stored.error().code() == core::ErrorCode::kNotFound)
      return error_reply(404, stored.error().message());
    return internal_error(stored.error());
  }
  json::ObjectWriter w;
  // The answer is built from the record the store returned, since update has been moved from.
  w.field("id", json::Value(stored->id));
  w.field("project_id", json::Value(stored->project_id));
  w.field("task_id", stored->task_id ? json::Value(*stored->task_id) : json::Value());
  w.field("status", json::Value(stored->status));
  return ApiReply{200, std::move(w).finish()};
}

}  // namespace vrek::coordinator
