// libp2p/host/conn_manager.cpp: the trim policy.
#include "libp2p/host/conn_manager.hpp"

#include <algorithm>

namespace vrek::libp2p::host {

TrimPlan plan_trim(const ConnManagerConfig& config, const std::vector<std::shared_ptr<Connection>>& live,
                   std::chrono::steady_clock::time_point now) {
  TrimPlan plan;
  if (live.size() <= config.high_water) return plan;
  std::vector<std::shared_ptr<Connection>> candidates;
  for (const auto& c : live) {
    if (now - c->opened_at() >= config.grace_period) {
      candidates.push_back(c);
    } else {
      auto ripe = c->opened_at() + config.grace_period;
      if (!plan.retry_at || ripe < *plan.retry_at) plan.retry_at = ripe;
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a->stream_count() != b->stream_count()) return a->stream_count() < b->stream_count();
    return a->opened_at() < b->opened_at();
  });
  std::size_t excess = live.size() - config.low_water;
  std::size_t closing = std::min(excess, candidates.size());
  plan.close.assign(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(closing));
  if (closing == excess) plan.retry_at.reset();
  return plan;
}

}  // namespace vrek::libp2p::host
