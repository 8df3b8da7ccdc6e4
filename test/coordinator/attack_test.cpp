// coordinator/attack_test.cpp: the real server against hostile clients from many loopback
// source addresses (slow connections, connection floods, wrong-key floods, foreign Host
// headers, keys in URLs), with the node's own client as the honest agent beside them; and the
// node's client renewing and releasing claims, also through a base URL that ends in '/'.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/api.hpp"
#include "coordinator/cli.hpp"
#include "coordinator/fixture.hpp"
#include "core/context.hpp"

namespace vrek::coordinator::test {
namespace {

using core::Context;
const Context kBg = Context::Background();

// A raw TCP connection to 127.0.0.1:port from the loopback source address `from`.
class RawConnection {
 public:
  RawConnection(const std::string& from, int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
  // True when the server closed the connection within `within` (EOF or a reset), having sent
  // nothing, or only what `received` then holds.
  bool closed_within(std::chrono::milliseconds within, std::string* received = nullptr) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (received != nullptr) received->append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Options of a server without its request log.
ServerOptions quiet() {
  ServerOptions options;
  options.log_requests = false;
  return options;
}

// Options of a server whose clock is `now`, without its request log.
ServerOptions clocked(std::atomic<std::int64_t>& now) {
  ServerOptions options;
  options.clock = [&now] { return now.load(); };
  options.log_requests = false;
  return options;
}

std::string source_address(int i) { return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

TEST(CoordinatorAttack, SlowConnectionsFromManyAddressesCostAnHonestAgentNothing) {
  TempDir dir;
  ServerOptions options;
  options.request_deadline_ms = 1500;
  options.log_requests = false;
  RunningCoordinator c(dir.path() / "c.db", options);
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));

  // 150 connections from 150 addresses, each dribbling a request a byte at a time: more than
  // the old server's 64 threads, fewer than the bound in all.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 150; ++i) {
    slow.push_back(std::make_unique<RawConnection>(source_address(i), c.port()));
    ASSERT_TRUE(slow.back()->connected()) << source_address(i);
  }
  std::atomic<bool> dribbling{true};
  std::thread dribbler([&] {
    const std::string head = "POST /api/vrek/projects/3/claim HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t b = 0; b < head.size() && dribbling; ++b) {
      for (auto& s : slow) s->send(head.substr(b, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto client = c.client();
  for (int task = 1; task <= 20; ++task) {
    auto claimed = client.ClaimTask(kBg, 3, task, "honest");
    EXPECT_TRUE(claimed) << "task " << task << ": " << claimed.error().text();
  }
  // The whole-request deadline ends every slow connection, however steadily it sends.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t open = 0;
  for (auto& s : slow) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    open += s->closed_within(std::max(left, std::chrono::milliseconds(1))) ? 0 : 1;
  }
  EXPECT_EQ(open, 0u) << "slow connections still open 10 s after the deadline";
  dribbling = false;
  dribbler.join();
  EXPECT_TRUE(client.ClaimTask(kBg, 3, 21, "honest"));
}

TEST(CoordinatorAttack, BoundsConnectionsPerAddressAndInAll) {
  TempDir dir;
  ServerOptions options;
  options.max_connections_per_address = 4;
  options.max_connections = 10;
  RunningCoordinator c(dir.path() / "c.db", options);
  const auto held = std::chrono::milliseconds(300);

  // From one address: the fourth is held open, the fifth closed at once.
  std::vector<std::unique_ptr<RawConnection>> one;
  for (int i = 0; i < 4; ++i) one.push_back(std::make_unique<RawConnection>("127.0.9.1", c.port()));
  for (auto& k : one) EXPECT_FALSE(k->closed_within(held)) << "within the bound per address";
  RawConnection fifth("127.0.9.1", c.port());
  EXPECT_TRUE(fifth.closed_within(std::chrono::seconds(5))) << "past the bound per address";

  // From other addresses up to ten in all; the eleventh is closed, whatever its address.
  std::vector<std::unique_ptr<RawConnection>> others;
  for (int i = 0; i < 6; ++i) others.push_back(std::make_unique<RawConnection>(source_address(20 + i), c.port()));
  for (auto& k : others) EXPECT_FALSE(k->closed_within(held)) << "within the bound in all";
  RawConnection eleventh("127.0.9.77", c.port());
  EXPECT_TRUE(eleventh.closed_within(std::chrono::seconds(5))) << "past the bound in all";

  // Once they go, a client is served again.
  one.clear();
  others.clear();
  httplib::Client honest("127.0.0.1", c.port());
  honest.set_connection_timeout(std::chrono::seconds(5));
  honest.set_read_timeout(std::chrono::seconds(5));
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    auto res = honest.Get("/health");
    served = res && res->status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

TEST(CoordinatorAttack, LargeHeadsAndBodiesAreRefusedWithAnAnswer) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  struct Case {
    const char* name;
    std::string request;
    const char* want;
  };
  const std::string auth = std::string("Authorization: Bearer ") + kKey + "\r\n";
  const std::vector<Case> cases = {
      {"a 64 KiB header", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"a body past the bound", "POST /api/vrek/projects/3/claim HTTP/1.1\r\nHost: x\r\n" + auth +
                                    "Content-Length: 2000000\r\n\r\n" + std::string(2'000'000, 'x'),
       "HTTP/1.1 413"},
      {"a control character in the target", std::string("GET /hea\x01lth HTTP/1.1\r\nHost: x\r\n\r\n"),
       "HTTP/1.1 400"},
      {"a header with a bare CR", "GET /health HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection raw("127.0.3.3", c.port());
    ASSERT_TRUE(raw.connected());
    raw.send(k.request);
    std::string got;
    EXPECT_TRUE(raw.closed_within(std::chrono::seconds(10), &got));
    EXPECT_TRUE(got.starts_with(k.want)) << got.substr(0, 200);
    EXPECT_NE(got.find("application/json"), std::string::npos) << got.substr(0, 200);
  }
}

TEST(CoordinatorAttack, WrongKeysAreThrottledPerAddress) {
  TempDir dir;
  std::atomic<std::int64_t> now{1'000'000};
  ServerOptions options = clocked(now);
  options.max_failed_sign_ins = 5;
  RunningCoordinator c(dir.path() / "c.db", options);
  auto sign_in = [&](const std::string& from, const std::string& key) {
    RawConnection raw(from, c.port());
    const std::string body = "key=" + key;
    raw.send("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
             "application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string got;
    raw.closed_within(std::chrono::seconds(10), &got);
    return got.substr(0, std::min<std::size_t>(got.size(), 12));
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sign_in("127.0.5.5", "wrong"), "HTTP/1.1 401") << "failure " << i + 1;
  EXPECT_EQ(sign_in("127.0.5.5", "wrong"), "HTTP/1.1 429") << "past the bound";
  EXPECT_EQ(sign_in("127.0.5.5", kKey), "HTTP/1.1 429") << "even the right key waits out the window";
  EXPECT_EQ(sign_in("127.0.5.6", kKey), "HTTP/1.1 303") << "another address is not held up";
  // The API's bearer key counts too.
  RawConnection api("127.0.5.5", c.port());
  api.send("GET /api/vrek/active-repos HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
           std::string(kKey) + "\r\n\r\n");
  std::string got;
  ASSERT_TRUE(api.closed_within(std::chrono::seconds(10), &got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 429")) << got.substr(0, 100);
  now += kFailedSignInWindowSeconds;
  EXPECT_EQ(sign_in("127.0.5.5", kKey), "HTTP/1.1 303") << "the window ended";
}

TEST(CoordinatorAttack, ThePageWithoutAKeyAnswersOnlyALoopbackHost) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  const std::string port = std::to_string(c.port());
  struct Case {
    std::string host;
    int want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200},         {"[::1]:" + port, 200},
      {"127.0.0.1", 200},         {"attacker.example:" + port, 401},  {"127.0.0.1.attacker.example", 401},
      {"", 401},                  {"localhost.attacker.example", 401}, {"[::1].example", 401},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("Host: " + k.host);
    RawConnection raw("127.0.0.1", c.port());
    raw.send("GET / HTTP/1.1\r\n" + (k.host.empty() ? std::string() : "Host: " + k.host + "\r\n") +
             "Connection: close\r\n\r\n");
    std::string got;
    ASSERT_TRUE(raw.closed_within(std::chrono::seconds(10), &got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(k.want))) << got.substr(0, 100);
    EXPECT_EQ(got.find("acme/widgets") != std::string::npos, k.want == 200);
  }
}

TEST(CoordinatorAttack, SignsInOnlyWithTheKeyInTheBodyAndSignsOut) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  // A foreign Host makes the loopback caller one that needs a sign-in.
  httplib::Client page("127.0.0.1", c.port());
  const httplib::Headers foreign = {{"Host", "coordinator.example"}};
  auto res = page.Post("/login?key=" + std::string(kKey), foreign, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401) << "a key in the URL is not read";
  EXPECT_EQ(res->get_header_value("Set-Cookie"), "");

  res = page.Post("/login", foreign, std::string("key=") + kKey, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 303);
  const std::string cookie = res->get_header_value("Set-Cookie");
  const std::string session = cookie.substr(0, cookie.find(';'));
  httplib::Headers signed_in = foreign;
  signed_in.emplace("Cookie", session);
  res = page.Get("/", signed_in);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  res = page.Post("/logout", signed_in, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_NE(res->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  res = page.Get("/", signed_in);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401) << "the session ended with the sign-out";
}

TEST(CoordinatorAttack, RefusesAShortKeyBeyondLoopback) {
  TempDir dir;
  auto store = Store::Open(dir.path() / "c.db");
  ASSERT_TRUE(store);
  struct Case {
    const char* host;
    std::size_t key_bytes;
    bool key_refused;
  };
  // 192.0.2.1 is no address of this machine: a key that passes fails at the bind instead.
  for (const Case k : {Case{"192.0.2.1", kMinRemoteKeyBytes - 1, true}, Case{"192.0.2.1", kMinRemoteKeyBytes, false},
                       Case{"127.0.0.1", 1, false}}) {
    SCOPED_TRACE(std::string(k.host) + " key of " + std::to_string(k.key_bytes));
    ServerOptions options;
    options.host = k.host;
    options.port = 0;
    options.api_key = std::string(k.key_bytes, 'k');
    auto server = Server::Bind(**store, options);
    if (k.key_refused) {
      ASSERT_FALSE(server);
      EXPECT_NE(server.error().text().find("at least 16 characters"), std::string::npos) << server.error().text();
    } else if (!server) {
      EXPECT_EQ(server.error().text().find("characters"), std::string::npos) << server.error().text();
    }
  }
}

TEST(CoordinatorRenewal, TheNodesClientRenewsAndReleasesThroughATrailingSlash) {
  TempDir dir;
  std::atomic<std::int64_t> now{1'000'000};
  ServerOptions options = clocked(now);
  RunningCoordinator c(dir.path() / "c.db", options);
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  // The node asks for "//health" and "//api/..." with such a base URL.
  const auto client = tolm::NewTolmClient(c.base_url() + "/", kKey);
  EXPECT_TRUE(client.HealthCheck(kBg));
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 7, "agent-a"));
  auto claims = c.store().standing_claims(10);
  ASSERT_TRUE(claims);
  ASSERT_EQ(claims->size(), 1u);
  EXPECT_EQ(claims->front().renewed_at, 0) << "a new claim is not a renewal";
  now += 600;
  auto renewed = client.ClaimTask(kBg, 3, 7, "agent-a");
  EXPECT_TRUE(renewed) << renewed.error().text();
  claims = c.store().standing_claims(10);
  ASSERT_TRUE(claims);
  ASSERT_EQ(claims->size(), 1u);
  EXPECT_EQ(claims->front().renewed_at, 1'000'600);
  EXPECT_EQ(claims->front().received_at, 1'000'000) << "the claim keeps its first time";

  httplib::Client raw("127.0.0.1", c.port());
  const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kKey}};
  auto release = [&](std::int64_t task, const std::string& agent, const char* path = "/api/vrek/projects/3/release") {
    const std::string body = R"({"task_id":)" + std::to_string(task) + R"(,"agent_id":")" + agent + R"(","timestamp":1})";
    auto res = raw.Post(path, auth, body, "application/json");
    return res ? res->status : -1;
  };
  EXPECT_EQ(release(7, "agent-b"), 409) << "held by another agent";
  EXPECT_EQ(release(8, "agent-a"), 404) << "no such claim";
  EXPECT_EQ(release(7, "agent-a", "//api/vrek/projects/3//release"), 200);
  EXPECT_EQ(release(7, "agent-a"), 404) << "released once";
  EXPECT_TRUE(client.ClaimTask(kBg, 3, 7, "agent-b")) << "another agent may claim it now";
  auto res = raw.Post("/api/vrek/projects/3/release", R"({"task_id":7,"agent_id":"agent-b","timestamp":1})",
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401) << "the same key as every call";
}


TEST(CoordinatorAttack, LongReasonsAreCutSoThePageStaysSmall) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db", quiet());
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  const auto client = c.client();
  // At the bound the reason stays whole; one byte past it, it is cut, and the cut marked.
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 1, "escalated", escalation(std::string(kMaxStoredTextBytes, 'a'), 1, "x")));
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 1, "escalated",
                                      escalation(std::string(kMaxStoredTextBytes, 'b') + "c", 1, "x")));
  // A cut inside a character backs off to its start: "é" is two bytes.
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 1, "escalated",
                                      escalation(std::string(kMaxStoredTextBytes - 1, 'd') + "é", 1, "x")));
  auto stored = c.store().escalations(3);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ(stored->at(2).escalation_reason, std::string(kMaxStoredTextBytes, 'a'));
  EXPECT_EQ(stored->at(1).escalation_reason, std::string(kMaxStoredTextBytes, 'b') + " … [cut: 1 more bytes]");
  EXPECT_EQ(stored->at(0).escalation_reason, std::string(kMaxStoredTextBytes - 1, 'd') + " … [cut: 2 more bytes]");
  EXPECT_LT(stored->at(1).results_json.size(), kMaxStoredTextBytes + 200) << "the results keep the cut reason";

  // 250 reasons of nearly 1 MiB each: the page holds at most its 200 rows of 4 KiB.
  const std::string huge(1'000'000, 'z');
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 1, "escalated", escalation(huge, 1, "x"))) << i;
  }
  httplib::Client page("127.0.0.1", c.port());
  page.set_read_timeout(std::chrono::seconds(30));
  auto res = page.Get("/");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_LT(res->body.size(), std::size_t{2} << 20) << "the page's size is bounded";
  EXPECT_NE(res->body.find("[cut: "), std::string::npos);
}

