// http/client_test.cpp: the HTTP client against recording and scripted loopback servers.
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "support/raw_server.hpp"
#include "support/recording_server.hpp"

namespace vrek::http {
namespace {

using core::Clock;
using core::Context;
using core::ErrorCode;
using test::RawServer;
using test::RecordedRequest;
using test::RecordingServer;
using test::Reply;

Response must_do(const Client& client, const Request& req, const Context& ctx = Context::Background()) {
  auto resp = client.Do(ctx, req);
  EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().text());
  return resp ? *resp : Response{};
}

TEST(HttpClient, SendsMethodTargetHeadersAndBodyAsGiven) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    bool expect_content_length;
  };
  const Case cases[] = {
      {"GET", "/api/vrek/active-repos", "", false},
      {"GET", "/search?q=a%20b&page=2", "", false},
      {"POST", "/api/vrek/projects/7/claim", R"({"task_id":1})", true},
      {"POST", "/empty", "", true},
      {"PUT", "/api/vrek/projects/7/status", R"({"status":"escalated"})", true},
      {"PATCH", "/repos/o/r/issues/3", R"({"labels":["x"]})", true},
      {"DELETE", "/thing/1", "", false},
      {"GET", "//double//slash/../kept", "", false},
  };
  RecordingServer server;
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    server.clear_requests();
    Request req{
        c.method, server.base_url() + c.target, {{"X-First", "1"}, {"X-Second", "two words"}}, c.body};
    Response resp = must_do(client, req);
    EXPECT_EQ(resp.status, 200);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    const RecordedRequest& r = got[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("X-First"), "1");
    EXPECT_EQ(r.header("X-Second"), "two words");
    EXPECT_EQ(r.header_count("Expect"), 0u);
    // No body type is invented for the caller.
    EXPECT_EQ(r.header_count("Content-Type"), 0u);
    if (c.expect_content_length) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST(HttpClient, KeepsTheCallersContentTypeAndUserAgent) {
  RecordingServer server;
  ClientOptions options;
  options.user_agent = "vrek-test/1";
  Client client(options);
  must_do(client, {"POST", server.base_url() + "/p", {{"Content-Type", "application/json"}}, "{}"});
  must_do(client, {"GET", server.base_url() + "/g", {{"Content-Type", "application/json"}}, ""});
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header_count("Content-Type"), 1u);
    EXPECT_EQ(r.header("User-Agent"), "vrek-test/1");
  }
}

TEST(HttpClient, ReturnsStatusHeadersAndBodyOfEveryStatus) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{200, "{\"ok\":true}"}, {200, ""}, {201, "made"},   {204, ""},
                        {400, "bad"},           {404, ""}, {500, "boom\n"}, {503, ""}};
  RecordingServer server;
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.set_handler(
        RecordingServer::reply_with(Reply{c.status, {{"X-Reply", "yes"}}, c.body, "text/plain"}));
    Response resp = must_do(client, {"GET", server.base_url() + "/s", {}, ""});
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_FALSE(resp.body_error.has_value());
    EXPECT_EQ(resp.header("x-reply"), "yes");
    EXPECT_EQ(resp.header("X-REPLY"), "yes");
    EXPECT_FALSE(resp.header("X-Absent").has_value());
  }
}

TEST(HttpClient, RefusedConnectionNamesMethodUrlAndCause) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/api/generate";
  Client client;
  auto resp = client.Do(Context::Background(), {"POST", url, {{"Authorization", "Bearer s3cr3t"}}, "{}"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "Post \"" + url + "\": connection refused");
  EXPECT_EQ(resp.error().code(), ErrorCode::kUnavailable);
}

