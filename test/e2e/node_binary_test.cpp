// test/e2e/node_binary_test.cpp: the vrek-node binary as an operator meets it: its lines,
// its exit statuses, its signals. Each node runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <thread>

#include "libp2p/discovery/netns_lab.hpp"
#include "node_env.hpp"
#include "process.hpp"

namespace vrek::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class NodeBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_netns()) GTEST_SKIP() << "needs root for a network namespace";
    char tmpl[] = "/tmp/vrek-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    token_file_ = dir_ / "gh-token";
    std::ofstream(token_file_) << "\n";
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The environment of a node that needs nothing outside its namespace. The coordinator URL
  // points at loopback, where nothing listens.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    return node_env(dir_, std::move(extra));
  }

  static bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

  // The node alone in a namespace whose loopback carries multicast, so that discovery starts.
  std::unique_ptr<Process> start_alone(std::vector<std::string> extra_env = {}) {
    lab_ = std::make_unique<testing::NetnsLab>(0, testing::NetnsLab::Options{.loopback_multicast = true});
    const int n = lab_->add_unwired_node();
    if (!lab_->ok()) ADD_FAILURE() << lab_->error();
    return std::make_unique<Process>(netns_exec(lab_->ns(n), {VREK_NODE_BINARY}), env(std::move(extra_env)));
  }

  // The node alone until its start-up report is out, then stopped by SIGTERM (exit 0); what
  // it printed.
  std::string report_then_stop(std::vector<std::string> extra_env) {
    auto started = start_alone(std::move(extra_env));
    Process& p = *started;
    EXPECT_TRUE(p.wait_line([](const std::string& l) { return l == "🔗 Listening addresses:"; }, 20s))
        << p.out();
    EXPECT_TRUE(p.wait_signal_caught(SIGTERM, 20s));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(30s), 0);
    return p.out();
  }

  std::unique_ptr<testing::NetnsLab> lab_;  // outlives the processes in it: they are locals of the tests
  fs::path dir_;
  fs::path token_file_;
};

TEST_F(NodeBinary, ConfigurationFailureIsOneFatalLineOnStderrAndExitOne) {
  Process p({VREK_NODE_BINARY}, env({"VREK_GITHUB_TOKEN_FILE=" + (dir_ / "absent").string()}), true);
  EXPECT_EQ(p.wait(20s), 1);
  EXPECT_EQ(p.out(), "🚀 Starting Vrek + Corvelle P2P Task Coordination System...\n");
  std::regex fatal(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to load configuration: invalid configuration: github token file does not exist: .*/absent\n)");
  EXPECT_TRUE(std::regex_match(p.err(), fatal)) << p.err();
}

TEST_F(NodeBinary, ABootstrapPeerWithoutItsIdStopsTheStart) {
  Process p({VREK_NODE_BINARY}, env({"VREK_BOOTSTRAP_PEERS=/ip4/10.0.0.1/tcp/4001"}), true);
  EXPECT_EQ(p.wait(20s), 1);
  EXPECT_EQ(p.out(), "🚀 Starting Vrek + Corvelle P2P Task Coordination System...\n");
  EXPECT_NE(p.err().find("Failed to load configuration: VREK_BOOTSTRAP_PEERS: bootstrap peer "
                         "\"/ip4/10.0.0.1/tcp/4001\": the address must end in /p2p/<peer id>\n"),
            std::string::npos)
      << p.err();
}

TEST_F(NodeBinary, DefaultTokenFileUnderHomeMustExist) {
  Process p({VREK_NODE_BINARY}, env({"VREK_GITHUB_TOKEN_FILE"}), true);
  EXPECT_EQ(p.wait(20s), 1);
  EXPECT_NE(
      p.err().find("Failed to load configuration: invalid configuration: github token file does not exist: " +
                   (dir_ / "AI/secrets/passwords_and_tokens/gh-token").string()),
      std::string::npos)
      << p.err();
}

TEST_F(NodeBinary, DiscoveryFailureIsOneFatalLineOnStderrAndExitOne) {
  // Loopback without multicast is all the namespace has: mDNS cannot join its group.
  Process p({VREK_NODE_BINARY}, env(), true);
  EXPECT_EQ(p.wait(20s), 1);
  std::regex fatal(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to create mDNS discovery: failed to start mDNS service: [^\n]+\n)");
  EXPECT_TRUE(std::regex_match(p.err(), fatal)) << p.err();
  // Start-up stopped right there: no messaging, no ready lines, no shutdown.
  const auto lines = p.out_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(starts_with(lines.back(), "   /")) << p.out();
  EXPECT_EQ(p.out().find("🛑"), std::string::npos) << p.out();
}

