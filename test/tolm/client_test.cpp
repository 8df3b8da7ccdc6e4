// tolm/client_test.cpp: the Tolm client against recording stand-in servers on loopback.
#include "tolm/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/time.hpp"
#include "support/raw_server.hpp"
#include "support/recording_server.hpp"

namespace vrek::tolm {
namespace {

using core::Clock;
using core::Context;
using core::ErrorCode;
using test::RawServer;
using test::RecordedRequest;
using test::RecordingServer;
using test::Reply;
namespace json = core::json;

// Passed by the tests that neither cancel a call nor give it a deadline through its context; the
// client's own time limit still applies to such calls.
const Context kBg = Context::Background();

// One call of each operation, reduced to its error (empty on success).
struct Operation {
  // Goes into SCOPED_TRACE, so that a failure inside a loop over the operations tells which one it
  // was.
  std::string name;
  std::function<core::Status(const TolmClient&, const Context&)> call;
};

// The order is part of the contract: tests pair these entries by index with their own tables of
// wanted requests, error texts and prefixes, and the success-set test stores the index itself (0
// health check, 1 active repositories, 2 claim, 3 status update). A new operation goes at the end,
// and those tables grow with it. The project number 7 shows up in the wanted paths.
std::vector<Operation> operations() {
  return {
      {"HealthCheck", [](const TolmClient& c, const Context& ctx) { return c.HealthCheck(ctx); }},
      {"GetActiveRepositories",
       [](const TolmClient& c, const Context& ctx) -> core::Status {
         // This operation returns a list, unlike the other three; the list is dropped and the
         // error passed on, so that all four fit one signature.
         auto r = c.GetActiveRepositories(ctx);
         if (!r) return core::fail(r.error());
         return {};
       }},
      {"ClaimTask",
       [](const TolmClient& c, const Context& ctx) { return c.ClaimTask(ctx, 7, 42, "agent-1"); }},
      {"UpdateTaskStatus",
       [](const TolmClient& c, const Context& ctx) {
         // The results object is not empty, since an empty one would be left out of the body.
         return c.UpdateTaskStatus(ctx, 7, 42, "escalated", json::Value{{"reason", "help"}});
       }},
  };
}

// Runs the operations against each mix of API key (none or set) and base URL (with or without a
// trailing slash), and compares the request that arrived with the row of the same index in the
// table.
TEST(TolmClient, SendsEachRequestAsTolmExpectsIt) {
  struct Want {
    std::string method;
    std::string target;
    // Whether the operation sends the API key when there is one; with an empty key no
    // Authorization header is wanted in any row.
    bool authorized;
    bool json_type;
    bool has_body;
  };
  // Same order as operations(). The GET for active repositories carries a JSON Content-Type
  // although it has no body, while the health check carries neither that header nor the key.
  const Want want[] = {{"GET", "/health", false, false, false},
                       {"GET", "/api/vrek/active-repos", true, true, false},
                       {"POST", "/api/vrek/projects/7/claim", true, true, true},
                       {"PUT", "/api/vrek/projects/7/status", true, true, true}};
  for (const std::string key : {"", "k-123"}) {
    for (const std::string suffix : {"", "/"}) {
      RecordingServer server;
      // One answer serves the four operations: 200 is a success for each of them, and "{}" decodes
      // as an empty repository list.
      server.set_handler(RecordingServer::reply_with(Reply{200, {}, "{}", "application/json"}));
      const TolmClient client = NewTolmClient(server.base_url() + suffix, key);
      auto ops = operations();
      for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE(ops[i].name + " key=" + key + " suffix=" + suffix);
        // Drops the previous operation's record, so that got[0] below belongs to this call and a
        // count of 1 means it sent exactly one request.
        server.clear_requests();
        auto st = ops[i].call(client, kBg);
        EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
        auto got = server.requests();
        ASSERT_EQ(got.size(), 1u);
        const RecordedRequest& r = got[0];
        EXPECT_EQ(r.method, want[i].method);
        // The base URL is a verbatim prefix: a trailing slash doubles up.
        EXPECT_EQ(r.target, suffix + want[i].target);
        if (want[i].authorized && !key.empty()) {
          EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
        } else {
          EXPECT_EQ(r.header_count("Authorization"), 0u);
        }
        if (want[i].json_type) {
          EXPECT_EQ(r.header("Content-Type"), "application/json");
        } else {
          EXPECT_EQ(r.header_count("Content-Type"), 0u);
        }
        EXPECT_EQ(!r.body.empty(), want[i].has_body);
        EXPECT_EQ(r.header("User-Agent"), "vrek-node/0.2.0");
      }
    }
  }
}

// The body with its time stamp replaced by T, after checking that the stamp is whole
// seconds taken during the call.
std::string with_time_placeholder(const std::string& body, const std::string& key, std::int64_t before,
                                  std::int64_t after) {
  // The quotes and the colon are matched without a space between them, so this finds the key in
  // compact JSON only.
  const std::string tag = "\"" + key + "\":";
  const auto at = body.find(tag);
  EXPECT_NE(at, std::string::npos) << body;
  // EXPECT_NE does not leave the function, and going on with npos would compute a meaningless
  // offset. The unchanged body then fails the caller's comparison as well.
  if (at == std::string::npos) return body;
  const auto begin = at + tag.size();
  auto end = begin;
  // The scan takes digits and minus signs only: {"claimed_at":1700000000} becomes
  // {"claimed_at":T}, whereas a stamp of 1700000000.5 would leave "T.5" and fail the caller's
  // comparison. The cast is needed because std::isdigit is undefined for a negative char.
  while (end < body.size() && (std::isdigit(static_cast<unsigned char>(body[end])) || body[end] == '-'))
    ++end;
  EXPECT_GT(end, begin) << body;
  // Without a digit to read, std::stoll would throw on the empty string and hide the body that the
  // failure above prints.
  if (end == begin) return body;
  const std::int64_t t = std::stoll(body.substr(begin, end - begin));
  // Both bounds are inclusive, because a call that starts and ends within one second yields the
  // same number three times.
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  return body.substr(0, begin) + "T" + body.substr(end);
}

// Pins the claim body byte for byte: the order of its fields, the escapes of characters special to
// HTML and of the line separator, and a time stamp in whole seconds.
TEST(TolmClient, ClaimBodyHasFieldOrderEscapesAndWholeSeconds) {
  RecordingServer server;
  const TolmClient client = NewTolmClient(server.base_url(), "");
  const std::int64_t before = core::unix_now();
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 99, "<peer.ID 12*abc> & co\u2028").has_value());
  const std::int64_t after = core::unix_now();
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(with_time_placeholder(got[0].body, "claimed_at", before, after),
            R"({"task_id":99,"agent_id":"\u003cpeer.ID 12*abc\u003e \u0026 co\u2028","claimed_at":T})");
}

