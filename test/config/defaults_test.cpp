// test/config/defaults_test.cpp: node profiles by name and capability presets.
#include "config/defaults.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace vrek::config {
namespace {

using List = std::vector<std::string>;

// Checks three steps of building a node's configuration: matching a token against a node id,
// picking a profile from that match, and overwriting capabilities from a named preset. Most tests
// walk a table or list of inputs. Where a Config results, the expected one starts from
// getDefaultConfig(), has the intended Agent fields replaced and is compared whole, so a change to
// an unrelated field fails too. Matching is case-sensitive and accepts the token at either end of
// the id but not in its middle, and the profile tests rely on that rule.
TEST(ContainsString, MatchesWholePrefixOrSuffixOnly) {
  struct Case {
    std::string id;
    std::string token;
    bool want;
  };
  const Case cases[] = {
      {"anvil", "anvil", true},      {"anvil-01", "anvil", true},      {"node-anvil", "anvil", true},
      {"anvilanvil", "anvil", true}, {"my-anvil-box", "anvil", false}, {"anvi", "anvil", false},
      {"Anvil", "anvil", false},     {"ANVIL-1", "anvil", false},      {"", "anvil", false},
      {" anvil ", "anvil", false},   {"lens", "lens", true},           {"xlens", "lens", true},
  };
  for (const auto& c : cases) {
    // The cases share one EXPECT line, so the trace is what tells a reader which id and token
    // failed.
    SCOPED_TRACE(c.id + " / " + c.token);
    EXPECT_EQ(containsString(c.id, c.token), c.want);
  }
}

// Runs ids through the profile choice, including ids that match two tokens, where the order of the
// checks decides, and ids that match none and get the general profile.
TEST(GetNodeSpecificDefaults, ChoosesTheFirstMatchingProfile) {
  // List equality depends on order, so these must follow the order the function produces, not just
  // hold the same entries.
  const List gen_caps = {"task-coordination", "meta-discussion", "ollama-reasoning", "code-generation"};
  const List gen_models = {"starcoder2:15b", "deepseek-coder-v2", "qwen3:14b", "phi3"};
  const List reason_caps = {"task-coordination", "meta-discussion", "ollama-reasoning", "advanced-reasoning"};
  const List reason_models = {"phi4:14b", "phi4-reasoning:14b", "gemma3:12b", "devstral"};
  const List analysis_caps = {"task-coordination", "meta-discussion", "ollama-reasoning", "code-analysis"};
  const List analysis_models = {"qwen2.5-coder", "deepseek-r1", "codellama", "llava"};
  const List general_caps = {"task-coordination", "meta-discussion", "general"};
  const List general_models = {"phi3", "llama3.1"};
  struct Case {
    std::string id;
    List caps;
    List models;
    std::string specialization;
  };
  const Case cases[] = {
      {"anvil", gen_caps, gen_models, "code_generation"},
      {"anvil-7", gen_caps, gen_models, "code_generation"},
      {"oracle", reason_caps, reason_models, "advanced_reasoning"},
      {"node-oracle", reason_caps, reason_models, "advanced_reasoning"},
      {"lens", analysis_caps, analysis_models, "code_analysis"},
      {"lens.local", analysis_caps, analysis_models, "code_analysis"},
      {"oracle-lens", reason_caps, reason_models, "advanced_reasoning"},  // profile 2 is tried before 3
      {"lens-anvil", gen_caps, gen_models, "code_generation"},            // profile 1 first
      {"my-lens-box", general_caps, general_models, "general_developer"},
      {"Oracle", general_caps, general_models, "general_developer"},
      {"<peer.ID 12*abcdef>", general_caps, general_models, "general_developer"},
      {"", general_caps, general_models, "general_developer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Config got = GetNodeSpecificDefaults(c.id);
    // Four Agent fields are replaced on a default Config, which means the rest has to come back at
    // its default. The id is expected verbatim, even when it is empty or matched no profile.
    Config want = getDefaultConfig();
    want.Agent.ID = c.id;
    want.Agent.Capabilities = c.caps;
    want.Agent.Models = c.models;
    want.Agent.Specialization = c.specialization;
    EXPECT_EQ(got, want);
  }
}

// Edits one result, then asks for the same profile again. If the two shared storage, the second
// would show 0 capabilities and 5 models instead of 4 and 4.
TEST(GetNodeSpecificDefaults, ReturnsListsOwnedByEachRecord) {
  Config a = GetNodeSpecificDefaults("anvil");
  a.Agent.Capabilities.clear();
  a.Agent.Models.push_back("x");
  const Config b = GetNodeSpecificDefaults("anvil");
  EXPECT_EQ(b.Agent.Capabilities.size(), 4u);
  EXPECT_EQ(b.Agent.Models.size(), 4u);
}

// Pins the whole table: a missing, extra or renamed preset fails, and so does a reordered
// capability within one.
TEST(GetCapabilityPresets, HoldsTheSixPresets) {
  const std::map<std::string, List> want = {
      {"senior_developer",
       {"task-coordination", "meta-discussion", "ollama-reasoning", "code-generation", "code-review",
        "architecture"}},
      {"code_reviewer",
       {"task-coordination", "meta-discussion", "ollama-reasoning", "code-review", "security-analysis",
        "best-practices"}},
      {"debugger_specialist",
       {"task-coordination", "meta-discussion", "ollama-reasoning", "debugging", "error-analysis",
        "troubleshooting"}},
      {"devops_engineer",
       {"task-coordination", "meta-discussion", "deployment", "infrastructure", "monitoring", "automation"}},
      {"test_engineer",
       {"task-coordination", "meta-discussion", "testing", "quality-assurance", "test-automation",
        "validation"}},
      {"general_developer", {"task-coordination", "meta-discussion", "ollama-reasoning", "general"}},
  };
  auto got = GetCapabilityPresets();
  EXPECT_EQ(got, want);
  // `got` is this test's own map, so emptying a list in it must leave the next call's answer
  // whole.
  got["general_developer"].clear();
  EXPECT_EQ(GetCapabilityPresets(), want);
}

TEST(ApplyCapabilityPreset, SetsCapabilitiesAndSpecializationOnly) {
  // Looping over the table itself brings a newly added preset under this check without an edit
  // here. The map key doubles as the expected specialization.
  for (const auto& [name, caps] : GetCapabilityPresets()) {
    SCOPED_TRACE(name);
    Config cfg = getDefaultConfig();
    ASSERT_TRUE(cfg.ApplyCapabilityPreset(name).has_value());
    Config want = getDefaultConfig();
    want.Agent.Capabilities = caps;
    want.Agent.Specialization = name;
    EXPECT_EQ(cfg, want);
  }
  // The loop above takes its expected lists from GetCapabilityPresets(), so this part holds one
  // preset against literals instead.
  Config cfg = getDefaultConfig();
  ASSERT_TRUE(cfg.ApplyCapabilityPreset("general_developer").has_value());
  EXPECT_EQ(cfg.Agent.Capabilities,
            (List{"task-coordination", "meta-discussion", "ollama-reasoning", "general"}));
  EXPECT_EQ(cfg.Agent.Specialization, "general_developer");
}

TEST(ApplyCapabilityPreset, UnknownNamesFailAndChangeNothing) {
  // Names must match exactly: other case, a trailing space and the empty string all count as
  // unknown. Declaring the element as std::string turns each literal into a string, which the
  // concatenation in the error check needs.
  for (const std::string name :
       {"General_Developer", "GENERAL_DEVELOPER", "general_developer ", "", "tester"}) {
    SCOPED_TRACE(name);
    Config cfg = getDefaultConfig();
    // No preset holds this value, so a lookup that overwrote the list before failing would show up
    // in the final comparison.
    cfg.Agent.Capabilities = {"mine"};
    const Config before = cfg;
    auto st = cfg.ApplyCapabilityPreset(name);
    // ASSERT leaves the test here if the call succeeded, before error() is read from a result that
    // has none.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "unknown capability preset: " + name);
    EXPECT_EQ(cfg, before);
  }
}

}  // namespace
}  // namespace vrek::config
