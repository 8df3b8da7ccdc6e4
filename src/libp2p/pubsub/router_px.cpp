// libp2p/pubsub/router_px.cpp: PRUNE, backoff, and the peer exchange a PRUNE carries.
#include "libp2p/pubsub/router_internal.hpp"

#include <algorithm>
#include <utility>

#include "core/async.hpp"

namespace vrek::libp2p::pubsub {

using namespace detail;

void Router::handle_prune(Peer& peer, const std::vector<ControlPrune>& prune) {
  for (const ControlPrune& p : prune) {
    auto mesh = mesh_.find(p.topic);
    if (mesh == mesh_.end()) continue;
    if (mesh->second.erase(peer.id) > 0) mark_mesh_member(p.topic, peer.id, false);
    std::uint64_t secs = p.backoff.value_or(0);
    Clock::duration backoff = secs == 0
                                  ? Clock::duration(config_.prune_backoff)
                                  : Clock::duration(std::chrono::seconds(std::min(secs, kMaxBackoffSeconds)));
    // Two heartbeats of slack: our heartbeat and the peer's drift, and a GRAFT that reaches
    // it a moment early is penalised as one under backoff.
    add_backoff(p.topic, peer.id, backoff + kBackoffSlackHeartbeats * config_.heartbeat_interval);
    if (config_.do_px && !p.peers.empty() && scores_.score(peer.id) >= scores_.params().accept_px_threshold)
      connect_px(p.peers);
  }
}

void Router::connect_px(const std::vector<PeerInfo>& px) {
  std::size_t taken = 0;
  for (const PeerInfo& info : px) {
    if (taken == config_.prune_peers || px_connecting_ >= kMaxPxConnecting) break;
    auto id = crypto::PeerId::from_bytes(info.peer_id);
    if (!id || *id == self_ || peers_.contains(*id)) continue;
    if (host_->connectedness(*id) == host::Connectedness::kConnected) continue;
    ++taken;
    ++px_connecting_;
    // The signed peer record is not read: addresses come from what the peer store knows.
    core::spawn(executor_, "libp2p: gossipsub peer exchange", connect_px_peer(std::move(*id)),
                shared_from_this());
  }
}

asio::awaitable<void> Router::connect_px_peer(PeerId peer) {
  std::vector<multiaddr::Multiaddr> none;
  auto connecting = host_->connect(life_.ctx, peer, none);
  Status connected = co_await core::with_timeout(life_.ctx, kPxConnectTimeout, std::move(connecting));
  (void)connected;  // a peer we have no address for, or that is gone, is simply not joined
  --px_connecting_;
}

ControlPrune Router::make_prune(const Peer& peer, const std::string& topic, bool px, bool unsubscribe) {
  ControlPrune prune;
  prune.topic = topic;
  if (peer.protocol != PeerProtocol::kMeshV11 && peer.protocol != PeerProtocol::kMeshV12) return prune;
  prune.backoff =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     unsubscribe ? config_.unsubscribe_backoff : config_.prune_backoff)
                                     .count());
  if (!px || !config_.do_px) return prune;
  std::unordered_set<PeerId> exclude{peer.id};
  for (const PeerId& id : select_peers(topic, exclude, 0, false, config_.prune_peers))
    prune.peers.push_back(PeerInfo{id.bytes(), {}});
  return prune;
}

void Router::add_backoff(const std::string& topic, const PeerId& peer, Clock::duration d) {
  Clock::time_point until = Clock::now() + d;
  auto& slot = backoff_[topic][peer];
  slot = std::max(slot, until);
}

bool Router::in_backoff(const std::string& topic, const PeerId& peer, Clock::time_point now) const {
  auto t = backoff_.find(topic);
  if (t == backoff_.end()) return false;
  auto b = t->second.find(peer);
  return b != t->second.end() && b->second > now;
}

}  // namespace vrek::libp2p::pubsub
