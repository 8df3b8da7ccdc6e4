// github/client_test.cpp: the task client's requests, answers, errors and rate-limit refusals
// against a recording stand-in for GitHub on loopback.
#include "github/client.hpp"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_server.hpp"

namespace vrek::github {
namespace {

using test::RecordedRequest;
using test::RecordingServer;
using test::Reply;

// Holds both fragments that expect_no_token searches for, "ghp_" and "TESTTOKEN". A new value must
// keep them, or those checks would pass without looking for anything.
constexpr const char* kToken = "ghp_TESTTOKENsecret0123456789";
constexpr std::int64_t kT0 = 1800000000;  // 2027-01-15 08:00:00 UTC

// The Accept value expected on the repository check. The three literals join into one string, and
// headers are compared as whole strings, so the order of the media types and the ", " between them
// count.
constexpr const char* kRepositoryAccept =
    "application/vnd.github.scarlet-witch-preview+json, application/vnd.github.mercy-preview+json, "
    "application/vnd.github.baptiste-preview+json, application/vnd.github.nebula-preview+json";
// Expected when issues are read, both for the list and for the single issue that a claim starts
// with.
constexpr const char* kIssueAccept = "application/vnd.github.squirrel-girl-preview";
// Expected on the issue edit and on both git reference requests of a claim.
constexpr const char* kV3Accept = "application/vnd.github.v3+json";
// Compared with the raw query string, so the alphabetical order of the keys is part of the
// expectation. It holds the default label, so it fits only clients whose TaskLabel was left empty;
// the escaping test spells out its own query.
constexpr const char* kListQuery =
    "assignee=none&direction=desc&labels=vrek-task&per_page=50&sort=created&state=open";

// Rate-limit messages carry local times; the tests read them in UTC.
void use_utc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// A settable wall clock for the rate-limit memory.
struct FakeClock {
  // Atomic, so that a test can move the time while other threads read it through fn(). It starts
  // at kT0, from which the tests work out their reset times.
  std::atomic<std::int64_t> seconds{kT0};
  // The returned function keeps a pointer to this object and reads `seconds` anew on each call, so
  // a later store changes what the client sees. The clock must outlive the client; the tests
  // declare it first, and locals are destroyed in reverse order.
  std::function<std::chrono::system_clock::time_point()> fn() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load())); };
  }
};

// Sets just the three fields that NewClient requires. The labels, base branch and branch prefix
// stay empty, so a client built from this runs with the defaults.
Config base_config() {
  Config c;
  c.AccessToken = kToken;
  c.Owner = "o";
  c.Repository = "r";
  return c;
}

// Headers are left out by most callers; the rate-limit tests pass them to set the quota that the
// client reads.
Reply json_reply(int status, std::string body, std::vector<test::RecordedHeader> headers = {}) {
  return Reply{status, std::move(headers), std::move(body), "application/json"};
}

// For tests that call NewClient themselves, to look at its error or at the filled-in record. The
// clock is left alone here; make_client is the helper that can replace it.
ClientOptions options_for(const RecordingServer& server) {
  ClientOptions options;
  options.api_root = server.base_url();
  return options;
}

// The server answers the repository check with 200 unless a test routes it otherwise.
void allow_access(RecordingServer& server, const std::string& path = "/repos/o/r") {
  // NewClient sends this request before it returns, so in the request lists below index 0 is the
  // access check and a test's own requests start at index 1.
  server.route("GET", path, RecordingServer::reply_with(json_reply(200, R"({"id":1,"full_name":"o/r"})")));
}

// Takes the config by value, so the defaults that NewClient writes do not reach the caller's
// record. On failure it records a test failure and returns null, which callers must check with
// ASSERT_NE before using the client. EXPECT is used inside because the fatal ASSERT macros work
// only in functions returning void.
std::shared_ptr<Client> make_client(RecordingServer& server, Config config = base_config(),
                                    FakeClock* clock = nullptr) {
  ClientOptions options;
  options.api_root = server.base_url();
  if (clock != nullptr) options.clock = clock->fn();
  auto client = NewClient(core::Context::Background(), config, std::move(options));
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text());
  return client ? *client : nullptr;
}

// Sends standard output to a file for the life of the object; text() restores it.
class StdoutCapture {
 public:
  // Works on the file descriptor and not on a stream object, so output is caught however the
  // client prints it. The flush comes first: text still buffered from before the capture would
  // otherwise be written into the file and be taken for the client's output.
  StdoutCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    // A duplicate of the real standard output, kept open so that restore() can put it back.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  // Covers tests that leave early on a failed ASSERT; without it the output of later tests would
  // go into the file as well.
  ~StdoutCapture() { restore(); }
  // A copy would hold the same saved descriptor, and the two destructors would each restore and
  // close it.
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Ends the capture and returns what was written. Tests call it before their assertions so that
  // failure messages reach the real output.
  std::string text() {
    restore();
    std::string out;
    // The descriptor that was written through shares its file offset with file_, so after the
    // writes the position is at the end; without the rewind the read would return nothing.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // May run twice, from text() and then from the destructor; the second call sees saved_ at -1 and
  // does nothing.
  void restore() {
    if (saved_ < 0) return;
    // Has to precede the switch back, since output still in the stdio buffer would otherwise go to
    // the real standard output and be missing from the captured text.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  // Negative when no descriptor is waiting to be restored.
  int saved_ = -1;
};

// Checks what each API request must carry whatever its purpose. The trace names the method and
// target, because a test may call this for several requests in a row.
void expect_common_headers(const RecordedRequest& r, const std::string& accept, bool has_body) {
  SCOPED_TRACE(r.method + " " + r.target);
  // Compared as a truth value, so that a failure does not print the token.
  EXPECT_TRUE(r.header("Authorization") == std::string("Bearer ") + kToken) << "Authorization header differs";
  // A lookup by name would not reveal a second header of the same name, so the count is checked
  // separately.
  EXPECT_EQ(r.header_count("Authorization"), 1u);
  EXPECT_EQ(r.header("Accept"), accept);
  EXPECT_EQ(r.header("User-Agent"), "vrek-node/0.2.0");
  EXPECT_EQ(r.header("X-GitHub-Api-Version"), "2022-11-28");
  if (has_body) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  } else {
    // A request without a body must leave the header out entirely; an empty value would fail here
    // too.
    EXPECT_FALSE(r.header("Content-Type").has_value());
    EXPECT_EQ(r.body, "");
  }
}

// Fails when `text` holds the token or any part of one; the failure message is not `text`,
// which would show the token.
void expect_no_token(const std::string& text) {
  // Two separate fragments are searched, so that a text showing just the start or just the middle
  // of the token fails as well. Comparing positions keeps the text itself out of the failure
  // output.
  EXPECT_EQ(text.find("ghp_"), std::string::npos)
      << "the token appears in a text of " << text.size() << " bytes";
  EXPECT_EQ(text.find("TESTTOKEN"), std::string::npos)
      << "the token appears in a text of " << text.size() << " bytes";
}

// ---- NewClient ----

TEST(GitHubNewClient, FillsDefaultsIntoCallersRecordAndChecksRepositoryAccess) {
  // NewClient is called directly because the test inspects the caller's own config afterwards,
  // which make_client would hide behind its copy.
  RecordingServer server;
  allow_access(server);
  Config config = base_config();
  auto client = NewClient(core::Context::Background(), config, options_for(server));
  ASSERT_TRUE(client.has_value()) << client.error().text();

  EXPECT_EQ(config.TaskLabel, "vrek-task");
  EXPECT_EQ(config.InProgressLabel, "in-progress");
  EXPECT_EQ(config.CompletedLabel, "completed");
  EXPECT_EQ(config.BaseBranch, "main");
  EXPECT_EQ(config.BranchPrefix, "vrek/task-");
  // The client's record must hold the defaults too, not just the caller's.
  EXPECT_EQ((*client)->config().BranchPrefix, "vrek/task-");

  auto requests = server.requests();
  // Creating a client costs exactly one request, which the counts in the later tests rely on.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/repos/o/r");
  expect_common_headers(requests[0], kRepositoryAccept, false);
}

// Each value differs from its default, so a default written over a set field would show.
TEST(GitHubNewClient, KeepsFieldsThatAreAlreadySet) {
  RecordingServer server;
  allow_access(server);
  Config config = base_config();
  config.TaskLabel = "t";
  config.InProgressLabel = "p";
  config.CompletedLabel = "c";
  config.BaseBranch = "develop";
  config.BranchPrefix = "x/";
  auto client = NewClient(core::Context::Background(), config, options_for(server));
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(config.TaskLabel, "t");
  EXPECT_EQ(config.InProgressLabel, "p");
  EXPECT_EQ(config.CompletedLabel, "c");
  EXPECT_EQ(config.BaseBranch, "develop");
  EXPECT_EQ(config.BranchPrefix, "x/");
}

// The token is checked before the owner and repository: the second case lacks all three settings
// and gets the token error. A missing owner and a missing repository share one message.
TEST(GitHubNewClient, RejectsMissingSettingsWithoutSendingAnything) {
  struct Case {
    const char* token;
    const char* owner;
    const char* repo;
    const char* error;
  } cases[] = {
      {"", "o", "r", "GitHub access token is required"},
      {"", "", "", "GitHub access token is required"},
      {"t", "", "r", "GitHub owner and repository are required"},
      {"t", "o", "", "GitHub owner and repository are required"},
  };
  // One server serves all four cases, so the zero count at the end covers them together.
  RecordingServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + "/" + c.owner + "/" + c.repo);
    Config config;
    config.AccessToken = c.token;
    config.Owner = c.owner;
    config.Repository = c.repo;
    auto client = NewClient(core::Context::Background(), config, options_for(server));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().text(), c.error);
    EXPECT_EQ(client.error().code(), core::ErrorCode::kInvalidArgument);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Each refusal must name the repository, the request and GitHub's answer, and map the status to
