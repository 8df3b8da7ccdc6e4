// test/e2e/integration_test.cpp: the repository work of the vrek-node binary end to end: nodes
// in network namespaces on one bridge, each with recording stand-ins for Tolm, GitHub and
// Ollama on its own loopback, and a js-libp2p GossipSub peer that answers plans. Every request
// the stand-ins saw is checked by the fixture when a test ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "integration_cluster.hpp"
#include "node_env.hpp"

namespace vrek::test {
namespace {

using integration::testing::issue;
using integration::testing::json_reply;
using integration::testing::repo_record;
using integration::testing::World;
using json = core::json::Value;
namespace fs = std::filesystem;

constexpr const char* kMeta = "corvelle/meta-discussion/v1";
constexpr const char* kPlanSentence =
    "Here is my proposed plan for this cross-repository task. What are your thoughts?";
constexpr const char* kTitle = "Fix <the> build & test";
constexpr const char* kBody = "It breaks";

bool js_ready() { return fs::exists(fs::path(VREK_INTEROP_DIR) / "node_modules"); }

// Ollama answers a plan prompt with `plan` and the n-th reply prompt (from 1) with reply(n).
void script_model(World& world, std::string plan, std::function<std::string(int)> reply) {
  auto replies = std::make_shared<std::atomic<int>>(0);
  world.generate.set([plan, reply, replies](const RecordedRequest& r) {
    const auto prompt = json::parse(r.body)["prompt"].get<std::string>();
    const std::string text = prompt.starts_with("You are an expert AI developer") ? plan : reply(++*replies);
    return json_reply(
        200,
        json{{"model", "phi3"}, {"created_at", "2026-12-21T10:00:00.5Z"}, {"response", text}, {"done", true}}
            .dump());
  });
}

std::string plan_prompt_of_issue_7() {
  return std::string(
             "You are an expert AI developer working on a distributed task from repository acme/widgets. "
             "Create a concise, step-by-step plan to resolve this GitHub issue. Issue Title: ") +
         kTitle + ". Issue Body: " + kBody + ". Project Context: https://git.example/acme/widgets";
}

std::string reply_prompt(const std::string& repository, const std::vector<std::string>& history) {
  std::string joined;
  for (const auto& h : history) joined += (joined.empty() ? "" : "\n") + h;
  return "You are an AI developer collaborating on a distributed task across multiple repositories. "
         "Repository: " +
         repository + ". Task: " + kTitle + ". Description: " + kBody + ". Conversation history:\n" + joined +
         "\n\nBased on the last message, provide a concise and helpful response for cross-repository "
         "coordination.";
}

bool from_node(const nlohmann::json& m, const ClusterNode& n) {
  return m.value("topic", "") == kMeta && m.value("from", "") == n.full_id;
}

nlohmann::json data_of(const nlohmann::json& m) {
  return nlohmann::json::parse(m.value("data", "{}"))["data"];
}

// The node's lines without those of its concurrent tasks (the status reporter and the
// repository loops), which may fall between the start-up's own lines.
std::vector<std::string> start_up_lines(ClusterNode& n) {
  std::vector<std::string> out;
  for (auto& l : n.lines()) {
    // The periodic reports come at 30 s, as a held health check ends: in any order with it.
    if (l.starts_with("📊 ") || l.starts_with("🐝 Vrek Node Status - ") || l.starts_with("   Connected to: ") ||
        l.starts_with("❌ Failed to get active repositories") || l.starts_with("✅ Added repository")) {
      continue;
    }
    out.push_back(std::move(l));
  }
  return out;
}

// The status updates that `node`'s Tolm received, decoded.
std::vector<json> status_updates(const ClusterNode& node) {
  std::vector<json> out;
  for (const auto& r : node.world->tolm.requests()) {
    if (r.method == "PUT" && r.path == "/api/vrek/projects/1/status") out.push_back(json::parse(r.body));
  }
  return out;
}

class NodeClusterWithJs : public NodeCluster {
 protected:
  // A node in namespace 0 and the js peer in namespace 1, connected; Tolm lists acme/widgets
  // as project 1, GitHub offers issue 7 once the mesh stands, and the node has published its
  // plan, which the js peer received.
  void plan_with_js_peer(std::function<std::string(int)> reply) {
    make_lab(2);
    World& world = world_in(0, {repo_record(1, "acme", "widgets")});
    script_model(world, "1. Reproduce\n2. Fix", std::move(reply));
    node_ = &start_node(0, {.agent_id = "agent-e2e"});
    js_peer_ = &start_js(1);
    ASSERT_TRUE(js_peer_->ok());
    ASSERT_TRUE(js_peer_->wait_subscribed(node_->full_id, kMeta, 30s)) << node_->process->out();
    std::this_thread::sleep_for(500ms);  // and the js peer's subscriptions reach the node
    offer_issues(world, "acme", "widgets", {issue(7, kTitle, kBody)});
    ASSERT_TRUE(js_peer_->wait_message([&](const nlohmann::json& m) { return from_node(m, *node_); }))
        << node_->process->out();
  }

