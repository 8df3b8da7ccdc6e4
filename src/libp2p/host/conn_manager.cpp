// libp2p/host/conn_manager.cpp: the trim policy and the protection marks.
#include "libp2p/host/conn_manager.hpp"

#include <algorithm>

namespace vrek::libp2p::host {

// Trims surplus connections: ConnManager::trim notes for each live connection whether its peer is
// protected or identified, plan_trim orders the unprotected ones and picks from the front, and
// trim closes those. Protection is a set of tags per peer, so it lasts until the last tag is
// removed.
std::vector<std::shared_ptr<Connection>> plan_trim(const ConnManagerConfig& config,
                                                   const std::vector<TrimCandidate>& live,
                                                   std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<Connection>> out;
  if (live.size() <= config.high_water) return out;
  // Lower rank goes first.
  auto rank = [&](const TrimCandidate& c) {
    if (!c.identified) return 0;
    return now - c.conn->opened_at() < config.grace_period ? 1 : 2;
  };
  std::vector<const TrimCandidate*> candidates;
  for (const auto& c : live) {
    if (!c.is_protected) candidates.push_back(&c);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](const TrimCandidate* a, const TrimCandidate* b) {
    int ra = rank(*a);
    int rb = rank(*b);
    if (ra != rb) return ra < rb;
    // Ids grow in creation order, so ascending puts the oldest first here, while the descending
    // test at the end puts the newest first.
    if (ra == 0) return a->conn->id() < b->conn->id();
    if (a->conn->stream_count() != b->conn->stream_count())
      return a->conn->stream_count() < b->conn->stream_count();
    return a->conn->id() > b->conn->id();
  });
  // Protected connections count towards the total but cannot be picked: with 200 live, low water
  // 160 and 30 unprotected, min(40, 30) closes 30 and leaves 170.
  std::size_t closing = std::min(live.size() - config.low_water, candidates.size());
  out.reserve(closing);
  for (std::size_t i = 0; i < closing; ++i) out.push_back(candidates[i]->conn);
  return out;
}

void ConnManager::protect(const crypto::PeerId& peer, std::string tag) {
  protected_[peer].insert(std::move(tag));
}

bool ConnManager::unprotect(const crypto::PeerId& peer, const std::string& tag) {
  auto it = protected_.find(peer);
  if (it == protected_.end()) return false;
  it->second.erase(tag);
  if (!it->second.empty()) return true;
  // The entry must go with its last tag, because is_protected tests only whether the key exists.
  protected_.erase(it);
  return false;
}

std::size_t ConnManager::trim(const std::vector<std::shared_ptr<Connection>>& live) {
  if (live.size() <= config_.high_water) return 0;
  std::vector<TrimCandidate> candidates;
  candidates.reserve(live.size());
  for (const auto& c : live) {
    candidates.push_back(TrimCandidate{c, is_protected(c->remote_peer()), identified_ && identified_(*c)});
  }
  auto closing = plan_trim(config_, candidates, std::chrono::steady_clock::now());
  for (const auto& c : closing) c->close();
  return closing.size();
}

}  // namespace vrek::libp2p::host
