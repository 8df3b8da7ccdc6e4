// test/e2e/metrics_test.cpp: the metrics endpoint of the vrek-node binary, scraped over HTTP
// from inside the node's namespace while it works: its announcement counted, a second node
// seen as a connected and mesh peer, traffic and a failed coordinator call counted; a node
// without the setting listens on nothing more; a js-libp2p peer's messages counted, its forged
// and garbled ones as drops by reason; a non-loopback address warned about; a bad address
// stops the start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "libp2p/discovery/netns_lab.hpp"
#include "node_env.hpp"
#include "process.hpp"
#include "support/http_probe.hpp"

namespace vrek::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kPort = 9464;
const std::string kMetricsEnv = "VREK_METRICS_ADDR=127.0.0.1:" + std::to_string(kPort);

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// The value of the sample line that starts with `series` ("name" or "name{labels}"); -1 when
// there is none.
double sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (starts_with(line, series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// TCP sockets in LISTEN state in the namespace of `pid`, as "address:port" in /proc's hex.
std::vector<std::string> listening(pid_t pid) {
  std::vector<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A") out.push_back(local);
    }
  }
  return out;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::can_make_lab()) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override {
    nodes_.clear();  // the processes go before their namespaces
    lab_.reset();
  }

  Process& start(const std::string& ns, std::vector<std::string> extra_env) {
    nodes_.push_back(
        std::make_unique<Process>(netns_exec(ns, {VREK_NODE_BINARY}), node_env(dir_.path(), extra_env)));
    return *nodes_.back();
  }

  // One scrape from inside `ns`: the whole answer, or nullopt.
  static std::optional<std::string> scrape(const std::string& ns) {
    std::optional<std::string> got;
    const bool entered = testing::in_namespace(ns, [&] {
      got = http_exchange("127.0.0.1", kPort, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s);
    });
    EXPECT_TRUE(entered) << ns;
    return got;
  }

  // Scrapes every 200 ms until `done` holds for the body, at most `limit`; the last body.
  static std::string scrape_until(const std::string& ns, const std::function<bool(const std::string&)>& done,
                                  std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string body;
    for (;;) {
      if (auto got = scrape(ns)) {
        const auto head_end = got->find("\r\n\r\n");
        body = head_end == std::string::npos ? *got : got->substr(head_end + 4);
        if (done(body)) return body;
      }
      if (std::chrono::steady_clock::now() >= until) return body;
      std::this_thread::sleep_for(200ms);
    }
  }

  NodeDir dir_{"vrek-metrics"};
  std::unique_ptr<testing::NetnsLab> lab_;
  std::vector<std::unique_ptr<Process>> nodes_;
};