  void js_says(const nlohmann::json& data) { js_peer_->publish(kMeta, meta_envelope(js_peer_->id(), data)); }
  std::size_t replies_from_node() {
    std::size_t n = 0;
    for (const auto& m : js_peer_->messages())
      n += from_node(m, *node_) && !data_of(m).contains("plan") ? 1 : 0;
    return n;
  }

  ClusterNode* node_ = nullptr;
  JsPeer* js_peer_ = nullptr;
};

// The road of a task: registry, claim on GitHub and at Tolm, plan, publication; a
// js-libp2p peer answers with a signed message (after messages the node must ignore), and our
// second node, which planned the same issue, answers as well; the node replies to each.
TEST_F(NodeClusterWithJs, NodeClaimsPlansAndRepliesToAJsPeerAndToOurSecondNode) {
  if (!js_ready()) GTEST_SKIP() << "npm packages of test/interop not installed";
  make_lab(3);
  const std::vector<json> repos = {repo_record(1, "acme", "widgets")};
  World& wa = world_in(0, repos);
  World& wb = world_in(1, repos);
  script_model(wa, "1. Reproduce <it>\n2. Fix & test", [](int n) { return "A-REPLY-" + std::to_string(n); });
  // The second node's second reply asks for a human: it escalates and the talk ends.
  script_model(wb, "B-PLAN", [](int n) { return n == 1 ? std::string("B-REPLY-1") : "This needs a Human"; });
  const std::string agent = "node-a<1>&";
  ClusterNode& a = start_node(0, {.agent_id = agent});
  ClusterNode& b = start_node(1, {.agent_id = "node-b"});
  JsPeer& js = start_js(2);
  ASSERT_TRUE(js.ok());
  ASSERT_TRUE(js.wait_subscribed(a.full_id, kMeta, 30s) && js.wait_subscribed(b.full_id, kMeta, 30s));
  ASSERT_TRUE(wait_connected(a, b)) << a.process->out() << b.process->out();

  // The registry, then the claim and the plan.
  ASSERT_TRUE(a.wait_prefix("📊 Repository sync complete: 1 active repositories"));
  offer_issues(wa, "acme", "widgets", {issue(7, kTitle, kBody)});
  auto plan = js.wait_message([&](const nlohmann::json& m) { return from_node(m, a); });
  ASSERT_TRUE(plan) << a.process->out();
  const auto envelope = nlohmann::json::parse(plan->value("data", "{}"));
  EXPECT_EQ(envelope["type"], "meta_discussion");
  EXPECT_EQ(envelope["from"], a.full_id);
  EXPECT_EQ(envelope["data"], (nlohmann::json{{"project_id", 1},
                                              {"issue_id", 7},
                                              {"repository", "acme/widgets"},
                                              {"message", kPlanSentence},
                                              {"plan", "1. Reproduce <it>\n2. Fix & test"},
                                              {"git_url", "https://git.example/acme/widgets"}}));
  const std::vector<std::string> road = {
      "✅ Added repository: acme/widgets (Project ID: 1)",
      "📊 Repository sync complete: 1 active repositories",
      "🔍 Polling 1 repositories for available tasks...",
      "📋 Found 1 total available tasks across all repositories",
      "🌿 Created task branch: vrek/task-7-" + agent,
      std::string("✋ Claimed task #7 from acme/widgets: ") + kTitle,
      std::string("🚀 Starting execution of task #7 from acme/widgets: ") + kTitle,
      "📝 Generated Plan for task #7:",
      "1. Reproduce <it>",
      "2. Fix & test",
  };
  long previous = -1;
  for (const auto& line : road) {
    const long at = a.index_of(line);
    EXPECT_GT(at, previous) << line << "\n" << a.process->out();
    previous = at;
  }
  ASSERT_EQ(prompts(a).size(), 1u);
  EXPECT_EQ(prompts(a)[0], plan_prompt_of_issue_7());
  // GitHub first, then the report to Tolm, for the listed issue.
  const auto claims = requests(wa.tolm, "POST", "/api/vrek/projects/1/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(json::parse(claims[0].body)["task_id"], 7);
  ASSERT_EQ(requests(wa.github, "PATCH", "/repos/acme/widgets/issues/7").size(), 1u);
  ASSERT_EQ(requests(wa.github, "POST", "/repos/acme/widgets/git/refs").size(), 1u);

  // Messages the node must ignore, then the js peer's answer with fractional numbers.
  for (const auto& data : std::vector<nlohmann::json>{
           {{"project_id", "1"}, {"issue_id", 7}, {"message", "id as a string"}},
           {{"project_id", 1}, {"message", "no issue"}},
           {{"project_id", 1}, {"issue_id", 8}, {"message", "a task the node did not plan"}},
           {{"project_id", 1e300}, {"issue_id", 7}, {"message", "out of range"}},
           {{"project_id", -1}, {"issue_id", 7}, {"message", "negative"}},
           {{"project_id", 1}, {"issue_id", 7.0e19}, {"message", "beyond 64 bits"}},
       }) {
    js.publish(kMeta, meta_envelope(js.id(), data));
  }
  js.publish(kMeta, R"({"type":"meta_discussion","from":")" + js.id() +
                        R"(","timestamp":"2026-12-21T10:00:00Z","data":[1,7]})");
  const std::string answer = "Looks good; add a test for <edge> & cases";
  js.publish(kMeta, meta_envelope(js.id(), {{"project_id", 1.9},
                                            {"issue_id", 7.2},
                                            {"repository", "acme/widgets"},
                                            {"message", answer}}));
  auto reply = js.wait_message(
      [&](const nlohmann::json& m) { return from_node(m, a) && !data_of(m).contains("plan"); });
  ASSERT_TRUE(reply) << a.process->out();
  EXPECT_EQ(
      data_of(*reply),
      (nlohmann::json{
          {"project_id", 1}, {"issue_id", 7}, {"repository", "acme/widgets"}, {"message", "A-REPLY-1"}}));
  EXPECT_EQ(a.count_prefix("🎯 Received peer feedback for task #7 in project 1. Generating response..."), 1u)
      << a.process->out();
  EXPECT_EQ(a.count_prefix("💬 Sending response for task #7 in project 1..."), 1u);
  ASSERT_EQ(prompts(a).size(), 2u);
  // The entry names the neighbour that handed the message on: the js peer itself, or node B
  // when B's copy came first.
  const std::string plan_entry = "Plan by " + agent + " (acme/widgets): 1. Reproduce <it>\n2. Fix & test";
  const std::string direct = reply_prompt(
      "acme/widgets", {plan_entry, "Response from " + js.short_id() + " (acme/widgets): " + answer});
  const std::string relayed = reply_prompt(
      "acme/widgets", {plan_entry, "Response from " + b.short_id + " (acme/widgets): " + answer});
  EXPECT_TRUE(prompts(a)[1] == direct || prompts(a)[1] == relayed) << prompts(a)[1];