// The outer fields keep a fixed order (status, updated_at, task_id, results) while the keys inside
// results are sorted, at each level. An empty object and an absent value both make the results
// field disappear.
TEST(TolmClient, StatusBodySortsResultsAndLeavesEmptyOnesOut) {
  struct Case {
    std::string name;
    json::Value results;
    std::string want;
  };
  // Sorting goes by byte value, so "Mid" comes before "agent_id" because capitals precede small
  // letters. The nested case shows that inner objects are sorted too, that arrays keep their
  // order, and that a null inside results is kept as null.
  const Case cases[] = {
      {"sorted keys", json::Value{{"zeta", 1}, {"alpha", "x<y"}, {"Mid", true}, {"agent_id", "a"}},
       R"({"status":"escalated","updated_at":T,"task_id":1,"results":{"Mid":true,"agent_id":"a","alpha":"x\u003cy","zeta":1}})"},
      {"nested",
       json::Value{{"b", json::Value::array({1, 2})}, {"a", json::Value{{"y", nullptr}, {"x", 1.5}}}},
       R"({"status":"escalated","updated_at":T,"task_id":1,"results":{"a":{"x":1.5,"y":null},"b":[1,2]}})"},
      {"empty object", json::Value::object(), R"({"status":"escalated","updated_at":T,"task_id":1})"},
      {"absent", json::Value(), R"({"status":"escalated","updated_at":T,"task_id":1})"},
  };
  RecordingServer server;
  const TolmClient client = NewTolmClient(server.base_url(), "key");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const std::int64_t before = core::unix_now();
    ASSERT_TRUE(client.UpdateTaskStatus(kBg, 5, 1, "escalated", c.results).has_value());
    const std::int64_t after = core::unix_now();
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(with_time_placeholder(got[0].body, "updated_at", before, after), c.want);
    EXPECT_FALSE(got[0].body.ends_with("\n"));
  }
}