TEST_F(Metrics, ScrapesShowTheNodeAtWorkWithASecondNode) {
  lab_ = std::make_unique<testing::NetnsLab>(2);
  ASSERT_TRUE(lab_->ok()) << lab_->error();
  Process& a = start(lab_->ns(0), {kMetricsEnv});
  Process& b = start(lab_->ns(1), {});
  ASSERT_TRUE(a.wait_line(
      [](const std::string& l) { return l == "📈 Metrics at http://127.0.0.1:9464/metrics"; }, 20s))
      << a.out() << a.err();
  ASSERT_TRUE(b.wait_line([](const std::string& l) { return starts_with(l, "🎯 Corvelle"); }, 20s)) << b.out();

  // The answer's head, once.
  auto first = scrape(lab_->ns(0));
  ASSERT_TRUE(first);
  EXPECT_TRUE(
      starts_with(*first, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"))
      << *first;

  // The announcement goes out at once; the peer is found by mDNS, connected and grafted.
  const std::string coordination = "{topic=\"vrek/coordination/v1\"}";
  const std::string body = scrape_until(
      lab_->ns(0),
      [&](const std::string& t) {
        return sample(t, "vrek_pubsub_messages_published_total" + coordination) >= 1 &&
               sample(t, "vrek_connected_peers") == 1 &&
               sample(t, "vrek_pubsub_mesh_peers" + coordination) == 1;
      },
      30s);
  EXPECT_GE(sample(body, "vrek_pubsub_messages_published_total" + coordination), 1) << body;
  EXPECT_EQ(sample(body, "vrek_connected_peers"), 1) << body;
  EXPECT_EQ(sample(body, "vrek_pubsub_mesh_peers" + coordination), 1) << body;
  EXPECT_EQ(sample(body, "vrek_pubsub_topic_peers{topic=\"corvelle/meta-discussion/v1\"}"), 1) << body;
  EXPECT_GE(sample(body, "vrek_connections"), 1) << body;
  // Identify's and gossipsub's streams at least.
  EXPECT_GE(sample(body, "vrek_streams"), 1) << body;
  EXPECT_GT(sample(body, "vrek_bytes_sent_total"), 0) << body;
  EXPECT_GT(sample(body, "vrek_bytes_received_total"), 0) << body;
  // The health check at start-up went to a port where nothing listens: one call, one error.
  EXPECT_EQ(sample(body, "vrek_call_duration_seconds_count{service=\"coordinator\"}"), 1) << body;
  EXPECT_EQ(sample(body, "vrek_call_errors_total{service=\"coordinator\"}"), 1) << body;
  EXPECT_EQ(sample(body, "vrek_call_duration_seconds_bucket{service=\"coordinator\",le=\"+Inf\"}"), 1)
      << body;
  // Without a token there is no repository work, so no GitHub figure is known.
  EXPECT_EQ(body.find("\nvrek_github_rate_limit_remaining "), std::string::npos) << body;

  // The node without the setting listens on exactly one socket fewer, and not on the port.
  const auto with = listening(a.pid());
  const auto without = listening(b.pid());
  EXPECT_EQ(without.size() + 1, with.size());
  EXPECT_EQ(std::count(with.begin(), with.end(), "0100007F:24F8"), 1);
  for (const auto& l : without) EXPECT_FALSE(l.ends_with(":24F8")) << l;

  for (Process* p : {&a, &b}) {
    ASSERT_TRUE(p->wait_signal_caught(SIGTERM, 5s));
    p->signal(SIGTERM);
  }
  for (Process* p : {&a, &b}) {
    EXPECT_EQ(p->wait(30s), 0) << p->err();
    EXPECT_EQ(p->err(), "");
  }
}

TEST_F(Metrics, AJsPeersMessagesAreCountedAndItsForgeriesDroppedByReason) {
  const fs::path interop_dir = fs::path(VREK_INTEROP_DIR);
  if (!fs::exists(interop_dir / "node_modules")) GTEST_SKIP() << "npm packages of test/interop not installed";
  lab_ = std::make_unique<testing::NetnsLab>(2);
  ASSERT_TRUE(lab_->ok()) << lab_->error();
  Process js(netns_exec(lab_->ns(1), {VREK_INTEROP_NODE, (interop_dir / "mesh_peer.mjs").string(),
                                      "vrek-peer-discovery.local"}),
             {}, false, interop_dir.string());
  auto started =
      js.wait_line([](const std::string& l) { return l.find("\"started\"") != std::string::npos; }, 30s);
  ASSERT_TRUE(started) << js.out() << js.err();
  const std::string js_id = nlohmann::json::parse(*started)["peerId"];
  Process& ours = start(lab_->ns(0), {kMetricsEnv});
  auto addr = ours.wait_line([](const std::string& l) { return starts_with(l, "   /"); }, 20s);
  ASSERT_TRUE(addr) << ours.out() << ours.err();
  const std::string our_id = addr->substr(addr->rfind("/p2p/") + 5);

  const std::string coordination = "{topic=\"vrek/coordination/v1\"}";
  const std::string meta = "{topic=\"corvelle/meta-discussion/v1\"}";
  std::string body = scrape_until(
      lab_->ns(0),
      [&](const std::string& t) {
        return sample(t, "vrek_connected_peers") == 1 &&
               sample(t, "vrek_pubsub_mesh_peers" + coordination) == 1 &&
               sample(t, "vrek_pubsub_mesh_peers" + meta) == 1;
      },
      30s);
  ASSERT_EQ(sample(body, "vrek_connected_peers"), 1) << body << ours.out();
  ASSERT_EQ(sample(body, "vrek_pubsub_mesh_peers" + meta), 1) << body;

  // One envelope that speaks for our node, one that is no envelope, and two honest ones.
  const auto publish = [&](const std::string& topic, const std::string& data) {
    js.write_stdin(nlohmann::json{{"cmd", "publish"}, {"topic", topic}, {"data", data}}.dump() + "\n");
  };
  const auto envelope = [](const std::string& from) {
    return nlohmann::json{
        {"type", "js_hello"}, {"from", from}, {"timestamp", "2026-12-21T06:53:20Z"}, {"data", {{"n", 1}}}}
        .dump();
  };
  publish("vrek/coordination/v1", envelope(our_id));
  publish("corvelle/meta-discussion/v1", "not an envelope");
  publish("vrek/coordination/v1", envelope(js_id));
  publish("corvelle/meta-discussion/v1", envelope(js_id));
  const std::string forged = "{topic=\"vrek/coordination/v1\",reason=\"sender_not_signer\"}";
  const std::string garbled = "{topic=\"corvelle/meta-discussion/v1\",reason=\"undecodable\"}";
  body = scrape_until(
      lab_->ns(0),
      [&](const std::string& t) {
        return sample(t, "vrek_pubsub_messages_received_total" + coordination) >= 2 &&
               sample(t, "vrek_pubsub_messages_received_total" + meta) >= 2;
      },
      20s);
  // Our own announcements come back from the router too, and are not counted as received.
  EXPECT_EQ(sample(body, "vrek_pubsub_messages_received_total" + coordination), 2) << body << js.out();
  EXPECT_EQ(sample(body, "vrek_pubsub_messages_received_total" + meta), 2) << body;
  EXPECT_EQ(sample(body, "vrek_pubsub_messages_dropped_total" + forged), 1) << body;
  EXPECT_EQ(sample(body, "vrek_pubsub_messages_dropped_total" + garbled), 1) << body;
  EXPECT_EQ(
      sample(body,
             "vrek_pubsub_messages_dropped_total{topic=\"vrek/coordination/v1\",reason=\"undecodable\"}"),
      0)
      << body;
  EXPECT_GE(sample(body, "vrek_pubsub_messages_published_total" + coordination), 1) << body;

  ASSERT_TRUE(ours.wait_signal_caught(SIGTERM, 5s));
  ours.signal(SIGTERM);
  EXPECT_EQ(ours.wait(30s), 0) << ours.err();
  js.close_stdin();
  EXPECT_EQ(js.wait(20s), 0) << js.err();
}

TEST_F(Metrics, AddressBeyondLoopbackIsServedWithAWarning) {
  lab_ = std::make_unique<testing::NetnsLab>(0, testing::NetnsLab::Options{.loopback_multicast = true});
  const int n = lab_->add_unwired_node();
  ASSERT_TRUE(lab_->ok()) << lab_->error();
  Process& p = start(lab_->ns(n), {"VREK_METRICS_ADDR=0.0.0.0:9464"});
  ASSERT_TRUE(
      p.wait_line([](const std::string& l) { return l == "📈 Metrics at http://0.0.0.0:9464/metrics"; }, 20s))
      << p.out() << p.err();
  ASSERT_TRUE(p.wait_line(
      [](const std::string& l) {
        return l ==
               "⚠️ Metrics endpoint 0.0.0.0:9464 is not a loopback address: other machines can read it";
      },
      5s))
      << p.out();
  auto got = scrape(lab_->ns(n));
  ASSERT_TRUE(got);
  EXPECT_TRUE(starts_with(*got, "HTTP/1.1 200 OK\r\n")) << *got;
  ASSERT_TRUE(p.wait_signal_caught(SIGINT, 20s));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(30s), 0) << p.err();
}

TEST_F(Metrics, UnparsableAddressIsAFatalConfigurationError) {
  Process p({VREK_NODE_BINARY}, node_env(dir_.path(), {"VREK_METRICS_ADDR=localhost:9464"}), true);
  EXPECT_EQ(p.wait(20s), 1);
  EXPECT_EQ(p.out(), "🚀 Starting Vrek + Corvelle P2P Task Coordination System...\n");
  const std::regex fatal(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to load configuration: invalid configuration: )"
      R"(VREK_METRICS_ADDR: the host must be a numeric IP address, not "localhost:9464"\n)");
  EXPECT_TRUE(std::regex_match(p.err(), fatal)) << p.err();
}

}  // namespace
}  // namespace vrek::test