// its own error code. The 500 case has an empty body, so the message falls back to the standard
// phrase for the status. The "[]" at the end is the empty list of detailed errors.
TEST(GitHubNewClient, FailsWhenGitHubRefusesTheRepository) {
  struct Case {
    int status;
    const char* body;
    const char* tail;
    core::ErrorCode code;
  } cases[] = {
      {401, R"({"message":"Bad credentials","documentation_url":"https://docs.github.com/rest"})",
       "401 Bad credentials []", core::ErrorCode::kUnauthenticated},
      {404, R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})",
       "404 Not Found []", core::ErrorCode::kNotFound},
      {500, "", "500 Internal Server Error []", core::ErrorCode::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RecordingServer server;
    server.route("GET", "/repos/o/r", RecordingServer::reply_with(json_reply(c.status, c.body)));
    Config config = base_config();
    auto client = NewClient(core::Context::Background(), config, options_for(server));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().text(), "failed to verify GitHub access: cannot access repository o/r: GET " +
                                         server.base_url() + "/repos/o/r: " + c.tail);
    EXPECT_EQ(client.error().code(), c.code);
    expect_no_token(client.error().text());
    // One request means that the failure was not retried, even for the 500 that maps to
    // kUnavailable.
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// The root is tried with and without a closing slash, and both must lead to the target
// /api/v3/repos/o/r, with neither a doubled slash nor a lost "v3" segment.
TEST(GitHubNewClient, TakesTheAPIRootFromTheEnvironment) {
  for (const char* suffix : {"", "/"}) {
    SCOPED_TRACE(suffix);
    RecordingServer server;
    allow_access(server, "/api/v3/repos/o/r");
    const std::string root = server.base_url() + "/api/v3" + suffix;
    ::setenv("GITHUB_API_URL", root.c_str(), 1);
    Config config = base_config();
    // No options are passed, which leaves the API root to the environment. The variable is removed
    // straight after the call and before any assertion, so a failed ASSERT cannot leave it set for
    // later tests.
    auto client = NewClient(core::Context::Background(), config);
    ::unsetenv("GITHUB_API_URL");
    ASSERT_TRUE(client.has_value()) << client.error().text();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/v3/repos/o/r");
  }
}

TEST(GitHubNewClient, APIRootDefaultsToGitHubsPublicEndpoint) {
  struct Case {
    const char* configured;
    const char* env;  // nullptr: unset
    const char* root;
  } cases[] = {
      {"", nullptr, "https://api.github.com/"},
      {"", "", "https://api.github.com/"},
      {"", "https://ghe.example.com/api/v3", "https://ghe.example.com/api/v3/"},
      {"", "https://ghe.example.com/api/v3/", "https://ghe.example.com/api/v3/"},
      {"http://127.0.0.1:1", "https://ghe.example.com/api/v3", "http://127.0.0.1:1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " | " + (c.env ? c.env : "(unset)"));
    // Unset and set-but-empty are different states of the variable, so a null pointer marks the
    // first and "" the second.
    if (c.env != nullptr) {
      ::setenv("GITHUB_API_URL", c.env, 1);
    } else {
      ::unsetenv("GITHUB_API_URL");
    }
    EXPECT_EQ(resolve_api_root(c.configured), c.root);
    ::unsetenv("GITHUB_API_URL");
  }
}

TEST(GitHubNewClient, DoesNotSendTheTokenOnAfterARedirectToAnotherHost) {
  // A second loopback address, so that the redirect goes to a different host and not merely to
  // another port of the same one.
  RecordingServer other("127.0.0.2");
  allow_access(other);
  RecordingServer server;
  server.route(
      "GET", "/repos/o/r",
      RecordingServer::reply_with(Reply{301, {{"Location", other.base_url() + "/repos/o/r"}}, "", ""}));
  Config config = base_config();
  auto client = NewClient(core::Context::Background(), config, options_for(server));
  // Creation succeeds because the redirect is followed and the other server answers 200; the
  // access check is thus two requests, one on each server.
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto first = server.requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].header("Authorization") == std::string("Bearer ") + kToken);
  auto followed = other.requests();
  ASSERT_EQ(followed.size(), 1u);
  // The header must be absent from the followed request, while the first one above did carry it.
  EXPECT_FALSE(followed[0].header("Authorization").has_value());
}

