// github/client.cpp: the GitHub REST requests of the task client, answers, rate-limit memory.
#include "github/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "core/output.hpp"
#include "metrics/instruments.hpp"

namespace vrek::github {
namespace {

using core::Error;
using core::ErrorCode;
using core::json::OrderedValue;
using SystemClock = std::chrono::system_clock;

// The two literals join into one header value, so the comma and space ending the first piece must
// stay to keep the media types apart. Sent with the repository read of verifyAccess.
constexpr std::string_view kRepositoryAccept =
    "application/vnd.github.scarlet-witch-preview+json, application/vnd.github.mercy-preview+json, "
    "application/vnd.github.baptiste-preview+json, application/vnd.github.nebula-preview+json";
// Goes with the GET requests for issues, both the listing and the single read before a claim; the
// writes and the git reference read send kV3Accept instead.
constexpr std::string_view kIssueAccept = "application/vnd.github.squirrel-girl-preview";
constexpr std::string_view kV3Accept = "application/vnd.github.v3+json";

// Error text for a 202 answer, which call reports as kUnavailable although the status lies in the
// success range.
constexpr std::string_view kAcceptedText = "job scheduled on GitHub side; try again later";

// Waits and reset times read from headers are kept within this many seconds of the epoch
// (year 2106), so that no arithmetic on them can overflow the clock's range.
constexpr std::int64_t kMaxHeaderSeconds = std::int64_t{1} << 32;

// Compares ASCII ranges directly, so the result does not depend on the locale, and bytes of
// multi-byte UTF-8 characters never count as letters. Both escape functions rely on this to
// percent-encode such bytes.
bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Writes one byte as a percent sign and two uppercase hex digits, high half first: '/' is 0x2F, so
// it becomes "%2F". The parameter is unsigned because a negative char shifted right would index
// before the start of kHex.
void append_percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// strconv.Atoi as GitHub's rate headers are read: an optional sign, decimal digits, and 0
// for anything else.
std::int64_t parse_int(std::string_view text) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Checking the end pointer rejects trailing text that from_chars would otherwise leave unread:
  // "12abc" gives 0, not 12. Empty and out-of-range input set an error code and give 0 too.
  // Callers therefore can't tell a header of "0" from an unreadable one.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// Clamps in both directions before the conversion, since the clock may count in units much finer
// than a second and a huge header value would overflow it. A header of 9999999999 becomes
// 4294967296.
SystemClock::time_point from_unix_seconds(std::int64_t seconds) {
  seconds = std::clamp(seconds, -kMaxHeaderSeconds, kMaxHeaderSeconds);
  return SystemClock::time_point(std::chrono::seconds(seconds));
}

std::string_view status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Sorts a failed status into the error codes callers act on. A 403 gets here only after
// answer_error has ruled out both kinds of rate limit, so it is read as a permission problem.
ErrorCode code_for_status(int status) {
  switch (status) {
    case 401:
    case 403: return ErrorCode::kUnauthenticated;
    case 404:
    case 410: return ErrorCode::kNotFound;
    case 400:
    case 409:
    case 422: return ErrorCode::kInvalidArgument;
    case 429: return ErrorCode::kResourceExhausted;
    default: break;
  }
  // Statuses of 500 and above count as a temporary outage. What is left, such as 415, 451 or a
  // redirect that was not followed, falls through to kProtocolViolation.
  if (status >= 500) return ErrorCode::kUnavailable;
  return ErrorCode::kProtocolViolation;
}

// "[rate reset in 1m05s]" or "[rate limit was reset 5s ago]", rounded to whole seconds.
std::string format_rate_reset(SystemClock::duration d) {
  const bool negative = d < SystemClock::duration::zero();
  // The sign is kept in the flag and dropped from the value, because adding 0.5 and truncating
  // rounds to the nearest second only for values that are not negative.
  if (negative) d = -d;
  const double seconds = std::chrono::duration<double>(d).count();
  const auto total = static_cast<std::int64_t>(0.5 + seconds);
  const std::int64_t minutes = total / 60;
  const std::int64_t rest = total - minutes * 60;
  // The minute part appears only from one minute up, and there is no hour part. 59.6 seconds round
  // to 60 and print as "1m00s"; 3600 seconds print as "60m00s".
  std::string text = minutes > 0 ? fmt::format("{}m{:02}s", minutes, rest) : fmt::format("{}s", rest);
  if (negative) return fmt::format("[rate limit was reset {} ago]", text);
  return fmt::format("[rate reset in {}]", text);
}

// One entry of the "errors" list of GitHub's error answer, rendered as Go's %+v of the
// go-github Error record.
struct DetailError {
  std::string resource;
  std::string field;
  std::string code;
  std::string message;
};

// Gives an empty string when the member is absent or not a string, so a malformed error body can't
// replace the HTTP error being reported with a JSON error.
std::string text_member(const OrderedValue& object, std::string_view name) {
  const OrderedValue* v = core::json::find_field(object, name);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

// The parts of an error body that answer_error uses: the message goes into the error text, the
// documentation address helps to recognise a secondary limit, and the list is printed by
// render_errors.
struct ErrorAnswer {
  std::string message;
  std::string documentation_url;
  std::vector<DetailError> errors;
};

// GitHub's error body, read leniently: whatever does not fit is left empty.
ErrorAnswer read_error_answer(std::string_view body) {
  ErrorAnswer answer;
  auto parsed = core::json::parse_first(body);
  // A body that is not JSON, such as a proxy's HTML page, or whose first value is not an object
  // gives the empty answer. answer_error then falls back on status_text.
  if (!parsed || !parsed->is_object()) return answer;
  answer.message = text_member(*parsed, "message");
  answer.documentation_url = text_member(*parsed, "documentation_url");
  const OrderedValue* errors = core::json::find_field(*parsed, "errors");
  if (errors != nullptr && errors->is_array()) {
    for (const auto& item : *errors) {
      DetailError e;
      if (item.is_object()) {
        e.resource = text_member(item, "resource");
        e.field = text_member(item, "field");
        e.code = text_member(item, "code");
        e.message = text_member(item, "message");
      } else if (item.is_string()) {
        // A list entry may be a plain string instead of a record; its text is kept as the message
        // and the other fields stay empty.
        e.message = item.get<std::string>();
      }
      // Entries of any other type are still added, as empty records, so the printed list has as
      // many entries as GitHub sent.
      answer.errors.push_back(std::move(e));
    }
  }
  return answer;
}

// Joins the records with single spaces inside brackets, for example "[{Resource:Issue Field:title
// Code:missing Message:}]". An empty list gives "[]", which therefore ends the text of a plain
// error without details.
std::string render_errors(const std::vector<DetailError>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ' ';
    const auto& e = errors[i];
    out += fmt::format("{{Resource:{} Field:{} Code:{} Message:{}}}", e.resource, e.field, e.code, e.message);
  }
  out += ']';
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Case folding covers ASCII letters only and leaves other bytes as they are, which is enough for
// the fixed English phrase searched for here.
bool contains_fold(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
  return it != haystack.end();
}

// Any one of the three signs is enough. The status alone can't decide it, as 403 also stands for
// missing permission and for the primary limit, so answer_error calls this only after checking for
// 403 or 429.
bool is_secondary_limit(const ErrorAnswer& answer) {
  return ends_with(answer.documentation_url, "#abuse-rate-limits") ||
         ends_with(answer.documentation_url, "secondary-rate-limits") ||
         contains_fold(answer.message, "secondary rate limit");
}

// True for empty text as well, because all_of holds on an empty range. The four characters are
// exactly JSON's whitespace, so a body that passes holds no value to parse.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

Error json_error(std::string message) { return Error(ErrorCode::kProtocolViolation, std::move(message)); }

// Accepts an RFC 3339 string or an integer. An absent or null member gives the zero timestamp, not
// an error; any other type, including a fractional number, fails with an error naming `where`.
core::Result<core::Timestamp> read_time(const OrderedValue& issue, std::string_view name,
                                        std::string_view where) {
  const OrderedValue* v = core::json::find_field(issue, name);
  if (v == nullptr || v->is_null()) return core::Timestamp{};
  if (v->is_string()) return core::parse_rfc3339(v->get_ref<const std::string&>());
  if (v->is_number_integer()) {
    // Unix seconds, or milliseconds when seconds would lie past the year 3000.
    constexpr std::int64_t kYear3001 = 32535216000;
    // Unsigned values above INT64_MAX are capped before the cast, which would otherwise turn them
    // into negative times.
    std::int64_t n = v->is_number_unsigned()
                         ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                               v->get<std::uint64_t>(), static_cast<std::uint64_t>(INT64_MAX)))
                         : v->get<std::int64_t>();
    core::Timestamp t;
    // 1700000000123 lies above the threshold, so it is read as milliseconds: 1700000000 seconds
    // and 123000000 nanoseconds. 1700000000 lies below it and is taken as seconds unchanged.
    if (n >= kYear3001) {
      t.unix_seconds = n / 1000;
      t.nanos = static_cast<std::int32_t>((n % 1000) * 1000000);
    } else {
      t.unix_seconds = n;
      t.nanos = 0;
    }
    return t;
  }
  return std::unexpected(core::json::type_error(*v, where, "github.Timestamp"));
}

}  // namespace

