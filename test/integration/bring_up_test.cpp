// integration/bring_up_test.cpp: the start-up step with the coordinator up, down and silent,
// and with every kind of token file.
#include "integration/bring_up.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "integration/stand_ins.hpp"
#include "support/raw_server.hpp"

namespace vrek::integration {
namespace {

using testing::World;

// A file (or directory) in the temporary directory, unique to this process, removed at the end.
struct TempPath {
  // Only works out the path, such as "vrek-bringup-812-token" for process 812; the test itself
  // creates the file or directory there.
  explicit TempPath(const std::string& name)
      : path(std::filesystem::temp_directory_path() /
             ("vrek-bringup-" + std::to_string(::getpid()) + "-" + name)) {}
  ~TempPath() {
    // With an error code, remove_all reports failure without throwing, which matters in a
    // destructor. A path that was never created is no error.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Leaves the agent's ID, poll interval and task limit untouched, so a test sees what the start-up
// step uses when the operator sets none. An empty token_file means that no file is configured.
config::Config settings(const std::string& tolm_url, const std::string& token_file) {
  config::Config cfg;
  cfg.TolmAPI.BaseURL = tolm_url;
  cfg.TolmAPI.APIKey = "tolm-key";
  cfg.Agent.Capabilities = {"general"};
  cfg.GitHub.TokenFile = token_file;
  return cfg;
}

class BringUpTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too. The context is cancelled before the wait for the integration's
  // tasks, and the lines are read last, so that anything logged while stopping is also searched.
  // In every test, the token must not show up in a log line.
  void TearDown() override {
    root_.cancel();
    if (out_.integration) {
      EXPECT_TRUE(out_.integration->wait_for_tasks(testing::kWait));
    }
    for (const auto& line : world_.lines->all()) {
      EXPECT_EQ(line.find(testing::kToken), std::string::npos) << line;
    }
  }

  // Keeps the result in out_ so that TearDown can wait for the integration. A second call replaces
  // it, and TearDown then waits only for the latest one; the test that loops over cases never gets
  // an integration, so nothing is missed there.
  Coordination bring_up(const config::Config& cfg, core::Clock::duration limit = tolm::kRequestTimeout) {
    out_ = BringUp(root_.ctx, cfg, "<peer.ID 12*abcdef>", world_.messaging, world_.services(), limit);
    return out_;
  }

  core::CancellableContext root_ = core::WithCancel(core::Context::Background());
  World world_;
  // Declared last and so destroyed first, while world_, whose messaging and services went into
  // BringUp, still exists.
  Coordination out_;
};

TEST_F(BringUpTest, CoordinatorDownStillStartsTheIntegrationWithTheSettledSettings) {
  TempPath token("token");
  // The white space around the token must not keep the integration from starting. The temporary
  // stream closes at the end of the statement, so the file is complete before bring_up reads it.
  std::ofstream(token.path) << "\n  " << testing::kToken << " \t\n";
  // Nothing listens on this port, so the health check fails at once with a refused connection and
  // does not run into the time limit.
  const std::string down = "http://127.0.0.1:" + std::to_string(test::unused_port());
  const auto out = bring_up(settings(down, token.path));
  // The discovery loop's first sync fails on its own thread, at any point among these.
  auto lines = world_.lines->all();
  std::erase_if(lines,
                [](const std::string& l) { return l.starts_with("❌ Failed to get active repositories"); });
  EXPECT_EQ(lines,
            (std::vector<std::string>{"⚠️ Tolm API not accessible: health check request failed: Get \"" +
                                          down + "/health\": connection refused\n",
                                      "🔧 Continuing in standalone mode\n",
                                      "🔗 Starting Tolm-GitHub integration for agent: <peer.ID 12*abcdef>\n",
                                      "✅ Dynamic repository integration active\n"}));
  ASSERT_TRUE(out.integration);
  // settings() gave no agent ID, so the node's ID passed to BringUp takes its place; likewise 30
  // seconds and 3 tasks apply when the configuration is silent.
  EXPECT_EQ(out.integration->config().AgentID, "<peer.ID 12*abcdef>");
  EXPECT_EQ(out.integration->config().PollInterval, std::chrono::seconds(30));
  EXPECT_EQ(out.integration->config().MaxTasks, 3);
  EXPECT_EQ(out.integration->config().Capabilities, std::vector<std::string>{"general"});
  EXPECT_FALSE(out.integration->config().DryRun);
  EXPECT_FALSE(out.integration->config().PlanComment);
  EXPECT_TRUE(world_.messaging->has_handler());
  // The client is handed back even though the health check failed, so the caller can still reach
  // the coordinator later.
  ASSERT_TRUE(out.tolmClient);
  EXPECT_EQ(out.tolmClient->BaseURL(), down);
}

TEST_F(BringUpTest, HealthyCoordinatorAndConfiguredSettingsAreUsedAsGiven) {
  world_.tolm.route("GET", "/health", test::RecordingServer::reply_with(testing::json_reply(200, "{}")));
  TempPath token("token");
  std::ofstream(token.path) << testing::kToken;
  auto cfg = settings(world_.tolm.base_url(), token.path);
  cfg.Agent.ID = "agent-7";
  cfg.Agent.PollInterval = std::chrono::seconds(45);
  cfg.Agent.MaxTasks = 9;
  const auto out = bring_up(cfg);
  const auto lines = world_.lines->all();
  // The integration's own thread may already have added lines, so the count is a lower bound and
  // only the first two positions are checked.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "✅ Tolm API connected\n");
  EXPECT_EQ(lines[1], "🔗 Starting Tolm-GitHub integration for agent: agent-7\n");
  ASSERT_TRUE(out.integration);
  EXPECT_EQ(out.integration->config().PollInterval, std::chrono::seconds(45));
  EXPECT_EQ(out.integration->config().MaxTasks, 9);
  // Filtered by path, because the integration's sync sends requests to the same server.
  const auto health = World::requests_to(world_.tolm, "GET", "/health");
  ASSERT_EQ(health.size(), 1u);
  // The health check goes out without credentials, although an API key is configured.
  EXPECT_EQ(health[0].header_count("Authorization"), 0u);
  EXPECT_EQ(health[0].header("User-Agent"), "vrek-node/0.2.0");
  // The integration's first sync went to the same coordinator with the key.
  ASSERT_TRUE(world_.lines->wait_for("📊 Repository sync complete: 0 active repositories"));
}

// The operator switches reach the integration; a dry run says so once, after the active line.
TEST_F(BringUpTest, OperatorSwitchesReachTheIntegration) {
  world_.tolm.route("GET", "/health", test::RecordingServer::reply_with(testing::json_reply(200, "{}")));
  TempPath token("token");
  std::ofstream(token.path) << testing::kToken;
  auto cfg = settings(world_.tolm.base_url(), token.path);
  cfg.Operations.DryRun = true;
  cfg.Operations.PlanComment = true;
  const auto out = bring_up(cfg);
  ASSERT_TRUE(out.integration);
  EXPECT_TRUE(out.integration->config().DryRun);
  EXPECT_TRUE(out.integration->config().PlanComment);
  auto lines = world_.lines->all();
  // The sync line comes from another thread and may or may not be there yet, so it is dropped
  // before the exact comparison. Searching the whole line finds it with or without a leading "[dry
  // run]".
  std::erase_if(lines,
                [](const std::string& l) { return l.find("Repository sync complete") != std::string::npos; });
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "✅ Tolm API connected\n",
                "[dry run] 🔗 Starting Tolm-GitHub integration for agent: <peer.ID 12*abcdef>\n",
                "✅ Dynamic repository integration active\n",
                "🧪 Dry run: nothing is claimed on GitHub or reported to Tolm; plans and replies are "
                "marked \"dry_run\"\n",
            }));
}