// A carriage return and line feed inside the token would end the Authorization line and turn the
// rest into a header of its own. Such a token must be refused before anything is sent, and the
// error must not quote it.
TEST(GitHubNewClient, RefusesATokenThatWouldBreakTheHeaderLine) {
  RecordingServer server;
  allow_access(server);
  Config config = base_config();
  config.AccessToken = "ghp_abc\r\nX-Injected: 1";
  auto client = NewClient(core::Context::Background(), config, options_for(server));
  ASSERT_FALSE(client.has_value());
  expect_no_token(client.error().text());
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- escaping ----

TEST(GitHubEscape, PathAndQueryFollowGoURLEscaping) {
  // Path and query escaping agree except in three points. A space is "%20" in a path and "+" in a
  // query; the characters $&+:=@ stay as they are in a path; and a segment that is just "." or
  // ".." is escaped in a path, where it would otherwise read as a relative step. "..." and "a.b"
  // are ordinary names and stay. Non-ASCII text is escaped byte by byte, so the two bytes of one
  // accented letter give "%C3%A9".
  struct Case {
    std::string in;
    std::string path;
    std::string query;
  } cases[] = {
      {"", "", ""},
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~", "abc-XYZ_0.9~"},
      {"a b", "a%20b", "a+b"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"/;,?#%", "%2F%3B%2C%3F%23%25", "%2F%3B%2C%3F%23%25"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {".", "%2E", "."},
      {"..", "%2E%2E", ".."},
      {"...", "...", "..."},
      {"a.b", "a.b", "a.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(path_escape(c.in), c.path);
    EXPECT_EQ(query_escape(c.in), c.query);
  }
}

// The fraction is written without trailing zeros and left out when it is zero: 500 milliseconds
// give ".5", one nanosecond gives nine digits, and a whole second gives none. The refusal messages
// of the rate-limit tests contain times in this format.
TEST(GitHubEscape, GoTimeStringInLocalZone) {
  use_utc();
  using std::chrono::system_clock;
  EXPECT_EQ(go_time_string(system_clock::time_point(std::chrono::seconds(kT0))),
            "2027-01-15 08:00:00 +0000 UTC");
  EXPECT_EQ(
      go_time_string(system_clock::time_point(std::chrono::seconds(kT0) + std::chrono::milliseconds(500))),
      "2027-01-15 08:00:00.5 +0000 UTC");
  // Compiles only where system_clock counts in nanoseconds or finer, as the sum would not convert
  // implicitly to a coarser unit.
  EXPECT_EQ(go_time_string(system_clock::time_point(std::chrono::seconds(kT0) + std::chrono::nanoseconds(1))),
            "2027-01-15 08:00:00.000000001 +0000 UTC");
}

// ---- issueToTask and Task ----

core::json::OrderedValue parse(const std::string& text) {
  auto v = core::json::parse_first(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : core::json::OrderedValue();
}

// Covers the renamed and nested fields, "body" to Description and "assignee.login" to Assignee,
// together with keys the conversion must ignore.
TEST(GitHubIssueToTask, TakesEachFieldFromTheIssue) {
  auto task = issueToTask(parse(R"({
    "id": 9001, "number": 42, "title": "Fix <it> & ship", "body": "Steps\n1. x", "state": "open",
    "labels": [{"name":"vrek-task","color":"fff"}, {"color":"000"}, null, {"name":"bug"}],
    "assignee": {"login":"alice","id":3},
    "created_at": "2026-12-20T10:11:12Z", "updated_at": "2026-12-21T01:02:03.5+02:00",
    "unknown": {"deep":[1,2,3]}, "pull_request": null
  })"));
  ASSERT_TRUE(task.has_value()) << task.error().text();
  EXPECT_EQ(task->ID, 9001);
  EXPECT_EQ(task->Number, 42);
  EXPECT_EQ(task->Title, "Fix <it> & ship");
  EXPECT_EQ(task->Description, "Steps\n1. x");
  EXPECT_EQ(task->State, "open");
  // One entry per label in the source list. A label without a name and a null label both become an
  // empty string, so four labels in give four out, in the same positions.
  EXPECT_EQ(task->Labels, (std::vector<std::string>{"vrek-task", "", "", "bug"}));
  EXPECT_EQ(task->Assignee, "alice");
  EXPECT_EQ(core::format_rfc3339_nano(task->CreatedAt), "2026-12-20T10:11:12Z");
  // The offset and the half second survive the conversion; the time is not moved to UTC.
  EXPECT_EQ(core::format_rfc3339_nano(task->UpdatedAt), "2026-12-21T01:02:03.5+02:00");
  // The issue has no source for the fields from here on, so they keep their zero values. Context
  // is the exception: it becomes an empty object, where a default Task has null, as the JSON test
  // below shows.
  EXPECT_EQ(task->TaskType, "");
  EXPECT_EQ(task->Priority, 0);
  EXPECT_TRUE(task->Requirements.empty());
  EXPECT_TRUE(task->Deliverables.empty());
  EXPECT_TRUE(task->Context.is_object() && task->Context.empty());
}

// An absent key, a null value and a null issue all mean the zero value and are no error. An
// assignee object without a login likewise gives an empty name.
TEST(GitHubIssueToTask, AbsentAndNullValuesGiveZeroValues) {
  for (const char* text : {R"({})", R"({"id":5,"labels":null,"assignee":null,"created_at":null})",
                           R"({"id":5,"labels":[],"assignee":{}})", "null"}) {
    SCOPED_TRACE(text);
    auto task = issueToTask(parse(text));
    ASSERT_TRUE(task.has_value()) << task.error().text();
    EXPECT_TRUE(task->CreatedAt.is_zero());
    EXPECT_TRUE(task->UpdatedAt.is_zero());
    EXPECT_EQ(task->Assignee, "");
    EXPECT_TRUE(task->Labels.empty());
    EXPECT_EQ(task->Title, "");
  }
}

// Applies to nested objects too, as "Login" inside "Assignee" shows.
TEST(GitHubIssueToTask, MatchesKeysWithoutRegardToCase) {
  auto task = issueToTask(parse(R"({"Number":7,"TITLE":"t","Assignee":{"Login":"bob"}})"));
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->Number, 7);
  EXPECT_EQ(task->Title, "t");
  EXPECT_EQ(task->Assignee, "bob");
}

// A value that is present with the wrong type fails the whole conversion, unlike a missing or null
// one. The list covers scalars, an object where a list belongs, a label that is a bare string, two
// bad dates and an issue that is itself a list.
TEST(GitHubIssueToTask, RejectsValuesOfTheWrongType) {
  for (const char* text :
       {R"({"title":5})", R"({"number":"7"})", R"({"labels":{"name":"x"}})", R"({"labels":["x"]})",
        R"({"assignee":"alice"})", R"({"created_at":"yesterday"})", R"({"created_at":true})", R"([1])"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(issueToTask(parse(text)).has_value());
  }
}

// The whole text is compared, which fixes the key order as well as the zero forms: unset lists and
// the context are null, not [] or {}, and an unset time is written as year 1.
TEST(GitHubTask, WritesItsJSONKeysInFieldOrder) {
  Task zero;
  EXPECT_EQ(task_to_json(zero),
            R"({"id":0,"number":0,"title":"","description":"","state":"","labels":null,"assignee":"",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z","task_type":"",)"
            R"("priority":0,"requirements":null,"deliverables":null,"context":null})");
  Task t;
  t.ID = 1;
  t.Number = 2;
  t.Title = "a<b";
  t.Labels = {"x", "y"};
  t.Context["k"] = 1;
  const std::string json = task_to_json(t);
  // The less-than sign is written as an escape in this output. The request bodies of ClaimTask
  // leave it plain, as a later test shows.
  EXPECT_NE(json.find(R"("title":"a\u003cb")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("labels":["x","y"])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("context":{"k":1})"), std::string::npos) << json;
}

// ---- ListAvailableTasks ----

std::string issue_json(int number, const std::string& extra = "") {
  return "{\"id\":" + std::to_string(1000 + number) + ",\"number\":" + std::to_string(number) +
         ",\"title\":\"Issue " + std::to_string(number) + "\",\"state\":\"open\"" + extra + "}";
}

TEST(GitHubListAvailableTasks, AsksForOnePageOfFiftyAndKeepsGitHubsOrder) {
  RecordingServer server;
  allow_access(server);
  std::string body = "[";
  // Numbers run 500, 490, and so on down to 10. They are not consecutive, so a number made up from
  // the position would not pass for one read from the answer.
  for (int n = 50; n >= 1; --n) {
    if (n != 50) body += ",";
    body += issue_json(n * 10);
  }
  body += "]";
  server.route("GET", "/repos/o/r/issues", RecordingServer::reply_with(json_reply(200, body)));
  auto client = make_client(server);
  ASSERT_NE(client, nullptr);

  auto tasks = client->ListAvailableTasks();
  ASSERT_TRUE(tasks.has_value()) << tasks.error().text();
  ASSERT_EQ(tasks->size(), 50u);
  for (std::size_t i = 0; i < tasks->size(); ++i) {
    // Index 0 must be 500 and index 49 must be 10, which holds only if the order of the answer is
    // kept.
    EXPECT_EQ((*tasks)[i].Number, static_cast<std::int64_t>((50 - i) * 10));
  }
  EXPECT_EQ((*tasks)[0].Title, "Issue 500");
  EXPECT_EQ((*tasks)[0].ID, 1500);

  auto requests = server.requests();
  // The access check and one list request. The page came back full with 50 issues, and still no
  // second page is asked for.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/repos/o/r/issues");
  EXPECT_EQ(requests[1].query, kListQuery);
  expect_common_headers(requests[1], kIssueAccept, false);
}

// The three issues cover an object mark, a null mark and no mark at all; the last two are kept, in
// their order.
TEST(GitHubListAvailableTasks, LeavesPullRequestsOut) {
  RecordingServer server;
  allow_access(server);
  // GitHub marks a pull request in the issues list with a "pull_request" object; a null one
  // is no mark.
  const std::string body = "[" + issue_json(3, R"(,"pull_request":{"url":"https://x/pulls/3"})") + "," +
                           issue_json(2, R"(,"pull_request":null)") + "," + issue_json(1) + "]";
  server.route("GET", "/repos/o/r/issues", RecordingServer::reply_with(json_reply(200, body)));
  auto client = make_client(server);
  ASSERT_NE(client, nullptr);
  auto tasks = client->ListAvailableTasks();
  ASSERT_TRUE(tasks.has_value()) << tasks.error().text();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].Number, 2);
  EXPECT_EQ((*tasks)[1].Number, 1);
}

TEST(GitHubListAvailableTasks, EscapesOwnerRepositoryAndLabel) {
  RecordingServer server;
  // One answer for whatever is asked, since the escaped paths are what the test is about. The
  // access check passes as well, although its body is a list: the 200 is enough.
  server.set_handler(RecordingServer::reply_with(json_reply(200, "[]")));
  Config config = base_config();
  config.Owner = "my org";
  config.Repository = "a/b?c#d";
  config.TaskLabel = "good first&issue=1";
  auto client = make_client(server, config);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->ListAvailableTasks().has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The slash in the repository name has to become "%2F", or the name would split into two path
  // segments; "?" and "#" would end the path.
  EXPECT_EQ(requests[0].target, "/repos/my%20org/a%2Fb%3Fc%23d");
  EXPECT_EQ(requests[1].path, "/repos/my%20org/a%2Fb%3Fc%23d/issues");
  // The space in the label is "+" here while the one in the owner is "%20" above. The "&" and "="
  // are escaped so that the label stays one value.
  EXPECT_EQ(requests[1].query,
            "assignee=none&direction=desc&labels=good+first%26issue%3D1&per_page=50&sort=created&state=open");
}

// With status 200, a body that is empty or only white space counts as an empty list and not as
// malformed JSON.
TEST(GitHubListAvailableTasks, AcceptsEmptyAndNullAnswers) {
  for (const char* body : {"", "null", "[]", "  \n"}) {
    SCOPED_TRACE(body);
    RecordingServer server;
    allow_access(server);
    server.route("GET", "/repos/o/r/issues", RecordingServer::reply_with(json_reply(200, body)));
    auto client = make_client(server);
    ASSERT_NE(client, nullptr);
    auto tasks = client->ListAvailableTasks();
    ASSERT_TRUE(tasks.has_value()) << tasks.error().text();
    EXPECT_TRUE(tasks->empty());
  }
}

// Covers the forms an error text can take. A 202 and a body of the wrong type give fixed texts
// without the URL. In the 422 case a bare string among the errors becomes an entry with only its
// Message set. An unreadable 503 body falls back to the status phrase, whereas the 418 body is
// readable and its message empty, so nothing stands between the two spaces.
TEST(GitHubListAvailableTasks, WrapsFailures) {
  struct Case {
    Reply reply;
    std::string error;  // after "failed to list issues: "; {url} stands for the request URL
  } cases[] = {
      {json_reply(202, ""), "job scheduled on GitHub side; try again later"},
      {json_reply(200, R"({"message":"not a list"})"),
       "json: cannot unmarshal object into Go value of type []*github.Issue"},
      {json_reply(
           422,
           R"({"message":"Validation Failed","errors":[{"resource":"Issue","field":"labels","code":"invalid"},"Label is bad"],)"
           R"("documentation_url":"https://docs.github.com/rest"})"),
       "GET {url}: 422 Validation Failed [{Resource:Issue Field:labels Code:invalid Message:} "
       "{Resource: Field: Code: Message:Label is bad}]"},
      {json_reply(503, "<html>down</html>"), "GET {url}: 503 Service Unavailable []"},
      {json_reply(418, R"({"message":""})"), "GET {url}: 418  []"},
  };
  for (const auto& c : cases) {
    RecordingServer server;
    allow_access(server);
    server.route("GET", "/repos/o/r/issues", RecordingServer::reply_with(c.reply));
    auto client = make_client(server);
    ASSERT_NE(client, nullptr);
    const std::string url = server.base_url() + "/repos/o/r/issues?" + kListQuery;
    std::string expected = "failed to list issues: " + c.error;
    // 5 is the length of "{url}". The URL holds the server's port and is known only once the
    // server runs; expectations without the placeholder stay as they are.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
    SCOPED_TRACE(expected);
    auto tasks = client->ListAvailableTasks();
    ASSERT_FALSE(tasks.has_value());
    EXPECT_EQ(tasks.error().text(), expected);
    expect_no_token(tasks.error().text());
  }
}

// ListAvailableTasks takes no context, so the one given to NewClient governs it for the client's
// whole life.
TEST(GitHubListAvailableTasks, FailsWithTheContextsErrorOnceItEnds) {
  RecordingServer server;
  allow_access(server);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Config config = base_config();
  auto client = NewClient(ctx, config, options_for(server));
  ASSERT_TRUE(client.has_value());
  // Comes after the access check has succeeded and before the list call, which must then fail
  // without sending. The count below stays at 1.
  cancel();
  auto tasks = (*client)->ListAvailableTasks();
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().text(), "failed to list issues: context canceled");
  EXPECT_TRUE(tasks.error().is(core::ErrorCode::kCancelled));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(GitHubListAvailableTasks, ContextEndsARequestThatGitHubNeverAnswers) {
  RecordingServer server;
  allow_access(server);
  // Leaves the request open until release_held(), so nothing but the cancellation can end the
  // call.
  server.route("GET", "/repos/o/r/issues", server.hold());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Config config = base_config();
  auto client = NewClient(ctx, config, options_for(server));
  ASSERT_TRUE(client.has_value());
  // Waits for the second request, the first being the access check, so that the cancellation
  // arrives while the list request is under way and not before it.
  std::thread canceller([&server, &cancel] {
    server.wait_for_requests(2);
    cancel();
  });
  auto tasks = (*client)->ListAvailableTasks();
  // Joined before any assertion: a failed ASSERT would return from the test, and destroying a
  // thread that is still joinable ends the program. The held request is released afterwards, so it
  // cannot have helped the call to finish.
  canceller.join();
  server.release_held();
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().text(), "failed to list issues: context canceled");
}

// ---- ClaimTask ----

struct ClaimStand {
  // Declared before the client, so it is running when the client is made and is destroyed after
  // it.
  RecordingServer server;
  std::shared_ptr<Client> client;

  // `read` answers the issue read; the edit answers with `edited`, its assignee replaced as
  // GitHub does: by the requested login, or by none (silently) when `collaborators` is given
  // and does not hold it. The base reference and the creation answer as given.
  ClaimStand(const std::string& read, const std::string& edited, Reply ref, Reply create,
             Config config = base_config(), std::optional<std::vector<std::string>> collaborators = {}) {
    allow_access(server);
    server.route("GET", "/repos/o/r/issues/7", RecordingServer::reply_with(json_reply(200, read)));
    // The handler runs long after the constructor has returned, so it copies `edited` and
    // `collaborators` instead of referring to the parameters.
    server.route("PATCH", "/repos/o/r/issues/7", [edited, collaborators](const RecordedRequest& r) {
      auto answer = core::json::Value::parse(edited);
      // GitHub matches logins without letter case and answers with the account's spelling.
      std::string login = core::json::Value::parse(r.body).value("assignee", "");
      // Without a list of collaborators any login is accepted; with one, a match in the loop is
      // needed.
      bool kept = !collaborators;
      for (const auto& name : collaborators.value_or(std::vector<std::string>{})) {
        if (strcasecmp(name.c_str(), login.c_str()) == 0) {
          // Takes the spelling from the list: a request for "alice" is answered with "Alice" when
          // that is the account's name.
          login = name;
          kept = true;
        }
      }
      // A dropped login turns the assignee into null with status 200, so the client can detect it
      // only by reading the answer.
      answer["assignee"] = kept ? core::json::Value{{"login", login}} : core::json::Value();
      answer["assignees"] =
          kept ? core::json::Value::array({{{"login", login}}}) : core::json::Value::array();
      return json_reply(200, answer.dump());
    });
    server.route("DELETE", "/repos/o/r/issues/7/labels/.*",
                 RecordingServer::reply_with(json_reply(200, "[]")));
    server.route("GET", "/repos/o/r/git/ref/.*", RecordingServer::reply_with(std::move(ref)));
    server.route("POST", "/repos/o/r/git/refs", RecordingServer::reply_with(std::move(create)));
    // Made last, as creating it already sends the access check, which needs its route.
    client = make_client(server, std::move(config));
  }
};

// The request that creates the branch must repeat this commit sha.
const char* kRefAnswer =
    R"({"ref":"refs/heads/main","object":{"sha":"aa218f56b14c9653891f9e74264a383fa43fefbd","type":"commit"}})";
// Its title and labels differ from those of the issues being read, so a test can tell which answer
// ClaimTask returns. The assignee here is replaced by the handler on each edit.
const char* kEditedIssue =
    R"({"id":1007,"number":7,"title":"Edited title","state":"open","labels":[{"name":"vrek-task"},{"name":"in-progress"}],)"
    R"("assignee":{"login":"agent-1"},"created_at":"2026-12-01T00:00:00Z"})";

// Follows one whole claim. After the access check at index 0 come the issue read, the edit, the
// base reference read and the branch creation, at indexes 1 to 4. The edit depends on the labels
// that were read, and the creation on the sha of the base reference.
TEST(GitHubClaimTask, SendsTheReadEditAndBranchRequestsAndReturnsTheEditedIssue) {
  ClaimStand stand(
      R"({"number":7,"title":"Old title","labels":[{"name":"vrek-task"},{"name":"bug"}],"assignee":null})",
      kEditedIssue, json_reply(200, kRefAnswer),
      json_reply(201, R"({"ref":"refs/heads/vrek/task-7-agent-1"})"));
  ASSERT_NE(stand.client, nullptr);

  // Starts once the client exists and ends right after the call, so the captured text is what
  // ClaimTask printed and nothing else.
  StdoutCapture out;
  auto task = stand.client->ClaimTask(7, "agent-1");
  const std::string printed = out.text();
  ASSERT_TRUE(task.has_value()) << task.error().text();
  // The name is the default prefix "vrek/task-", then the issue number, a hyphen and the agent.
  EXPECT_EQ(printed, "🌿 Created task branch: vrek/task-7-agent-1\n");

  EXPECT_EQ(task->Number, 7);
  EXPECT_EQ(task->Title, "Edited title");
  EXPECT_EQ(task->Assignee, "agent-1");
  EXPECT_EQ(task->Labels, (std::vector<std::string>{"vrek-task", "in-progress"}));
  EXPECT_EQ(core::format_rfc3339_nano(task->CreatedAt), "2026-12-01T00:00:00Z");

  auto r = stand.server.requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1].method, "GET");
  EXPECT_EQ(r[1].target, "/repos/o/r/issues/7");
  expect_common_headers(r[1], kIssueAccept, false);

  EXPECT_EQ(r[2].method, "PATCH");
  EXPECT_EQ(r[2].target, "/repos/o/r/issues/7");
  // GitHub replaces the whole label list on an edit, so the labels already on the issue must be
  // sent again along with the new one; a list of just the new label would drop "bug". The closing
  // newline is part of the body.
  EXPECT_EQ(r[2].body, "{\"labels\":[\"vrek-task\",\"bug\",\"in-progress\"],\"assignee\":\"agent-1\"}\n");
  expect_common_headers(r[2], kV3Accept, true);

  EXPECT_EQ(r[3].method, "GET");
  // The reference is read through "git/ref" with the name "heads/main", but created through
  // "git/refs" with the full name "refs/heads/..." in the body.
  EXPECT_EQ(r[3].target, "/repos/o/r/git/ref/heads/main");
  expect_common_headers(r[3], kV3Accept, false);

  EXPECT_EQ(r[4].method, "POST");
  EXPECT_EQ(r[4].target, "/repos/o/r/git/refs");
  EXPECT_EQ(
      r[4].body,
      "{\"ref\":\"refs/heads/vrek/task-7-agent-1\",\"sha\":\"aa218f56b14c9653891f9e74264a383fa43fefbd\"}\n");
  expect_common_headers(r[4], kV3Accept, true);
}

