// integration/failing_services_test.cpp: Tolm, GitHub and Ollama stand-ins that go wrong in
// each of the ways outside services do (no answer, 500, a connection closed mid-body, an
// answer that is not JSON, a rate limit): the integration prints its line, keeps its
// registry and conversations, goes on with the next step, and asks no service again before
// its next tick or message.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "integration/stand_ins.hpp"
#include "integration/tolm_integration.hpp"
#include "libp2p/crypto/key.hpp"

namespace vrek::integration {
namespace {

using json = core::json::Value;
using namespace std::chrono_literals;
using test::RecordedRequest;
using testing::json_reply;
using testing::repo_record;
using testing::repos_body;
using testing::World;

// The time limits of Tolm and Ollama calls, shortened from 30 s and 60 s.
constexpr auto kLimit = 300ms;

enum class Fault { kNoAnswer, kServerError, kCutMidBody, kNotJson, kRateLimited };

struct FaultCase {
  Fault fault;
  const char* name;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The wall clock of the GitHub client's rate-limit memory, moved by the test.
struct ManualWallClock {
  std::atomic<std::int64_t> seconds{1'800'000'000};
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load()));
  }
};

// The integration on stand-ins that answer well until a test makes them fail with `fault_`;
// project 5 (o/r) is registered.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.active.reply(json_reply(200, repos_body({repo_record(5, "o", "r")})));
    Services s = world_.services();
    s.reasoning.timeout = kLimit;
    s.github.clock = [this] { return clock_.now(); };
    auto tolm = std::make_shared<const tolm::TolmClient>(
        tolm::NewTolmClient(world_.tolm.base_url(), "tolm-key", kLimit));
    in_ = NewTolmIntegration(root_.ctx, tolm, testing::kToken, world_.messaging, world_.config(), s);
    in_->syncRepositories();
    ASSERT_EQ(in_->registered_projects(), std::vector<std::int64_t>{5});
    world_.messaging->SetCorvelleMessageHandler(
        [this](const messaging::Message& m, const libp2p::crypto::PeerId& p) {
          in_->handleMetaDiscussion(m, p);
        });
    world_.lines->clear();
  }
  void TearDown() override {
    root_.cancel();
    world_.tolm.release_held();
    world_.github.release_held();
    world_.ollama.release_held();
    EXPECT_TRUE(in_->wait_for_tasks(testing::kWait));
  }

  Fault fault() const { return fault_; }

  // What a failing `server` answers with. A rate limit is GitHub's: 403 with no request
  // left until the reset, or 429 for a secondary limit with its wait; other services get a
  // plain 429 with Retry-After.
  test::Handler failing(test::RecordingServer& server, bool github = false) const {
    switch (fault()) {
      case Fault::kNoAnswer: return server.hold(json_reply(200, "{}"));
      case Fault::kServerError:
        return test::RecordingServer::reply_with(json_reply(500, R"({"message":"Internal failure"})"));
      case Fault::kCutMidBody:
        return test::RecordingServer::reply_with(
            test::cut_after(json_reply(200, repos_body({repo_record(6, "o", "other")})), 12));
      case Fault::kNotJson:
        return test::RecordingServer::reply_with(
            test::Reply{200, {}, "<html>Bad gateway</html>", "text/html"});
      case Fault::kRateLimited: break;
    }
    const std::string reset = std::to_string(clock_.seconds.load() + 60);
    if (github) {
      return test::RecordingServer::reply_with(test::Reply{
          403,
          {{"X-RateLimit-Limit", "5000"}, {"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", reset}},
          R"({"message":"API rate limit exceeded for user."})",
          "application/json"});
    }
    return test::RecordingServer::reply_with(
        test::Reply{429, {{"Retry-After", "60"}}, R"({"message":"slow down"})", "application/json"});
  }

  // A conversation as a plan leaves it: project 5, issue 3.
  void planned() {
    in_->executeTask(task(3));
    ASSERT_TRUE(world_.messaging->wait_published(1));
    world_.lines->clear();
  }

  static EnhancedTask task(std::int64_t number) {
    EnhancedTask t;
    t.Number = number;
    t.Title = "T" + std::to_string(number);
    t.ProjectID = 5;
    t.GitURL = "https://git.example/o/r";
    t.Repository.ProjectID = 5;
    t.Repository.Owner = "o";
    t.Repository.Repository = "r";
    return t;
  }

  void feedback(const std::string& text) {
    messaging::Message m;
    m.Type = "meta_discussion";
    m.Data = {{"project_id", 5}, {"issue_id", 3}, {"message", text}, {"repository", "o/r"}};
    libp2p::crypto::ensure_sodium();
    world_.messaging->deliver(
        m, libp2p::crypto::PeerId::from_public_key(libp2p::crypto::KeyPair::generate().public_key()));
  }

  std::size_t count(const test::RecordingServer& server, const std::string& method,
                    const std::string& path) const {
    return World::requests_to(server, method, path).size();
  }

  // The one line starting with `prefix`, or empty.
  std::string line(std::string_view prefix) const {
    for (const auto& l : world_.lines->all()) {
      if (l.starts_with(prefix)) return l;
    }
    return {};
  }

  Fault fault_ = Fault::kServerError;
  core::CancellableContext root_ = core::WithCancel(core::Context::Background());
  World world_;
  ManualWallClock clock_;
  std::shared_ptr<TolmIntegration> in_;
};

