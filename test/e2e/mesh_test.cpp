// test/e2e/mesh_test.cpp: the vrek-node binary on a LAN of network namespaces: nodes find
// each other by mDNS, print each other's capability announcements (never their own), count
// their peers, and shut down in order while connected; a js-libp2p node on the same bridge
// receives our envelope exactly as encoded, a minute apart, and we print its messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "libp2p/discovery/netns_lab.hpp"
#include "node_env.hpp"
#include "process.hpp"

namespace vrek::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One announcement a minute, and the first goes out before any peer is connected: the first
// one a peer can see comes a minute after start.
constexpr auto kAnnouncementWait = 90s;

const std::regex kAnnouncement(
    R"(🐝 Vrek \[capability_broadcast\] from (<peer\.ID [^>]+>): map\[capabilities:\[task-coordination )"
    R"(meta-discussion ollama-reasoning\] models:\[phi3 llama3\.1\] node_id:(<peer\.ID [^>]+>) )"
    R"(timestamp:1(\.\d+)?e\+09 version:0\.2\.0\])");

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

struct RunningNode {
  std::unique_ptr<Process> process;
  std::string short_id;
  std::string full_id;
};

class Mesh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::can_make_lab()) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override {
    nodes_.clear();  // the processes go before their namespaces
    lab_.reset();
  }

  void make_lab(int hosts) {
    lab_ = std::make_unique<testing::NetnsLab>(hosts);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
  }

  // Starts the binary in the lab's namespace `i` and reads who it is from its report.
  RunningNode& start_node(int i, std::vector<std::string> extra_env = {}) {
    RunningNode n;
    n.process = std::make_unique<Process>(netns_exec(lab_->ns(i), {VREK_NODE_BINARY}),
                                          node_env(dir_.path(), std::move(extra_env)));
    auto id = n.process->wait_line([](const std::string& l) { return starts_with(l, "📍 Node ID: "); }, 20s);
    auto addr = n.process->wait_line([](const std::string& l) { return starts_with(l, "   /"); }, 20s);
    EXPECT_TRUE(id && addr) << n.process->out() << n.process->err();
    if (id) n.short_id = id->substr(std::string("📍 Node ID: ").size());
    if (addr) n.full_id = addr->substr(addr->rfind("/p2p/") + 5);
    nodes_.push_back(std::move(n));
    return nodes_.back();
  }

  // Reads the node's lines until it has printed announcements from every one of `others`
  // (by the node_id in the data), or the wait runs out. Returns the senders it saw.
  static std::set<std::string> wait_announcements(RunningNode& n, const std::set<std::string>& others,
                                                  std::chrono::milliseconds limit) {
    std::set<std::string> seen;
    n.process->wait_line(
        [&](const std::string& l) {
          std::smatch m;
          if (std::regex_match(l, m, kAnnouncement)) seen.insert(m[2].str());
          return std::includes(seen.begin(), seen.end(), others.begin(), others.end());
        },
        limit);
    return seen;
  }

  static bool printed(const RunningNode& n, const std::string& line) {
    for (const auto& l : n.process->out_lines()) {
      if (l == line) return true;
    }
    return false;
  }

  // Waits for the status line with `peers`, reading on past what was read already.
  static bool wait_status(RunningNode& n, int peers, std::chrono::milliseconds limit) {
    const std::string want = "📊 Status: " + std::to_string(peers) + " connected peers";
    if (printed(n, want)) return true;
    return n.process->wait_line([&](const std::string& l) { return l == want; }, limit).has_value();
  }

  // Stops each node with its signal while the others still run; all end in order with 0.
  void stop_all(const std::vector<int>& signals) {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      auto& p = *nodes_[i].process;
      ASSERT_TRUE(p.wait_signal_caught(signals[i % signals.size()], 5s));
      p.signal(signals[i % signals.size()]);
    }
    for (auto& n : nodes_) {
      SCOPED_TRACE(n.short_id);
      EXPECT_EQ(n.process->wait(30s), 0) << n.process->err();
      EXPECT_NE(n.process->out().find("\n\n🛑 Shutting down Vrek node...\n"), std::string::npos);
      EXPECT_EQ(n.process->err(), "");
    }
  }

  NodeDir dir_{"vrek-mesh"};
  std::unique_ptr<testing::NetnsLab> lab_;
  std::deque<RunningNode> nodes_;  // references to its elements stay valid as nodes are added
};

