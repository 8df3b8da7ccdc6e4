// config/defaults.hpp: node profiles chosen by node name, and named capability presets.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace vrek::config {

// Machine-name tokens of the three node profiles, tried in this order.
inline constexpr std::string_view kCodeGenerationNodeToken = "anvil";
inline constexpr std::string_view kAdvancedReasoningNodeToken = "oracle";
inline constexpr std::string_view kCodeAnalysisNodeToken = "lens";

// A new default record with Agent.ID set to `nodeID` and the capabilities, models and
// specialization of the first profile whose token matches `nodeID` (containsString), or of
// the general profile when none does.
Config GetNodeSpecificDefaults(std::string_view nodeID);

// True when `nodeID` equals `token`, begins with it or ends with it; byte-wise and
// case-sensitive. A token found only in the middle does not match.
bool containsString(std::string_view nodeID, std::string_view token);

// A new map of the six presets, name to capability list.
std::map<std::string, std::vector<std::string>> GetCapabilityPresets();

}  // namespace vrek::config
