// reasoning/reasoning_test.cpp: the Ollama client against stand-in servers on loopback.
#include "reasoning/reasoning.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "support/raw_server.hpp"
#include "support/recording_server.hpp"

namespace vrek::reasoning {
namespace {

using core::Clock;
using core::Context;
using core::ErrorCode;
using test::RawServer;
using test::RecordingServer;
using test::Reply;

// A root context with no deadline and no cancel of its own, so in the tests that pass it the only
// time limit on a call is the timeout in its options.
const Context kBg = Context::Background();

// Names the base URL explicitly, which points the call at the test's own server whatever
// OLLAMA_HOST holds on the machine running the tests.
GenerateOptions at(const std::string& base_url, Clock::duration timeout = defaultTimeout) {
  GenerateOptions o;
  o.base_url = base_url;
  o.timeout = timeout;
  return o;
}

// Sets an environment variable for one scope and restores the old value after.
class ScopedEnv {
 public:
  // Passing std::nullopt removes the variable for the scope, which is different from setting it to
  // an empty string. The environment belongs to the whole process, so no other thread should read
  // or write it while this constructor or the destructor runs.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer be valid once setenv or unsetenv has run.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, perhaps after later code had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GenerateResponse, SendsOneNonStreamingPrompt) {
  RecordingServer server;
  server.set_handler(
      RecordingServer::reply_with(Reply{200, {}, R"({"response":"a plan"})", "application/json"}));
  auto got = GenerateResponse(kBg, "phi3", "Plan <task> & \"go\"\u2028\nnow", at(server.base_url()));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "a plan");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/generate");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header_count("Authorization"), 0u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "vrek-node/0.2.0");
  EXPECT_EQ(reqs[0].body,
            R"({"model":"phi3","prompt":"Plan \u003ctask\u003e \u0026 \"go\"\u2028\nnow","stream":false})");
}

