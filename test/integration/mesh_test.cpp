// integration/mesh_test.cpp: the integration on the node's real messaging object: a plan goes
// out on the meta-discussion topic, a peer's answer comes back through the router to the
// handler that Start installed, and the reply (or the escalation) follows.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "integration/bring_up.hpp"
#include "integration/stand_ins.hpp"
#include "libp2p/pubsub/pubsub_fixture.hpp"
#include "messaging/pubsub.hpp"

namespace vrek::integration {
namespace {

using namespace std::chrono_literals;
using json = core::json::Value;
using libp2p::crypto::PeerId;
using libp2p::pubsub::testing::eventually;
using libp2p::pubsub::testing::IoThread;
using testing::json_reply;
using testing::World;

// A node's messaging object on a loopback host.
struct Peer {
  explicit Peer(IoThread& io) : host(libp2p::pubsub::testing::make_host(io.executor())) {
    auto created = messaging::NewPubSub(core::Context::Background(), host, "", "");
    EXPECT_TRUE(created.has_value()) << created.error().text();
    ps = created.value_or(nullptr);
  }
  ~Peer() {
    if (ps) (void)ps->Close();
    ps.reset();
    libp2p::host::blocking::close(host);
  }
  std::shared_ptr<libp2p::host::Host> host;
  std::shared_ptr<messaging::PubSub> ps;
};

// What a plain peer's meta-discussion handler was given.
struct Inbox {
  struct Item {
    messaging::Message m;
    PeerId from;
  };
  void take(const messaging::Message& m, const PeerId& from) {
    std::lock_guard lock(mu);
    items.push_back({m, from});
  }
  std::vector<Item> all() {
    std::lock_guard lock(mu);
    return items;
  }
  // The first message whose data has `key` equal to `value`, within the wait bound.
  std::optional<Item> find(const std::string& key, const json& value) {
    std::optional<Item> found;
    eventually([&] {
      for (auto& i : all()) {
        if (i.m.Data.is_object() && i.m.Data.contains(key) && i.m.Data[key] == value) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::mutex mu;
  std::vector<Item> items;
};

TEST(IntegrationOnTheMesh, PlanFeedbackReplyAndEscalationTravelThroughTheRouter) {
  World world;
  IoThread io;
  Peer a(io);
  Peer b(io);
  Inbox inbox;
  b.ps->SetCorvelleMessageHandler(
      [&inbox](const messaging::Message& m, const PeerId& f) { inbox.take(m, f); });
  libp2p::pubsub::testing::connect(a.host, b.host);

  auto root = core::WithCancel(core::Context::Background());
  auto integration = NewTolmIntegration(root.ctx, world.tolm_client(), testing::kToken,
                                        meta_discussion_of(a.ps), world.config(), world.services());
  integration->Start();

  // The mesh forms on the routers' heartbeats: probe until b has a copy of a's publication.
  bool through = false;
  for (int attempt = 0; attempt < 50 && !through; ++attempt) {
    ASSERT_TRUE(a.ps->PublishCorvelleMessage("probe", json{{"n", attempt}}).has_value());
    for (int i = 0; i < 40 && !through; ++i) {
      std::this_thread::sleep_for(5ms);
      through = !inbox.all().empty();
    }
  }
  ASSERT_TRUE(through);

  EnhancedTask task;
  task.Number = 3;
  task.Title = "T";
  task.ProjectID = 12;
  task.GitURL = "https://git.example/o/r";
  task.Repository.Owner = "o";
  task.Repository.Repository = "r";
  integration->executeTask(task);
  auto plan = inbox.find("plan", "PLAN");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->m.Type, "meta_discussion");
  EXPECT_EQ(plan->m.From, a.host->id().to_base58());
  EXPECT_EQ(plan->from, a.host->id());
  EXPECT_EQ(plan->m.Data["issue_id"], 3.0);

  // b answers; a's handler adds it under b's short ID and replies on the topic.
  world.generate.reply(json_reply(200, R"({"response":"Sounds good"})"));
  ASSERT_TRUE(b.ps->PublishCorvelleMessage(
                      "meta_discussion",
                      json{{"project_id", 12}, {"issue_id", 3}, {"message", "ok?"}, {"repository", "p/q"}})
                  .has_value());
  auto reply = inbox.find("message", "Sounds good");
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      reply->m.Data,
      (json{{"project_id", 12.0}, {"issue_id", 3.0}, {"repository", "p/q"}, {"message", "Sounds good"}}));
  EXPECT_EQ(integration->conversation("12:3")->History.back(),
            "Response from " + b.host->id().short_text() + " (p/q): ok?");

  // A reply that asks for humans is not published; the coordinator hears of it instead.
  world.generate.reply(json_reply(200, R"({"response":"a human must decide"})"));
  ASSERT_TRUE(
      b.ps->PublishCorvelleMessage("meta_discussion", json{{"project_id", 12}, {"issue_id", 3}}).has_value());
  ASSERT_TRUE(world.lines->wait_for("✅ Task #3 in project 12 escalated for human intervention\n"));
  EXPECT_EQ(World::requests_to(world.tolm, "PUT", "/api/vrek/projects/12/status").size(), 1u);
  // a's later publications arrive after anything it sent before them.
  ASSERT_TRUE(a.ps->PublishCorvelleMessage("probe", json{{"end", true}}).has_value());
  ASSERT_TRUE(inbox.find("end", true));
  for (const auto& item : inbox.all()) EXPECT_NE(item.m.Data.value("message", ""), "a human must decide");

  root.cancel();
  EXPECT_TRUE(integration->wait_for_tasks(testing::kWait));
}

}  // namespace
}  // namespace vrek::integration