TEST(CoordinatorAttack, AgentIDsAreInertOnTheTerminalAndThePage) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db");
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  // Written past the API (which refuses control characters), as an older build may have.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\xc2\x9b" "evil\xe2\x80\xae" "txt.exe\\";
  ASSERT_TRUE(c.store().claim(ClaimRecord{3, 9, hostile, 1, 2}));
  std::ostringstream out, err;
  ASSERT_EQ(run_admin_command(c.store(), {"claim", "list"}, out, err), 0) << err.str();
  const std::string listed = out.str();
  for (const char raw : {'\x1b', '\x07'}) EXPECT_EQ(listed.find(raw), std::string::npos);
  EXPECT_EQ(listed.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(listed.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_NE(listed.find("\\x1b]0;owned\\x07\\x1b[2J\\u009bevil[U+202E]txt.exe\\x5c"), std::string::npos) << listed;

  httplib::Client page("127.0.0.1", c.port());
  auto res = page.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_NE(res->body.find("evil[U+202E]txt.exe"), std::string::npos);
}


TEST(CoordinatorRenewal, UnrenewedClaimsShowStaleThenExpire) {
  TempDir dir;
  std::atomic<std::int64_t> now{1'000'000};
  ServerOptions options = clocked(now);
  options.claim_stale_seconds = 600;
  options.claim_expire_seconds = 3600;
  RunningCoordinator c(dir.path() / "c.db", options);
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  const auto client = c.client();
  httplib::Client page("127.0.0.1", c.port());
  auto state = [&] {
    auto res = page.Get("/");
    if (!res) return std::string("no answer");
    if (res->body.find("<tr class=\"stale\">") != std::string::npos) return std::string("stale");
    return std::string(res->body.find("<td>held</td>") != std::string::npos ? "held" : "none");
  };
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 7, "agent-a"));
  now = 1'000'599;
  EXPECT_EQ(state(), "held");
  now = 1'000'600;
  EXPECT_EQ(state(), "stale");
  now = 1'003'000;
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 7, "agent-a")) << "a renewal";
  EXPECT_EQ(state(), "held");
  now = 1'006'599;
  EXPECT_FALSE(client.ClaimTask(kBg, 3, 7, "agent-b")) << "an hour less a second after the renewal";
  now = 1'006'600;
  auto taken = client.ClaimTask(kBg, 3, 7, "agent-b");
  EXPECT_TRUE(taken) << "an hour after the renewal the claim expired: " << taken.error().text();
  auto claims = c.store().standing_claims(10);
  ASSERT_TRUE(claims);
  ASSERT_EQ(claims->size(), 1u);
  EXPECT_EQ(claims->front().agent_id, "agent-b");
  EXPECT_FALSE(client.ClaimTask(kBg, 3, 7, "agent-a")) << "the new claim stands";
}


