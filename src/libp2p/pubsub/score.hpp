// libp2p/pubsub/score.hpp: peer scores of the router: a reward for first deliveries, penalties
// for invalid messages and for protocol misbehaviour, decaying each heartbeat; single-threaded,
// no I/O.
#pragma once

#include <algorithm>
#include <unordered_map>

#include "libp2p/crypto/key.hpp"

namespace vrek::libp2p::pubsub {

// Three counters of gossipsub-v1.1: P2 (first deliveries, capped), P4 (invalid messages) and
// P7 (behaviour penalty), the last two squared. P2 ranks the mesh when it is pruned, so a peer
// that delivers first outlasts one that forwards nothing.
struct ScoreParams {
  // A message a peer was the first to bring counts 1, up to 10: on a LAN of tens of nodes the
  // first copy comes from whoever is a hop nearer, so a small cap keeps the reward a
  // tie-breaker; one invalid message (-100) still puts even a peer at the cap (+10) under the
  // graylist threshold.
  double first_delivery_weight = 1.0;
  double first_delivery_cap = 10;
  double invalid_weight = -100.0;   // per invalid message, squared: one puts a peer under the graylist
  double behaviour_weight = -10.0;  // per excess penalty, squared
  double behaviour_threshold = 2;   // penalties forgiven (a GRAFT racing a PRUNE happens to honest peers)
  double decay = 0.97;              // per heartbeat: a peer recovers from one invalid message in ~2.5 min
  double decay_to_zero = 0.01;

  double gossip_threshold = -10;    // below: its IHAVE/IWANT ignored, no gossip sent to it
  double publish_threshold = -50;   // below: our own messages not flooded to it
  double graylist_threshold = -80;  // below: its RPCs ignored altogether
  double accept_px_threshold = 0;   // at or above: its peer exchange is followed
};

class PeerScores {
 public:
  explicit PeerScores(ScoreParams params = {}) : params_(params) {}

  const ScoreParams& params() const noexcept { return params_; }

  double score(const crypto::PeerId& peer) const {
    auto it = counters_.find(peer);
    if (it == counters_.end()) return 0;
    const Counters& c = it->second;
    double excess = std::max(0.0, c.behaviour - params_.behaviour_threshold);
    return params_.first_delivery_weight * c.first_deliveries + params_.invalid_weight * c.invalid * c.invalid +
           params_.behaviour_weight * excess * excess;
  }
  void first_delivery(const crypto::PeerId& peer) {
    Counters& c = counters_[peer];
    c.first_deliveries = std::min(params_.first_delivery_cap, c.first_deliveries + 1);
  }
  void invalid_message(const crypto::PeerId& peer) { counters_[peer].invalid += 1; }
  void behaviour_penalty(const crypto::PeerId& peer, double count = 1) { counters_[peer].behaviour += count; }

  // One heartbeat passed. Counters of peers no longer connected are kept while they decay,
  // so that reconnecting does not wash a penalty away.
  template <class IsConnected>
  void decay(IsConnected is_connected) {
    for (auto it = counters_.begin(); it != counters_.end();) {
      Counters& c = it->second;
      c.first_deliveries = decayed(c.first_deliveries);
      c.invalid = decayed(c.invalid);
      c.behaviour = decayed(c.behaviour);
      // A peer that left takes no reward with it when it comes back.
      if (!is_connected(it->first)) c.first_deliveries = 0;
      if (c.invalid == 0 && c.behaviour == 0 && !is_connected(it->first))
        it = counters_.erase(it);
      else
        ++it;
    }
  }
  std::size_t size() const noexcept { return counters_.size(); }

 private:
  struct Counters {
    double first_deliveries = 0;
    double invalid = 0;
    double behaviour = 0;
  };
  double decayed(double v) const {
    v *= params_.decay;
    return v < params_.decay_to_zero ? 0 : v;
  }

  ScoreParams params_;
  std::unordered_map<crypto::PeerId, Counters> counters_;
};

}  // namespace vrek::libp2p::pubsub