// Covers a path that can't be read as a file, no path at all, and a file with nothing but white
// space. The first two log a warning with the reason; the blank file is read without error and
// yields only the "skipped" line.
TEST_F(BringUpTest, WithoutAUsableTokenNoIntegrationIsBuilt) {
  world_.tolm.route("GET", "/health", test::RecordingServer::reply_with(testing::json_reply(200, "")));
  TempPath dir("dir");
  std::filesystem::create_directory(dir.path);
  TempPath blank("blank");
  std::ofstream(blank.path) << " \n\t \n";
  struct Case {
    std::string name;
    std::string file;
    // Compared as prefixes, since the directory case ends in an error text that is not spelled out
    // here.
    std::vector<std::string> lines;  // after the health line
  };
  const Case cases[] = {
      {"directory",
       dir.path,
       {"⚠️ GitHub token not available: failed to read GitHub token: ",
        "🔧 Repository integration disabled\n", "🔧 Repository integration skipped - no GitHub token\n"}},
      {"no file configured",
       "",
       {"⚠️ GitHub token not available: no GitHub token file configured\n",
        "🔧 Repository integration disabled\n", "🔧 Repository integration skipped - no GitHub token\n"}},
      {"white space only", blank.path, {"🔧 Repository integration skipped - no GitHub token\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one world, so lines and requests left from the case before would upset the
    // counts below.
    world_.lines->clear();
    world_.tolm.clear_requests();
    const auto out = bring_up(settings(world_.tolm.base_url(), c.file));
    EXPECT_FALSE(out.integration);
    const auto lines = world_.lines->all();
    // The extra one is the health line: four lines for the directory, two for the blank file.
    ASSERT_EQ(lines.size(), c.lines.size() + 1);
    EXPECT_EQ(lines[0], "✅ Tolm API connected\n");
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_TRUE(lines[i + 1].starts_with(c.lines[i])) << lines[i + 1];
    }
    EXPECT_FALSE(world_.messaging->has_handler());
    // No coordinator call after the health check.
    EXPECT_EQ(world_.tolm.request_count(), 1u);
  }
}

TEST_F(BringUpTest, ACoordinatorThatNeverAnswersHoldsStartUpForTheTimeLimitOnly) {
  test::RawServer silent("", false);
  // The short limit replaces the default request timeout, so the test ends quickly, and it
  // reappears as "500ms" in the message below.
  const auto out = bring_up(settings(silent.base_url(), ""), std::chrono::milliseconds(500));
  const auto lines = world_.lines->all();
  // Two lines for the failed health check and three for the missing token file: start-up carries
  // on to the token step after the time limit has passed.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "⚠️ Tolm API not accessible: health check request failed: Get \"" +
                          silent.base_url() + "/health\": request time limit of 500ms exceeded\n");
  EXPECT_EQ(lines[1], "🔧 Continuing in standalone mode\n");
  EXPECT_EQ(lines[4], "🔧 Repository integration skipped - no GitHub token\n");
}

}  // namespace
}  // namespace vrek::integration