  // Our second node plans the same issue: its plan and its one reply reach the node, which
  // answers both; its second reply asks for a human, so it escalates and publishes no more.
  offer_issues(wb, "acme", "widgets", {issue(7, kTitle, kBody)});
  ASSERT_TRUE(b.wait_prefix("✅ Task #7 in project 1 escalated for human intervention")) << b.process->out();
  ASSERT_TRUE(eventually([&] {
    return a.count_prefix("💬 Sending response for task #7 in project 1...") == 3;
  })) << a.process->out();
  std::this_thread::sleep_for(1s);  // nothing more may come
  EXPECT_EQ(a.count_prefix("💬 Sending response for task #7 in project 1..."), 3u);
  EXPECT_EQ(b.count_prefix("💬 Sending response for task #7 in project 1..."), 1u) << b.process->out();
  ASSERT_EQ(prompts(a).size(), 4u);
  // B's messages came from B, or by way of the js peer, which relays them.
  const auto has_entry = [&](const std::string& text) {
    const std::string p = prompts(a)[3];  // a copy: prompts() returns a new vector
    return p.find("\nResponse from " + b.short_id + " (acme/widgets): " + text) != std::string::npos ||
           p.find("\nResponse from " + js.short_id() + " (acme/widgets): " + text) != std::string::npos;
  };
  EXPECT_TRUE(has_entry(kPlanSentence)) << prompts(a)[3];
  EXPECT_TRUE(has_entry("B-REPLY-1")) << prompts(a)[3];
  const auto updates = status_updates(b);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["results"], (json{{"conversation_length", 3},
                                         {"escalated_by", "node-b"},
                                         {"escalation_reason", "This needs a Human"}}));
  EXPECT_TRUE(status_updates(a).empty());
}

