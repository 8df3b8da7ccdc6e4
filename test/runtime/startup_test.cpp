// test/runtime/startup_test.cpp: agent identity fill-in and the start-up report's layout.
#include "runtime/startup.hpp"

#include <gtest/gtest.h>

#include "config/defaults.hpp"

namespace vrek::runtime {
namespace {

// Checks two start-up helpers on hand-built configs, with no node running. The identity test
// passes three configs through fill_agent_identity and compares four agent fields with what the
// defaults for the same short ID, or the input itself, should give. The report test compares whole
// strings, so wording, line order and the final newline are all pinned by it.
TEST(AgentIdentity, FillsOnlyWhatIsEmptyAndOnlyWithoutAConfiguredId) {
  const std::string short_id = "<peer.ID 12*kSCVe2>";
  const config::Config profile = config::GetNodeSpecificDefaults(short_id);
  // With no capabilities in the profile, the first case could not tell a copied list from an
  // untouched one.
  ASSERT_FALSE(profile.Agent.Capabilities.empty());

  config::Config empty;
  empty.Agent = {};
  config::Config configured = empty;
  configured.Agent.Capabilities = {"a"};
  configured.Agent.Models = {"m"};
  configured.Agent.Specialization = "s";
  config::Config with_id = empty;
  with_id.Agent.ID = "anvil-7";

  struct Case {
    const char* name;
    config::Config in;
    config::AgentConfig want;
  };
  config::AgentConfig filled = profile.Agent;
  // Only the ID is expected to differ from the configured input.
  config::AgentConfig kept = configured.Agent;
  kept.ID = short_id;
  const Case cases[] = {
      {"everything empty: the profile fills in", empty, filled},
      {"configured lists stay, the ID is set", configured, kept},
      {"a configured ID leaves everything as it is", with_id, with_id.Agent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and the call edits its argument in place, so each one works on a copy.
    config::Config cfg = c.in;
    fill_agent_identity(cfg, short_id);
    EXPECT_EQ(cfg.Agent.ID, c.want.ID);
    EXPECT_EQ(cfg.Agent.Capabilities, c.want.Capabilities);
    EXPECT_EQ(cfg.Agent.Models, c.want.Models);
    EXPECT_EQ(cfg.Agent.Specialization, c.want.Specialization);
  }
}

TEST(StartupReport, ListsEachAddressWithTheFullIdAndNoneWhenThereAreNone) {
  config::Config cfg;
  cfg.Agent.ID = "agent";
  cfg.Agent.Specialization = "general_developer";
  cfg.TolmAPI.BaseURL = "http://127.0.0.1:9";
  const std::string head =
      "🐝 Vrek node started successfully\n📍 Node ID: <peer.ID 12*abcdef>\n🤖 Agent ID: agent\n"
      "🎯 Specialization: general_developer\n🐝 Tolm API: http://127.0.0.1:9\n🔗 Listening addresses:\n";
  // With no addresses the report is exactly the head, ending after the heading line.
  EXPECT_EQ(startup_report(cfg, "<peer.ID 12*abcdef>", "12D3full", {}), head);
  auto a = libp2p::multiaddr::Multiaddr::parse("/ip4/10.0.0.2/tcp/4001");
  auto b = libp2p::multiaddr::Multiaddr::parse("/ip6/::1/tcp/4002");
  // Stops the test before the dereferences below if either address failed to parse.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(startup_report(cfg, "<peer.ID 12*abcdef>", "12D3full", {*a, *b}),
            head + "   /ip4/10.0.0.2/tcp/4001/p2p/12D3full\n   /ip6/::1/tcp/4002/p2p/12D3full\n");
}

}  // namespace
}  // namespace vrek::runtime
