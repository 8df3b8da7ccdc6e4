// libp2p/host/conn_manager.hpp: which connections to close when there are too many.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "libp2p/host/connection.hpp"

namespace vrek::libp2p::host {

// Keeps the number of connections between the marks: when more than high_water are open,
// connections older than the grace period are closed, fewest open streams then oldest first,
// until low_water remain.
struct ConnManagerConfig {
  std::size_t low_water = 160;
  std::size_t high_water = 192;
  std::chrono::steady_clock::duration grace_period = std::chrono::seconds(20);
};

struct TrimPlan {
  std::vector<std::shared_ptr<Connection>> close;  // in the order to close them
  // When more must go but the rest are still in their grace period: when to look again.
  std::optional<std::chrono::steady_clock::time_point> retry_at;
};

// The policy alone, so that it can be checked without sockets: what to close among `live`.
TrimPlan plan_trim(const ConnManagerConfig& config, const std::vector<std::shared_ptr<Connection>>& live,
                   std::chrono::steady_clock::time_point now);

}  // namespace vrek::libp2p::host
