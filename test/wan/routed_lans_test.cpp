// test/wan/routed_lans_test.cpp: the vrek-node binary on two LANs that share no link (each a
// bridge in a router namespace that forwards between them, so multicast stays on its LAN).
// A node on the second LAN names one on the first as its bootstrap peer; a third node finds
// the second by mDNS. The capability announcements of the first and third nodes reach each
// other through the second: one GossipSub mesh across both LANs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>

#include "../e2e/node_env.hpp"
#include "../e2e/process.hpp"

namespace vrek::test {
namespace {

using namespace std::chrono_literals;

// One announcement a minute; the first a peer can see comes about a minute after start.
constexpr auto kAnnouncementWait = 150s;

int run_quiet(const std::string& command) {
  std::string c = command + " >/dev/null 2>&1";
  int rc = std::system(c.c_str());  // NOLINT: fixed commands built by the test itself
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A router namespace with one bridge per LAN (10.81.<lan>.1/24) and forwarding on; nodes in
// namespaces of their own, each wired to one LAN with the router as its gateway. Names carry
// the test's pid.
class RoutedLans {
 public:
  RoutedLans() : prefix_("vwn" + std::to_string(::getpid()) + "x") {
    sh("ip netns add " + router());
    sh("ip -n " + router() + " link set lo up");
    sh("ip netns exec " + router() + " sysctl -qw net.ipv4.ip_forward=1");
    for (int lan : {1, 2}) {
      std::string br = "br" + std::to_string(lan);
      sh("ip -n " + router() + " link add " + br + " type bridge mcast_snooping 0");
      sh("ip -n " + router() + " addr add 10.81." + std::to_string(lan) + ".1/24 dev " + br);
      sh("ip -n " + router() + " link set " + br + " up");
    }
  }
  ~RoutedLans() {
    for (const auto& n : nodes_) run_quiet("ip netns del " + n);
    run_quiet("ip netns del " + router());
  }
  RoutedLans(const RoutedLans&) = delete;
  RoutedLans& operator=(const RoutedLans&) = delete;

  // A namespace on `lan` with address 10.81.<lan>.<host>; its name.
  std::string add_node(int lan, int host) {
    std::string n = prefix_ + "n" + std::to_string(nodes_.size());
    std::string port = "v" + std::to_string(nodes_.size());
    nodes_.push_back(n);
    std::string ip = "10.81." + std::to_string(lan) + "." + std::to_string(host);
    sh("ip netns add " + n);
    sh("ip -n " + n + " link set lo up");
    sh("ip -n " + router() + " link add " + port + " type veth peer name eth0 netns " + n);
    sh("ip -n " + router() + " link set " + port + " master br" + std::to_string(lan) + " up");
    sh("ip netns exec " + n + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
    sh("ip -n " + n + " addr add " + ip + "/24 dev eth0");
    sh("ip -n " + n + " link set eth0 up");
    sh("ip -n " + n + " route add default via 10.81." + std::to_string(lan) + ".1");
    sh("ip -n " + n + " route add 224.0.0.0/4 dev eth0");
    return n;
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string router() const { return prefix_ + "r"; }
  void sh(const std::string& command) {
    if (error_.empty() && run_quiet(command) != 0) error_ = "failed: " + command;
  }
  std::string prefix_;
  std::vector<std::string> nodes_;
  std::string error_;
};

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

struct RunningNode {
  std::unique_ptr<Process> process;
  std::string short_id;
  std::string address;  // its address on its LAN, with /p2p/<id>
};

class RoutedLansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_FALSE(dir_.path().empty());
    lab_ = std::make_unique<RoutedLans>();
    ASSERT_TRUE(lab_->ok()) << lab_->error();
  }
  void TearDown() override {
    for (auto& n : nodes_) {
      n.process->signal(SIGTERM);
      n.process->wait(20s);
    }
    nodes_.clear();  // the processes go before their namespaces
    lab_.reset();
  }

  RunningNode& start(int lan, int host, std::vector<std::string> extra_env = {}) {
    std::string ns = lab_->add_node(lan, host);
    EXPECT_TRUE(lab_->ok()) << lab_->error();
    RunningNode n;
    n.process = std::make_unique<Process>(netns_exec(ns, {VREK_NODE_BINARY}),
                                          node_env(dir_.path(), std::move(extra_env)));
    std::string ip = "   /ip4/10.81." + std::to_string(lan) + "." + std::to_string(host) + "/";
    auto id = n.process->wait_line([](const std::string& l) { return starts_with(l, "📍 Node ID: "); }, 20s);
    auto addr = n.process->wait_line([&](const std::string& l) { return starts_with(l, ip); }, 20s);
    EXPECT_TRUE(id && addr) << n.process->out() << n.process->err();
    if (id) n.short_id = id->substr(std::string("📍 Node ID: ").size());
    if (addr) n.address = addr->substr(3);
    nodes_.push_back(std::move(n));
    return nodes_.back();
  }

  // Reads on until the node printed an announcement whose node_id is `from`.
  static bool wait_announcement(RunningNode& n, const std::string& from, std::chrono::milliseconds limit) {
    auto is_it = [&](const std::string& l) {
      return l.find("[capability_broadcast]") != std::string::npos &&
             l.find("node_id:" + from + " ") != std::string::npos;
    };
    for (const auto& l : n.process->out_lines()) {
      if (is_it(l)) return true;
    }
    return n.process->wait_line(is_it, limit).has_value();
  }

  NodeDir dir_{"vrek-wan"};
  std::unique_ptr<RoutedLans> lab_;
  std::deque<RunningNode> nodes_;
};

TEST_F(RoutedLansTest, ABootstrapPeerJoinsTwoLansIntoOneMesh) {
  RunningNode& a = start(1, 2);
  RunningNode& b = start(2, 2, {"VREK_BOOTSTRAP_PEERS=" + a.address});
  RunningNode& c = start(2, 3);
  ASSERT_FALSE(a.address.empty() || b.short_id.empty() || c.short_id.empty());
  auto connected = b.process->wait_line(
      [&](const std::string& l) { return l == "🌍 Connected to bootstrap peer " + a.short_id; }, 30s);
  EXPECT_TRUE(connected) << b.process->out() << b.process->err();
  // A and C hear each other through B, the only node that reaches both LANs.
  EXPECT_TRUE(wait_announcement(c, a.short_id, kAnnouncementWait)) << c.process->out();
  EXPECT_TRUE(wait_announcement(a, c.short_id, 30s)) << a.process->out();
  // mDNS never crossed the router: A discovered no one, and C only B.
  for (const auto& l : a.process->out_lines()) EXPECT_FALSE(starts_with(l, "🤝 Discovered peer")) << l;
  for (const auto& l : c.process->out_lines()) {
    if (starts_with(l, "🤝 Discovered peer")) {
      EXPECT_NE(l.find(b.short_id), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace vrek::test