class FailingServices : public StandIns, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    fault_ = GetParam().fault;
    StandIns::SetUp();
  }
};

// The cause each fault leaves in the line, after the operation's own prefix.
std::string tolm_cause(Fault f, std::string_view status_prefix) {
  switch (f) {
    case Fault::kNoAnswer: return "failed to execute request: ";
    case Fault::kServerError:
      return fmt::format("{} 500: {{\"message\":\"Internal failure\"}}", status_prefix);
    case Fault::kRateLimited: return fmt::format("{} 429: {{\"message\":\"slow down\"}}", status_prefix);
    default: return "";
  }
}

// Tolm fails after the first synchronisation: the registry stays as it was, the claim and
// the plan go on without the report, the escalation is made without the update; one request
// per step, none repeated.
TEST_P(FailingServices, Coordinator) {
  planned();
  world_.active.set(failing(world_.tolm));
  world_.claim.set(failing(world_.tolm));
  world_.status.set(failing(world_.tolm));

  in_->syncRepositories();
  const std::string sync_line = line("❌ Failed to get active repositories: ");
  ASSERT_FALSE(sync_line.empty());
  switch (fault()) {
    case Fault::kNoAnswer:
      EXPECT_TRUE(sync_line.starts_with("❌ Failed to get active repositories: failed to execute request: "))
          << sync_line;
      break;
    case Fault::kServerError:
    case Fault::kRateLimited:
      EXPECT_EQ(sync_line, "❌ Failed to get active repositories: " +
                               tolm_cause(fault(), "API request failed with status") + "\n");
      break;
    case Fault::kCutMidBody:
    case Fault::kNotJson:
      EXPECT_TRUE(sync_line.starts_with("❌ Failed to get active repositories: failed to decode response: "))
          << sync_line;
      break;
  }
  EXPECT_EQ(in_->registered_projects(), std::vector<std::int64_t>{5});
  EXPECT_EQ(count(world_.tolm, "GET", "/api/vrek/active-repos"), 2u);

  // The claim: GitHub's part stands and the plan follows. A claim answer's body is never
  // read, so a cut or non-JSON one still counts as accepted.
  in_->claimAndExecuteTask(task(8));
  ASSERT_TRUE(world_.messaging->wait_published(2));
  ASSERT_TRUE(in_->wait_for_tasks(testing::kWait));
  const bool refused =
      fault() == Fault::kNoAnswer || fault() == Fault::kServerError || fault() == Fault::kRateLimited;
  // The warning when Tolm refused, else none.
  auto expect_warning = [&](const std::string& prefix, std::string_view status_prefix) {
    const std::string warning = line(prefix);
    if (refused) {
      EXPECT_TRUE(warning.starts_with(prefix + tolm_cause(fault(), status_prefix))) << warning;
    } else {
      EXPECT_EQ(warning, "");
    }
  };
  expect_warning("⚠️ Failed to report task claim to Tolm: ", "claim request failed with status");
  EXPECT_EQ(count(world_.tolm, "POST", "/api/vrek/projects/5/claim"), 1u);
  EXPECT_TRUE(in_->conversation("5:8"));

  // The escalation: the conversation is escalated whatever Tolm says.
  world_.generate.reply(json_reply(200, R"({"response":"a human must decide"})"));
  feedback("what now?");
  ASSERT_TRUE(world_.lines->wait_for("✅ Task #3 in project 5 escalated for human intervention\n"));
  expect_warning("⚠️ Failed to report escalation to Tolm: ", "status update failed with status");
  EXPECT_EQ(count(world_.tolm, "PUT", "/api/vrek/projects/5/status"), 1u);
  auto convo = in_->conversation("5:3");
  ASSERT_TRUE(convo);
  EXPECT_TRUE(convo->IsEscalated);
  EXPECT_EQ(convo->History.size(), 2u);
}