struct SignalCase {
  int signo;
  const char* name;
};

// How gtest shows a case (in a failure's "where GetParam() = ..."), instead of its raw bytes.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name << " (" << c.signo << ")"; }

class NodeBinarySignal : public NodeBinary, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(NodeBinarySignal, StartupReportThenOrderlyShutdownWithExitZero) {
  auto started = start_alone();
  Process& p = *started;
  auto last = p.wait_line([](const std::string& l) { return l == "🔗 Listening addresses:"; }, 20s);
  ASSERT_TRUE(last.has_value()) << p.out() << p.err();
  auto addr = p.wait_line([](const std::string& l) { return starts_with(l, "   /"); }, 10s);
  ASSERT_TRUE(addr.has_value()) << p.out();
  ASSERT_TRUE(p.wait_signal_caught(GetParam().signo, 20s));
  p.signal(GetParam().signo);
  EXPECT_EQ(p.wait(30s), 0) << p.err();

  auto lines = p.out_lines();
  ASSERT_GE(lines.size(), 8u) << p.out();
  EXPECT_EQ(lines[0], "🚀 Starting Vrek + Corvelle P2P Task Coordination System...");
  EXPECT_EQ(lines[1], "🐝 Vrek node started successfully");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(lines[2], m, std::regex(R"(📍 Node ID: (<peer\.ID 12\*[1-9A-HJ-NP-Za-km-z]{6}>))")))
      << lines[2];
  // No agent ID configured: the short peer ID stands in.
  EXPECT_EQ(lines[3], "🤖 Agent ID: " + m[1].str());
  EXPECT_EQ(lines[4], "🎯 Specialization: general_developer");
  EXPECT_EQ(lines[5], "🐝 Tolm API: http://127.0.0.1:9");
  EXPECT_EQ(lines[6], "🔗 Listening addresses:");
  std::regex addr_line(R"(   /ip[46]/[0-9a-f.:]+/tcp/\d+/p2p/12D3KooW[1-9A-HJ-NP-Za-km-z]{44})");
  std::size_t i = 7;
  for (; i < lines.size() && starts_with(lines[i], "   /"); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], addr_line)) << lines[i];
  }
  EXPECT_GT(i, 7u);
  // The shutdown line is an empty line, then the text.
  EXPECT_NE(p.out().find("\n\n🛑 Shutting down Vrek node...\n"), std::string::npos) << p.out();
  EXPECT_EQ(p.err(), "");
}

