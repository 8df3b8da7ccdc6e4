// libp2p/pubsub/router_rpc.cpp: one RPC from a peer taken apart: its subscriptions, its
// messages (to validation) and its control messages.
#include "libp2p/pubsub/router_internal.hpp"

#include <utility>

namespace vrek::libp2p::pubsub {

// Takes one decoded RPC apart and applies it to the router's state, in an order that matters.
// Peers below the graylist threshold are ignored entirely; otherwise subscriptions come first,
// then messages, then control. Control handlers share one reply, so IWANTs and PRUNEs go back in a
// single RPC. Subscriptions update the peer's own topic set and the topics_ index together, and
// peer selection relies on that index.
void Router::penalise_invalid(const PeerId& peer) {
  ++stats_.invalid;
  scores_.invalid_message(peer);
}

void Router::handle_rpc(const std::shared_ptr<Peer>& peer, Rpc rpc) {
  if (stopped()) return;
  if (scores_.score(peer->id) < scores_.params().graylist_threshold) return;
  for (const SubOpts& s : rpc.subscriptions) handle_subscription(*peer, s);
  for (Message& m : rpc.publish) handle_message(peer, std::move(m));
  // An unset protocol does not equal kFlood, so control is still handled before our own stream is
  // negotiated.
  if (peer->protocol == PeerProtocol::kFlood) return;
  if (rpc.control.empty()) return;
  ControlMessage reply;
  std::vector<Bytes> frames;
  handle_ihave(*peer, rpc.control.ihave, reply);
  handle_iwant(*peer, rpc.control.iwant, frames);
  // GRAFT before PRUNE: a peer that sends both for one topic ends up outside the mesh.
  handle_graft(*peer, rpc.control.graft, reply);
  handle_prune(*peer, rpc.control.prune);
  handle_idontwant(*peer, rpc.control.idontwant);
  for (Bytes& f : frames) send(*peer, std::make_shared<const Bytes>(std::move(f)));
  if (!reply.empty()) {
    Rpc out;
    out.control = std::move(reply);
    send_rpc(*peer, out);
  }
}

void Router::handle_subscription(Peer& peer, const SubOpts& sub) {
  if (sub.subscribe) {
    // A repeated subscription must not be charged to topic_bytes twice.
    if (peer.topics.contains(sub.topic)) return;
    if (sub.topic.size() > config_.max_topic_length || peer.topics.size() >= config_.max_topics_per_peer ||
        peer.topic_bytes + sub.topic.size() > config_.max_topic_bytes_per_peer) {
      ++stats_.subscriptions_refused;
      return;
    }
    peer.topics.insert(sub.topic);
    peer.topic_bytes += sub.topic.size();
    topics_[sub.topic].insert(peer.id);
    return;
  }
  // Covers subscriptions we refused or never saw; going on would subtract bytes that were never
  // added and wrap the unsigned total.
  if (peer.topics.erase(sub.topic) == 0) return;
  peer.topic_bytes -= sub.topic.size();
  auto tp = topics_.find(sub.topic);
  if (tp != topics_.end()) {
    tp->second.erase(peer.id);
    if (tp->second.empty()) topics_.erase(tp);
  }
  // The peer left by itself, so it gets no PRUNE and no backoff.
  if (auto m = mesh_.find(sub.topic); m != mesh_.end() && m->second.erase(peer.id) > 0)
    mark_mesh_member(sub.topic, peer.id, false);
  // An emptied fanout stays for the heartbeat to refill or expire.
  if (auto f = fanout_.find(sub.topic); f != fanout_.end()) f->second.erase(peer.id);
}

}  // namespace vrek::libp2p::pubsub
