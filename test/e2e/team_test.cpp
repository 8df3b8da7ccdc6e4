// e2e/team_test.cpp: the README's "Running a team" followed on three network namespaces as
// three machines of one LAN. Each machine gets its own install (the install rules into a
// DESTDIR of its own) and its own Ollama on 127.0.0.1:11434, the node's default; the first also
// runs the coordinator on 0.0.0.0:8080 with a key file and the repositories added, and the
// team's GitHub (the demo's stand-in). Every node is configured only as the README says: the
// coordinator's URL and key, its machine's login as VREK_AGENT_ID, the token file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libp2p/discovery/netns_lab.hpp"
#include "node_env.hpp"
#include "process.hpp"

namespace vrek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kMachines = 3;

// Waits (bounded) until the process has printed a line containing `text`; true when it has.
bool printed(Process& p, const std::string& text, std::chrono::milliseconds limit = 30s) {
  if (p.out().find(text) != std::string::npos) return true;
  return p.wait_line([&](const std::string& l) { return l.find(text) != std::string::npos; }, limit)
      .has_value();
}

std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto b = rd() & 0xFF;
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

void write_secret(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text << "\n";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// `cmake --install` of one component into `destdir`, as `make install` runs it.
bool install(const std::string& component, const fs::path& destdir) {
  Process p(
      {VREK_CMAKE_COMMAND, "--install", VREK_BUILD_DIR, "--component", component, "--prefix", "/usr/local"},
      {"DESTDIR=" + destdir.string()});
  return p.wait(60s) == 0;
}

// What a machine's environment must not bring in: the node reads only what the README sets.
std::vector<std::string> clean_env(const fs::path& home) {
  return {"HOME=" + home.string(),
          "OLLAMA_HOST",
          "VREK_AGENT_CAPABILITIES",
          "VREK_AGENT_SPECIALIZATION",
          "VREK_DRY_RUN",
          "VREK_GITHUB_PLAN_COMMENT",
          "VREK_METRICS_ADDR",
          "VREK_REPOSITORY_SYNC_INTERVAL"};
}

class Team : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::can_make_lab()) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_FALSE(dir_.path().empty());
    lab_ = std::make_unique<testing::NetnsLab>(kMachines);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
  }
  void TearDown() override {
    processes_.clear();  // the processes go before their namespaces
    lab_.reset();
  }

  Process& start(int machine, std::vector<std::string> argv, std::vector<std::string> env) {
    processes_.push_back(
        std::make_unique<Process>(netns_exec(lab_->ns(machine), std::move(argv)), std::move(env)));
    return *processes_.back();
  }
  fs::path machine_root(int i) const { return dir_.path() / ("machine" + std::to_string(i)); }

  NodeDir dir_{"vrek-e2e-team"};
  std::unique_ptr<testing::NetnsLab> lab_;
  std::vector<std::unique_ptr<Process>> processes_;
};