// A signal sent while the node is still starting (right after its banner, before the wait
// subscribes) has its default effect: the process ends by the signal, with no shutdown line.
// Each round signals at another point of the start-up. (A handler-based subscription once
// lost such signals under ThreadSanitizer, so that the node ran on.)
TEST_P(NodeBinarySignal, SignalDuringStartUpHasItsDefaultEffect) {
  constexpr int kRounds = 4;
  int ended_by_signal = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto started = start_alone();
    Process& p = *started;
    ASSERT_TRUE(p.wait_line([](const std::string& l) { return starts_with(l, "🚀 Starting"); }, 20s))
        << p.out() << p.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));  // another point of the start-up
    p.signal(GetParam().signo);
    const int status = p.wait(30s);
    if (status == 0) {
      // The start-up was already through to the wait: then the shutdown ran in order.
      EXPECT_NE(p.out().find("\n\n🛑 Shutting down Vrek node...\n"), std::string::npos) << p.out();
      continue;
    }
    EXPECT_EQ(status, 128 + GetParam().signo) << p.out() << p.err();
    EXPECT_EQ(p.out().find("🛑 Shutting down"), std::string::npos) << p.out();
    EXPECT_EQ(p.err(), "");
    ++ended_by_signal;
  }
  // Right after the banner the start-up is far from its wait (discovery and messaging come
  // first), so at least the first rounds must have ended by the signal.
  EXPECT_GT(ended_by_signal, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, NodeBinarySignal,
                         ::testing::Values(SignalCase{SIGINT, "SIGINT"}, SignalCase{SIGTERM, "SIGTERM"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(NodeBinary, ConfiguredAgentIdAndSpecializationArePrintedUnchanged) {
  const std::string out = report_then_stop(
      {"VREK_AGENT_ID=anvil-7", "VREK_AGENT_SPECIALIZATION=code_review", "VREK_AGENT_CAPABILITIES=a, b"});
  EXPECT_NE(out.find("\n🤖 Agent ID: anvil-7\n🎯 Specialization: code_review\n"), std::string::npos)
      << out;
}

TEST_F(NodeBinary, TheCoordinatorURLsPasswordAndKeyAreMaskedHoweverShort) {
  const std::string out =
      report_then_stop({"VREK_TOLM_API_URL=http://ops:pw@127.0.0.1:9", "VREK_TOLM_API_KEY=k9"});
  EXPECT_NE(out.find("\n🐝 Tolm API: http://ops:***@127.0.0.1:9\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(":pw@"), std::string::npos);
}

TEST_F(NodeBinary, AnIdentityFileOthersMayReadStopsStartUp) {
  const fs::path key = dir_ / "identity.key";
  std::ofstream(key) << "x";
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto started = start_alone({"VREK_IDENTITY_FILE=" + key.string()});
  Process& p = *started;
  EXPECT_EQ(p.wait(30s), 1);
  const std::regex fatal(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to create P2P node: identity file )" +
                         key.string() + R"(: readable or writable by others \(mode 0640\); make it 0600\n)");
  EXPECT_TRUE(std::regex_match(p.err(), fatal)) << p.err();
}

TEST_F(NodeBinary, SecondSignalDuringShutdownIsAbsorbed) {
  auto started = start_alone();
  Process& p = *started;
  ASSERT_TRUE(p.wait_line([](const std::string& l) { return starts_with(l, "   /"); }, 20s)) << p.out();
  ASSERT_TRUE(p.wait_signal_caught(SIGTERM, 20s));
  p.signal(SIGTERM);
  p.signal(SIGINT);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0);
  EXPECT_NE(p.out().find("🛑 Shutting down Vrek node..."), std::string::npos);
}

// SIGUSR1 prints one summary line and changes nothing else; one that comes during the
// start-up, before the node can answer it, is taken and dropped instead of ending the process
// (its default effect). With and without the repository integration (and, with it, a dry run).
TEST_F(NodeBinary, SigUsr1PrintsASummaryAndNeverEndsTheNode) {
  struct Case {
    const char* token;
    std::vector<std::string> env;
    std::string tasks;  // the line's end
  };
  const Case cases[] = {
      {"\n", {}, "tasks: repository integration off"},
      {"tok\n",
       {"VREK_DRY_RUN=1"},
       "tasks: 0 planning, 0 open conversations, 0 escalated, 0 repositories (dry run)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tasks);
    std::ofstream(token_file_) << c.token;
    auto started = start_alone(c.env);
    Process& p = *started;
    ASSERT_TRUE(p.wait_line([](const std::string& l) { return starts_with(l, "🚀 Starting"); }, 20s))
        << p.out() << p.err();
    for (int i = 0; i < 3; ++i) {
      p.signal(SIGUSR1);
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(p.wait_line(
        [](const std::string& l) { return l == "🎯 Corvelle collaborative reasoning enabled"; }, 20s))
        << p.out() << p.err();
    ASSERT_TRUE(p.wait_signal_caught(SIGUSR1, 20s));
    p.signal(SIGUSR1);
    auto summary = p.wait_line([](const std::string& l) { return starts_with(l, "📟 Summary: "); }, 20s);
    ASSERT_TRUE(summary.has_value()) << p.out() << p.err();
    EXPECT_EQ(*summary,
              "📟 Summary: 0 connected peers; mesh vrek/coordination/v1 0, corvelle/meta-discussion/v1 0; " +
                  c.tasks);
    // Asked again, it answers again: the summary thread lives on.
    p.signal(SIGUSR1);
    EXPECT_TRUE(p.wait_line([](const std::string& l) { return starts_with(l, "📟 Summary: "); }, 20s))
        << p.out();
    ASSERT_TRUE(p.wait_signal_caught(SIGTERM, 20s));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(30s), 0) << p.err();
    EXPECT_EQ(p.err(), "");
    EXPECT_NE(p.out().find("\n\n🛑 Shutting down Vrek node...\n"), std::string::npos) << p.out();
  }
}

TEST_F(NodeBinary, ListenAddressesAreDialableInsideTheNamespace) {
  // Only loopback is up in the node's namespace, so the expanded addresses are loopback's.
  auto started = start_alone();
  Process& p = *started;
  ASSERT_TRUE(p.wait_line([](const std::string& l) { return starts_with(l, "   /"); }, 20s)) << p.out();
  ASSERT_TRUE(p.wait_signal_caught(SIGTERM, 20s));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0);
  std::string out = p.out();
  EXPECT_NE(out.find("   /ip4/127.0.0.1/tcp/"), std::string::npos) << out;
  EXPECT_EQ(out.find("/ip4/0.0.0.0/"), std::string::npos) << out;
}

}  // namespace
}  // namespace vrek::test
