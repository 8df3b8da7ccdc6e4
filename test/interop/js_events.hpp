// test/interop/js_events.hpp: the js peers' JSON event lines, waited for on their stdout.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "../e2e/process.hpp"

namespace vrek::test {

// The first line of `event` (for `peer`, when given), whether it came already or comes
// within `limit`; null when none does.
inline nlohmann::json wait_event(Process& js, const std::string& event, const std::string& peer = "",
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto matches = [&](const std::string& l) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    return !j.is_discarded() && j.is_object() && j.value("event", "") == event &&
           (peer.empty() || j.value("peer", "") == peer);
  };
  for (const auto& l : js.out_lines()) {
    if (matches(l)) return nlohmann::json::parse(l);
  }
  auto line = js.wait_line(matches, limit);
  if (!line) return nlohmann::json();
  return nlohmann::json::parse(*line);
}

}  // namespace vrek::test