// A reply that holds a keyword (in capitals) escalates at once: the status update reaches
// Tolm, the reply is not published, and later messages for the task are ignored.
TEST_F(NodeClusterWithJs, KeywordInTheReplyEscalatesWithTheStatusUpdate) {
  if (!js_ready()) GTEST_SKIP() << "npm packages of test/interop not installed";
  ASSERT_NO_FATAL_FAILURE(plan_with_js_peer([](int) { return "We are STUCK on the <build>"; }));
  js_says(
      {{"project_id", 1}, {"issue_id", 7}, {"repository", "acme/widgets"}, {"message", "How is it going?"}});
  ASSERT_TRUE(node_->wait_prefix("✅ Task #7 in project 1 escalated for human intervention"))
      << node_->process->out();
  EXPECT_GE(node_->index_of("✅ Task #7 in project 1 escalated for human intervention"),
            node_->index_of("🚨 Escalating task #7 in project 1 for human review."));
  EXPECT_GE(node_->index_of("🚨 Escalating task #7 in project 1 for human review."), 0);
  const auto updates = status_updates(*node_);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["status"], "escalated");
  EXPECT_EQ(updates[0]["results"], (json{{"conversation_length", 2},
                                         {"escalated_by", "agent-e2e"},
                                         {"escalation_reason", "We are STUCK on the <build>"}}));
  // An escalated conversation takes no more messages.
  js_says({{"project_id", 1}, {"issue_id", 7}, {"message", "Still there?"}});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(prompts(*node_).size(), 2u);
  EXPECT_EQ(node_->count_prefix("🎯 Received peer feedback"), 1u);
  EXPECT_EQ(node_->count_prefix("💬 Sending response"), 0u);
  EXPECT_EQ(replies_from_node(), 0u);
}