TEST(HttpClient, ErrorTextsHidePasswordsAndHeaderValues) {
  const std::string port = std::to_string(test::unused_port());
  Client client;
  auto resp = client.Do(
      Context::Background(),
      {"GET", "http://user:hunter2@127.0.0.1:" + port + "/x", {{"Authorization", "Bearer s3cr3t"}}, ""});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "Get \"http://user:***@127.0.0.1:" + port + "/x\": connection refused");

  auto bad = client.Do(
      Context::Background(),
      {"GET", "http://127.0.0.1:" + port + "/x", {{"Authorization", "Bearer s3cr3t\r\nX-Injected: 1"}}, ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(bad.error().text().find("s3cr3t"), std::string::npos) << bad.error().text();
}

TEST(HttpClient, ValidatesUrls) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {{"http://127.0.0.1:8080/x", true},
                        {"https://api.github.com", true},
                        {"ftp://host/file", true},
                        {"", false},
                        {"/health", false},
                        {"://nohost/x", false},
                        {"http://a b/", false},
                        {"http://host:99999999/", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = validate_url(c.url);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
    if (!st) {
      EXPECT_EQ(st.error().code(), ErrorCode::kInvalidArgument);
      EXPECT_TRUE(st.error().text().starts_with("parse \"" + c.url + "\": ")) << st.error().text();
    }
  }
}

TEST(HttpClient, RefusesSchemesOtherThanHttp) {
  Client client;
  auto resp = client.Do(Context::Background(), {"GET", "ftp://127.0.0.1:1/file", {}, ""});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "Get \"ftp://127.0.0.1:1/file\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClient, UrlThatDoesNotParseFailsWithoutSending) {
  Client client;
  auto resp = client.Do(Context::Background(), {"GET", "http://bad host/x", {}, ""});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_TRUE(resp.error().text().starts_with("Get \"http://bad host/x\": invalid URL: "))
      << resp.error().text();
}

TEST(HttpClient, CancelInterruptsAWaitingRequestAtOnce) {
  RecordingServer server;
  server.set_handler(server.hold());
  Client client;
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  std::thread canceller([&server, &cancel] {
    server.wait_for_requests(1);
    cancel();
  });
  auto resp = client.Do(ctx, {"GET", server.base_url() + "/slow", {}, ""});
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), ErrorCode::kCancelled);
  EXPECT_EQ(resp.error().text(), "Get \"" + server.base_url() + "/slow\": context canceled");
}

TEST(HttpClient, CancelReturnsWithinABoundOfTheCancel) {
  RawServer server("", false);
  Client client;
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  std::atomic<Clock::time_point::rep> cancelled_at{0};
  std::thread canceller([&] {
    // The server holds the connection open; once it has been accepted the request is in flight.
    while (server.connections() == 0) std::this_thread::yield();
    cancelled_at = Clock::now().time_since_epoch().count();
    cancel();
  });
  auto resp = client.Do(ctx, {"GET", server.base_url() + "/never", {}, ""});
  const auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), ErrorCode::kCancelled);
  const auto took = returned - Clock::time_point(Clock::duration(cancelled_at.load()));
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(HttpClient, AlreadyCancelledContextSendsNothing) {
  RecordingServer server;
  Client client;
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  cancel();
  auto resp = client.Do(ctx, {"GET", server.base_url() + "/x", {}, ""});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), ErrorCode::kCancelled);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, ContextDeadlineIsATimeLimit) {
  RawServer server("", false);
  Client client;
  auto [ctx, cancel] = core::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto resp = client.Do(ctx, {"POST", server.base_url() + "/gen", {}, "{}"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(resp.error().text(), "Post \"" + server.base_url() + "/gen\": context deadline exceeded");
}

TEST(HttpClient, ClientTimeLimitCoversAServerThatNeverAnswers) {
  RawServer server("", false);
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  Client client(options);
  auto resp = client.Do(Context::Background(), {"GET", server.base_url() + "/x", {}, ""});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(resp.error().text(), "Get \"" + server.base_url() + "/x\": request time limit of 300ms exceeded");
}

TEST(HttpClient, ClientTimeLimitCoversTheBody) {
  // The head arrives, the body never ends.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", false);
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  Client client(options);
  auto resp = client.Do(Context::Background(), {"GET", server.base_url() + "/x", {}, ""});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "partial");
  ASSERT_TRUE(resp->body_error.has_value());
  EXPECT_EQ(resp->body_error->code(), ErrorCode::kDeadlineExceeded);
}

TEST(HttpClient, BrokenAnswersGiveClearErrors) {
  struct Case {
    std::string name;
    std::string reply;
    std::string cause;  // expected end of the error text
  };
  const Case cases[] = {
      {"closed without answer", "", "server closed the connection without answering"},
      {"not http", "garbage that is no status line\r\n\r\n", ""},
      {"bad status line", "HTTP/1.1 abc\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply);
    Client client;
    auto resp = client.Do(Context::Background(), {"GET", server.base_url() + "/x", {}, ""});
    ASSERT_FALSE(resp.has_value());
    const std::string text = resp.error().text();
    EXPECT_TRUE(text.starts_with("Get \"" + server.base_url() + "/x\": ")) << text;
    if (!c.cause.empty()) {
      EXPECT_TRUE(text.ends_with(c.cause)) << text;
    }
  }
}

TEST(HttpClient, BodyCutShortKeepsWhatArrived) {
  RawServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 50\r\n\r\nhalf a bo");
  Client client;
  auto resp = client.Do(Context::Background(), {"GET", server.base_url() + "/x", {}, ""});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "half a bo");
  ASSERT_TRUE(resp->body_error.has_value());
  EXPECT_EQ(resp->body_error->text(),
            "Get \"" + server.base_url() + "/x\": connection closed before the whole body arrived");
}

TEST(HttpClient, ChunkedBodyCutShortKeepsWhatArrived) {
  RawServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nwo");
  Client client;
  auto resp = client.Do(Context::Background(), {"GET", server.base_url() + "/x", {}, ""});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->body, "hellowo");
  EXPECT_TRUE(resp->body_error.has_value());
}