TEST_F(Mesh, TwoNodesFindEachOtherPrintEachOthersAnnouncementsAndStopInOrder) {
  make_lab(2);
  RunningNode& a = start_node(0);
  RunningNode& b = start_node(1);
  ASSERT_FALSE(a.short_id.empty() || b.short_id.empty());

  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(self->short_id);
    auto seen = wait_announcements(*self, {other->short_id}, kAnnouncementWait);
    EXPECT_TRUE(seen.count(other->short_id)) << self->process->out();
    EXPECT_FALSE(seen.count(self->short_id)) << "a node printed its own announcement";
    // With two nodes the neighbour is the publisher.
    bool from_neighbour = false;
    for (const auto& l : self->process->out_lines()) {
      std::smatch m;
      if (std::regex_match(l, m, kAnnouncement)) from_neighbour = m[1].str() == other->short_id;
    }
    EXPECT_TRUE(from_neighbour) << self->process->out();
    EXPECT_TRUE(wait_status(*self, 1, 35s)) << self->process->out();
  }
  // Start-up printed its lines in order, the ready lines last of them.
  const std::string out = a.process->out();
  const auto discovery = out.find("🔍 mDNS Discovery started with service tag: vrek-peer-discovery\n");
  const auto messaging =
      out.find("📡 PubSub initialized - Vrek: vrek/coordination/v1, Corvelle: corvelle/meta-discussion/v1\n");
  const auto ready = out.find(
      "🔍 Listening for peers on local network...\n📡 Ready for task coordination and meta-discussion\n"
      "🎯 Corvelle collaborative reasoning enabled\n");
  EXPECT_TRUE(discovery < messaging && messaging < ready && ready != std::string::npos) << out;

  stop_all({SIGINT, SIGTERM});
}

TEST_F(Mesh, FiveNodesEachPrintTheOtherFoursAnnouncements) {
  make_lab(5);
  for (int i = 0; i < 5; ++i) start_node(i);
  std::set<std::string> all;
  for (const auto& n : nodes_) all.insert(n.short_id);
  ASSERT_EQ(all.size(), 5u);

  const auto deadline = std::chrono::steady_clock::now() + kAnnouncementWait;
  for (auto& n : nodes_) {
    SCOPED_TRACE(n.short_id);
    std::set<std::string> others = all;
    others.erase(n.short_id);
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto seen = wait_announcements(n, others, std::max(left, std::chrono::milliseconds(1000)));
    EXPECT_TRUE(std::includes(seen.begin(), seen.end(), others.begin(), others.end())) << n.process->out();
    EXPECT_FALSE(seen.count(n.short_id));
    // Whoever handed it on, it was one of the others.
    for (const auto& l : n.process->out_lines()) {
      std::smatch m;
      if (std::regex_match(l, m, kAnnouncement)) {
        EXPECT_TRUE(others.count(m[1].str())) << l;
      }
    }
    EXPECT_TRUE(wait_status(n, 4, 35s)) << n.process->out();
  }
  stop_all({SIGTERM, SIGINT});
}