// Two kinds of results cannot be sent: a value that is not an object, and an object holding a
// number that JSON cannot express. Both must come back as an error of the marshalling step.
TEST(TolmClient, RefusesResultsThatAreNoJsonObject) {
  RecordingServer server;
  const TolmClient client = NewTolmClient(server.base_url(), "");
  auto st = client.UpdateTaskStatus(kBg, 5, 1, "escalated", json::Value::array({1}));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("failed to marshal status update: ")) << st.error().text();
  auto nan = client.UpdateTaskStatus(kBg, 5, 1, "escalated", json::Value{{"x", std::nan("")}});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().text(), "failed to marshal status update: json: unsupported value: NaN");
  // Neither call may reach the server: the body has to be built before the request goes out.
  EXPECT_EQ(server.request_count(), 0u);
}

// Each operation has its own set of success statuses, and another 2xx status is an error like any
// other. The error text is compared whole, so it also fixes whether the response body is quoted.
TEST(TolmClient, HonoursEachSuccessSetAndNamesTheStatus) {
  struct Case {
    // Index into operations().
    size_t op;
    int status;
    std::string body;
    std::string want_error;  // empty: success
  };
  // The health check accepts 200 alone, and so does the status update; a claim accepts 200 and
  // 201; the repository list is refused with 201 even though its body would decode. The health
  // check leaves the response body out of its error, while the others append it after ": ", which
  // leaves a trailing space when the body is empty.
  const Case cases[] = {
      {0, 200, "", ""},
      {0, 200, "not even json", ""},
      {0, 204, "", "Tolm API health check failed with status: 204"},
      {0, 201, "", "Tolm API health check failed with status: 201"},
      {0, 503, "down for maintenance", "Tolm API health check failed with status: 503"},
      {1, 201, "{}", "API request failed with status 201: {}"},
      {1, 401, "", "API request failed with status 401: "},
      {1, 500, "boom\nline two", "API request failed with status 500: boom\nline two"},
      {2, 200, "", ""},
      {2, 201, "{\"ok\":true}", ""},
      {2, 204, "", "claim request failed with status 204: "},
      {2, 409, "already claimed", "claim request failed with status 409: already claimed"},
      {3, 200, "", ""},
      {3, 201, "", "status update failed with status 201: "},
      {3, 404, "no such project", "status update failed with status 404: no such project"},
  };
  auto ops = operations();
  for (const auto& c : cases) {
    SCOPED_TRACE(ops[c.op].name + " " + std::to_string(c.status) + " body=" + c.body);
    // A new server for each case starts with no records, so the count at the end of the loop is
    // that of this one call.
    RecordingServer server;
    server.set_handler(RecordingServer::reply_with(Reply{c.status, {}, c.body, "text/plain"}));
    const TolmClient client = NewTolmClient(server.base_url(), "secret-key");
    auto st = ops[c.op].call(client, kBg);
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      // A failed health check names the URL it tried.
      const std::string tried = c.op == 0 ? " (GET " + server.base_url() + "/health)" : "";
      EXPECT_EQ(st.error().text(), c.want_error + tried);
      // The key was sent with three of the four operations, and error texts end up in logs, so it
      // must not appear there.
      EXPECT_EQ(st.error().text().find("secret-key"), std::string::npos);
    }
    // Never repeated, whatever the answer.
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// The health check goes to the base URL with "/health" appended as it is, so a base URL that
// ends in a slash asks for "//health"; the error shows that URL, without its password.
TEST(TolmClient, FailedHealthCheckShowsTheUrlItTriedWithoutItsPassword) {
  RecordingServer server;
  server.set_handler(RecordingServer::reply_with(Reply{404, {}, "404 page not found", "text/plain"}));
  // Built by hand because the user name and password have to stand between the scheme and the
  // host, where base_url() leaves no room for them.
  const std::string authority = server.host() + ":" + std::to_string(server.port());
  const TolmClient client = NewTolmClient("http://agent:s3cret@" + authority + "/", "");
  auto st = client.HealthCheck(kBg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "Tolm API health check failed with status: 404 (GET http://agent:***@" + authority + "//health)");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].path, "//health");
}

