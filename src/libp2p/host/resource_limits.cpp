// libp2p/host/resource_limits.cpp: inbound stream admission.
#include "libp2p/host/resource_limits.hpp"

namespace vrek::libp2p::host {

bool StreamLimiter::admit(std::uint64_t conn_id, std::size_t open_streams) {
  std::size_t& negotiating = negotiating_[conn_id];
  if (open_streams > limits_.max_streams_per_connection ||
      negotiating >= limits_.max_negotiating_streams_per_connection)
    return false;
  ++negotiating;
  return true;
}

void StreamLimiter::negotiated(std::uint64_t conn_id) {
  if (auto it = negotiating_.find(conn_id); it != negotiating_.end() && it->second > 0) --it->second;
}

}  // namespace vrek::libp2p::host