TEST(GenerateResponse, TakesTheResponseTextOfTheFirstJsonValue) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // A missing or null response, and even a bare null body, succeed with empty text. Reading stops
  // after the first JSON value, so the streamed lines give "one" and the junk after a complete
  // object does no harm. The done flag has no say in the result.
  const Case cases[] = {
      {"plain",
       R"({"model":"phi3","created_at":"2024-05-01T10:00:00.123456789Z","response":"hi","done":true})", "hi"},
      {"empty response", R"({"response":"","done":true})", ""},
      {"missing response", R"({"model":"phi3","done":true})", ""},
      {"null response", R"({"response":null})", ""},
      {"not done", R"({"response":"partial","done":false})", "partial"},
      {"null created_at", R"({"created_at":null,"response":"x"})", "x"},
      {"created_at with offset", R"({"created_at":"2024-05-01T12:00:00+02:00","response":"x"})", "x"},
      {"extra keys", R"({"context":[1,2,3],"total_duration":12345,"response":"x","eval":{"a":1}})", "x"},
      {"streamed lines", "{\"response\":\"one\",\"done\":false}\n{\"response\":\"two\",\"done\":true}\n",
       "one"},
      {"trailing junk", R"({"response":"x"} this is not json)", "x"},
      {"null body", "null", ""},
      {"key case", R"({"Response":"x"})", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    server.set_handler(RecordingServer::reply_with(Reply{200, {}, c.body, "application/json"}));
    auto got = GenerateResponse(kBg, "phi3", "p", at(server.base_url()));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GenerateResponse, FailsOnAnswersThatDoNotDecode) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // exact, or a prefix when it ends in "..."
  };
  // created_at must be valid although its value never reaches the caller: a non-date string or a
  // number fails the whole call, while the null in the test above is accepted.
  const Case cases[] = {
      {"empty body", "", "failed to decode ollama response: ..."},
      {"not json", "Internal error", "failed to decode ollama response: ..."},
      {"created_at not rfc 3339", R"({"created_at":"yesterday","response":"x"})",
       "failed to decode ollama response: parsing time ..."},
      {"created_at a number", R"({"created_at":1714557600,"response":"x"})",
       "failed to decode ollama response: Time.UnmarshalJSON: input is not a JSON string"},
      {"response a number", R"({"response":5})",
       "failed to decode ollama response: json: cannot unmarshal number into Go struct field "
       "OllamaResponse.response of type string"},
      {"body an array", R"([{"response":"x"}])",
       "failed to decode ollama response: json: cannot unmarshal array into Go value of type "
       "reasoning.OllamaResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    server.set_handler(RecordingServer::reply_with(Reply{200, {}, c.body, "application/json"}));
    auto got = GenerateResponse(kBg, "phi3", "p", at(server.base_url()));
    ASSERT_FALSE(got.has_value());
    if (c.want.ends_with("...")) {
      // Cuts off the three dots, so "failed to decode ollama response: ..." is matched up to and
      // including the space after the colon. The size check below then insists that some detail
      // follows it.
      const std::string prefix = c.want.substr(0, c.want.size() - 3);
      EXPECT_TRUE(got.error().text().starts_with(prefix)) << got.error().text();
      EXPECT_GT(got.error().text().size(), prefix.size());
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(GenerateResponse, EveryStatusButOkFailsWithTheBody) {
  struct Case {
    int status;
    std::string body;
  };
  // Even a 201 with a usable response is refused. The body is appended unchanged, so 503 keeps its
  // final newline and an empty 204 ends in "204 - ".
  const Case cases[] = {{201, R"({"response":"x"})"},
                        {204, ""},
                        {400, "bad request"},
                        {404, R"({"error":"model 'phi3' not found"})"},
                        {500, ""},
                        {503, "busy\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RecordingServer server;
    server.set_handler(RecordingServer::reply_with(Reply{c.status, {}, c.body, "application/json"}));
    auto got = GenerateResponse(kBg, "phi3", "p", at(server.base_url()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(),
              "ollama api returned non-200 status: " + std::to_string(c.status) + " - " + c.body);
    EXPECT_EQ(server.request_count(), 1u);  // never retried
  }
}

// A refused connection is reported as kUnavailable, which lets a caller tell it from the
// kDeadlineExceeded of a server that accepts but stays silent.
TEST(GenerateResponse, NoServerFailsAtOnceWithTheSendingError) {
  const std::string base = "http://127.0.0.1:" + std::to_string(test::unused_port());
  auto got = GenerateResponse(kBg, "phi3", "p", at(base));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "failed to execute http request to ollama: Post \"" + base +
                                    "/api/generate\": connection refused");
  EXPECT_EQ(got.error().code(), ErrorCode::kUnavailable);
}

// The spaces in the host make the URL fail to parse, so the error comes from building the request,
// before the sending step whose errors the other tests check.
TEST(GenerateResponse, BadBaseUrlFailsToCreateTheRequest) {
  auto got = GenerateResponse(kBg, "phi3", "p", at("http://no such host"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("failed to create http request: parse ")) << got.error().text();
}

TEST(GenerateResponse, TimeLimitEndsAServerThatNeverAnswers) {
  // Sends nothing and, because of the false, keeps the connection open, so only the 500 ms limit
  // can end the call.
  RawServer server("", false);
  auto got = GenerateResponse(kBg, "phi3", "p", at(server.base_url(), std::chrono::milliseconds(500)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(got.error().text(), "failed to execute http request to ollama: Post \"" + server.base_url() +
                                    "/api/generate\": context deadline exceeded");
}

TEST(GenerateResponse, TimeLimitDuringTheBodyIsADecodingError) {
  // The header promises 200 bytes but only 14 arrive. Since the status and headers are already in,
  // running out of time counts as a decoding failure, not a sending one, yet the error code stays
  // kDeadlineExceeded.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"response\":\"x", false);
  auto got = GenerateResponse(kBg, "phi3", "p", at(server.base_url(), std::chrono::milliseconds(500)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(got.error().text(), "failed to decode ollama response: Post \"" + server.base_url() +
                                    "/api/generate\": context deadline exceeded");
}

TEST(GenerateResponse, CallersEarlierDeadlineStaysInForce) {
  RawServer server("", false);
  auto [ctx, cancel] = core::WithTimeout(kBg, std::chrono::milliseconds(300));
  // The options keep the default timeout here; the 300 ms bound comes from the caller's context.
  auto got = GenerateResponse(ctx, "phi3", "p", at(server.base_url()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::kDeadlineExceeded);
}

TEST(GenerateResponse, CallerCancelEndsTheCallEarly) {
  RecordingServer server;
  server.set_handler(server.hold());
  auto [ctx, cancel] = core::WithCancel(kBg);
  std::atomic<Clock::rep> cancelled_at{0};
  std::thread canceller([&] {
    // Waits until the request has reached the server, so the cancel interrupts a call in progress
    // and not one that has yet to start.
    server.wait_for_requests(1);
    // Stored before cancel() so that the measured time includes the cancelling itself. It travels
    // as a tick count and is turned back into a time point for the final check.
    cancelled_at = Clock::now().time_since_epoch().count();
    cancel();
  });
  auto got = GenerateResponse(ctx, "phi3", "p", at(server.base_url()));
  const auto returned = Clock::now();
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the program. The return time is taken earlier, so waiting here does not
  // count.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::kCancelled);
  EXPECT_EQ(got.error().text(), "failed to execute http request to ollama: Post \"" + server.base_url() +
                                    "/api/generate\": context canceled");
  EXPECT_LT(returned - Clock::time_point(Clock::duration(cancelled_at.load())), std::chrono::seconds(2));
}

// The brace and the escaped quote inside the string must not be mistaken for the end of the object
// or of the text. The value is complete at the brace after false; the lone brace after it and the
// rest of the 900 promised bytes are not waited for.
TEST(GenerateResponse, AnswerHeldOpenAfterItsFirstValueIsTakenAtOnce) {
  // Taken before the caller's bound, which would otherwise end the call with a decoding error.
  RawServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n{\"response\":\"a } \\\" b\",\"done\":false}\n{", false);
  auto [ctx, cancel] = core::WithTimeout(kBg, std::chrono::seconds(20));
  auto got = GenerateResponse(ctx, "phi3", "p", at(server.base_url()));
  // The context still being live shows that the answer came from the first value and not from the
  // 20 second bound running out.
  EXPECT_FALSE(ctx.done());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "a } \" b");
}

TEST(GenerateResponse, ConnectionLostMidBodyIsADecodingError) {
  // Without the false argument the server closes the connection after its bytes. The response text
  // is already there, but the object was never finished, so it is not returned.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"response\":\"x\",");
  auto got = GenerateResponse(kBg, "phi3", "p", at(server.base_url()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "failed to decode ollama response: Post \"" + server.base_url() +
                                    "/api/generate\": connection closed before the whole body arrived");
}

TEST(GenerateResponse, CallsRunSideBySide) {
  RecordingServer server;
  server.set_handler([](const test::RecordedRequest& r) {
    // Echo the prompt back, so that crossed answers would show.
    auto p = r.body.find("\"prompt\":\"");
    // The marker is 10 characters long, so p + 10 is where the prompt starts. With the prompt
    // "p3-5", p is 16 and e is 30, giving a length of 30 - 16 - 10 = 4. This works only while
    // prompts hold nothing that JSON escapes.
    auto e = r.body.find('"', p + 10);
    return Reply{200, {}, "{\"response\":\"" + r.body.substr(p + 10, e - p - 10) + "\"}", "application/json"};
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const std::string prompt = "p" + std::to_string(t) + "-" + std::to_string(i);
        auto got = GenerateResponse(kBg, "phi3", prompt, at(server.base_url()));
        // Failed calls and crossed answers both go uncounted, so the total of 6 * 6 = 36 rules out
        // either.
        if (got && *got == prompt) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 36);
}

TEST(GenerateResponse, UsesOllamaHostFromTheEnvironment) {
  RecordingServer server;
  server.set_handler(
      RecordingServer::reply_with(Reply{200, {}, R"({"response":"env"})", "application/json"}));
  ScopedEnv env("OLLAMA_HOST", "127.0.0.1:" + std::to_string(server.port()));
  // Called without options, so the address has to come from the variable; the request count then
  // confirms that this server was the one reached.
  auto got = GenerateResponse(kBg, "phi3", "p");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "env");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(OllamaHost, AcceptsTheFormsOfOllamasOwnTools) {
  struct Case {
    std::string value;
    std::string want;
  };
  // A missing port becomes 11434, even after an explicit http scheme, and so does one that is not
  // a number or is too large, such as 99999, without any error. Surrounding blanks and quotes are
  // stripped, a trailing slash is dropped but a path is kept, and a bare IPv6 address gains
  // brackets.
  const Case cases[] = {
      {"", "http://127.0.0.1:11434"},
      {"   ", "http://127.0.0.1:11434"},
      {"127.0.0.1", "http://127.0.0.1:11434"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {":9000", "http://127.0.0.1:9000"},
      {"gpu-box", "http://gpu-box:11434"},
      {"gpu-box:1234", "http://gpu-box:1234"},
      {"0.0.0.0", "http://0.0.0.0:11434"},
      {"http://gpu-box", "http://gpu-box:11434"},
      {"https://llm.example.com:8443", "https://llm.example.com:8443"},
      {"http://gpu-box:5000/ollama/", "http://gpu-box:5000/ollama"},
      {"gpu-box:5000/", "http://gpu-box:5000"},
      {"::1", "http://[::1]:11434"},
      {"[::1]", "http://[::1]:11434"},
      {"[::1]:7000", "http://[::1]:7000"},
      {"http://[fe80::1]:7000", "http://[fe80::1]:7000"},
      {"gpu-box:notaport", "http://gpu-box:11434"},
      {"gpu-box:99999", "http://gpu-box:11434"},
      {"\"gpu-box:1234\"", "http://gpu-box:1234"},
      {" 'gpu-box' ", "http://gpu-box:11434"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ollama_base_url(c.value), c.want);
  }
}

TEST(OllamaHost, UnsetGivesTheLoopbackDefault) {
  // Removed explicitly, since the machine running the tests may have the variable set.
  ScopedEnv env("OLLAMA_HOST", std::nullopt);
  EXPECT_EQ(ollama_base_url_from_env(), "http://127.0.0.1:11434");
}

}  // namespace
}  // namespace vrek::reasoning