// GitHub fails the listing: each poll prints the failure and asks once (a rate limit: not
// at all until GitHub's reset has passed); a later claim whose read fails stops before Tolm
// and Ollama. A GitHub that never answers holds only the poll (GitHub calls have no time
// limit of their own): the meta-discussion goes on, and the root context's end frees it.
TEST_P(FailingServices, GitHub) {
  planned();
  const std::string list_path = "/repos/o/r/issues";
  world_.listing.set(failing(world_.github, true));

  if (fault() == Fault::kNoAnswer) {
    std::future<void> poll;
    std::future<void> sync;
    std::future<Activity> summary;
    // Ends the root context before the futures wait, also when an assertion returns early.
    struct CancelFirst {
      core::CancellableContext& root;
      ~CancelFirst() { root.cancel(); }
    } cancel_first{root_};
    const auto before = world_.github.request_count();
    poll = std::async(std::launch::async, [this] { in_->pollAllRepositories(); });
    ASSERT_TRUE(world_.github.wait_for_requests(before + 1));
    EXPECT_EQ(poll.wait_for(kLimit), std::future_status::timeout);
    world_.generate.reply(json_reply(200, R"({"response":"fine"})"));
    feedback("still there?");
    EXPECT_EQ(world_.lines->count("💬 Sending response for task #3 in project 5...\n"), 1u);
    EXPECT_EQ(in_->conversation("5:3")->History.size(), 2u);
    // A synchronisation stuck in a new repository's access check holds the registry, but
    // the operator's summary still answers.
    world_.access.set(world_.github.hold(json_reply(200, "{}")));
    world_.active.reply(
        json_reply(200, repos_body({repo_record(5, "o", "r"), repo_record(6, "o", "stuck")})));
    const auto asked = world_.github.request_count();
    sync = std::async(std::launch::async, [this] { in_->syncRepositories(); });
    ASSERT_TRUE(world_.github.wait_for_requests(asked + 1));
    summary = std::async(std::launch::async, [this] { return in_->activity(); });
    ASSERT_EQ(summary.wait_for(testing::kWait), std::future_status::ready);
    EXPECT_EQ(summary.get().repositories, 1u);
    EXPECT_EQ(sync.wait_for(kLimit), std::future_status::timeout);

    root_.cancel();
    ASSERT_EQ(poll.wait_for(testing::kWait), std::future_status::ready);
    ASSERT_EQ(sync.wait_for(testing::kWait), std::future_status::ready);
    EXPECT_TRUE(line("❌ Failed to get tasks from o/r: failed to list issues: ").find("context canceled") !=
                std::string::npos)
        << line("❌ Failed to get tasks from o/r: ");
    EXPECT_EQ(count(world_.github, "GET", list_path), 1u);
    return;
  }

  in_->pollAllRepositories();
  const std::string first = line("❌ Failed to get tasks from o/r: failed to list issues: ");
  ASSERT_FALSE(first.empty()) << world_.lines->all().size();
  switch (fault()) {
    case Fault::kServerError: EXPECT_TRUE(first.ends_with(": 500 Internal failure []\n")) << first; break;
    case Fault::kRateLimited:
      EXPECT_TRUE(first.ends_with(": 403 API rate limit exceeded for user. [rate reset in 1m00s]\n"))
          << first;
      break;
    default: break;
  }
  EXPECT_EQ(count(world_.github, "GET", list_path), 1u);
  EXPECT_EQ(line("📋 Found"), "");

  world_.lines->clear();
  in_->pollAllRepositories();
  if (fault() == Fault::kRateLimited) {
    // Refused without a request until the reset; then asked again.
    EXPECT_NE(line("❌ Failed to get tasks from o/r: ").find("not making remote request."), std::string::npos)
        << line("❌ Failed to get tasks from o/r: ");
    EXPECT_EQ(count(world_.github, "GET", list_path), 1u);
    clock_.seconds += 61;
    in_->pollAllRepositories();
    EXPECT_EQ(count(world_.github, "GET", list_path), 2u);
  } else {
    EXPECT_EQ(count(world_.github, "GET", list_path), 2u);
  }

  // The listing recovers; the claim's read fails: nothing is written, Tolm and Ollama are
  // not asked.
  clock_.seconds += 61;
  world_.listing.reply(json_reply(200, json({testing::issue(8, "Newest")}).dump()));
  world_.read_issue.set(failing(world_.github, true));
  world_.lines->clear();
  const auto ollama_before = world_.ollama.request_count();
  in_->pollAllRepositories();
  EXPECT_TRUE(line("❌ Failed to claim task 8 in o/r: failed to get issue: ").size() > 0)
      << (world_.lines->all().empty() ? "" : world_.lines->all().back());
  EXPECT_EQ(count(world_.github, "GET", "/repos/o/r/issues/8"), 1u);
  EXPECT_EQ(count(world_.github, "PATCH", "/repos/o/r/issues/8"), 0u);
  EXPECT_EQ(count(world_.tolm, "POST", "/api/vrek/projects/5/claim"), 0u);
  EXPECT_EQ(world_.ollama.request_count(), ollama_before);
  EXPECT_TRUE(in_->conversation("5:3"));
}