// Callers act on the code rather than the text: a refusal with 403 maps to kUnauthenticated and a
// gateway failure with 502 to kUnavailable. The client stays the same while the server's handler
// is replaced between the calls.
TEST(TolmClient, StatusErrorsCarryTheCodeOfTheFailure) {
  RecordingServer server;
  const TolmClient client = NewTolmClient(server.base_url(), "");
  server.set_handler(RecordingServer::reply_with(Reply{403, {}, "", ""}));
  EXPECT_EQ(client.ClaimTask(kBg, 1, 1, "a").error().code(), ErrorCode::kUnauthenticated);
  server.set_handler(RecordingServer::reply_with(Reply{502, {}, "", ""}));
  EXPECT_EQ(client.ClaimTask(kBg, 1, 1, "a").error().code(), ErrorCode::kUnavailable);
}

// What the decoder must put up with: null or missing lists and fields, unknown keys, keys in
// another case, and text after the first JSON value. Whatever is not given keeps its default
// value.
TEST(TolmClient, DecodesActiveRepositoriesLeniently) {
  const std::string full =
      R"({"project_id":12,"name":"Vrek","git_url":"https://github.com/o/r.git","owner":"o","repository":"r",)"
      R"("branch":"main","vrek_enabled":true,"ready_to_claim":true,"private_repo":false,"github_token_required":true})";
  // Filled by position, here and in the table below, so the values follow the order in which
  // Repository declares its fields. The one false among the last four is private_repo.
  struct Repository want_full {
    12, "Vrek", "https://github.com/o/r.git", "o", "r", "main", true, true, false, true
  };
  struct Case {
    std::string name;
    std::string body;
    std::vector<struct Repository> want;
  };
  // A null entry in the list is not skipped: it yields a Repository of default values, so that
  // case wants two entries. In the last case decoding stops after the first value, and neither the
  // second object nor "junk" causes an error.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"null list", R"({"repositories":null})", {}},
      {"null body value", "null", {}},
      {"empty list", R"({"repositories":[]})", {}},
      {"full entry", R"({"repositories":[)" + full + "]}", {want_full}},
      {"extra keys",
       R"({"total":1,"repositories":[{"project_id":3,"owner":"a","extra":{"x":[1]}}],"more":true})",
       {{3, "", "", "a", "", "", false, false, false, false}}},
      {"missing keys and null fields",
       R"({"repositories":[{"repository":"r","name":null},null]})",
       {{0, "", "", "", "r", "", false, false, false, false}, {}}},
      {"keys without regard to case",
       R"({"Repositories":[{"Project_ID":4,"OWNER":"b"}]})",
       {{4, "", "", "b", "", "", false, false, false, false}}},
      {"order kept",
       R"({"repositories":[{"project_id":2},{"project_id":1}]})",
       {{2, "", "", "", "", "", false, false, false, false},
        {1, "", "", "", "", "", false, false, false, false}}},
      {"only the first value",
       R"({"repositories":[{"project_id":1}]} {"repositories":[{"project_id":2}]} junk)",
       {{1, "", "", "", "", "", false, false, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    server.set_handler(RecordingServer::reply_with(Reply{200, {}, c.body, "application/json"}));
    auto got = NewTolmClient(server.base_url(), "").GetActiveRepositories(kBg);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Compares whole entries in order, so a field that the body left out must hold its default and
    // not a leftover.
    EXPECT_EQ(*got, c.want);
  }
}

// The status is 200 throughout, so each error comes from decoding. For a value of the wrong type
// the message names the field, the type that was found and the type that was wanted.
TEST(TolmClient, FailsOnAnswersThatDoNotDecode) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // exact text, or a prefix when it ends in "..."
  };
  // The first three bodies are no complete JSON, and just the prefix of their error is fixed. The
  // others are well-formed but have the wrong shape, and their full text is pinned, including the
  // path to the field, such as Repository.repositories.project_id.
  const Case cases[] = {
      {"empty body", "", "failed to decode response: ..."},
      {"not json", "<html>oops</html>", "failed to decode response: ..."},
      {"truncated", R"({"repositories":[{"project_id":1})", "failed to decode response: ..."},
      {"list is an object", R"({"repositories":{"project_id":1}})",
       "failed to decode response: json: cannot unmarshal object into Go struct field "
       "ActiveRepositoriesResponse.repositories of type []client.Repository"},
      {"number as text", R"({"repositories":[{"project_id":"7"}]})",
       "failed to decode response: json: cannot unmarshal string into Go struct field "
       "Repository.repositories.project_id of type int64"},
      {"text as bool", R"({"repositories":[{"vrek_enabled":"yes"}]})",
       "failed to decode response: json: cannot unmarshal string into Go struct field "
       "Repository.repositories.vrek_enabled of type bool"},
      {"entry is a string", R"({"repositories":["r"]})",
       "failed to decode response: json: cannot unmarshal string into Go struct field "
       "ActiveRepositoriesResponse.repositories of type client.Repository"},
      {"body is an array", "[]",
       "failed to decode response: json: cannot unmarshal array into Go value of type "
       "client.ActiveRepositoriesResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    server.set_handler(RecordingServer::reply_with(Reply{200, {}, c.body, "application/json"}));
    auto got = NewTolmClient(server.base_url(), "").GetActiveRepositories(kBg);
    ASSERT_FALSE(got.has_value());
    // The three dots are a marker of this table and are cut off before comparing. The size check
    // then asks for at least one more character, so an error that stops after the prefix, without
    // a cause, fails.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.error().text().starts_with(c.want.substr(0, c.want.size() - 3))) << got.error().text();
      EXPECT_GT(got.error().text().size(), c.want.size() - 3);
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

// With nothing listening on the port, the connection is refused before any HTTP is exchanged. The
// text must name the step, the method and the full URL; as it is compared whole, the API key
// cannot be in it either.
TEST(TolmClient, SendingFailuresNameTheOperation) {
  const std::string base = "http://127.0.0.1:" + std::to_string(test::unused_port());
  const TolmClient client = NewTolmClient(base, "secret-key");
  const std::string refused = ": connection refused";
  // In the order of operations(). The health check has a prefix of its own, and the method is
  // written with one capital, as in "Post".
  const std::string want[] = {
      "health check request failed: Get \"" + base + "/health\"" + refused,
      "failed to execute request: Get \"" + base + "/api/vrek/active-repos\"" + refused,
      "failed to execute request: Post \"" + base + "/api/vrek/projects/7/claim\"" + refused,
      "failed to execute request: Put \"" + base + "/api/vrek/projects/7/status\"" + refused,
  };
  auto ops = operations();
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(ops[i].name);
    auto st = ops[i].call(client, kBg);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), want[i]);
    EXPECT_EQ(st.error().code(), ErrorCode::kUnavailable);
  }
}

