// tools/demo/github_standin.cpp: GitHub's answers for the node's task client.
#include "github_standin.hpp"

#include <httplib.h>

#include <algorithm>
#include <ctime>

#include "demo_output.hpp"

namespace vrek::demo {
namespace {

using core::json::OrderedValue;
using Clock = std::chrono::system_clock;

// Answers a small part of GitHub's REST API from memory: repositories, issues, comments and git
// refs. install() registers a check that runs ahead of the routes, sets the rate-limit headers and
// refuses a wrong token; the routes then look up the repository, read or change it and build the
// JSON. An edit appends a version to the issue instead of overwriting it, so GET requests see
// issues as they stood `lag_` ago while PATCH works on the newest version. One mutex guards the
// repositories and the request counter, and the handlers hold `this`, so the object must outlive
// the server's use of them.
constexpr const char* kDocs = "https://docs.github.com/rest";
constexpr std::int64_t kRateLimit = 5000;

// Gives UTC in whole seconds, so the epoch becomes 1970-01-01T00:00:00Z. gmtime_r fills a local
// tm, where gmtime would share one buffer between the server's threads.
std::string iso_time(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // The text takes 20 characters plus the terminator for a four-digit year.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void answer(httplib::Response& res, int status, const OrderedValue& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

// The status goes out twice, as the HTTP status and as text in the body: 404 also gives
// `"status":"404"`. The function returns void, which lets handlers leave with `return fail(...)`.
void fail(httplib::Response& res, int status, const std::string& message) {
  answer(
      res, status,
      OrderedValue{{"message", message}, {"documentation_url", kDocs}, {"status", std::to_string(status)}});
}

// Returns 40 hex digits, the length of a full SHA-1, despite the name. The text depends on the
// seed alone, so the seeded refs are the same in each run.
std::string short_sha(std::int64_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string sha(40, '0');
  // The arithmetic is unsigned so that overflow wraps; in a signed type it would be undefined. A
  // seed of 0 stays 0 through each round and gives forty zeros.
  auto v = static_cast<std::uint64_t>(seed) * 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = 0; i < sha.size(); ++i) {
    v ^= v >> 29;
    v *= 0xBF58476D1CE4E5B9ULL;
    sha[i] = kHex[v & 0xF];
  }
  return sha;
}

// Labels combine with AND: `vrek-task,docs` matches only issues that carry both. Empty pieces are
// skipped, so an empty filter matches each issue, and names must agree exactly, case and spaces
// included.
bool has_all_labels(const Issue& issue, const std::string& wanted) {
  std::size_t start = 0;
  // `<=` is within bounds because substr accepts a start equal to the size. For `a,` the second
  // round starts at 2, gets an empty label and ends the loop.
  while (start <= wanted.size()) {
    std::size_t comma = wanted.find(',', start);
    std::string label = wanted.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!label.empty() && std::find(issue.labels.begin(), issue.labels.end(), label) == issue.labels.end())
      return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// The fallback stands in for an absent parameter only; one that is present but empty, as in
// `?labels=`, gives an empty string.
std::string param(const httplib::Request& req, const char* name, std::string fallback) {
  return req.has_param(name) ? req.get_param_value(name) : std::move(fallback);
}

// For per_page, with bounds 1 to 100 and fallback 30, `500` gives 100 and `abc` gives 30.
// std::stoll reads a leading number, so `20x` gives 20, and it throws on a number too large for
// its type, which also ends in the fallback.
std::int64_t int_param(const httplib::Request& req, const char* name, std::int64_t fallback, std::int64_t lo,
                       std::int64_t hi) {
  if (!req.has_param(name)) return fallback;
  try {
    return std::clamp<std::int64_t>(std::stoll(req.get_param_value(name)), lo, hi);
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

// Ages are taken off `now`, so the seeded issues look equally old whenever the program is started.
std::vector<Repository> seed_repositories(Clock::time_point now) {
  using std::chrono::hours;
  auto issue = [&](std::int64_t id, std::int64_t number, std::string title, std::string body,
                   std::vector<std::string> labels, hours age) {
    Issue i;
    i.id = id;
    i.number = number;
    i.title = std::move(title);
    i.body = std::move(body);
    i.labels = std::move(labels);
    i.created_at = now - age;
    i.updated_at = now - age;
    return i;
  };
  Repository widgets{.id = 71001, .owner = "acme", .name = "widgets", .refs = {}, .issues = {}};
  // Keys leave out the leading `refs/`, which is the form the ref routes look up and store.
  widgets.refs["heads/main"] = short_sha(1);
  // Sorted by creation, newest first, these come out as 3, 2, 1, with ages of 1, 2 and 72 hours. A
  // list filtered by `vrek-task` leaves out number 3.
  widgets.issues = {
      issue(9001, 1, "Document the widget configuration file",
            "The YAML keys of widgets.yaml are only described in the code.", {"vrek-task", "docs"},
            hours(72)),
      issue(
          9002, 2, "Share one rate limiter between widgets and gadgets",
          "Both services call the same upstream API and each keeps its own limiter, so together they exceed "
          "the quota. Move the limiter into a shared package that both import.",
          {"vrek-task", "cross-repo"}, hours(2)),
      issue(9003, 3, "Flaky test in the cache eviction suite", "Fails about once in fifty runs.", {"bug"},
            hours(1)),
  };
  Repository gadgets{.id = 71002, .owner = "acme", .name = "gadgets", .refs = {}, .issues = {}};
  gadgets.refs["heads/main"] = short_sha(2);
  gadgets.issues = {
      issue(9101, 1, "Import the shared rate limiter",
            "Once widgets publishes the shared limiter, replace gadgets/internal/limit with it.",
            {"vrek-task", "cross-repo"}, hours(30)),
  };
  return {std::move(widgets), std::move(gadgets)};
}

GitHubStandIn::GitHubStandIn(std::vector<Repository> repos, std::string token, std::chrono::milliseconds lag)
    : token_(std::move(token)), lag_(lag) {
  // Seeded issues are old enough to be visible through the lag from the start.
  auto born = std::chrono::steady_clock::now() - lag_ - std::chrono::seconds(1);
  // Each issue becomes the first version of its number. The list is then cleared, so `meta` does
  // not keep a second copy that edits would not reach.
  for (auto& r : repos) {
    Repo repo;
    for (auto& i : r.issues) repo.versions[i.number].push_back(Version{born, i});
    r.issues.clear();
    repo.meta = std::move(r);
    // Built from repo.meta because `r` has been moved from by now.
    std::string key = repo.meta.owner + "/" + repo.meta.name;
    repos_.emplace(std::move(key), std::move(repo));
  }
}

// The key is `owner/name`, compared exactly. The result points into repos_, so callers take mutex_
// first and keep it for as long as they use the pointer.
GitHubStandIn::Repo* GitHubStandIn::find(const std::string& owner, const std::string& name) {
  auto it = repos_.find(owner + "/" + name);
  return it == repos_.end() ? nullptr : &it->second;
}

// Picks the last version that is at least `lag_` old; this relies on versions being appended in
// order of time. If none is old enough the first one is returned, so a new issue shows at once
// while its edits wait. With a lag of 5 s and versions 60 s and 3 s old the first is returned, and
// about two seconds later the second. The pointer is good until the next version is appended.
const Issue* GitHubStandIn::read_view(const Repo& repo, std::int64_t number) const {
  auto it = repo.versions.find(number);
  if (it == repo.versions.end()) return nullptr;
  auto horizon = std::chrono::steady_clock::now() - lag_;
  const Issue* seen = nullptr;
  for (const auto& v : it->second) {
    if (v.at <= horizon || seen == nullptr) seen = &v.issue;
  }
  return seen;
}

// Ignores the lag, so that a second quick edit builds on the first instead of undoing it. back()
// needs a non-empty list, which holds because each place that creates an entry pushes a version
// into it at once.
const Issue* GitHubStandIn::newest(const Repo& repo, std::int64_t number) const {
  auto it = repo.versions.find(number);
  return it == repo.versions.end() ? nullptr : &it->second.back().issue;
}

// Only the id and the names come from the stored repository; the other values are fixed.
// `default_branch` agrees with the `heads/main` ref that both seeded repositories have. The URLs
// name GitHub's own hosts, not this server.
OrderedValue GitHubStandIn::repo_json(const Repo& repo) const {
  const auto& m = repo.meta;
  std::string full = m.owner + "/" + m.name;
  return OrderedValue{{"id", m.id},
                      {"name", m.name},
                      {"full_name", full},
                      {"private", false},
                      {"owner", {{"login", m.owner}, {"type", "Organization"}}},
                      {"html_url", "https://github.com/" + full},
                      {"url", "https://api.github.com/repos/" + full},
                      {"default_branch", "main"},
                      {"has_issues", true},
                      {"permissions", {{"admin", false}, {"push", true}, {"pull", true}}}};
}

OrderedValue GitHubStandIn::issue_json(const Repo& repo, const Issue& issue) const {
  std::string full = repo.meta.owner + "/" + repo.meta.name;
  OrderedValue labels = OrderedValue::array();
  for (const auto& name : issue.labels) {
    // Deriving the id from the name gives a label the same id in each answer of a run without
    // storing it. std::hash promises no fixed values between programs, so the ids should not be
    // written into expectations.
    labels.push_back({{"id", static_cast<std::int64_t>(std::hash<std::string>{}(name) % 1000000)},
                      {"name", name},
                      {"color", "ededed"},
                      {"default", false}});
  }
  // Without an assignee the answer has `"assignee":null` and `"assignees":[]`; with one, the same
  // object appears in both places.
  OrderedValue assignee = nullptr;
  OrderedValue assignees = OrderedValue::array();
  if (!issue.assignee.empty()) {
    assignee = {{"login", issue.assignee}, {"type", "User"}, {"site_admin", false}};
    assignees.push_back(assignee);
  }
  std::string url = "https://api.github.com/repos/" + full + "/issues/" + std::to_string(issue.number);
  // The comment count belongs to the repository entry and not to a version, so it is current even
  // where the rest of the issue is seen through the lag.
  return OrderedValue{{"url", url},
                      {"html_url", "https://github.com/" + full + "/issues/" + std::to_string(issue.number)},
                      {"id", issue.id},
                      {"number", issue.number},
                      {"title", issue.title},
                      {"user", {{"login", "acme-maintainer"}, {"type", "User"}}},
                      {"labels", labels},
                      {"state", issue.state},
                      {"locked", false},
                      {"assignee", assignee},
                      {"assignees", assignees},
                      {"comments", repo.comments.contains(issue.number) ? repo.comments.at(issue.number) : 0},
                      {"created_at", iso_time(issue.created_at)},
                      {"updated_at", iso_time(issue.updated_at)},
                      {"closed_at", nullptr},
                      {"author_association", "MEMBER"},
                      {"body", issue.body}};
}

// httplib matches a pattern against the whole path, so `/repos/acme/widgets/issues` does not fall
// to the route for a repository, and the routes need no particular order.
void GitHubStandIn::install(httplib::Server& server) {
  // Every answer carries the rate-limit headers; a request without the token is refused.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Refused requests count too, since this comes before the token check. The copy in `used` lets
    // each request report its own number after the lock is released.
    std::int64_t used = 0;
    {
      std::lock_guard lock(mutex_);
      used = ++requests_;
    }
    // The reset time lies one hour after each request and so moves along with them. Remaining
    // stops at 0 but requests are still answered: the 5001st reports 0 remaining and 5001 used.
    auto reset =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() + 3600;
    res.set_header("X-RateLimit-Limit", std::to_string(kRateLimit));
    res.set_header("X-RateLimit-Remaining", std::to_string(std::max<std::int64_t>(0, kRateLimit - used)));
    res.set_header("X-RateLimit-Reset", std::to_string(reset));
    res.set_header("X-RateLimit-Used", std::to_string(used));
    res.set_header("X-RateLimit-Resource", "core");
    res.set_header("X-GitHub-Api-Version-Selected", "2022-11-28");
    if (req.get_header_value("Authorization") != "Bearer " + token_) {
      fail(res, 401, "Bad credentials");
      line("🐙 GitHub: refused " + req.method + " " + req.path + " (bad credentials)");
      // Handled ends the request here, so no route runs without the right token.
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get(R"(/repos/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Held until the answer is built, because `repo` points into data that other handlers change.
    std::lock_guard lock(mutex_);
    const Repo* repo = find(req.matches[1], req.matches[2]);
    if (repo == nullptr) return fail(res, 404, "Not Found");
    answer(res, 200, repo_json(*repo));
  });

  server.Get(R"(/repos/([^/]+)/([^/]+)/issues)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const Repo* repo = find(req.matches[1], req.matches[2]);
    if (repo == nullptr) return fail(res, 404, "Not Found");
    // Without parameters the list holds open issues, newest first, 30 to a page. A `sort` other
    // than `updated` means creation time, and a `direction` other than `asc` means descending.
    std::string state = param(req, "state", "open");
    std::string labels = param(req, "labels", "");
    std::string assignee = param(req, "assignee", "");
    bool by_updated = param(req, "sort", "created") == "updated";
    bool ascending = param(req, "direction", "desc") == "asc";
    std::int64_t per_page = int_param(req, "per_page", 30, 1, 100);
    std::int64_t page = int_param(req, "page", 1, 1, 100000);
    std::vector<const Issue*> found;
    for (const auto& [number, versions] : repo->versions) {
      // The filters see the lagged version: an issue assigned a moment ago is still listed under
      // `assignee=none` until the lag has passed. The result is not null, because the number comes
      // from the map itself.
      const Issue* i = read_view(*repo, number);
      if (state != "all" && i->state != state) continue;
      if (!has_all_labels(*i, labels)) continue;
      // `none` asks for unassigned issues, `*` for those with an assignee, other text for that
      // login, and an empty value sets no condition.
      if (assignee == "none" && !i->assignee.empty()) continue;
      if (assignee == "*" && i->assignee.empty()) continue;
      if (!assignee.empty() && assignee != "none" && assignee != "*" && i->assignee != assignee) continue;
      found.push_back(i);
    }
    // The pointers stay valid while the lock is held. std::sort is not stable, so issues with
    // equal times may come in either order.
    std::sort(found.begin(), found.end(), [&](const Issue* a, const Issue* b) {
      auto ka = by_updated ? a->updated_at : a->created_at;
      auto kb = by_updated ? b->updated_at : b->created_at;
      return ascending ? ka < kb : ka > kb;
    });
    OrderedValue out = OrderedValue::array();
    // With page 2 and 30 per page this is 30, so entries 30 to 59 go out. A page past the end
    // gives an empty array, not an error. The limits on both parameters keep the product small.
    auto first = static_cast<std::size_t>((page - 1) * per_page);
    for (std::size_t k = first; k < found.size() && k < first + static_cast<std::size_t>(per_page); ++k) {
      out.push_back(issue_json(*repo, *found[k]));
    }
    answer(res, 200, out);
  });

  server.Get(R"(/repos/([^/]+)/([^/]+)/issues/(\d+))",
             [this](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(mutex_);
               const Repo* repo = find(req.matches[1], req.matches[2]);
               // This is the lagged view, so a GET right after a PATCH can still show the old
               // state. An unknown repository and an unknown number end in the same 404.
               const Issue* issue = repo == nullptr ? nullptr : read_view(*repo, std::stoll(req.matches[3]));
               if (issue == nullptr) return fail(res, 404, "Not Found");
               answer(res, 200, issue_json(*repo, *issue));
             });

  server.Patch(R"(/repos/([^/]+)/([^/]+)/issues/(\d+))", [this](const httplib::Request& req,
                                                                httplib::Response& res) {
    // Parsed before the lock is taken, so a large body does not hold up other requests.
    auto body = core::json::parse_first(req.body);
    if (!body || !body->is_object()) return fail(res, 400, "Problems parsing JSON");
    std::lock_guard lock(mutex_);
    Repo* repo = find(req.matches[1], req.matches[2]);
    const Issue* current = repo == nullptr ? nullptr : newest(*repo, std::stoll(req.matches[3]));
    if (current == nullptr) return fail(res, 404, "Not Found");
    // All changes go into a copy, so a refusal further down leaves the issue as it was, with none
    // of the fields applied.
    Issue edited = *current;
    if (auto it = body->find("labels"); it != body->end()) {
      if (!it->is_array())
        return fail(res, 422, "Invalid request.\n\nFor 'properties/labels', not an array.");
      // The array replaces the whole set: labels not named in it are lost, an empty array removes
      // them all, and a body without the key leaves them alone.
      edited.labels.clear();
      for (const auto& l : *it) {
        // An entry may be a plain string or an object with a `name`; other kinds give an empty
        // name and are passed over.
        std::string name = l.is_string() ? l.get<std::string>() : l.is_object() ? l.value("name", "") : "";
        // GitHub keeps one label of each name.
        if (!name.empty() &&
            std::find(edited.labels.begin(), edited.labels.end(), name) == edited.labels.end()) {
          edited.labels.push_back(name);
        }
      }
    }
    // Null clears the assignee, as does an empty string; a missing key leaves it unchanged.
    if (auto it = body->find("assignee"); it != body->end()) {
      if (!it->is_string() && !it->is_null())
        return fail(res, 422, "Invalid request.\n\nFor 'properties/assignee', not a string.");
      edited.assignee = it->is_string() ? it->get<std::string>() : "";
    }
    // Title, body and state are taken only when they are strings; other types are passed over
    // without an error.
    if (auto it = body->find("title"); it != body->end() && it->is_string())
      edited.title = it->get<std::string>();
    if (auto it = body->find("body"); it != body->end() && it->is_string())
      edited.body = it->get<std::string>();
    if (auto it = body->find("state"); it != body->end() && it->is_string())
      edited.state = it->get<std::string>();
    edited.updated_at = Clock::now();
    std::string labels;
    for (const auto& l : edited.labels) labels += (labels.empty() ? "" : " ") + l;
    line("🐙 GitHub: " + repo->meta.owner + "/" + repo->meta.name + "#" + std::to_string(edited.number) +
         " assigned to " + (edited.assignee.empty() ? "nobody" : edited.assignee) + ", labels [" + labels +
         "]");
    // The steady clock stamps the version because read_view measures the lag with it, and
    // wall-clock changes do not move it; updated_at uses the system clock as it is a date to show.
    // Appending may move the stored versions, so `current` must not be used after this line.
    repo->versions[edited.number].push_back(Version{std::chrono::steady_clock::now(), edited});
    // The sender gets the edited issue back at once, even while GET requests still show the older
    // version.
    answer(res, 200, issue_json(*repo, edited));
  });

  // A new open issue, numbered after the highest so far (GitHub's create-issue request).
  server.Post(R"(/repos/([^/]+)/([^/]+)/issues)",
              [this](const httplib::Request& req, httplib::Response& res) {
                auto body = core::json::parse_first(req.body);
                if (!body || !body->is_object()) return fail(res, 400, "Problems parsing JSON");
                auto title = body->find("title");
                // The body is checked before the repository is looked up, so a request without a
                // title gets 422 even where the repository does not exist.
                if (title == body->end() || !title->is_string() || title->get<std::string>().empty())
                  return fail(res, 422, "Invalid request.\n\n\"title\" wasn't supplied.");
                std::lock_guard lock(mutex_);
                Repo* repo = find(req.matches[1], req.matches[2]);
                if (repo == nullptr) return fail(res, 404, "Not Found");
                Issue issue;
                // The map is ordered by number, so its last key is the highest: the seeded widgets
                // end at 3 and the next issue is 4, with id 71001 x 1000 + 4 = 71001004.
                issue.number = repo->versions.empty() ? 1 : repo->versions.rbegin()->first + 1;
                issue.id = repo->meta.id * 1000 + issue.number;
                issue.title = title->get<std::string>();
                if (auto it = body->find("body"); it != body->end() && it->is_string())
                  issue.body = it->get<std::string>();
                if (auto it = body->find("labels"); it != body->end() && it->is_array()) {
                  for (const auto& l : *it) {
                    if (l.is_string()) issue.labels.push_back(l.get<std::string>());
                  }
                }
                issue.created_at = issue.updated_at = Clock::now();
                line("🐙 GitHub: " + repo->meta.owner + "/" + repo->meta.name + "#" +
                     std::to_string(issue.number) + " opened: " + issue.title);
                // As the only version it is returned by read_view whatever its age, so the new
                // issue is visible to the next GET without waiting for the lag.
                repo->versions[issue.number].push_back(Version{std::chrono::steady_clock::now(), issue});
                answer(res, 201, issue_json(*repo, issue));
              });

  // `(.+)` also takes slashes, so the match can be `heads/main` or a branch name with more parts.
  // It comes without `refs/`, as the keys are stored, and the answer puts that back.
  server.Get(R"(/repos/([^/]+)/([^/]+)/git/ref/(.+))",
             [this](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(mutex_);
               const Repo* repo = find(req.matches[1], req.matches[2]);
               if (repo == nullptr) return fail(res, 404, "Not Found");
               auto ref = repo->meta.refs.find(req.matches[3]);
               if (ref == repo->meta.refs.end()) return fail(res, 404, "Not Found");
               answer(res, 200,
                      OrderedValue{{"ref", "refs/" + ref->first},
                                   {"object", {{"sha", ref->second}, {"type", "commit"}}}});
             });

  server.Post(R"(/repos/([^/]+)/([^/]+)/issues/([0-9]+)/comments)", [this](const httplib::Request& req,
                                                                           httplib::Response& res) {
    auto body = core::json::parse_first(req.body);
    if (!body || !body->is_object()) return fail(res, 400, "Problems parsing JSON");
    auto text = body->find("body");
    if (text == body->end() || !text->is_string() || text->get<std::string>().empty()) {
      return fail(res, 422, "Invalid request.\n\n\"body\" wasn't supplied.");
    }
    std::lock_guard lock(mutex_);
    Repo* repo = find(req.matches[1], req.matches[2]);
    const std::int64_t number = std::stoll(req.matches[3]);
    // The check comes before the count below, because `comments[number]` would create an entry for
    // an issue that does not exist.
    if (repo == nullptr || newest(*repo, number) == nullptr) return fail(res, 404, "Not Found");
    // Just the count is kept; the text is returned in the answer and not stored. The count starts
    // at 0, so the first comment on an issue gets id 90001.
    const std::int64_t id = 90000 + ++repo->comments[number];
    const std::string issue_url = "https://api.github.com/repos/" + repo->meta.owner + "/" + repo->meta.name +
                                  "/issues/" + std::to_string(number);
    line("🐙 GitHub: comment on " + repo->meta.owner + "/" + repo->meta.name + "#" + std::to_string(number) +
         " (" + std::to_string(text->get<std::string>().size()) + " bytes)");
    answer(res, 201,
           OrderedValue{{"id", id},
                        {"issue_url", issue_url},
                        {"body", text->get<std::string>()},
                        {"user", {{"login", "vrek-agent"}, {"type", "User"}}},
                        {"created_at", iso_time(Clock::now())}});
  });

  server.Post(R"(/repos/([^/]+)/([^/]+)/git/refs)",
              [this](const httplib::Request& req, httplib::Response& res) {
                auto body = core::json::parse_first(req.body);
                if (!body || !body->is_object()) return fail(res, 400, "Problems parsing JSON");
                std::string ref = body->value("ref", "");
                std::string sha = body->value("sha", "");
                std::lock_guard lock(mutex_);
                Repo* repo = find(req.matches[1], req.matches[2]);
                if (repo == nullptr) return fail(res, 404, "Not Found");
                // At least two slashes are needed: `refs/heads/fix` passes, while `refs/fix` and
                // `heads/fix` are refused.
                if (ref.rfind("refs/", 0) != 0 || std::count(ref.begin(), ref.end(), '/') < 2) {
                  return fail(res, 422, "Reference name is invalid");
                }
                // Commits are not stored, so a sha counts as existing when some ref of this
                // repository points to it. A new branch can therefore start only where an existing
                // ref stands.
                bool known = std::any_of(repo->meta.refs.begin(), repo->meta.refs.end(),
                                         [&](const auto& r) { return r.second == sha; });
                if (!known) return fail(res, 422, "Object does not exist");
                // 5 is the length of `refs/`, so `refs/heads/fix` is stored as `heads/fix`, the
                // form that the GET route looks up.
                std::string name = ref.substr(5);
                if (repo->meta.refs.contains(name)) return fail(res, 422, "Reference already exists");
                repo->meta.refs[name] = sha;
                line("🐙 GitHub: " + ref + " created in " + repo->meta.owner + "/" + repo->meta.name);
                answer(res, 201, OrderedValue{{"ref", ref}, {"object", {{"sha", sha}, {"type", "commit"}}}});
              });
}

}  // namespace vrek::demo