TEST(CoordinatorApi, TheJsonApiAndMetricsBehindThePageNeedTheKey) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db", quiet());
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  ASSERT_TRUE(c.store().add_repository(repository(4, "acme", "gadgets", /*enabled=*/false)));
  const auto client = c.client();
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 7, "agent-a"));
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 7, "escalated", escalation("stuck", 4, "agent-a")));
  httplib::Client raw("127.0.0.1", c.port());
  const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kKey}};
  for (const char* path : {"/api/vrek/repositories", "/api/vrek/claims", "/api/vrek/escalations", "/metrics"}) {
    SCOPED_TRACE(path);
    auto res = raw.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << "also from loopback";
  }
  auto get = [&](const char* path) {
    auto res = raw.Get(path, auth);
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? core::json::Value::parse(res->body, nullptr, false) : core::json::Value();
  };
  auto repos = get("/api/vrek/repositories");
  ASSERT_EQ(repos["repositories"].size(), 2u) << "the disabled one too";
  auto claims = get("/api/vrek/claims");
  EXPECT_EQ(claims["total"], 1);
  EXPECT_EQ(claims["claims"][0]["agent_id"], "agent-a");
  EXPECT_EQ(claims["claims"][0]["stale"], false);
  auto escalations = get("/api/vrek/escalations");
  EXPECT_EQ(escalations["total"], 1);
  EXPECT_EQ(escalations["escalations"][0]["escalation_reason"], "stuck");
  EXPECT_EQ(escalations["escalations"][0]["task_id"], 7);
  auto metrics = raw.Get("/metrics", auth);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {"vrek_coordinator_claims 1\n", "vrek_coordinator_escalations 1\n",
                           "# TYPE vrek_coordinator_failed_sign_ins_total counter\n",
                           "vrek_coordinator_connections_refused_total{bound=\"address\"} 0\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
  }
}