// ---- text helpers ----

std::string path_escape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // The dot is normally kept, so these two names need a case of their own: ".." becomes "%2E%2E",
  // while "v1.2" stays as it is.
  const bool dots_only = segment == "." || segment == "..";
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    // A slash is not in the kept set: "a/b" becomes "a%2Fb" and remains one segment. Callers that
    // want several segments must split first, as createTaskBranch does.
    const bool keep = !dots_only && (is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
                                     c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@');
    if (keep) {
      out += ch;
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

// Keeps fewer characters than path_escape, because '&', '=' and '+' have a meaning inside a query:
// "a b+c" becomes "a+b%2Bc".
std::string query_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string go_time_string(SystemClock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // Rounding down instead of toward zero keeps the fraction non-negative for times before the
  // epoch: 1.5 seconds before it gives -2 seconds plus 500000000 nanoseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  // The reentrant form fills the caller's own record, so threads formatting refusals at the same
  // time don't share a buffer.
  localtime_r(&t, &local);
  char date[64];
  std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::string out(date, n);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros in place before the trailing ones are cut:
    // 5000000 nanoseconds become "005000000" and then ".005". A whole second prints no fraction at
    // all.
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  char zone[64];
  n = std::strftime(zone, sizeof zone, " %z %Z", &local);
  out.append(zone, n);
  return out;
}

std::string resolve_api_root(std::string_view configured) {
  std::string root(configured);
  if (root.empty()) {
    const char* env = std::getenv("GITHUB_API_URL");
    root = (env != nullptr && *env != '\0') ? env : std::string(kDefaultAPIRoot);
  }
  // back() needs a non-empty string; that holds because an empty `configured` has been replaced by
  // a non-empty variable or the default. The closing slash lets call append relative paths
  // directly.
  if (root.back() != '/') root += '/';
  return root;
}

// ---- Task ----

std::string task_to_json(const Task& task) {
  using core::json::Value;
  // An empty list must become null explicitly, since building a Value from an empty vector would
  // write "[]".
  auto list = [](const std::vector<std::string>& items) {
    if (items.empty()) return Value(nullptr);
    return Value(items);
  };
  core::json::ObjectWriter w;
  w.field("id", task.ID)
      .field("number", task.Number)
      .field("title", task.Title)
      .field("description", task.Description)
      .field("state", task.State)
      .field("labels", list(task.Labels))
      .field("assignee", task.Assignee)
      .field("created_at", core::format_rfc3339_nano(task.CreatedAt))
      .field("updated_at", core::format_rfc3339_nano(task.UpdatedAt))
      .field("task_type", task.TaskType)
      .field("priority", task.Priority)
      .field("requirements", list(task.Requirements))
      .field("deliverables", list(task.Deliverables))
      .field("context", task.Context.empty() ? Value(nullptr) : task.Context);
  return std::move(w).finish();
}

core::Result<Task> issueToTask(const OrderedValue& issue) {
  Task task;
  // A null issue gives a Task of zero values and is not an error, in keeping with how null members
  // are treated below.
  if (issue.is_null()) return task;
  if (!issue.is_object()) {
    return std::unexpected(json_error(fmt::format(
        "json: cannot unmarshal {} into Go value of type github.Issue", core::json::json_type_word(issue))));
  }
  // Each getter's failure returns at once, so a caller gets either a complete Task or the first
  // error, never a partly filled record.
  auto id = core::json::get_int64(issue, "id", "Issue.id");
  if (!id) return std::unexpected(std::move(id).error());
  auto number = core::json::get_int64(issue, "number", "Issue.number");
  if (!number) return std::unexpected(std::move(number).error());
  auto title = core::json::get_string(issue, "title", "Issue.title");
  if (!title) return std::unexpected(std::move(title).error());
  auto body = core::json::get_string(issue, "body", "Issue.body");
  if (!body) return std::unexpected(std::move(body).error());
  auto state = core::json::get_string(issue, "state", "Issue.state");
  if (!state) return std::unexpected(std::move(state).error());
  task.ID = *id;
  task.Number = *number;
  task.Title = std::move(*title);
  task.Description = std::move(*body);
  task.State = std::move(*state);

  if (const OrderedValue* labels = core::json::find_field(issue, "labels");
      labels != nullptr && !labels->is_null()) {
    if (!labels->is_array()) {
      return std::unexpected(core::json::type_error(*labels, "Issue.labels", "[]*github.Label"));
    }
    for (const auto& label : *labels) {
      if (label.is_null()) {
        // A null label becomes an empty name, so Labels keeps the length and order of GitHub's
        // list.
        task.Labels.emplace_back();
        continue;
      }
      if (!label.is_object()) {
        return std::unexpected(core::json::type_error(label, "Issue.labels", "github.Label"));
      }
      auto name = core::json::get_string(label, "name", "Label.labels.name");
      if (!name) return std::unexpected(std::move(name).error());
      task.Labels.push_back(std::move(*name));
    }
  }

  if (const OrderedValue* assignee = core::json::find_field(issue, "assignee");
      assignee != nullptr && !assignee->is_null()) {
    if (!assignee->is_object()) {
      return std::unexpected(core::json::type_error(*assignee, "Issue.assignee", "github.User"));
    }
    auto login = core::json::get_string(*assignee, "login", "User.assignee.login");
    if (!login) return std::unexpected(std::move(login).error());
    task.Assignee = std::move(*login);
  }

  auto created = read_time(issue, "created_at", "Issue.created_at");
  if (!created) return std::unexpected(std::move(created).error());
  auto updated = read_time(issue, "updated_at", "Issue.updated_at");
  if (!updated) return std::unexpected(std::move(updated).error());
  task.CreatedAt = *created;
  task.UpdatedAt = *updated;
  return task;
}

// ---- reference names ----

bool valid_reference_name(std::string_view name) {
  if (name.empty() || name == "@" || name.front() == '/' || name.back() == '/' || name.back() == '.') {
    return false;
  }
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos || name.find('/') == std::string_view::npos) {
    return false;
  }
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
    if (std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  for (std::string_view rest = name; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.starts_with('.') || component.ends_with(".lock")) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

std::string task_branch_name(std::string_view prefix, std::int64_t issueNumber, std::string_view agentID) {
  const std::string head = fmt::format("{}{}-", prefix, issueNumber);
  if (std::string name = head + std::string(agentID); valid_reference_name("refs/heads/" + name)) return name;
  std::string safe;
  safe.reserve(agentID.size());
  for (const char c : agentID) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    const char out = kept ? c : '-';
    if (out == '.' && !safe.empty() && safe.back() == '.') continue;
    safe += out;
  }
  while (!safe.empty() && safe.back() == '.') safe.back() = '-';
  if (safe.ends_with(".lock")) safe[safe.size() - 5] = '-';
  return head + safe;
}

// ---- RestClient ----

namespace {
// GitHub requests have no time limit of their own; the client's context bounds them.
const http::Client& github_http_client() {
  // Built on first use, with initialisation that C++ makes thread-safe, and kept for the rest of
  // the process. The http_ reference in each RestClient relies on that lifetime.
  static const http::Client client([] {
    http::ClientOptions options;
    options.timeout = std::nullopt;
    options.max_redirects = 10;
    options.user_agent = std::string(kUserAgent);
    return options;
  }());
  return client;
}
}  // namespace

RestClient::RestClient(Options options)
    : token_(std::move(options.token)),
      api_root_(std::move(options.api_root)),
      clock_(std::move(options.clock)),
      http_(github_http_client()) {
  // Servers and proxies may echo the Authorization header into an answer that ends up in a
  // line: every line masks it.
  core::add_secret(token_);
}

SystemClock::time_point RestClient::now() const { return clock_ ? clock_() : SystemClock::now(); }

// Returns an error when the remembered limits say the request would fail, or nothing when it may
// be sent. Both tests use a strict "before", so a request made at the very moment of the reset
// goes out.
std::optional<Error> RestClient::refusal(std::string_view method, const std::string& url) {
  RateMemory rate;
  {
    // The memory is copied under the lock and examined afterwards, so reading the clock and
    // formatting the error text don't hold up other threads.
    std::lock_guard lock(mutex_);
    rate = rate_;
  }
  const auto t = now();
  // A stated secondary wait is the more specific of the two, so it is named first.
  if (rate.secondary_until && t < *rate.secondary_until) {
    return Error(
        ErrorCode::kResourceExhausted,
        fmt::format("{} {}: 403 API secondary rate limit exceeded until {}, not making remote request.",
                    method, url, go_time_string(*rate.secondary_until)));
  }
  // `remaining` also starts at 0, so the test of `reset` matters: without it a new client, which
  // has seen no headers yet, would refuse its first request.
  if (rate.reset && rate.remaining == 0 && t < *rate.reset) {
    return Error(
        ErrorCode::kResourceExhausted,
        fmt::format("{} {}: 403 API rate limit of {} still exceeded until {}, not making remote request. {}",
                    method, url, rate.limit, go_time_string(*rate.reset),
                    format_rate_reset(*rate.reset - t)));
  }
  return std::nullopt;
}

// Replaces the memory of the primary limit with what this answer's headers say. A secondary wait
// is carried over from the old memory, so an ordinary answer arriving in the meantime does not
// cancel it; it ends when its time passes.
void RestClient::remember(const http::Response& response, bool secondary_limited,
                          std::optional<SystemClock::time_point> secondary_until) {
  RateMemory rate;
  if (auto v = response.header("X-RateLimit-Limit")) rate.limit = parse_int(*v);
  if (auto v = response.header("X-RateLimit-Remaining")) {
    rate.remaining = parse_int(*v);
    metrics::instruments().github_rate_limit_remaining.set(rate.remaining);
  }
  if (auto v = response.header("X-RateLimit-Reset")) {
    // Zero means that the header was unreadable or stated no time, so no reset is stored and
    // refusal has nothing to enforce.
    if (std::int64_t s = parse_int(*v); s != 0) rate.reset = from_unix_seconds(s);
  }
  // One lock covers both reading the old secondary wait and storing the new record; if it were
  // released in between, a wait stored by another thread could be lost.
  std::lock_guard lock(mutex_);
  rate.secondary_until = rate_.secondary_until;
  if (secondary_limited && secondary_until) rate.secondary_until = secondary_until;
  rate_ = rate;
}

// Turns an answer outside 200 to 299 into an error and updates the rate-limit memory on the way.
// Secondary limits are tested first, then the primary one, then everything else by status. Each
// path calls remember exactly once.
Error RestClient::answer_error(std::string_view method, const std::string& url,
                               const http::Response& response) {
  const ErrorAnswer answer = read_error_answer(response.body);
  const int status = response.status;
  const bool limit_status = status == 403 || status == 429;

  if (limit_status && is_secondary_limit(answer)) {
    std::optional<SystemClock::time_point> until;
    if (auto retry = response.header("Retry-After")) {
      // Retry-After is a number of seconds counted from now: "60" blocks requests for a minute.
      // Negative or unreadable values become 0, which gives a wait that is already over.
      const std::int64_t s = std::clamp<std::int64_t>(parse_int(*retry), 0, kMaxHeaderSeconds);
      until = now() + std::chrono::seconds(s);
    } else if (auto reset = response.header("X-RateLimit-Reset")) {
      // Without Retry-After the reset header serves as the end of the wait; it is an absolute
      // time, so nothing is added to it. With neither header, `until` stays empty and remember
      // keeps any earlier wait.
      until = from_unix_seconds(parse_int(*reset));
    }
    remember(response, true, until);
    return Error(ErrorCode::kResourceExhausted,
                 fmt::format("{} {}: {} {}", method, url, status, answer.message));
  }
  remember(response, false, std::nullopt);

  // A 403 or 429 counts as the primary limit only when the header reads exactly "0"; an absent
  // header compares unequal, and the answer is then reported by its status.
  if (limit_status && response.header("X-RateLimit-Remaining") == std::optional<std::string>("0")) {
    std::string text = fmt::format("{} {}: {} {}", method, url, status, answer.message);
    // The suffix is left out when no usable reset time is given. A time already past gives a
    // negative difference, which format_rate_reset words as "was reset ... ago".
    if (auto reset = response.header("X-RateLimit-Reset"); reset && parse_int(*reset) != 0) {
      text += ' ';
      text += format_rate_reset(from_unix_seconds(parse_int(*reset)) - now());
    }
    return Error(ErrorCode::kResourceExhausted, std::move(text));
  }

  // The view points into `answer` or at a string literal; both outlive the formatting below.
  const std::string_view message = answer.message.empty() ? status_text(status) : answer.message;
  return Error(code_for_status(status),
               fmt::format("{} {}: {} {} {}", method, url, status, message, render_errors(answer.errors)));
}

// The order of checks matters: the remembered limits, the context and the token are examined
// before anything is sent, and the status is judged before the body. A refused request therefore
// costs no network traffic and leaves the rate-limit memory untouched.
core::Result<OrderedValue> RestClient::call(const core::Context& ctx, std::string_view method,
                                            std::string_view path, std::string_view query,
                                            std::string_view accept, const std::optional<std::string>& body) {
  std::string url = api_root_;
  url += path;
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  if (auto refused = refusal(method, url)) return std::unexpected(std::move(*refused));
  if (auto err = ctx.err()) return std::unexpected(std::move(*err));
  // Checked here as well as in the HTTP layer, so that the error names the header without
  // the request ever being formed.
  if (!http::valid_header_value(token_)) {
    return core::fail(ErrorCode::kInvalidArgument,
                      fmt::format("{} {}: invalid value for header \"Authorization\"", method, url));
  }

  http::Request request;
  request.method = std::string(method);
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + token_});
  request.headers.push_back({"Accept", std::string(accept)});
  request.headers.push_back({"X-GitHub-Api-Version", std::string(kAPIVersion)});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *body;
  }
  // Success and error answers alike are read up to their first JSON value.
  request.reading = [](int) { return http::BodyReading::kFirstJsonValue; };

  auto response = metrics::timed(metrics::instruments().github, [&] { return http_.Do(ctx, request); });
  if (!response) {
    // When the context has ended, its own error is returned in place of the transport failure, so
    // callers see the cancellation or deadline as such.
    if (auto err = ctx.err()) return std::unexpected(std::move(*err));
    return std::unexpected(std::move(response).error());
  }

  const int status = response->status;
  if (status < 200 || status > 299) return std::unexpected(answer_error(method, url, *response));
  // Runs before the 202 and body checks, so the limits in the headers count even when this call
  // still ends in an error.
  remember(*response, false, std::nullopt);
  if (status == 202) return core::fail(ErrorCode::kUnavailable, std::string(kAcceptedText));
  // The status and headers can arrive intact while reading the body fails, so this needs a check
  // apart from the one on `response`.
  if (response->body_error) {
    if (auto err = ctx.err()) return std::unexpected(std::move(*err));
    return std::unexpected(*response->body_error);
  }
  // An answer without content, such as 204, becomes JSON null, since parsing an empty text would
  // fail. ListAvailableTasks and issueToTask both accept null.
  if (is_blank(response->body)) return OrderedValue(nullptr);
  return core::json::parse_first(response->body);
}