// What counts is that an assignee object is present. One without a login still blocks the claim,
// and the message then ends in an empty name.
TEST(GitHubClaimTask, RefusesAnAssignedIssueBeforeWritingAnything) {
  struct Case {
    const char* assignee;
    const char* error;
  } cases[] = {
      {R"({"login":"alice"})", "task already assigned to alice"},
      {R"({"id":5})", "task already assigned to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignee);
    ClaimStand stand(std::string(R"({"number":7,"labels":[],"assignee":)") + c.assignee + "}", kEditedIssue,
                     json_reply(200, kRefAnswer), json_reply(201, "{}"));
    ASSERT_NE(stand.client, nullptr);
    auto task = stand.client->ClaimTask(7, "agent-1");
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().text(), c.error);
    auto r = stand.server.requests();
    // The access check and the read; no edit is sent, so the issue is left as it was.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].method, "GET");
  }
}

// The in-progress label goes after the labels that were read, without a search for one already
// there, so the first case sends it twice. A missing, null or empty list gives a list of that one
// label, and a label without a name is sent back as "". The last case shows the escaping of the
// body: "<", ">" and "&" stay plain, while the line separator U+2028 is written as an escape.
TEST(GitHubClaimTask, EditListsCurrentLabelsThenTheInProgressLabel) {
  struct Case {
    // A non-empty value ends in a comma, because "number" follows it in the issue text.
    const char* labels;  // the "labels" member of the read issue, or empty for none
    const char* in_progress;
    const char* agent;
    const char* body;
  } cases[] = {
      {R"("labels":[{"name":"vrek-task"},{"name":"in-progress"}],)", "", "agent-1",
       R"({"labels":["vrek-task","in-progress","in-progress"],"assignee":"agent-1"})"},
      {R"("labels":[],)", "", "agent-1", R"({"labels":["in-progress"],"assignee":"agent-1"})"},
      {"", "", "agent-1", R"({"labels":["in-progress"],"assignee":"agent-1"})"},
      {R"("labels":null,)", "", "a", R"({"labels":["in-progress"],"assignee":"a"})"},
      {R"("labels":[{"color":"fff"},{"name":"x"}],)", "", "a",
       R"({"labels":["","x","in-progress"],"assignee":"a"})"},
      {"", "doing <now> & later", "agent\xE2\x80\xA8z",
       R"({"labels":["doing <now> & later"],"assignee":"agent\u2028z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Config config = base_config();
    // An empty string here means the default, "in-progress".
    config.InProgressLabel = c.in_progress;
    ClaimStand stand(std::string("{") + c.labels + R"("number":7})", kEditedIssue,
                     json_reply(200, kRefAnswer), json_reply(201, "{}"), config);
    ASSERT_NE(stand.client, nullptr);
    StdoutCapture out;
    auto task = stand.client->ClaimTask(7, c.agent);
    (void)out.text();
    ASSERT_TRUE(task.has_value()) << task.error().text();
    auto r = stand.server.requests();
    // The branch requests that follow are of no interest here; three requests are enough to make
    // index 2 valid.
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[2].method, "PATCH");
    EXPECT_EQ(r[2].body, std::string(c.body) + "\n");
  }
}