TEST_F(Team, ThreeMachinesSetUpAsTheReadmeSaysClaimPlanAndDiscussOneTask) {
  const std::string coordinator_host = lab_->ip4(0);
  for (int i = 0; i < kMachines; ++i) {
    ASSERT_TRUE(install("node", machine_root(i))) << "machine " << i;
    fs::create_directories(machine_root(i) / "etc/vrek");
  }
  ASSERT_TRUE(install("coordinator", machine_root(0)));
  const fs::path bin0 = machine_root(0) / "usr/local/bin";
  ASSERT_TRUE(fs::exists(bin0 / "vrek-coordinator"));

  // The coordinator's machine: a key, the repositories, and an address the others reach.
  const std::string key = random_hex(32);
  const fs::path key_file = machine_root(0) / "etc/vrek/coordinator.key";
  write_secret(key_file, key);
  const std::string db = "VREK_COORDINATOR_DB=" + (machine_root(0) / "coordinator.db").string();
  for (const auto& repo : {std::vector<std::string>{"1", "acme", "widgets"}, {"2", "acme", "gadgets"}}) {
    std::vector<std::string> argv = {(bin0 / "vrek-coordinator").string(), "repo", "add"};
    argv.insert(argv.end(), repo.begin(), repo.end());
    argv.push_back("--ready-to-claim");
    ASSERT_EQ(Process(argv, {db}).wait(20s), 0);
  }
  Process& coordinator =
      start(0, {(bin0 / "vrek-coordinator").string(), "serve"},
            {db, "VREK_COORDINATOR_LISTEN=0.0.0.0:8080", "VREK_COORDINATOR_API_KEY_FILE=" + key_file.string(),
             "VREK_COORDINATOR_API_KEY"});
  ASSERT_TRUE(printed(coordinator, "listening on http://0.0.0.0:8080"))
      << coordinator.out() << coordinator.err();

  // The team's GitHub, whose reads trail its edits long enough that every node sees the newest
  // task unassigned and claims it, so that each gets the others' plans.
  const fs::path token_file = dir_.path() / "github-token";
  write_secret(token_file, "team-token-" + random_hex(8));
  Process& github = start(0,
                          {VREK_DEMO_SERVICES, "serve", "--listen", coordinator_host, "--token-file",
                           token_file.string(), "--github-port", "8081", "--no-ollama", "--lag-ms", "8000"},
                          {});
  ASSERT_TRUE(printed(github, "GitHub stand-in on")) << github.err();

  std::vector<Process*> nodes;
  for (int i = 0; i < kMachines; ++i) {
    // Each machine's own Ollama, where the node looks by default.
    Process& ollama = start(i, {VREK_DEMO_SERVICES, "serve", "--listen", "127.0.0.1", "--no-github"}, {});
    ASSERT_TRUE(printed(ollama, "Ollama stand-in on http://127.0.0.1:11434 (model phi3)")) << ollama.err();

    const fs::path etc = machine_root(i) / "etc/vrek";
    fs::copy_file(token_file, etc / "github-token");
    std::vector<std::string> env = clean_env(machine_root(i));
    env.insert(env.end(), {"VREK_TOLM_API_URL=http://" + coordinator_host + ":8080",
                           "VREK_TOLM_API_KEY=" + key, "VREK_AGENT_ID=login-" + std::to_string(i),
                           "VREK_GITHUB_TOKEN_FILE=" + (etc / "github-token").string(),
                           // The team's GitHub; and a poll every 2 s in place of 30 s, to be quick.
                           "GITHUB_API_URL=http://" + coordinator_host + ":8081/", "VREK_POLL_INTERVAL=2s"});
    nodes.push_back(&start(i, {(machine_root(i) / "usr/local/bin/vrek-node").string()}, env));
  }

  for (Process* n : nodes) {
    ASSERT_TRUE(printed(*n, "✅ Tolm API connected")) << n->out() << n->err();
    EXPECT_TRUE(printed(*n, "📊 Repository sync complete: 2 active repositories")) << n->out();
    ASSERT_TRUE(n->wait_signal_caught(SIGUSR1, 10s));
  }
  // Multicast DNS joined the three machines into one mesh: each node has the other two as
  // peers and in both topics' meshes.
  const std::string full_mesh =
      "📟 Summary: 2 connected peers; mesh vrek/coordination/v1 2, corvelle/meta-discussion/v1 2";
  for (Process* n : nodes) {
    bool joined = false;
    for (int attempt = 0; attempt < 30 && !joined; ++attempt) {
      n->signal(SIGUSR1);
      joined = n->wait_line([](const std::string& l) { return l.starts_with("📟 Summary: "); }, 2s)
                   .value_or("")
                   .starts_with(full_mesh);
      if (!joined) ::usleep(500'000);
    }
    EXPECT_TRUE(joined) << n->out();
  }

  // The newest task: claimed under each machine's login, the first report kept by the
  // coordinator, and every plan taken as feedback by the others across the machines.
  EXPECT_TRUE(printed(coordinator, "📌 claim of project 1: 201")) << coordinator.out();
  EXPECT_NE(coordinator.out().find("\"agent_id\":\"login-"), std::string::npos) << coordinator.out();
  EXPECT_TRUE(printed(github, "acme/widgets#2 assigned to login-")) << github.out();
  int planned = 0, took_feedback = 0;
  for (Process* n : nodes) {
    planned += printed(*n, "📝 Generated Plan for task #2:", 20s) ? 1 : 0;
    took_feedback += printed(*n, "🎯 Received peer feedback for task #2 in project 1.", 20s) ? 1 : 0;
  }
  EXPECT_GE(planned, 2);
  EXPECT_GE(took_feedback, 2);
}

}  // namespace
}  // namespace vrek::test