// Ollama fails: the claimed task gets no plan (the claims stand), a peer's message keeps its
// entry without an answer, and once Ollama is back the same conversation is answered. One
// generate request per plan or message, never a second.
TEST_P(FailingServices, Ollama) {
  planned();
  world_.generate.set(failing(world_.ollama));

  const auto started = std::chrono::steady_clock::now();
  in_->claimAndExecuteTask(task(7));
  ASSERT_TRUE(world_.lines->wait_for("❌ Failed to generate execution plan for task #7: "));
  ASSERT_TRUE(in_->wait_for_tasks(testing::kWait));
  const std::string plan_line = line("❌ Failed to generate execution plan for task #7: ");
  switch (fault()) {
    case Fault::kNoAnswer:
      EXPECT_TRUE(plan_line.starts_with(
          "❌ Failed to generate execution plan for task #7: failed to execute http request to ollama: "))
          << plan_line;
      EXPECT_GE(std::chrono::steady_clock::now() - started, kLimit);
      break;
    case Fault::kServerError:
      EXPECT_EQ(plan_line,
                "❌ Failed to generate execution plan for task #7: ollama api returned non-200 status: 500 - "
                "{\"message\":\"Internal failure\"}\n");
      break;
    case Fault::kRateLimited:
      EXPECT_EQ(plan_line,
                "❌ Failed to generate execution plan for task #7: ollama api returned non-200 status: 429 - "
                "{\"message\":\"slow down\"}\n");
      break;
    case Fault::kCutMidBody:
    case Fault::kNotJson:
      EXPECT_TRUE(plan_line.starts_with(
          "❌ Failed to generate execution plan for task #7: failed to decode ollama response: "))
          << plan_line;
      break;
  }
  EXPECT_FALSE(in_->conversation("5:7"));
  EXPECT_EQ(count(world_.github, "PATCH", "/repos/o/r/issues/7"), 1u);
  EXPECT_EQ(count(world_.tolm, "POST", "/api/vrek/projects/5/claim"), 1u);
  EXPECT_EQ(world_.messaging->published().size(), 1u);

  feedback("first");
  EXPECT_EQ(world_.lines->count("❌ Failed to generate response for task #3: "), 1u);
  EXPECT_EQ(in_->conversation("5:3")->History.size(), 2u);
  EXPECT_FALSE(in_->conversation("5:3")->IsEscalated);

  world_.ollama.release_held();
  world_.generate.reply(json_reply(200, R"({"response":"agreed"})"));
  feedback("second");
  ASSERT_TRUE(world_.messaging->wait_published(2));
  EXPECT_EQ(world_.messaging->published()[1].data["message"], "agreed");
  EXPECT_EQ(in_->conversation("5:3")->History.size(), 3u);
  // The first plan, the failed plan, the failed reply, the answered one.
  EXPECT_EQ(world_.ollama.request_count(), 4u);
}