// Once the issue is edited the claim holds, so a failure to make the branch is printed and the
// edited issue is still returned. The count shows how far the work got: 5 requests when the
// creation itself is refused, 4 when the base reference is missing or has no sha, since nothing is
// then created.
TEST(GitHubClaimTask, RefusedBranchPrintsAWarningAndTheClaimStands) {
  struct Case {
    Reply ref;
    Reply create;
    std::size_t requests;
    std::string warning;  // {base} stands for the server's URL
  } cases[] = {
      {json_reply(200, kRefAnswer),
       json_reply(
           422,
           R"({"message":"Reference already exists","documentation_url":"https://docs.github.com/rest"})"),
       5,
       "⚠️ Failed to create task branch: failed to create branch: POST {base}/repos/o/r/git/refs: 422 "
       "Reference "
       "already exists []\n"},
      {json_reply(404, R"({"message":"Not Found"})"), json_reply(201, "{}"), 4,
       "⚠️ Failed to create task branch: failed to get base branch: GET "
       "{base}/repos/o/r/git/ref/heads/main: 404 "
       "Not Found []\n"},
      {json_reply(200, R"({"ref":"refs/heads/main"})"), json_reply(201, "{}"), 4,
       "⚠️ Failed to create task branch: failed to get base branch: base reference has no commit sha\n"},
  };
  for (auto& c : cases) {
    ClaimStand stand(R"({"number":7,"labels":[{"name":"vrek-task"}]})", kEditedIssue, c.ref, c.create);
    ASSERT_NE(stand.client, nullptr);
    std::string expected = c.warning;
    // 6 is the length of "{base}". The third warning has no placeholder, because the missing sha
    // is found in an answer whose status was 200.
    if (auto at = expected.find("{base}"); at != std::string::npos)
      expected.replace(at, 6, stand.server.base_url());
    SCOPED_TRACE(expected);
    StdoutCapture out;
    auto task = stand.client->ClaimTask(7, "agent-1");
    const std::string printed = out.text();
    ASSERT_TRUE(task.has_value()) << task.error().text();
    EXPECT_EQ(task->Assignee, "agent-1");
    EXPECT_EQ(task->Title, "Edited title");
    EXPECT_EQ(printed, expected);
    expect_no_token(printed);
    EXPECT_EQ(stand.server.request_count(), c.requests);
  }
}

// The slash in the base branch stays a path separator while its space becomes "%20". In the new
// branch the space of "Agent X" becomes a hyphen instead, since a reference name cannot hold one.
TEST(GitHubClaimTask, BranchComesFromTheConfiguredBaseAndPrefix) {
  Config config = base_config();
  config.BaseBranch = "release/v1.0 beta";
  config.BranchPrefix = "work/";
  ClaimStand stand(R"({"number":7})", kEditedIssue, json_reply(200, kRefAnswer), json_reply(201, "{}"),
                   config);
  ASSERT_NE(stand.client, nullptr);
  StdoutCapture out;
  auto task = stand.client->ClaimTask(7, "Agent X");
  EXPECT_EQ(out.text(), "🌿 Created task branch: work/7-Agent-X\n");
  ASSERT_TRUE(task.has_value());
  auto r = stand.server.requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[3].target, "/repos/o/r/git/ref/heads/release/v1.0%20beta");
  EXPECT_EQ(r[4].body,
            "{\"ref\":\"refs/heads/work/7-Agent-X\",\"sha\":\"aa218f56b14c9653891f9e74264a383fa43fefbd\"}\n");
}

