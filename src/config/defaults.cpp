// config/defaults.cpp: the node profiles and the capability presets.
#include "config/defaults.hpp"

#include <array>

namespace vrek::config {
namespace {

// Fills in the agent's capabilities, models and specialization, either from the node's ID or from
// a named preset. GetNodeSpecificDefaults starts from getDefaultConfig and overwrites the agent
// fields from the first profile that matches, while ApplyCapabilityPreset changes a record that
// already exists. Both build their table anew on each call and move the chosen lists out of it, so
// calls share no state.
struct NodeProfile {
  std::string_view token;  // empty for the general profile, which matches nothing
  std::vector<std::string> capabilities;
  std::vector<std::string> models;
  std::string_view specialization;
};

// Built on each call, so every record gets lists of its own.
std::array<NodeProfile, 4> node_profiles() {
  return {{
      {kCodeGenerationNodeToken,
       {"task-coordination", "meta-discussion", "ollama-reasoning", "code-generation"},
       {"starcoder2:15b", "deepseek-coder-v2", "qwen3:14b", "phi3"},
       "code_generation"},
      {kAdvancedReasoningNodeToken,
       {"task-coordination", "meta-discussion", "ollama-reasoning", "advanced-reasoning"},
       {"phi4:14b", "phi4-reasoning:14b", "gemma3:12b", "devstral"},
       "advanced_reasoning"},
      {kCodeAnalysisNodeToken,
       {"task-coordination", "meta-discussion", "ollama-reasoning", "code-analysis"},
       {"qwen2.5-coder", "deepseek-r1", "codellama", "llava"},
       "code_analysis"},
      {{}, {"task-coordination", "meta-discussion", "general"}, {"phi3", "llama3.1"}, "general_developer"},
  }};
}

}  // namespace

// Matches at either end of the ID, not in the middle: token "abc" fits "abc-1" and "1-abc" but not
// "1-abc-2". An empty token would fit every ID, so the general profile must not be tested with it.
bool containsString(std::string_view nodeID, std::string_view token) {
  return nodeID == token || nodeID.starts_with(token) || nodeID.ends_with(token);
}

Config GetNodeSpecificDefaults(std::string_view nodeID) {
  Config config = getDefaultConfig();
  config.Agent.ID = std::string(nodeID);
  auto profiles = node_profiles();
  NodeProfile* chosen = &profiles.back();
  // Stops before the last entry, the fallback chosen above, which therefore has to stay last. The
  // order of the others matters too: an ID that starts with one token and ends with another gets
  // the earlier profile.
  for (std::size_t i = 0; i + 1 < profiles.size(); ++i) {
    if (containsString(nodeID, profiles[i].token)) {
      chosen = &profiles[i];
      break;
    }
  }
  config.Agent.Capabilities = std::move(chosen->capabilities);
  config.Agent.Models = std::move(chosen->models);
  config.Agent.Specialization = std::string(chosen->specialization);
  return config;
}

// Each key is also the specialization that ApplyCapabilityPreset stores. The general_developer
// list differs from the one getDefaultConfig sets under the same specialization.
std::map<std::string, std::vector<std::string>> GetCapabilityPresets() {
  return {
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
}

core::Status Config::ApplyCapabilityPreset(std::string_view presetName) {
  auto presets = GetCapabilityPresets();
  auto it = presets.find(std::string(presetName));
  if (it == presets.end()) {
    return core::fail(core::ErrorCode::kInvalidArgument,
                      "unknown capability preset: " + std::string(presetName));
  }
  // The map is this call's own, so its list can be moved out. Agent.Models stays as it was, so a
  // preset applied after GetNodeSpecificDefaults keeps that profile's models.
  Agent.Capabilities = std::move(it->second);
  Agent.Specialization = std::string(presetName);
  return {};
}

}  // namespace vrek::config