TEST(HttpClient, ReadsAHugeBodyWhole) {
  const std::string big(24u << 20, 'x');
  RecordingServer server;
  server.set_handler(RecordingServer::reply_with(Reply{200, {}, big, "application/octet-stream"}));
  Client client;
  Response resp = must_do(client, {"GET", server.base_url() + "/big", {}, ""});
  EXPECT_EQ(resp.body.size(), big.size());
  EXPECT_FALSE(resp.body_error.has_value());
}

TEST(HttpClient, StopsABodyPastTheLimit) {
  RecordingServer server;
  server.set_handler(RecordingServer::reply_with(Reply{200, {}, std::string(300000, 'y'), "text/plain"}));
  ClientOptions options;
  options.max_body_bytes = 100000;
  Client client(options);
  Response resp = must_do(client, {"GET", server.base_url() + "/big", {}, ""});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body.size(), 100000u);
  ASSERT_TRUE(resp.body_error.has_value());
  EXPECT_EQ(resp.body_error->code(), ErrorCode::kResourceExhausted);
}

Reply redirect_to(int status, const std::string& location) {
  return Reply{status, {{"Location", location}}, "", ""};
}

TEST(HttpClient, FollowsRedirectsWithTheMethodRulesOfBrowsers) {
  struct Case {
    int status;
    std::string method;
    std::string want_method;
    bool keeps_body;
  };
  const Case cases[] = {{301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "PUT", "GET", false},
                        {302, "GET", "GET", false},  {307, "POST", "POST", true}, {308, "PUT", "PUT", true}};
  RecordingServer server;
  server.route("*", "/from", [](const RecordedRequest&) { return Reply{}; });
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    RecordingServer origin;
    origin.set_handler(RecordingServer::reply_with(redirect_to(c.status, "/to?x=1")));
    origin.route("*", "/to",
                 RecordingServer::reply_with(Reply{200, {{"X-Final", "1"}}, "landed", "text/plain"}));
    Response resp = must_do(client, {c.method,
                                     origin.base_url() + "/from",
                                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
                                     "{\"a\":1}"});
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "landed");
    EXPECT_EQ(resp.header("X-Final"), "1");
    auto got = origin.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, c.want_method);
    EXPECT_EQ(got[1].target, "/to?x=1");
    EXPECT_EQ(got[1].body, c.keeps_body ? "{\"a\":1}" : "");
    EXPECT_EQ(got[1].header_count("Content-Type"), c.keeps_body ? 1u : 0u);
    // Same origin: the credentials go along.
    EXPECT_EQ(got[1].header("Authorization"), "Bearer k");
  }
}

TEST(HttpClient, AuthorizationNeverReachesAnotherHostAfterARedirect) {
  RecordingServer other_ip("127.0.0.2");
  RecordingServer same_ip_other_port;
  struct Case {
    std::string name;
    std::string location;
    RecordingServer* target;
  };
  const Case cases[] = {
      {"other address", other_ip.base_url() + "/landing", &other_ip},
      {"localhost name", "http://localhost:" + std::to_string(same_ip_other_port.port()) + "/landing",
       &same_ip_other_port},
      {"other port", same_ip_other_port.base_url() + "/landing", &same_ip_other_port},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.target->clear_requests();
    RecordingServer origin;
    origin.set_handler(RecordingServer::reply_with(redirect_to(302, c.location)));
    Response resp =
        must_do(client, {"GET",
                         origin.base_url() + "/start",
                         {{"Authorization", "Bearer top-secret"}, {"Cookie", "a=b"}, {"X-Other", "kept"}},
                         ""});
    EXPECT_EQ(resp.status, 200);
    auto first = origin.requests();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header("Authorization"), "Bearer top-secret");
    auto landed = c.target->requests();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].header_count("Authorization"), 0u);
    EXPECT_EQ(landed[0].header_count("Cookie"), 0u);
    EXPECT_EQ(landed[0].header("X-Other"), "kept");
  }
}

