// libp2p/pubsub/router_gossip.cpp: gossip: the IHAVEs we emit each heartbeat, and the IHAVEs
// and IWANTs peers send us, within their per-heartbeat bounds.
#include "libp2p/pubsub/router_internal.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace vrek::libp2p::pubsub {

using namespace detail;

// Lazy gossip in both directions: it announces cached message IDs to peers outside a topic's mesh
// or fanout, asks for announced IDs we lack, and serves the IDs peers ask us for. The heartbeat
// supplies one control map for all topics, so the announcements leave with its GRAFTs and PRUNEs.
// The two handlers run while one RPC is processed and only fill the caller's reply or frames;
// sending is left to handle_rpc. The budgets they charge live in Peer and are reset by the
// heartbeat, which also penalises the promises recorded here once they expire.
void Router::emit_gossip(const std::string& topic, const std::unordered_set<PeerId>& exclude,
                         std::map<PeerId, ControlMessage>& control) {
  std::vector<Bytes> ids = mcache_.gossip_ids(topic);
  if (ids.empty()) return;
  std::vector<PeerId> candidates =
      select_peers(topic, exclude, scores_.params().gossip_threshold, false, SIZE_MAX);
  // With d_lazy 6 and gossip_factor 0.25, 40 candidates give 10 targets and 12 give 6.
  // select_peers returns them shuffled, so cutting the tail leaves a random sample.
  std::size_t target = std::max(
      config_.d_lazy,
      static_cast<std::size_t>(std::ceil(config_.gossip_factor * static_cast<double>(candidates.size()))));
  if (candidates.size() > target) candidates.resize(target);
  for (const PeerId& id : candidates) {
    std::vector<Bytes> announce = ids;
    // Each peer gets its own random subset, so together the peers can hear of more IDs than one
    // IHAVE may hold.
    if (announce.size() > config_.max_ihave_length) {
      std::shuffle(announce.begin(), announce.end(), rng_);
      announce.resize(config_.max_ihave_length);
    }
    control[id].ihave.push_back(ControlIHave{topic, std::move(announce)});
  }
}

void Router::handle_ihave(Peer& peer, const std::vector<ControlIHave>& ihave, ControlMessage& reply) {
  if (ihave.empty()) return;
  if (scores_.score(peer.id) < scores_.params().gossip_threshold) {
    stats_.ihave_ignored += ihave.size();
    return;
  }
  // Every ID read counts against the heartbeat's budget, wanted or not, and the IDs already
  // picked are looked up by hash: an IHAVE of copies costs what its size says.
  std::vector<Bytes> wanted;
  // The views point into ihave's own IDs, which outlive this set.
  std::unordered_set<std::string_view> picked;
  for (const ControlIHave& h : ihave) {
    if (++peer.ihave_received > config_.max_ihave_messages || peer.ids_asked >= config_.max_ihave_length ||
        peer.ids_read >= config_.max_ihave_read) {
      ++stats_.ihave_ignored;
      continue;
    }
    if (!mesh_.contains(h.topic)) continue;
    for (const Bytes& id : h.message_ids) {
      // ids_asked is only raised after the loops, so the IDs picked so far are added here.
      if (peer.ids_asked + wanted.size() >= config_.max_ihave_length) break;
      if (peer.ids_read++ >= config_.max_ihave_read) break;
      if (seen_.contains(id) || promises_.contains(id)) continue;
      if (!picked.insert(core::as_chars(id)).second) continue;
      wanted.push_back(id);
    }
  }
  if (wanted.empty()) return;
  peer.ids_asked += wanted.size();
  // One promise per request (as go): the peer must deliver it in time.
  std::uniform_int_distribution<std::size_t> pick(0, wanted.size() - 1);
  // This must precede the move of wanted below. While the promise stands, line-ups from other
  // peers skip that one ID; the rest of the request may be asked for again elsewhere.
  promises_.emplace(wanted[pick(rng_)], std::make_pair(peer.id, Clock::now() + config_.iwant_followup_time));
  reply.iwant.push_back(ControlIWant{std::move(wanted)});
}

void Router::handle_iwant(Peer& peer, const std::vector<ControlIWant>& iwant, std::vector<Bytes>& frames) {
  if (iwant.empty()) return;
  if (scores_.score(peer.id) < scores_.params().gossip_threshold) {
    for (const auto& w : iwant) stats_.iwant_refused += w.message_ids.size();
    return;
  }
  Bytes rpc;
  for (const ControlIWant& w : iwant) {
    for (const Bytes& id : w.message_ids) {
      auto [msg, count] = mcache_.get_for_peer(id, peer.id);
      if (!msg || count > config_.gossip_retransmission) {
        ++stats_.iwant_refused;
        continue;
      }
      // A full frame is closed before the message that would overflow it. The check needs a
      // non-empty rpc, so a large message goes out in a frame of its own and no empty frame is
      // queued.
      if (!rpc.empty() && rpc.size() + msg->encoded->size() + 16 > kMaxRpcSize) {
        frames.push_back(frame_rpc(rpc));
        rpc.clear();
      }
      append_encoded_message(rpc, *msg->encoded);
      ++stats_.iwant_served;
    }
  }
  if (!rpc.empty()) frames.push_back(frame_rpc(rpc));
}

}  // namespace vrek::libp2p::pubsub