// The answer to the edit decides whether the claim holds. If the agent is not the assignee there,
// the claim fails, no branch is made, and the label is taken off again only if this claim put it
// on.
TEST(GitHubClaimTask, AnAssigneeGitHubDroppedFailsTheClaimAndTakesItsLabelOff) {
  struct Case {
    const char* read;
    const char* agent;
    std::vector<std::string> collaborators;
    bool claimed;
    std::vector<std::string> calls;  // after the access check and the read
  } cases[] = {
      // Not a collaborator: GitHub answers 200 without the assignee.
      {R"({"number":7,"labels":[{"name":"vrek-task"}]})",
       "<peer.ID 12*AbC123>",
       {"alice"},
       false,
       {"PATCH /repos/o/r/issues/7", "DELETE /repos/o/r/issues/7/labels/in-progress"}},
      // The label was there before the claim: it is not ours to take off.
      {R"({"number":7,"labels":[{"name":"in-progress"}]})",
       "bob",
       {"alice"},
       false,
       {"PATCH /repos/o/r/issues/7"}},
      // Logins compare without letter case.
      {R"({"number":7})",
       "alice",
       {"Alice"},
       true,
       {"PATCH /repos/o/r/issues/7", "GET /repos/o/r/git/ref/heads/main", "POST /repos/o/r/git/refs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    ClaimStand stand(c.read, kEditedIssue, json_reply(200, kRefAnswer), json_reply(201, "{}"), base_config(),
                     c.collaborators);
    ASSERT_NE(stand.client, nullptr);
    StdoutCapture out;
    auto task = stand.client->ClaimTask(7, c.agent);
    (void)out.text();
    // Fatal, because the lines below read the error, which exists only when the claim failed.
    ASSERT_EQ(task.has_value(), c.claimed);
    if (!c.claimed) {
      EXPECT_TRUE(task.error().is(core::ErrorCode::kUnauthenticated));
      // The agent's name appears in the message exactly as given, with characters that a GitHub
      // login cannot hold.
      EXPECT_EQ(task.error().text(),
                std::string("failed to claim task: GitHub did not assign the issue to \"") + c.agent +
                    "\": VREK_AGENT_ID must be the GitHub login of a collaborator with "
                    "push access to o/r");
    }
    std::vector<std::string> calls;
    auto r = stand.server.requests();
    // Starts at 2 to leave out the access check and the read, which are the same in all cases.
    // Comparing the whole list also catches a call too many.
    for (std::size_t i = 2; i < r.size(); ++i) calls.push_back(r[i].method + " " + r[i].path);
    EXPECT_EQ(calls, c.calls);
  }
}

// A 404 on the label means that it is already gone, which is what the release wants, so both
// statuses count as success. The assignee goes first and the label second.
TEST(GitHubReleaseTask, RemovesTheAgentAndTheLabelAndToleratesAMissingLabel) {
  for (const int label_status : {200, 404}) {
    SCOPED_TRACE(label_status);
    RecordingServer server;
    allow_access(server);
    server.route("DELETE", "/repos/o/r/issues/7/assignees",
                 RecordingServer::reply_with(json_reply(200, "{}")));
    server.route(
        "DELETE", "/repos/o/r/issues/7/labels/.*",
        RecordingServer::reply_with(json_reply(label_status, R"({"message":"Label does not exist"})")));
    auto client = make_client(server);
    ASSERT_NE(client, nullptr);
    // Unlike ClaimTask and ListAvailableTasks, this call takes a context of its own.
    auto released = client->ReleaseTask(core::Context::Background(), 7, "alice");
    ASSERT_TRUE(released.has_value()) << released.error().text();
    auto r = server.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].method + " " + r[1].path, "DELETE /repos/o/r/issues/7/assignees");
    EXPECT_EQ(r[1].body, "{\"assignees\":[\"alice\"]}\n");
    EXPECT_EQ(r[2].method + " " + r[2].path, "DELETE /repos/o/r/issues/7/labels/in-progress");
  }
  // A refused un-assignment is an error, and the label is left alone.
  RecordingServer server;
  allow_access(server);
  server.route("DELETE", "/repos/o/r/issues/7/assignees",
               RecordingServer::reply_with(json_reply(403, R"({"message":"Forbidden"})")));
  auto client = make_client(server);
  ASSERT_NE(client, nullptr);
  auto released = client->ReleaseTask(core::Context::Background(), 7, "alice");
  ASSERT_FALSE(released.has_value());
  EXPECT_TRUE(released.error().text().starts_with("failed to remove assignee: DELETE "))
      << released.error().text();
  // The access check and the refused un-assignment; the label request must not follow.
  EXPECT_EQ(server.request_count(), 2u);
}