TEST(HttpClient, AuthorizationStaysDroppedWhenTheChainComesBack) {
  RecordingServer origin;
  RecordingServer other("127.0.0.2");
  other.set_handler(RecordingServer::reply_with(redirect_to(302, origin.base_url() + "/back")));
  origin.route("*", "/start", RecordingServer::reply_with(redirect_to(302, other.base_url() + "/away")));
  Client client;
  Response resp = must_do(client, {"GET", origin.base_url() + "/start", {{"Authorization", "Bearer k"}}, ""});
  EXPECT_EQ(resp.status, 200);
  auto got = origin.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, "/back");
  EXPECT_EQ(got[1].header_count("Authorization"), 0u);
}

TEST(HttpClient, GivesUpAfterTenRedirects) {
  RecordingServer server;
  server.set_handler([&server](const RecordedRequest& r) {
    const int n = std::stoi(r.path.substr(1));
    return redirect_to(302, server.base_url() + "/" + std::to_string(n + 1));
  });
  Client client;
  auto resp = client.Do(Context::Background(), {"GET", server.base_url() + "/0", {}, ""});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "Get \"" + server.base_url() + "/11\": stopped after 10 redirects");
  EXPECT_EQ(server.request_count(), 11u);
}

TEST(HttpClient, FollowsExactlyTenRedirects) {
  RecordingServer server;
  server.set_handler([&server](const RecordedRequest& r) {
    const int n = std::stoi(r.path.substr(1));
    if (n == 10) return Reply{200, {}, "done", "text/plain"};
    return redirect_to(307, server.base_url() + "/" + std::to_string(n + 1));
  });
  Client client;
  Response resp = must_do(client, {"GET", server.base_url() + "/0", {}, ""});
  EXPECT_EQ(resp.body, "done");
}

TEST(HttpClient, ARedirectWithoutLocationIsTheAnswer) {
  RecordingServer server;
  server.set_handler(RecordingServer::reply_with(Reply{302, {}, "no location", "text/plain"}));
  Client client;
  Response resp = must_do(client, {"GET", server.base_url() + "/x", {}, ""});
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.body, "no location");
}

TEST(HttpClient, CarriesConcurrentCallsFromSeveralThreads) {
  RecordingServer server;
  server.set_handler([](const RecordedRequest& r) {
    return Reply{200, {}, r.path + "|" + r.body, "text/plain"};
  });
  Client client;
  constexpr int kThreads = 8;
  constexpr int kCalls = 12;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp =
            client.Do(Context::Background(), {"POST", server.base_url() + path, {}, "b" + std::to_string(i)});
        if (resp && resp->status == 200 && resp->body == path + "|b" + std::to_string(i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_EQ(server.request_count(), static_cast<size_t>(kThreads * kCalls));
}

TEST(HttpClient, CancelOfOneCallLeavesOthersAlone) {
  RecordingServer server;
  server.route("GET", "/hold", server.hold());
  server.set_handler(RecordingServer::reply_with(Reply{200, {}, "fine", "text/plain"}));
  Client client;
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  std::thread held([&] {
    auto resp = client.Do(ctx, {"GET", server.base_url() + "/hold", {}, ""});
    EXPECT_FALSE(resp.has_value());
  });
  ASSERT_TRUE(server.wait_for_requests(1));
  Response resp = must_do(client, {"GET", server.base_url() + "/other", {}, ""});
  EXPECT_EQ(resp.body, "fine");
  cancel();
  held.join();
}

// Each body is sent and then held open (the server never sends the rest): the call returns
// with what the caller asked for, or runs into the time limit when that never completes.
TEST(HttpClient, StopsReadingOnceTheWantedPartIsIn) {
  struct Case {
    std::string name;
    BodyReading reading;
    std::string sent;  // after a head that promises 5000 bytes
    bool answered;
  };
  const Case cases[] = {
      {"object", BodyReading::kFirstJsonValue, R"(  {"a":{"b":["}",1]}} {"next")", true},
      {"array", BodyReading::kFirstJsonValue, "[1,[2,3]]\n[", true},
      {"string with escapes", BodyReading::kFirstJsonValue, R"("a\"b\\" x)", true},
      {"literal", BodyReading::kFirstJsonValue, "true", true},
      {"number and a space", BodyReading::kFirstJsonValue, "12.5e3 ", true},
      {"not json at all", BodyReading::kFirstJsonValue, "<html>", true},
      {"status alone", BodyReading::kNone, "", true},
      {"open object", BodyReading::kFirstJsonValue, R"({"a":"}")", false},
      {"number that may go on", BodyReading::kFirstJsonValue, "12", false},
      {"whole body", BodyReading::kWhole, "{}", false},
  };
  ClientOptions limited;
  limited.timeout = std::chrono::milliseconds(1500);
  const Client unlimited_client;
  const Client limited_client(limited);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + c.sent, false);
    Request req{"GET", server.base_url() + "/x", {}, ""};
    req.reading = [&c](int status) { return status == 200 ? c.reading : BodyReading::kWhole; };
    // An answered call must come back on its own, well before this bound.
    auto [ctx, cancel] = core::WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto resp = (c.answered ? unlimited_client : limited_client).Do(ctx, req);
    EXPECT_FALSE(ctx.done());
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.sent);
    EXPECT_EQ(resp->body_error.has_value(), !c.answered);
    if (!c.answered) {
      EXPECT_EQ(resp->body_error->code(), ErrorCode::kDeadlineExceeded);
    }
  }
}