// GitHub's secondary limit (429 or 403, the message says so, Retry-After gives the wait):
// every request of that client is refused without being sent until the wait has passed.
TEST_F(StandIns, GitHubSecondaryLimitHoldsEveryRequestForItsWait) {
  world_.listing.reply(test::Reply{429,
                                   {{"Retry-After", "30"}},
                                   R"({"message":"You have exceeded a secondary rate limit."})",
                                   "application/json"});
  const std::string list_path = "/repos/o/r/issues";
  for (int i = 0; i < 3; ++i) in_->pollAllRepositories();
  EXPECT_EQ(count(world_.github, "GET", list_path), 1u);
  EXPECT_EQ(world_.lines->count("❌ Failed to get tasks from o/r: failed to list issues: "), 3u);
  EXPECT_NE(world_.lines->all().back().find("API secondary rate limit exceeded until "), std::string::npos)
      << world_.lines->all().back();
  // A claim on the same client is held back too: nothing is read or written.
  in_->claimAndExecuteTask(task(8));
  EXPECT_EQ(count(world_.github, "GET", "/repos/o/r/issues/8"), 0u);
  EXPECT_EQ(count(world_.tolm, "POST", "/api/vrek/projects/5/claim"), 0u);
  clock_.seconds += 29;
  in_->pollAllRepositories();
  EXPECT_EQ(count(world_.github, "GET", list_path), 1u);
  clock_.seconds += 2;
  world_.listing.reply(json_reply(200, "[]"));
  in_->pollAllRepositories();
  EXPECT_EQ(count(world_.github, "GET", list_path), 2u);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingServices,
                         ::testing::Values(FaultCase{Fault::kNoAnswer, "NoAnswer"},
                                           FaultCase{Fault::kServerError, "ServerError"},
                                           FaultCase{Fault::kCutMidBody, "CutMidBody"},
                                           FaultCase{Fault::kNotJson, "NotJson"},
                                           FaultCase{Fault::kRateLimited, "RateLimited"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The loops with every service failing: polls come one interval apart (never faster, however
// fast the failures), the repository sync once per period, and nothing else is asked.
TEST(FailingServicesLoops, FailuresNeverSpeedUpTheLoops) {
  core::CancellableContext root = core::WithCancel(core::Context::Background());
  World world;
  world.active.reply(json_reply(200, repos_body({repo_record(5, "o", "r")})));
  world.listing.reply(json_reply(500, R"({"message":"down"})"));
  IntegrationConfig c = world.config();
  c.PollInterval = 200ms;
  auto in = world.make(root.ctx, c);
  const auto started = std::chrono::steady_clock::now();
  in->Start();
  ASSERT_TRUE(world.lines->wait_for("❌ Failed to get tasks from o/r: "));
  std::this_thread::sleep_for(1s);
  const auto listings = World::requests_to(world.github, "GET", "/repos/o/r/issues").size();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  root.cancel();
  ASSERT_TRUE(in->wait_for_tasks(testing::kWait));
  const auto most = static_cast<std::size_t>(elapsed / c.PollInterval) + 1;
  EXPECT_GE(listings, 2u);
  EXPECT_LE(listings, most);
  EXPECT_EQ(world.lines->count("❌ Failed to get tasks from o/r: "), listings);
  EXPECT_EQ(World::requests_to(world.tolm, "GET", "/api/vrek/active-repos").size(), 1u);
  EXPECT_EQ(world.ollama.request_count(), 0u);
}

}  // namespace
}  // namespace vrek::integration