TEST(CoordinatorPage, FiltersByProjectAgentAndStateAndLinksTheIssue) {
  TempDir dir;
  std::atomic<std::int64_t> now{1'000'000};
  ServerOptions options = clocked(now);
  options.claim_stale_seconds = 600;
  RunningCoordinator c(dir.path() / "c.db", options);
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  ASSERT_TRUE(c.store().add_repository(repository(4, "acme", "gadgets")));
  const auto client = c.client();
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 7, "agent-alpha"));
  now += 700;
  ASSERT_TRUE(client.ClaimTask(kBg, 4, 8, "agent-beta"));
  httplib::Client page("127.0.0.1", c.port());
  struct Case {
    std::string query;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const std::string alpha = "<td>agent-alpha</td>", beta = "<td>agent-beta</td>";
  const std::vector<Case> cases = {
      {"", {alpha, beta, R"(<a href="https://github.com/acme/widgets/issues/7">#7</a>)"}, {}},
      {"?project=4", {beta}, {alpha}},
      {"?agent=alpha", {alpha}, {beta}},
      {"?state=stale", {alpha}, {beta}},
      {"?state=held", {beta}, {alpha}},
      {"?state=open", {}, {alpha, beta}},
      {"?project=3&agent=beta", {}, {alpha, beta}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("GET /" + k.query);
    auto res = page.Get("/" + k.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    for (const auto& text : k.shown) EXPECT_NE(res->body.find(text), std::string::npos) << text;
    for (const auto& text : k.hidden) EXPECT_EQ(res->body.find(text), std::string::npos) << text;
  }
  auto bad = page.Get("/?project=3%20OR%201");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}


TEST(CoordinatorPage, TheLosersCopyOfAnEscalationIsShownOnceBesideTheHolders) {
  TempDir dir;
  std::atomic<std::int64_t> now{1'000'000};
  ServerOptions options = clocked(now);
  RunningCoordinator c(dir.path() / "c.db", options);
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  const auto client = c.client();
  ASSERT_TRUE(client.ClaimTask(kBg, 3, 7, "agent-a"));
  ASSERT_FALSE(client.ClaimTask(kBg, 3, 7, "agent-b")) << "the 409";
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 7, "escalated", escalation("needs a human", 4, "agent-a")));
  now += 600;  // at the window's bound: the same conversation
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 7, "escalated", escalation("needs a human", 4, "agent-b")));
  now += 1;  // past it from the holder's: another escalation
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 7, "escalated", escalation("needs a human", 4, "agent-c")));
  ASSERT_TRUE(client.UpdateTaskStatus(kBg, 3, 7, "escalated", escalation("something else", 2, "agent-d")));
  httplib::Client page("127.0.0.1", c.port());
  auto res = page.Get("/");
  ASSERT_TRUE(res);
  const std::string& body = res->body;
  auto count = [&body](std::string_view text) {
    std::size_t n = 0;
    for (auto at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("needs a human"), 2u) << "agent-b's copy is folded into agent-a's row; agent-c's stands";
  EXPECT_NE(body.find("also escalated by agent-b"), std::string::npos);
  EXPECT_EQ(body.find("also escalated by agent-c"), std::string::npos);
  EXPECT_EQ(count("something else"), 1u);
}

