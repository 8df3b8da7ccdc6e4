// integration/metrics_test.cpp: the task path counted as it happens: listed, claimed,
// planned and escalated tasks, every call to Tolm, GitHub and Ollama timed, failed calls
// counted, and GitHub's remaining rate limit taken from its answers.
#include <gtest/gtest.h>

#include "integration/stand_ins.hpp"
#include "integration/tolm_integration.hpp"
#include "libp2p/crypto/key.hpp"
#include "metrics/instruments.hpp"

namespace vrek::integration {
namespace {

using json = core::json::Value;
using testing::json_reply;
using testing::World;

std::uint64_t calls(const metrics::CallInstruments& c) {
  std::uint64_t n = 0;
  for (auto k : c.duration.snapshot().counts) n += k;
  return n;
}

// What the instruments held at one moment.
struct Counts {
  std::uint64_t listed, claimed, planned, escalated;
  std::uint64_t tolm, tolm_errors, github, github_errors, ollama, ollama_errors;
  static Counts now() {
    auto& in = metrics::instruments();
    return {in.tasks_listed.value(),    in.tasks_claimed.value(), in.tasks_planned.value(),
            in.tasks_escalated.value(), calls(in.coordinator),    in.coordinator.errors.value(),
            calls(in.github),           in.github.errors.value(), calls(in.ollama),
            in.ollama.errors.value()};
  }
};

TEST(IntegrationMetrics, TheTaskPathIsCountedWithEveryCallItMade) {
  World world;
  core::CancellableContext root = core::WithCancel(core::Context::Background());
  const Counts before = Counts::now();
  auto in = world.make(root.ctx, world.config());
  world.active.reply(json_reply(200, testing::repos_body({testing::repo_record(5, "o", "r")})));
  in->syncRepositories();
  world.listing.reply(
      test::Reply{200,
                  {{"X-RateLimit-Remaining", "4711"}},
                  json::array({testing::issue(8, "Newest"), testing::issue(7, "Older")}).dump(),
                  "application/json"});
  in->pollAllRepositories();
  ASSERT_TRUE(world.messaging->wait_published(1));
  ASSERT_TRUE(in->wait_for_tasks(testing::kWait));

  // A peer's answer that asks for help escalates the planned task.
  world.messaging->SetCorvelleMessageHandler(
      [&in](const messaging::Message& m, const libp2p::crypto::PeerId& p) {
        in->handleMetaDiscussion(m, p);
      });
  world.generate.reply(json_reply(200, R"({"response":"We are stuck, a human must decide"})"));
  messaging::Message feedback;
  feedback.Type = "meta_discussion";
  feedback.From = "12D3KooWsomeoneelse";
  feedback.Data = json{{"project_id", 5}, {"issue_id", 8}, {"message", "?"}};
  libp2p::crypto::ensure_sodium();
  world.messaging->deliver(
      feedback, libp2p::crypto::PeerId::from_public_key(libp2p::crypto::KeyPair::generate().public_key()));
  ASSERT_TRUE(world.lines->wait_for("✅ Task #8 in project 5 escalated for human intervention\n"));
  ASSERT_TRUE(in->wait_for_tasks(testing::kWait));

  // A coordinator that fails its answer is a counted error.
  world.active.reply(json_reply(503, "down"));
  in->syncRepositories();

  const Counts after = Counts::now();
  EXPECT_EQ(after.listed - before.listed, 2u);
  EXPECT_EQ(after.claimed - before.claimed, 1u);
  EXPECT_EQ(after.planned - before.planned, 1u);
  EXPECT_EQ(after.escalated - before.escalated, 1u);
  // Exactly the requests each stand-in received were timed.
  EXPECT_EQ(after.tolm - before.tolm, world.tolm.requests().size());
  EXPECT_EQ(after.tolm_errors - before.tolm_errors, 1u);
  EXPECT_EQ(after.github - before.github, world.github.requests().size());
  EXPECT_EQ(after.github_errors - before.github_errors, 0u);
  EXPECT_EQ(after.ollama - before.ollama, 2u);  // the plan and the reply
  EXPECT_EQ(after.ollama - before.ollama, world.ollama.requests().size());
  EXPECT_EQ(after.ollama_errors - before.ollama_errors, 0u);
  // Later GitHub answers carried no limit: the last one told stands.
  EXPECT_TRUE(metrics::instruments().github_rate_limit_remaining.known());
  EXPECT_EQ(metrics::instruments().github_rate_limit_remaining.value(), 4711);

  root.cancel();
  EXPECT_TRUE(in->wait_for_tasks(testing::kWait));
}

}  // namespace
}  // namespace vrek::integration