// The space in the host makes the base URL unparsable. Creating the client does not report this;
// each call does, with kInvalidArgument instead of the kUnavailable of a failed connection.
TEST(TolmClient, BaseUrlThatDoesNotParseFailsBeforeSending) {
  const TolmClient client = NewTolmClient("http://bad host", "");
  // One prefix for each entry of operations(), so the repeated text is needed to keep the indexes
  // aligned. The parser's own explanation after the prefix is left open.
  const std::string prefixes[] = {"failed to create health check request: parse ",
                                  "failed to create request: parse ", "failed to create request: parse ",
                                  "failed to create request: parse "};
  auto ops = operations();
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(ops[i].name);
    auto st = ops[i].call(client, kBg);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with(prefixes[i])) << st.error().text();
    EXPECT_EQ(st.error().code(), ErrorCode::kInvalidArgument);
  }
}

TEST(TolmClient, TimeLimitEndsACallToAServerThatNeverAnswers) {
  // Reads the request head, sends nothing and keeps the connection open, so neither an answer nor
  // a close can end the call.
  RawServer server("", false);
  // The third argument is the client's time limit for a request; it appears in the error text as
  // "1s".
  const TolmClient client = NewTolmClient(server.base_url(), "", std::chrono::seconds(1));
  auto st = client.ClaimTask(kBg, 1, 2, "a");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(st.error().text(), "failed to execute request: Post \"" + server.base_url() +
                                   "/api/vrek/projects/1/claim\": request time limit of 1s exceeded");
}