// With no keyword the node answers eight peer messages; the ninth brings the history to
// ten entries and escalates.
TEST_F(NodeClusterWithJs, TenthHistoryEntryEscalatesWithTheStatusUpdate) {
  if (!js_ready()) GTEST_SKIP() << "npm packages of test/interop not installed";
  ASSERT_NO_FATAL_FAILURE(plan_with_js_peer([](int n) { return "Reply " + std::to_string(n); }));
  for (int i = 1; i <= 8; ++i) {
    js_says({{"project_id", 1},
             {"issue_id", 7},
             {"repository", "acme/widgets"},
             {"message", "Note " + std::to_string(i)}});
    ASSERT_TRUE(eventually([&] { return replies_from_node() == static_cast<std::size_t>(i); }))
        << "reply " << i << "\n"
        << node_->process->out();
  }
  EXPECT_TRUE(status_updates(*node_).empty());
  js_says({{"project_id", 1}, {"issue_id", 7}, {"repository", "acme/widgets"}, {"message", "Note 9"}});
  ASSERT_TRUE(node_->wait_prefix("✅ Task #7 in project 1 escalated for human intervention"))
      << node_->process->out();
  const auto updates = status_updates(*node_);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(
      updates[0]["results"],
      (json{{"conversation_length", 10}, {"escalated_by", "agent-e2e"}, {"escalation_reason", "Reply 9"}}));
  // The last prompt held the plan and the nine messages.
  const auto all = prompts(*node_);
  ASSERT_EQ(all.size(), 10u);
  std::size_t entries = 0;
  for (auto at = all.back().find("\nResponse from "); at != std::string::npos;
       at = all.back().find("\nResponse from ", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 9u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(replies_from_node(), 8u);
}

// A node without a token runs no integration: a meta-discussion message for any task goes to
// messaging's default handling, and the coordinator hears nothing after the health check.
TEST_F(NodeCluster, NodeWithoutATokenLeavesMetaDiscussionToTheDefaultHandling) {
  if (!js_ready()) GTEST_SKIP() << "npm packages of test/interop not installed";
  make_lab(2);
  world_in(0, {repo_record(1, "acme", "widgets")});
  ClusterNode& n = start_node(0, {.token = std::string("\n")});
  JsPeer& js = start_js(1);
  ASSERT_TRUE(js.ok());
  ASSERT_TRUE(js.wait_subscribed(n.full_id, kMeta, 30s)) << n.process->out();
  std::this_thread::sleep_for(500ms);  // and the js peer's subscriptions reach the node
  js.publish(kMeta, meta_envelope(js.id(), {{"project_id", 1}, {"issue_id", 7}, {"message", "hi"}}));
  EXPECT_TRUE(n.wait_line([&](const std::string& l) {
    return l == "🎯 Default Corvelle Handler [meta_discussion] from " + js.short_id() +
                    ": map[issue_id:7 message:hi project_id:1]";
  })) << n.process->out();
  EXPECT_EQ(n.count_prefix("🎯 Received peer feedback"), 0u);
  EXPECT_EQ(n.world->tolm.request_count(), 1u);
  EXPECT_EQ(n.world->github.request_count(), 0u);
  EXPECT_EQ(n.world->ollama.request_count(), 0u);
}

// Start-up without a token, and with a coordinator that is down: the lines in order, and
// the requests that follow (none beyond the health check without a token).
struct BringUpCase {
  const char* name;
  std::optional<std::string> token;  // none: the token file is a directory
  bool coordinator_down;
  std::vector<std::string> lines;  // right after the start-up report, in this order
};

void PrintTo(const BringUpCase& c, std::ostream* os) { *os << c.name; }

class NodeBringUp : public NodeCluster, public ::testing::WithParamInterface<BringUpCase> {};

TEST_P(NodeBringUp, LinesAndRequestsAsTheTokenAndTheCoordinatorAllow) {
  const auto& c = GetParam();
  make_lab(1);
  World& world = world_in(0);
  if (c.coordinator_down) {
    world.tolm.set_handler(RecordingServer::reply_with(json_reply(503, "down")));
    world.active.reply(json_reply(503, "down"));
  }
  ClusterNode& n = start_node(0, {.token = c.token});
  ASSERT_TRUE(n.wait_prefix("🎯 Corvelle collaborative reasoning enabled")) << n.process->out();
  std::vector<std::string> want;
  for (auto line : c.lines) {
    if (auto at = line.find("{agent}"); at != std::string::npos) line.replace(at, 7, n.agent_id);
    want.push_back(line);
  }
  const auto lines = start_up_lines(n);
  const long first = index_in(
      lines, "📡 PubSub initialized - Vrek: vrek/coordination/v1, Corvelle: corvelle/meta-discussion/v1");
  ASSERT_GE(first, 0) << n.process->out();
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_LT(static_cast<std::size_t>(first) + 1 + i, lines.size());
    const std::string& got = lines[static_cast<std::size_t>(first) + 1 + i];
    if (want[i].ends_with("...")) {
      EXPECT_TRUE(got.starts_with(want[i].substr(0, want[i].size() - 3))) << got;
    } else {
      EXPECT_EQ(got, want[i]);
    }
  }
  EXPECT_EQ(lines[static_cast<std::size_t>(first) + 1 + want.size()],
            "🔍 Listening for peers on local network...");
  // Several poll intervals: a node without a token asks nothing more of anyone.
  std::this_thread::sleep_for(1500ms);
  const auto tolm = n.world->tolm.requests();
  ASSERT_FALSE(tolm.empty());
  EXPECT_EQ(tolm[0].path, "/health");
  if (!c.token || c.token->find_first_not_of(" \t\r\n") == std::string::npos) {
    EXPECT_EQ(tolm.size(), 1u);
    EXPECT_EQ(n.world->github.request_count(), 0u);
    EXPECT_EQ(n.world->ollama.request_count(), 0u);
    EXPECT_EQ(n.count_prefix("🔗 Starting Tolm-GitHub integration"), 0u);
  } else {
    // The coordinator is asked for its list all the same.
    EXPECT_EQ(requests(n.world->tolm, "GET", "/api/vrek/active-repos").size(), 1u);
    EXPECT_TRUE(
        n.wait_prefix("❌ Failed to get active repositories: API request failed with status 503: down"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeBringUp,
    ::testing::Values(
        BringUpCase{"WhiteSpaceToken",
                    std::string(" \n\t \n"),
                    false,
                    {"✅ Tolm API connected", "🔧 Repository integration skipped - no GitHub token"}},
        BringUpCase{
            "UnreadableTokenFile",
            std::nullopt,
            false,
            {"✅ Tolm API connected", "⚠️ GitHub token not available: failed to read GitHub token: ...",
             "🔧 Repository integration disabled", "🔧 Repository integration skipped - no GitHub token"}},
        BringUpCase{
            "CoordinatorDownWithToken",
            std::string(kGitHubToken),
            true,
            {"⚠️ Tolm API not accessible: Tolm API health check failed with status: 503 (GET http://...",
             "🔧 Continuing in standalone mode", "🔗 Starting Tolm-GitHub integration for agent: {agent}",
             "✅ Dynamic repository integration active"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A coordinator that accepts the connection and never answers holds start-up for the
// client's 30 s limit; then the not-accessible lines come and start-up goes on. (~35 s.)
TEST_F(NodeCluster, SilentCoordinatorHoldsStartUpThirtySecondsThenStartUpGoesOn) {
  make_lab(1);
  World& world = world_in(0);
  world.tolm.set_handler(world.tolm.hold());
  world.active.set(world.tolm.hold());
  ClusterNode& n = start_node(0);
  ASSERT_TRUE(world.tolm.wait_for_requests(1, 20s));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(n.wait_prefix("⚠️ Tolm API not accessible: health check request failed: ", 45s))
      << n.process->out();
  const auto held = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(held, 29s);
  EXPECT_LE(held, 35s);
  ASSERT_TRUE(n.wait_prefix("🎯 Corvelle collaborative reasoning enabled")) << n.process->out();
  const auto lines = start_up_lines(n);
  const long warned = index_in(lines, "🔧 Continuing in standalone mode");
  EXPECT_GT(warned, 0);
  EXPECT_EQ(index_in(lines, "🔗 Starting Tolm-GitHub integration for agent: " + n.agent_id), warned + 1);
  EXPECT_EQ(index_in(lines, "✅ Dynamic repository integration active"), warned + 2);
  EXPECT_EQ(index_in(lines, "🔍 Listening for peers on local network..."), warned + 3);
  std::cout << "start-up held for " << std::chrono::duration_cast<std::chrono::milliseconds>(held).count()
            << " ms\n";
}

// Two nodes that planned the same issue take each other's messages as feedback and answer
// them until one has ten entries and escalates; then the talk ends.
TEST_F(NodeCluster, TwoNodesThatPlannedTheSameIssueAnswerEachOtherUntilOneEscalates) {
  make_lab(2);
  const std::vector<json> repos = {repo_record(1, "acme", "widgets")};
  World& wa = world_in(0, repos);
  World& wb = world_in(1, repos);
  script_model(wa, "A-PLAN", [](int n) { return "A says " + std::to_string(n); });
  script_model(wb, "B-PLAN", [](int n) { return "B says " + std::to_string(n); });
  ClusterNode& a = start_node(0, {.agent_id = "agent-a"});
  ClusterNode& b = start_node(1, {.agent_id = "agent-b"});
  ASSERT_TRUE(wait_connected(a, b)) << a.process->out() << b.process->out();
  offer_issues(wa, "acme", "widgets", {issue(7, kTitle, kBody)});
  offer_issues(wb, "acme", "widgets", {issue(7, kTitle, kBody)});
  const std::string escalated = "✅ Task #7 in project 1 escalated for human intervention";
  ASSERT_TRUE(eventually([&] { return a.index_of(escalated) >= 0 || b.index_of(escalated) >= 0; }, 40s))
      << a.process->out() << b.process->out();
  // The talk ends: no new model call on either side for a while.
  std::size_t calls = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::size_t now = prompts(a).size() + prompts(b).size();
        if (now != calls) {
          calls = now;
          std::this_thread::sleep_for(1s);
          return false;
        }
        return true;
      },
      30s));
  int escalations = 0;
  for (ClusterNode* n : {&a, &b}) {
    SCOPED_TRACE(n->agent_id);
    const auto updates = status_updates(*n);
    if (updates.empty()) continue;
    ++escalations;
    ASSERT_EQ(updates.size(), 1u);
    const auto& results = updates[0]["results"];
    EXPECT_EQ(results["conversation_length"], 10);
    EXPECT_EQ(results["escalated_by"], n->agent_id);
    const auto all = prompts(*n);
    // The plan, then one call per peer message up to the tenth entry; the last reply is the
    // reason and was not published.
    ASSERT_EQ(all.size(), 10u);
    const std::string prefix = n == &a ? "A says " : "B says ";
    EXPECT_EQ(results["escalation_reason"], prefix + "9");
    EXPECT_EQ(n->count_prefix("💬 Sending response for task #7 in project 1..."), 8u);
    EXPECT_EQ(n->count_prefix("🚨 Escalating task #7 in project 1 for human review."), 1u);
  }
  EXPECT_GE(escalations, 1);
}

// A project that leaves the coordinator's list is removed at the next refresh and no
// longer polled; listed again, it comes back.
TEST_F(NodeCluster, ProjectRemovedFromTheCoordinatorsListStopsBeingPolled) {
  make_lab(1);
  World& world = world_in(0, {repo_record(1, "acme", "widgets"), repo_record(2, "acme", "gadgets")});
  ClusterNode& n = start_node(0, {.poll_interval = "200ms", .sync_interval = "1s"});
  ASSERT_TRUE(n.wait_prefix("📊 Repository sync complete: 2 active repositories")) << n.process->out();
  auto listings = [&](const std::string& repo) {
    return requests(world.github, "GET", "/repos/acme/" + repo + "/issues").size();
  };
  ASSERT_TRUE(eventually([&] { return listings("gadgets") >= 2; })) << n.process->out();

  world.active.reply(json_reply(200, integration::testing::repos_body({repo_record(1, "acme", "widgets")})));
  ASSERT_TRUE(n.wait_prefix("🗑️ Removed inactive repository (Project ID: 2)")) << n.process->out();
  ASSERT_TRUE(n.wait_prefix("📊 Repository sync complete: 1 active repositories"));
  // A poll that took its snapshot before the removal may still list the project; one that
  // starts after it does not.
  const std::size_t widgets = listings("widgets");
  ASSERT_TRUE(eventually([&] { return listings("widgets") >= widgets + 2; }));
  const std::size_t gadgets = listings("gadgets");
  ASSERT_TRUE(eventually([&] { return listings("widgets") >= widgets + 8; }));
  EXPECT_EQ(listings("gadgets"), gadgets);
  EXPECT_EQ(n.count_prefix("🗑️ Removed inactive repository"), 1u);
  EXPECT_TRUE(n.wait_prefix("🔍 Polling 1 repositories for available tasks..."));

  // Listed again: registered anew (with a new access check) and polled again.
  const std::size_t checks = requests(world.github, "GET", "/repos/acme/gadgets").size();
  world.active.reply(json_reply(200, integration::testing::repos_body({repo_record(1, "acme", "widgets"),
                                                                       repo_record(2, "acme", "gadgets")})));
  ASSERT_TRUE(eventually([&] {
    return n.count_prefix("✅ Added repository: acme/gadgets (Project ID: 2)") == 2;
  })) << n.process->out();
  EXPECT_EQ(requests(world.github, "GET", "/repos/acme/gadgets").size(), checks + 1);
  EXPECT_TRUE(eventually([&] { return listings("gadgets") > gadgets; }));
  // The refresh ran about once a second throughout.
  EXPECT_GE(requests(world.tolm, "GET", "/api/vrek/active-repos").size(), 3u);
}

// The two opt-in periods: a value that is not a positive duration stops the start-up as a
// configuration error.
TEST(IntervalSettings, BadValueIsAFatalConfigurationError) {
  if (!can_make_netns()) GTEST_SKIP() << "needs root for a network namespace";
  const NodeDir dir("vrek-e2e-int");
  ASSERT_FALSE(dir.path().empty());
  const struct {
    std::string setting;
    std::string error;
  } cases[] = {
      {"VREK_POLL_INTERVAL=abc", "VREK_POLL_INTERVAL: time: invalid duration \"abc\""},
      {"VREK_POLL_INTERVAL=5", "VREK_POLL_INTERVAL: time: missing unit in duration \"5\""},
      {"VREK_POLL_INTERVAL=-1s", "VREK_POLL_INTERVAL: must be positive, not \"-1s\""},
      {"VREK_REPOSITORY_SYNC_INTERVAL=0s", "VREK_REPOSITORY_SYNC_INTERVAL: must be positive, not \"0s\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Process p({VREK_NODE_BINARY}, node_env(dir.path(), {c.setting}), true);
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_EQ(p.out(), "🚀 Starting Vrek + Corvelle P2P Task Coordination System...\n");
    const std::regex fatal(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to load configuration: (.*)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(p.err(), m, fatal)) << p.err();
    EXPECT_EQ(m[1].str(), c.error);
  }
}

}  // namespace
// Run as against a real repository: a pull request among the issues is never claimed, the
// claim is renewed, and a restart with the identity file and the state directory is the same
// peer, holds the task again without claiming it twice, and gives it up at an orderly exit.
TEST_F(NodeCluster, KeptIdentityAndStateSurviveARestartAndAnOrderlyExitReleasesTheTask) {
  make_lab(1);
  World& world = world_in(0, {repo_record(1, "acme", "widgets")});
  json pull = issue(6, "A pull request");
  pull["pull_request"] = {{"url", "https://api.github.example/repos/acme/widgets/pulls/6"}};
  offer_issues(world, "acme", "widgets", {pull, issue(7, kTitle, kBody)});
  const fs::path kept = dir_ / "kept";
  fs::create_directories(kept);
  NodeSettings settings{
      .agent_id = "agent-e2e",
      .poll_interval = "200ms",
      .env = {"VREK_IDENTITY_FILE=" + (kept / "identity.key").string(),
              "VREK_STATE_DIR=" + (kept / "state").string(), "VREK_CLAIM_RENEW_INTERVAL=300ms"}};
  ClusterNode& first = start_node(0, settings);
  ASSERT_TRUE(first.wait_prefix("🌿 Created task branch: vrek/task-7-agent-e2e")) << first.process->out();
  ASSERT_TRUE(first.wait_prefix("📝 Generated Plan for task #7:"));
  auto claims = [&] { return requests(world.tolm, "POST", "/api/vrek/projects/1/claim").size(); };
  ASSERT_TRUE(eventually([&] { return claims() >= 3; })) << "renewals";
  struct stat st {};
  ASSERT_EQ(::stat((kept / "identity.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  first.process->signal(SIGTERM);
  EXPECT_EQ(first.process->wait(10s), 0);
  // Without VREK_RELEASE_ON_EXIT the claim stays as it is.
  EXPECT_TRUE(requests(world.tolm, "POST", "/api/vrek/projects/1/release").empty());
  // The first run's requests checked, the second starts with clean records; GitHub now lists
  // issue 7 as open again, and the restarted node must still not claim it.
  expect_requests_as_sent(first);
  world.tolm.clear_requests();
  world.github.clear_requests();
  world.ollama.clear_requests();

  settings.env.push_back("VREK_RELEASE_ON_EXIT=1");
  ClusterNode& second = start_node(0, settings);
  EXPECT_EQ(second.full_id, first.full_id);
  ASSERT_TRUE(second.wait_prefix("♻️ Resumed task #7 from acme/widgets: " + std::string(kTitle) +
                                 " (1 conversation entries)"))
      << second.process->out();
  const std::size_t before = claims();
  ASSERT_TRUE(eventually([&] { return claims() >= before + 2; })) << "the resumed task is renewed";
  ASSERT_TRUE(second.wait_prefix("🔍 Polling 1 repositories"));
  ASSERT_TRUE(second.process->wait_signal_caught(SIGTERM, 10s));
  second.process->signal(SIGTERM);
  EXPECT_EQ(second.process->wait(10s), 0);
  EXPECT_EQ(second.count_prefix("↩️ Released task #7 in acme/widgets on GitHub"), 1u)
      << second.process->out();
  EXPECT_TRUE(requests(world.github, "PATCH", "/repos/acme/widgets/issues/7").empty());
  EXPECT_TRUE(requests(world.github, "PATCH", "/repos/acme/widgets/issues/6").empty());
  EXPECT_EQ(requests(world.github, "DELETE", "/repos/acme/widgets/issues/7/assignees").size(), 1u);
  EXPECT_EQ(requests(world.github, "DELETE", "/repos/acme/widgets/issues/7/labels/in-progress").size(), 1u);
  const auto released = requests(world.tolm, "POST", "/api/vrek/projects/1/release");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(json::parse(released[0].body)["task_id"], 7);
}

}  // namespace vrek::test