namespace {
// GitHub logins compare without regard to ASCII letter case.
bool same_login(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// True when the edited issue names `agentID` as its assignee or among its assignees.
bool lists_assignee(const OrderedValue& issue, std::string_view agentID) {
  if (!issue.is_object()) return false;
  auto login_is = [&](const OrderedValue* user) {
    if (user == nullptr || !user->is_object()) return false;
    const OrderedValue* login = core::json::find_field(*user, "login");
    return login != nullptr && login->is_string() &&
           same_login(login->get_ref<const std::string&>(), agentID);
  };
  if (login_is(core::json::find_field(issue, "assignee"))) return true;
  const OrderedValue* all = core::json::find_field(issue, "assignees");
  if (all == nullptr || !all->is_array()) return false;
  for (const auto& user : *all) {
    if (login_is(&user)) return true;
  }
  return false;
}
}  // namespace

// ---- Client ----

Client::Client(std::unique_ptr<RestClient> client, core::Context ctx, Config config)
    : client_(std::move(client)), ctx_(std::move(ctx)), config_(std::move(config)) {}

// Starts without a slash because the API root ends in one. Owner and repository are escaped
// separately, so a slash inside either name can't add a path segment.
std::string Client::repo_path() const {
  return "repos/" + path_escape(config_.Owner) + "/" + path_escape(config_.Repository);
}

// Only the success of the request matters; the decoded repository is dropped. Since call also
// parses the body, an answer that is not valid JSON fails the check too.
core::Status Client::verifyAccess() {
  auto answer = client_->call(ctx_, "GET", repo_path(), "", kRepositoryAccept, std::nullopt);
  if (!answer) {
    return std::unexpected(
        Error::wrap(fmt::format("cannot access repository {}/{}", config_.Owner, config_.Repository),
                    std::move(answer).error()));
  }
  return {};
}

core::Result<std::vector<Task>> Client::ListAvailableTasks() {
  // The keys in ascending order, as Go's url.Values encodes them.
  const std::string query =
      fmt::format("assignee=none&direction=desc&labels={}&per_page={}&sort=created&state=open",
                  query_escape(config_.TaskLabel), kTasksPerPage);
  auto answer = client_->call(ctx_, "GET", repo_path() + "/issues", query, kIssueAccept, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer).error().wrap("failed to list issues"));