TEST(TolmClient, ShutdownAbortsARequestInFlight) {
  RecordingServer server;
  // The held handler gives no answer until the server is destroyed, so within this test it is the
  // cancellation that has to end the call.
  server.set_handler(server.hold());
  const TolmClient client = NewTolmClient(server.base_url(), "");
  auto [ctx, cancel] = core::WithCancel(kBg);
  // Holds the clock's raw tick count, written by the other thread and turned back into a time
  // point for the comparison at the end.
  std::atomic<Clock::rep> cancelled_at{0};
  std::thread shutdown([&] {
    // Cancelling earlier could hit the call before it has sent anything, and the test would then
    // not cover a request in flight. The wait is bounded, and the cancellation follows even if it
    // runs out.
    server.wait_for_requests(1);
    // Taken before cancel(), so that the measured span includes the whole of the cancellation.
    cancelled_at = Clock::now().time_since_epoch().count();
    cancel();
  });
  auto got = client.GetActiveRepositories(ctx);
  const auto returned = Clock::now();
  // Must come before the assertions: ASSERT_FALSE returns from the test on failure, and destroying
  // a thread that is still joinable ends the process. The return time is taken above it, so the
  // join does not count.
  shutdown.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::kCancelled);
  EXPECT_EQ(got.error().text(), "failed to execute request: Get \"" + server.base_url() +
                                    "/api/vrek/active-repos\": context canceled");
  EXPECT_LT(returned - Clock::time_point(Clock::duration(cancelled_at.load())), std::chrono::seconds(2));
}

TEST(TolmClient, ErrorBodyCutShortIsUsedAsFarAsItCame) {
  // The head announces 80 bytes, 12 follow, and then the connection closes. The status already
  // decides the outcome, so the partial body is quoted as it came, with no word about the cut.
  RawServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 80\r\n\r\npartial answ");
  auto st = NewTolmClient(server.base_url(), "").ClaimTask(kBg, 1, 2, "a");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "claim request failed with status 500: partial answ");
}

TEST(TolmClient, SuccessBodyCutShortFailsTheDecoding) {
  // Here the body is needed, and it breaks off before the value of project_id.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n{\"repositories\":[{\"project_id\":");
  auto got = NewTolmClient(server.base_url(), "").GetActiveRepositories(kBg);
  ASSERT_FALSE(got.has_value());
  // The cause after the prefix names the request that was cut off, so the reader sees a transport
  // failure and not a JSON syntax error.
  EXPECT_TRUE(got.error().text().starts_with("failed to decode response: Get \"")) << got.error().text();
}