TEST(HttpClient, ReadsTheWholeBodyOfStatusesTheCallerWantsWhole) {
  RawServer server("HTTP/1.1 500 Oops\r\nContent-Length: 12\r\n\r\n{\"a\":1} tail");
  Client client;
  Request req{"GET", server.base_url() + "/x", {}, ""};
  req.reading = [](int status) { return status == 200 ? BodyReading::kNone : BodyReading::kWhole; };
  Response resp = must_do(client, req);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "{\"a\":1} tail");
}

TEST(HttpClient, ReusesItsConnectionAcrossCalls) {
  RecordingServer server;
  server.set_handler(RecordingServer::reply_with(Reply{200, {}, "{\"ok\":1}", "application/json"}));
  Client client;
  for (int i = 0; i < 3; ++i) must_do(client, {"GET", server.base_url() + "/n", {}, ""});
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].remote_port, got[0].remote_port);
  EXPECT_EQ(got[2].remote_port, got[0].remote_port);
  EXPECT_EQ(client.idle_handles(), 1u);

  // Another client keeps connections of its own.
  Client other;
  must_do(other, {"GET", server.base_url() + "/n", {}, ""});
  EXPECT_NE(server.requests().back().remote_port, got[0].remote_port);
}

TEST(HttpClient, AConnectionLeftWithUnreadBodyIsNotReused) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n{}", false);
  Client client;
  Request req{"GET", server.base_url() + "/x", {}, ""};
  req.reading = [](int) { return BodyReading::kFirstJsonValue; };
  for (int i = 0; i < 2; ++i) {
    Response resp = must_do(client, req);
    EXPECT_EQ(resp.body, "{}");
  }
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, CancelInterruptsACallOnAReusedHandle) {
  RecordingServer server;
  server.route("GET", "/hold", server.hold());
  Client client;
  must_do(client, {"GET", server.base_url() + "/first", {}, ""});
  ASSERT_EQ(client.idle_handles(), 1u);
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  std::thread canceller([&server, &cancel] {
    server.wait_for_requests(2);
    cancel();
  });
  auto resp = client.Do(ctx, {"GET", server.base_url() + "/hold", {}, ""});
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), ErrorCode::kCancelled);
  // The handle goes back for the next call, which works.
  server.release_held();
  must_do(client, {"GET", server.base_url() + "/after", {}, ""});
}

TEST(HttpClient, ValidatesHeaderFieldsAsHttpDoes) {
  struct Case {
    std::string name;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"X-Plain", "a value\twith tab", true},
      {"X-Obs", "caf\xc3\xa9", true},
      {"X-Token!#$%&'*+-.^_`|~", "v", true},
      {"", "v", false},
      {"Bad Name", "v", false},
      {"Bad:Name", "v", false},
      {"X-CR", "a\rb", false},
      {"X-LF", "a\nX-Injected: 1", false},
      {"X-NUL", std::string("a\0b", 3), false},
      {"X-DEL", "a\x7f", false},
      {"X-Ctl", "a\x01", false},
  };
  RecordingServer server;
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_header_name(c.name) && valid_header_value(c.value), c.ok);
    server.clear_requests();
    auto resp = client.Do(Context::Background(), {"GET", server.base_url() + "/h", {{c.name, c.value}}, ""});
    EXPECT_EQ(resp.has_value(), c.ok);
    EXPECT_EQ(server.request_count(), c.ok ? 1u : 0u);
    if (!resp) {
      EXPECT_EQ(resp.error().code(), ErrorCode::kInvalidArgument);
    }
  }
}

TEST(HttpClient, SendsTheNodesUserAgentByDefault) {
  RecordingServer server;
  must_do(default_client(), {"GET", server.base_url() + "/ua", {}, ""});
  must_do(Client(), {"GET", server.base_url() + "/ua", {}, ""});
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("User-Agent"), "vrek-node/0.2.0");
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace vrek::http