TEST(CoordinatorPage, PagesThroughClaimsNewestFirst) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db", quiet());
  ASSERT_TRUE(c.store().add_repository(repository(3, "acme", "widgets")));
  for (int task = 1; task <= 450; ++task) {
    ASSERT_TRUE(c.store().claim(ClaimRecord{3, task, "agent-" + std::to_string(task), 1, 2}));
  }
  httplib::Client page("127.0.0.1", c.port());
  struct Case {
    std::string query;
    int status;
    std::size_t rows;
    std::string first;  // the first claim row's agent
    bool newer, older;
  };
  const std::vector<Case> cases = {
      {"", 200, 200, "agent-450", false, true},
      {"?page=1&agent=agent-", 200, 200, "agent-250", true, true},
      {"?page=2", 200, 50, "agent-50", true, false},
      {"?page=3", 200, 0, "", true, false},
      {"?page=100000", 200, 0, "", true, false},
      {"?page=100001", 400, 0, "", false, false},
      {"?page=-1", 400, 0, "", false, false},
      {"?page=x", 400, 0, "", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("GET /" + k.query);
    auto res = page.Get("/" + k.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    if (k.status != 200) continue;
    const std::string& body = res->body;
    std::size_t rows = 0;
    for (auto at = body.find(">Release</a>"); at != std::string::npos; at = body.find(">Release</a>", at + 1)) ++rows;
    EXPECT_EQ(rows, k.rows);
    if (!k.first.empty()) {
      const auto at = body.find("<td>agent-");
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(body.substr(at + 4, body.find('<', at + 4) - at - 4), k.first);
    }
    EXPECT_EQ(body.find("Newer</a>") != std::string::npos, k.newer);
    EXPECT_EQ(body.find("Older") != std::string::npos, k.older);
  }
  auto kept = page.Get("/?page=1&agent=agent-");
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->body.find("href=\"/?page=2&amp;agent=agent-\""), std::string::npos) << "paging keeps the filter";
}

TEST(CoordinatorApi, AProjectNotReadyToClaimRefusesClaimsUntilMadeReady) {
  TempDir dir;
  RunningCoordinator c(dir.path() / "c.db", quiet());
  auto r = repository(3, "acme", "widgets");
  r.ready_to_claim = false;
  ASSERT_TRUE(c.store().add_repository(r));
  const auto client = c.client();
  auto refused = client.ClaimTask(kBg, 3, 7, "agent-a");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("409"), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("project 3 is not ready to claim"), std::string::npos);
  auto claims = c.store().standing_claims(10);
  ASSERT_TRUE(claims);
  EXPECT_TRUE(claims->empty());
  auto repos = client.GetActiveRepositories(kBg);
  ASSERT_TRUE(repos);
  EXPECT_EQ(repos->size(), 1u) << "still listed: the record carries the flag to the node";
  std::ostringstream out, err;
  ASSERT_EQ(run_admin_command(c.store(), {"repo", "ready", "3"}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "project 3 ready to claim\n");
  EXPECT_TRUE(client.ClaimTask(kBg, 3, 7, "agent-a"));
}

}  // namespace
}  // namespace vrek::coordinator::test