// A server that sends what the operation needs and then holds the rest of the body: the
// answer is taken as soon as it is there, long before the time limit.
TEST(TolmClient, ReturnsOnceItsAnswerIsInWhileTheBodyIsHeldOpen) {
  // Bounds each call; an answer must come before it.
  constexpr auto kBound = std::chrono::seconds(20);
  {
    // The first JSON value is complete although most of the 900 announced bytes never come. The
    // decoder needs no more than that value, so it must not wait for the rest.
    RawServer server(
        "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n{\"repositories\":[{\"project_id\":4}]} more", false);
    auto [ctx, cancel] = core::WithTimeout(kBg, kBound);
    auto got = NewTolmClient(server.base_url(), "").GetActiveRepositories(ctx);
    // A context that is not done shows that the call returned by itself and was not ended by the
    // 20 s bound.
    EXPECT_FALSE(ctx.done());
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].ProjectID, 4);
  }
  struct Case {
    std::string name;
    std::string head;
    std::function<core::Status(const TolmClient&, const Context&)> call;
  };
  // For these operations a success status is the whole answer. The bodies are therefore left
  // incomplete on purpose: a lone "{", nothing at all, a chunked body without a first chunk, and 2
  // of 500 bytes.
  const Case cases[] = {
      {"claim 201", "HTTP/1.1 201 Created\r\nContent-Length: 500\r\n\r\n{",
       [](const TolmClient& c, const Context& ctx) { return c.ClaimTask(ctx, 1, 2, "a"); }},
      {"claim 200", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n",
       [](const TolmClient& c, const Context& ctx) { return c.ClaimTask(ctx, 1, 2, "a"); }},
      {"status", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       [](const TolmClient& c, const Context& ctx) {
         return c.UpdateTaskStatus(ctx, 1, 2, "escalated", nullptr);
       }},
      {"health", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nok",
       [](const TolmClient& c, const Context& ctx) { return c.HealthCheck(ctx); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.head, false);
    auto [ctx, cancel] = core::WithTimeout(kBg, kBound);
    auto st = c.call(NewTolmClient(server.base_url(), ""), ctx);
    EXPECT_FALSE(ctx.done());
    EXPECT_TRUE(st.has_value()) << st.error().text();
  }
}

TEST(TolmClient, ApiKeyDoesNotFollowARedirectToAnotherHost) {
  // A second loopback address counts as another host, which is what the redirect below needs.
  RecordingServer elsewhere("127.0.0.2");
  elsewhere.set_handler(
      RecordingServer::reply_with(Reply{200, {}, R"({"repositories":[]})", "application/json"}));
  RecordingServer tolm;
  tolm.set_handler(
      RecordingServer::reply_with(Reply{307, {{"Location", elsewhere.base_url() + "/moved"}}, "", ""}));
  auto got = NewTolmClient(tolm.base_url(), "secret-key").GetActiveRepositories(kBg);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Shows that the redirect was followed; without it, the missing header below would prove
  // nothing.
  ASSERT_EQ(elsewhere.request_count(), 1u);
  const auto landed = elsewhere.requests()[0];
  EXPECT_EQ(landed.header_count("Authorization"), 0u);
  // Looks at the value of each header, in case the key travels under a name other than
  // Authorization.
  for (const auto& h : landed.headers) EXPECT_EQ(h.value.find("secret-key"), std::string::npos);
  // The first server did get the key, so it was dropped at the redirect and not missing from the
  // start.
  EXPECT_EQ(tolm.requests()[0].header("Authorization"), "Bearer secret-key");
}

// One const client is shared by six threads without a lock, three of them listing repositories and
// three claiming tasks.
TEST(TolmClient, CarriesCallsFromSeveralThreadsAtOnce) {
  RecordingServer server;
  // Covers the GET requests alone. The claims match no route and get the server's default answer,
  // an empty 200, which a claim accepts.
  server.route("GET", "/api/vrek/active-repos",
               RecordingServer::reply_with(
                   Reply{200, {}, R"({"repositories":[{"project_id":9}]})", "application/json"}));
  const TolmClient client = NewTolmClient(server.base_url(), "k");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is copied because the loop goes on changing it; the rest is captured by
    // reference, which holds because the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        if (t % 2 == 0) {
          auto r = client.GetActiveRepositories(kBg);
          if (r && r->size() == 1 && (*r)[0].ProjectID == 9) ++good;
        } else if (client.ClaimTask(kBg, t, i, "agent")) {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 6 threads times 8 calls, 24 of each kind. A list counts only if it holds the single project 9,
  // so an answer that is lost or garbled lowers the sum.
  EXPECT_EQ(good.load(), 48);
}

}  // namespace
}  // namespace vrek::tolm
