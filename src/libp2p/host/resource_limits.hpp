// libp2p/host/resource_limits.hpp: the host's bounds on upgrades and streams, and the count of
// inbound streams still in negotiation per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace vrek::libp2p::host {

struct ResourceLimits {
  // Inbound connections in the middle of their upgrade; further accepts wait for a slot.
  std::size_t max_pending_inbound_upgrades = 64;
  // Streams open at once on one connection; a remote's stream beyond it is reset.
  std::size_t max_streams_per_connection = 512;
  // Inbound streams still in protocol negotiation on one connection; beyond it they are reset.
  std::size_t max_negotiating_streams_per_connection = 64;
};

// Admits inbound streams against the per-connection limits. Runs on the io executor.
class StreamLimiter {
 public:
  explicit StreamLimiter(const ResourceLimits& limits) : limits_(limits) {}
  // True when a new inbound stream on connection `conn_id` (which has `open_streams` open,
  // this one included) may be negotiated; it then counts as negotiating until negotiated().
  bool admit(std::uint64_t conn_id, std::size_t open_streams);
  void negotiated(std::uint64_t conn_id);
  void forget(std::uint64_t conn_id) { negotiating_.erase(conn_id); }

 private:
  const ResourceLimits& limits_;
  std::unordered_map<std::uint64_t, std::size_t> negotiating_;
};

}  // namespace vrek::libp2p::host