  std::vector<Task> tasks;
  if (answer->is_null()) return tasks;
  if (!answer->is_array()) {
    return std::unexpected(
        json_error(fmt::format("json: cannot unmarshal {} into Go value of type []*github.Issue",
                               core::json::json_type_word(*answer)))
            .wrap("failed to list issues"));
  }
  tasks.reserve(answer->size());
  for (const auto& issue : *answer) {
    // GitHub lists pull requests among issues and marks them with this key.
    if (const OrderedValue* pr = issue.is_object() ? core::json::find_field(issue, "pull_request") : nullptr;
        pr != nullptr && !pr->is_null()) {
      continue;
    }
    auto task = issueToTask(issue);
    if (!task) return std::unexpected(std::move(task).error().wrap("failed to list issues"));
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

std::string Client::issue_path(std::int64_t issueNumber) const {
  return fmt::format("{}/issues/{}", repo_path(), issueNumber);
}

// Shared by PreviewClaim and ClaimTask, so that a dry run and a real claim apply the same check
// and give the same errors. It sends a single GET and writes nothing.
core::Result<Task> Client::readUnassigned(std::int64_t issueNumber) {
  auto read = client_->call(ctx_, "GET", issue_path(issueNumber), "", kIssueAccept, std::nullopt);
  if (!read) return std::unexpected(std::move(read).error().wrap("failed to get issue"));
  auto current = issueToTask(*read);
  if (!current) return std::unexpected(std::move(current).error().wrap("failed to get issue"));

  // Any assignee record counts, even one without a login.
  const OrderedValue* assignee = read->is_object() ? core::json::find_field(*read, "assignee") : nullptr;
  if (assignee != nullptr && !assignee->is_null()) {
    return core::fail(ErrorCode::kInvalidArgument,
                      fmt::format("task already assigned to {}", current->Assignee));
  }
  return current;
}

core::Result<Task> Client::PreviewClaim(std::int64_t issueNumber) { return readUnassigned(issueNumber); }

core::Status Client::CreateComment(std::int64_t issueNumber, std::string_view body) {
  core::json::ObjectWriter comment(core::json::WriteOptions{.escape_html = false});
  comment.field("body", std::string(body));
  const std::string comment_body = std::move(comment).finish() + "\n";
  auto posted =
      client_->call(ctx_, "POST", issue_path(issueNumber) + "/comments", "", kV3Accept, comment_body);
  if (!posted) return std::unexpected(std::move(posted).error().wrap("failed to post comment"));
  return {};
}

core::Result<Task> Client::ClaimTask(std::int64_t issueNumber, const std::string& agentID) {
  auto current = readUnassigned(issueNumber);
  if (!current) return std::unexpected(std::move(current).error());

  // The label is appended even when the issue has it: GitHub keeps one of each.
  core::json::Value labels = core::json::Value::array();
  for (const auto& name : current->Labels) labels.push_back(name);
  labels.push_back(config_.InProgressLabel);
  core::json::ObjectWriter edit(core::json::WriteOptions{.escape_html = false});
  edit.field("labels", labels).field("assignee", agentID);
  const std::string edit_body = std::move(edit).finish() + "\n";

  auto edited = client_->call(ctx_, "PATCH", issue_path(issueNumber), "", kV3Accept, edit_body);
  if (!edited) return std::unexpected(std::move(edited).error().wrap("failed to claim task"));
  auto task = issueToTask(*edited);
  if (!task) return std::unexpected(std::move(task).error().wrap("failed to claim task"));
  if (!lists_assignee(*edited, agentID)) {
    const bool had_label = std::find(current->Labels.begin(), current->Labels.end(),
                                     config_.InProgressLabel) != current->Labels.end();
    if (!had_label) (void)removeInProgressLabel(ctx_, issueNumber);
    return core::fail(
        Error(ErrorCode::kUnauthenticated,
              fmt::format("GitHub did not assign the issue to \"{}\": VREK_AGENT_ID must be the GitHub "
                          "login of a collaborator with push access to {}/{}",
                          agentID, config_.Owner, config_.Repository))
            .wrap("failed to claim task"));
  }

  if (auto branch = createTaskBranch(issueNumber, agentID); !branch) {
    core::printf("⚠️ Failed to create task branch: {}\n", branch.error().text());
  }
  return task;
}

core::Status Client::removeInProgressLabel(const core::Context& ctx, std::int64_t issueNumber) {
  auto removed = client_->call(ctx, "DELETE",
                               issue_path(issueNumber) + "/labels/" + path_escape(config_.InProgressLabel),
                               "", kV3Accept, std::nullopt);
  if (!removed && !removed.error().is(ErrorCode::kNotFound)) {
    return std::unexpected(std::move(removed).error().wrap("failed to remove label"));
  }
  return {};
}

core::Status Client::ReleaseTask(const core::Context& ctx, std::int64_t issueNumber,
                                 const std::string& agentID) {
  core::json::ObjectWriter who(core::json::WriteOptions{.escape_html = false});
  who.field("assignees", core::json::Value::array({agentID}));
  const std::string body = std::move(who).finish() + "\n";
  auto unassigned = client_->call(ctx, "DELETE", issue_path(issueNumber) + "/assignees", "", kV3Accept, body);
  if (!unassigned) return std::unexpected(std::move(unassigned).error().wrap("failed to remove assignee"));
  return removeInProgressLabel(ctx, issueNumber);
}

core::Status Client::createTaskBranch(std::int64_t issueNumber, const std::string& agentID) {
  const std::string branch = task_branch_name(config_.BranchPrefix, issueNumber, agentID);

  // "refs/heads/<base>" without "refs/", each segment escaped on its own.
  std::string ref_path = "heads";
  std::string_view base = config_.BaseBranch;
  while (true) {
    const auto slash = base.find('/');
    ref_path += '/';
    ref_path += path_escape(base.substr(0, slash));
    if (slash == std::string_view::npos) break;
    base.remove_prefix(slash + 1);
  }

  auto ref = client_->call(ctx_, "GET", repo_path() + "/git/ref/" + ref_path, "", kV3Accept, std::nullopt);
  if (!ref) return std::unexpected(std::move(ref).error().wrap("failed to get base branch"));
  std::string sha;
  {
    const OrderedValue* object = ref->is_object() ? core::json::find_field(*ref, "object") : nullptr;
    const OrderedValue* sha_value =
        (object != nullptr && object->is_object()) ? core::json::find_field(*object, "sha") : nullptr;
    if (sha_value == nullptr || !sha_value->is_string() || sha_value->get_ref<const std::string&>().empty()) {
      // Creating a branch at an unknown commit cannot succeed; GitHub is not asked.
      return core::fail(Error(ErrorCode::kProtocolViolation, "base reference has no commit sha")
                            .wrap("failed to get base branch"));
    }
    sha = sha_value->get<std::string>();
  }

  core::json::ObjectWriter create(core::json::WriteOptions{.escape_html = false});
  create.field("ref", "refs/heads/" + branch).field("sha", sha);
  const std::string create_body = std::move(create).finish() + "\n";
  auto created = client_->call(ctx_, "POST", repo_path() + "/git/refs", "", kV3Accept, create_body);
  if (!created) return std::unexpected(std::move(created).error().wrap("failed to create branch"));

  core::printf("🌿 Created task branch: {}\n", branch);
  return {};
}

// Checks the required settings, fills the defaults, builds both layers and then sends one blocking
// request to test access. The defaults stay in the caller's record even when that request fails.
core::Result<std::shared_ptr<Client>> NewClient(const core::Context& ctx, Config& config,
                                                ClientOptions options) {
  if (config.AccessToken.empty()) {
    return core::fail(ErrorCode::kInvalidArgument, "GitHub access token is required");
  }
  if (config.Owner.empty() || config.Repository.empty()) {
    return core::fail(ErrorCode::kInvalidArgument, "GitHub owner and repository are required");
  }
  auto fill = [](std::string& field, std::string_view value) {
    // Values already set are kept; an empty string counts as not set, so an empty label or prefix
    // can't be chosen on purpose.
    if (field.empty()) field = value;
  };
  fill(config.TaskLabel, "vrek-task");
  fill(config.InProgressLabel, "in-progress");
  fill(config.CompletedLabel, "completed");
  fill(config.BaseBranch, "main");
  fill(config.BranchPrefix, "vrek/task-");

  std::string root = resolve_api_root(options.api_root);
  auto rest = std::make_unique<RestClient>(RestClient::Options{
      .token = config.AccessToken, .api_root = std::move(root), .clock = std::move(options.clock)});
  // The client copies `config` after the defaults are filled in, so it must be built after the
  // fill calls; later changes to the caller's record don't reach it.
  auto client = std::make_shared<Client>(std::move(rest), ctx, config);
  if (auto access = client->verifyAccess(); !access) {
    return std::unexpected(std::move(access).error().wrap("failed to verify GitHub access"));
  }
  return client;
}

}  // namespace vrek::github