// git itself judges the names: `git check-ref-format` exits 0 for a valid reference name.
bool git_accepts(const std::string& ref) {
  // The name goes to git as one argument and not through a shell, so characters such as "*", "~"
  // and "\" arrive unchanged.
  const pid_t pid = fork();
  if (pid == 0) {
    const char* argv[] = {"git", "check-ref-format", ref.c_str(), nullptr};
    // The cast is needed because execvp takes pointers to non-const characters, although it does
    // not modify them. The call returns only on failure.
    execvp("git", const_cast<char* const*>(argv));
    // Status 127 says that git could not be started. _exit leaves out the exit handlers and
    // buffered output that the child copied from the test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Keeps a missing git apart from a refused name; without this check the missing program would
  // look like a verdict that the name is invalid.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 127) << "git not found";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// For each agent three things must hold: the branch name is one git accepts, it equals the plain
// name exactly when git accepts that one, and valid_reference_name agrees with git. The names
// include double dots, a double slash, a ".lock" ending, "@{", a tab and an empty agent.
TEST(GitHubTaskBranch, EveryAgentIDGivesABranchGitAcceptsAndValidNamesStayAsTheyAre) {
  const char* agents[] = {"alice", "bob-2_x.y", "Ünïcode",   "<peer.ID 12*AbC123>",
                          "a..b",  "a/b",       "a//b",      "x.lock",
                          "end.",  "@{u}",      "tab\there", "~^:?*[\\",
                          "",      "dots...",   "-"};
  for (const std::string agent : agents) {
    SCOPED_TRACE(agent);
    const std::string plain = "vrek/task-42-" + agent;
    const std::string branch = task_branch_name("vrek/task-", 42, agent);
    EXPECT_TRUE(git_accepts("refs/heads/" + branch)) << branch;
    // Unchanged exactly when git accepts the plain name.
    EXPECT_EQ(branch == plain, git_accepts("refs/heads/" + plain)) << branch;
    EXPECT_EQ(valid_reference_name("refs/heads/" + plain), git_accepts("refs/heads/" + plain));
  }
  // "<", the space, "*" and ">" each become a hyphen, and the dot stays. Of the two hyphens after
  // 42, the first is the separator and the second replaces "<".
  EXPECT_EQ(task_branch_name("vrek/task-", 42, "<peer.ID 12*AbC123>"), "vrek/task-42--peer.ID-12-AbC123-");
}

// The two blocks stop the claim at different steps: a failed read ends it after 2 requests, a
// failed edit after 3. Each error starts with the step that failed.
TEST(GitHubClaimTask, ReadOrEditFailuresEndTheClaim) {
  {
    RecordingServer server;
    allow_access(server);
    server.route("GET", "/repos/o/r/issues/7",
                 RecordingServer::reply_with(json_reply(404, R"({"message":"Not Found"})")));
    auto client = make_client(server);
    ASSERT_NE(client, nullptr);
    auto task = client->ClaimTask(7, "agent-1");
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().text(),
              "failed to get issue: GET " + server.base_url() + "/repos/o/r/issues/7: 404 Not Found []");
    EXPECT_EQ(server.request_count(), 2u);
  }
  {
    RecordingServer server;
    allow_access(server);
    server.route("GET", "/repos/o/r/issues/7",
                 RecordingServer::reply_with(json_reply(200, R"({"number":7})")));
    server.route("PATCH", "/repos/o/r/issues/7",
                 RecordingServer::reply_with(
                     json_reply(403, R"({"message":"Must have admin rights to Repository."})")));
    auto client = make_client(server);
    ASSERT_NE(client, nullptr);
    StdoutCapture out;
    auto task = client->ClaimTask(7, "agent-1");
    // No branch warning is printed, because the claim ended before any branch work. The call also
    // restores the output before the ASSERT that follows.
    EXPECT_EQ(out.text(), "");
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(task.error().text(), "failed to claim task: PATCH " + server.base_url() +
                                       "/repos/o/r/issues/7: 403 Must have admin rights to Repository. []");
    EXPECT_EQ(server.request_count(), 3u);  // no branch requests
  }
}

// ---- rate limits ----

std::vector<test::RecordedHeader> rate_headers(std::int64_t limit, std::int64_t remaining,
                                               std::int64_t reset) {
  return {{"X-RateLimit-Limit", std::to_string(limit)},
          {"X-RateLimit-Remaining", std::to_string(remaining)},
          {"X-RateLimit-Reset", std::to_string(reset)}};
}

// Follows a window from its last request to its reset. The first list succeeds but reports 0
// remaining until kT0 + 60. Calls at kT0 and kT0 + 59 are then refused locally, with 60 and 1
// seconds left, and the call at kT0 + 60 is sent.
TEST(GitHubRateLimit, RefusesWithoutSendingUntilTheResetPasses) {
  use_utc();
  FakeClock clock;
  RecordingServer server;
  allow_access(server);
  // Counts the answers, so that the first reports an empty window and the later ones 4999 requests
  // left.
  std::atomic<int> lists{0};
  server.route("GET", "/repos/o/r/issues", [&lists](const RecordedRequest&) {
    // The first answer spends the last request of the window.
    return lists++ == 0 ? json_reply(200, "[]", rate_headers(5000, 0, kT0 + 60))
                        : json_reply(200, "[]", rate_headers(5000, 4999, kT0 + 3600));
  });
  auto client = make_client(server, base_config(), &clock);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->ListAvailableTasks().has_value());
  ASSERT_EQ(server.request_count(), 2u);

  const std::string url = server.base_url() + "/repos/o/r/issues?" + kListQuery;
  // The first and the last second of the wait. The refusal has the form of a 403 answer, so
  // callers handle it like one from GitHub, but it says that no request was made.
  for (std::int64_t at : {kT0, kT0 + 59}) {
    clock.seconds = at;
    auto refused = client->ListAvailableTasks();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), core::ErrorCode::kResourceExhausted);
    EXPECT_EQ(refused.error().text(), "failed to list issues: GET " + url +
                                          ": 403 API rate limit of 5000 still exceeded until 2027-01-15 "
                                          "08:01:00 +0000 UTC, not making remote "
                                          "request. " +
                                          (at == kT0 ? "[rate reset in 1m00s]" : "[rate reset in 1s]"));
  }
  // The claim is refused as well, before its first request.
  auto claim = client->ClaimTask(7, "agent-1");
  // The clock still stands at kT0 + 59. The claim reads another path, so the remembered limit
  // applies to the client's other requests as well and not just to the list that met it.
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error().text().rfind("failed to get issue: GET " + server.base_url() +
                                           "/repos/o/r/issues/7: 403 API rate limit of 5000",
                                       0),
            0u)
      << claim.error().text();
  EXPECT_EQ(server.request_count(), 2u);

  // The reset time itself no longer counts as within the limit.
  clock.seconds = kT0 + 60;
  ASSERT_TRUE(client->ListAvailableTasks().has_value());
  EXPECT_EQ(server.request_count(), 3u);
  // A second call shows that the new answer replaced the remembered one; with 4999 left there is
  // nothing to refuse.
  ASSERT_TRUE(client->ListAvailableTasks().has_value());
  EXPECT_EQ(server.request_count(), 4u);
}

// The boundary cases: one request remaining is enough to send, a reset equal to the present time
// has passed, and a zero without a reset time is not held against the next call.
TEST(GitHubRateLimit, RefusesOnlyWhenNothingRemainsAndTheResetLiesAhead) {
  struct Case {
    std::vector<test::RecordedHeader> headers;
    bool refused;
  } cases[] = {
      {rate_headers(5000, 0, kT0 + 10), true},   {rate_headers(5000, 1, kT0 + 10), false},
      {rate_headers(5000, 0, kT0), false},       {rate_headers(5000, 0, kT0 - 10), false},
      {{{"X-RateLimit-Remaining", "0"}}, false}, {{}, false},
  };
  for (const auto& c : cases) {
    // The index is used only when all three headers are there; the last two cases have one and
    // none.
    SCOPED_TRACE(c.headers.size() == 3 ? c.headers[1].value + " " + c.headers[2].value : "partial");
    FakeClock clock;
    RecordingServer server;
    allow_access(server);
    server.route("GET", "/repos/o/r/issues", RecordingServer::reply_with(json_reply(200, "[]", c.headers)));
    auto client = make_client(server, base_config(), &clock);
    ASSERT_NE(client, nullptr);
    // Succeeds in all cases, even with 0 remaining: the headers affect the next request and not
    // the one they came with.
    ASSERT_TRUE(client->ListAvailableTasks().has_value());
    EXPECT_EQ(client->ListAvailableTasks().has_value(), !c.refused);
    // The access check and the first list, plus the second list when it was not refused.
    EXPECT_EQ(server.request_count(), c.refused ? 2u : 3u);
  }
}