TEST_F(Mesh, AJsLibp2pNodeReceivesOurEnvelopeAsEncodedAMinuteApartAndWePrintItsMessages) {
  const fs::path interop_dir = fs::path(VREK_INTEROP_DIR);
  if (!fs::exists(interop_dir / "node_modules")) GTEST_SKIP() << "npm packages of test/interop not installed";
  make_lab(2);
  Process js(netns_exec(lab_->ns(1),
                        {VREK_INTEROP_NODE, (interop_dir / "mesh_peer.mjs").string(), "vrek-peer-discovery.local"}),
             {}, false, interop_dir.string());
  auto started =
      js.wait_line([](const std::string& l) { return l.find("\"started\"") != std::string::npos; }, 30s);
  ASSERT_TRUE(started) << js.out() << js.err();
  const std::string js_id = nlohmann::json::parse(*started)["peerId"];
  // Our node east of UTC by a half hour, so that the zone shows in the time.
  RunningNode& ours = start_node(0, {"TZ=Asia/Kolkata"});
  ASSERT_FALSE(ours.full_id.empty());

  // Two announcements as the js node received them: t+60 s and t+120 s.
  const std::regex envelope(
      R"(\{"type":"capability_broadcast","from":")" + ours.full_id +
      R"(","timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:(\d\d)(\.\d{0,8}[1-9])?)\+05:30","data":\{"capabilities":)"
      R"(\["task-coordination","meta-discussion","ollama-reasoning"\],"models":\["phi3","llama3\.1"\],)"
      R"("node_id":"\\u003cpeer\.ID )" +
      std::regex_replace(ours.short_id.substr(9, ours.short_id.size() - 10), std::regex(R"([*])"), R"(\*)") +
      R"(\\u003e","timestamp":(\d+),"version":"0\.2\.0"\}\})");
  std::vector<std::int64_t> stamps;
  js.wait_line(
      [&](const std::string& l) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_discarded() || j.value("event", "") != "message" || j.value("from", "") != ours.full_id)
          return false;
        EXPECT_EQ(j.value("topic", ""), "vrek/coordination/v1");
        const std::string data = j.value("data", "");
        std::smatch m;
        EXPECT_TRUE(std::regex_match(data, m, envelope)) << data;
        if (m.empty()) return false;
        stamps.push_back(std::stoll(m[4].str()));
        return stamps.size() == 2;
      },
      2 * kAnnouncementWait);
  ASSERT_EQ(stamps.size(), 2u) << js.out() << js.err();
  EXPECT_NEAR(static_cast<double>(stamps[1] - stamps[0]), 60.0, 1.0);

  // The other way: the js node's envelopes are printed with its short ID, except one that
  // speaks for our node, and peer text is escaped.
  const std::string js_short = "<peer.ID " + js_id.substr(0, 2) + "*" + js_id.substr(js_id.size() - 6) + ">";
  const auto publish = [&](const std::string& topic, const std::string& type, const std::string& from) {
    nlohmann::json env = {{"type", type},
                          {"from", from},
                          {"timestamp", "2025-12-21T06:53:20Z"},
                          {"data", {{"n", 1}, {"s", "x<y\n\u001b[2J"}}}};
    js.write_stdin(nlohmann::json{{"cmd", "publish"}, {"topic", topic}, {"data", env.dump()}}.dump() + "\n");
  };
  publish("vrek/coordination/v1", "impostor", ours.full_id);
  publish("vrek/coordination/v1", "js_hello", js_id);
  publish("corvelle/meta-discussion/v1", "js_hello", js_id);
  const std::string data = ": map[n:1 s:x<y\\n\\x1b[2J]";
  const std::vector<std::string> want = {
      "❌ Dropped Vrek message from " + js_short + ": its sender \"" + ours.full_id + "\" is not its signer " +
          js_short,
      "🐝 Vrek [js_hello] from " + js_short + data,
      "🎯 Default Corvelle Handler [js_hello] from " + js_short + data,
  };
  for (const auto& line : want) {
    EXPECT_TRUE(printed(ours, line) ||
                ours.process->wait_line([&](const std::string& l) { return l == line; }, 20s).has_value())
        << line << "\n"
        << ours.process->out();
  }
  for (const auto& l : ours.process->out_lines()) EXPECT_EQ(l.find("impostor"), std::string::npos) << l;

  stop_all({SIGTERM});
  js.close_stdin();
  EXPECT_EQ(js.wait(20s), 0) << js.err();
}

}  // namespace
}  // namespace vrek::test