// The limit is learnt from a failed answer as well as from a successful one. The first error
// passes on GitHub's message with the wait of 125 seconds written as "2m05s"; the second is made
// locally and names the reset time, 08:02:05, which is kT0 + 125.
TEST(GitHubRateLimit, ExhaustedAnswerFromGitHubNamesTheReset) {
  use_utc();
  FakeClock clock;
  RecordingServer server;
  allow_access(server);
  server.route(
      "GET", "/repos/o/r/issues",
      RecordingServer::reply_with(json_reply(
          403,
          R"({"message":"API rate limit exceeded for user ID 1.","documentation_url":"https://docs.github.com/rest/overview/resources-in-the-rest-api#rate-limiting"})",
          rate_headers(5000, 0, kT0 + 125))));
  auto client = make_client(server, base_config(), &clock);
  ASSERT_NE(client, nullptr);
  const std::string url = server.base_url() + "/repos/o/r/issues?" + kListQuery;
  auto first = client->ListAvailableTasks();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "failed to list issues: GET " + url +
                                      ": 403 API rate limit exceeded for user ID 1. [rate reset in 2m05s]");
  EXPECT_EQ(first.error().code(), core::ErrorCode::kResourceExhausted);
  auto second = client->ListAvailableTasks();
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(
      second.error().text().find("API rate limit of 5000 still exceeded until 2027-01-15 08:02:05 +0000 UTC"),
      std::string::npos)
      << second.error().text();
  EXPECT_EQ(server.request_count(), 2u);
}

// The wait comes from Retry-After when that is given: in the third case its 90 seconds win over a
// reset only 10 seconds away. Without it the reset time serves, as in the second case. The fourth
// states no wait, so nothing is remembered and the next call is sent at once.
TEST(GitHubRateLimit, SecondaryLimitRefusesUntilTheStatedWaitEnds) {
  use_utc();
  struct Case {
    int status;
    std::string body;
    std::vector<test::RecordedHeader> headers;
    std::int64_t wait;  // seconds after kT0; 0 when no wait is stated
  } cases[] = {
      {403,
       R"({"message":"You have exceeded a secondary rate limit. Please wait a few minutes before you try again.","documentation_url":"https://docs.github.com/rest/overview/rate-limits-for-the-rest-api#about-secondary-rate-limits"})",
       {{"Retry-After", "30"}},
       30},
      {429,
       R"({"message":"You have exceeded a secondary rate limit and have been temporarily blocked from content creation."})",
       rate_headers(5000, 0, kT0 + 45), 45},
      {403,
       R"({"message":"abuse detected","documentation_url":"https://docs.github.com/rest#abuse-rate-limits"})",
       {{"Retry-After", "90"},
        {"X-RateLimit-Remaining", "4000"},
        {"X-RateLimit-Reset", std::to_string(kT0 + 10)}},
       90},
      {403,
       R"({"message":"abuse detected","documentation_url":"https://docs.github.com/rest#abuse-rate-limits"})",
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeClock clock;
    RecordingServer server;
    allow_access(server);
    std::atomic<int> lists{0};
    server.route("GET", "/repos/o/r/issues", [&](const RecordedRequest&) {
      return lists++ == 0 ? json_reply(c.status, c.body, c.headers) : json_reply(200, "[]");
    });
    auto client = make_client(server, base_config(), &clock);
    ASSERT_NE(client, nullptr);
    const std::string url = server.base_url() + "/repos/o/r/issues?" + kListQuery;

    auto first = client->ListAvailableTasks();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().code(), core::ErrorCode::kResourceExhausted);
    // Read from the case's own body, so that the expectation repeats GitHub's message word for
    // word.
    const std::string message = core::json::parse_first(c.body)->at("message").get<std::string>();
    // Ends with the message: neither the list of errors nor a "[rate reset in ...]" note follows,
    // as they do for other failures.
    EXPECT_EQ(first.error().text(),
              "failed to list issues: GET " + url + ": " + std::to_string(c.status) + " " + message);

    if (c.wait > 0) {
      // The last second in which a call must still be refused.
      clock.seconds = kT0 + c.wait - 1;
      auto refused = client->ListAvailableTasks();
      ASSERT_FALSE(refused.has_value());
      std::time_t until = static_cast<std::time_t>(kT0 + c.wait);
      std::tm tm{};
      // Formats in UTC whatever the process's zone; it matches the client's local time because
      // use_utc() ran first.
      gmtime_r(&until, &tm);
      char when[64];
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
      // Names the secondary limit even in the second case, whose headers also report the ordinary
      // quota as used up.
      EXPECT_EQ(refused.error().text(), "failed to list issues: GET " + url +
                                            ": 403 API secondary rate limit exceeded until " + when +
                                            ", not making remote request.");
      EXPECT_EQ(server.request_count(), 2u);
      clock.seconds = kT0 + c.wait;
    }
    ASSERT_TRUE(client->ListAvailableTasks().has_value());
    // The access check, the limited answer and this last call. A local refusal adds nothing, so
    // the total is the same for all four cases.
    EXPECT_EQ(server.request_count(), 3u);
  }
}

// Both clients share the server, the clock and the token, so a memory kept for the process or for
// the token would make the second one refuse too.
TEST(GitHubRateLimit, OneRepositorysRefusalDoesNotStopAnother) {
  FakeClock clock;
  RecordingServer server;
  allow_access(server, "/repos/o/a");
  allow_access(server, "/repos/o/b");
  server.route("GET", "/repos/o/a/issues",
               RecordingServer::reply_with(json_reply(200, "[]", rate_headers(60, 0, kT0 + 600))));
  server.route("GET", "/repos/o/b/issues", RecordingServer::reply_with(json_reply(200, "[]")));
  Config a = base_config();
  a.Repository = "a";
  Config b = base_config();
  b.Repository = "b";
  auto client_a = make_client(server, a, &clock);
  auto client_b = make_client(server, b, &clock);
  ASSERT_NE(client_a, nullptr);
  ASSERT_NE(client_b, nullptr);
  ASSERT_TRUE(client_a->ListAvailableTasks().has_value());
  EXPECT_FALSE(client_a->ListAvailableTasks().has_value());
  // Taken after the refusal, so the difference of one belongs to the other client's request.
  const std::size_t before = server.request_count();
  EXPECT_TRUE(client_b->ListAvailableTasks().has_value());
  EXPECT_EQ(server.request_count(), before + 1);
}

// Four threads share one client, whose rate-limit memory is read and updated by each call while
// answers come back in no fixed order.
TEST(GitHubRateLimit, MemoryIsSafeUnderConcurrentCalls) {
  FakeClock clock;
  RecordingServer server;
  allow_access(server);
  std::atomic<int> lists{0};
  server.route("GET", "/repos/o/r/issues", [&lists](const RecordedRequest&) {
    // With 40 calls the remaining count falls to 4961 at the lowest, so no call may be refused,
    // whichever answer is stored last.
    return json_reply(200, "[]", rate_headers(5000, 5000 - lists++, kT0 + 3600));
  });
  auto client = make_client(server, base_config(), &clock);
  ASSERT_NE(client, nullptr);
  constexpr int kThreads = 4;
  constexpr int kCalls = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kCalls; ++j) {
        // The threads only count successes; the assertions run in the test's own thread after the
        // joins.
        if (client->ListAvailableTasks().has_value()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  // 40 lists and the access check make 41: no call was dropped, refused or repeated.
  EXPECT_EQ(server.request_count(), 1u + kThreads * kCalls);
}

}  // namespace
}  // namespace vrek::github
