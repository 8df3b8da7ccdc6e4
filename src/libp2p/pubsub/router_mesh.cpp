// libp2p/pubsub/router_mesh.cpp: the mesh of each topic: joining and leaving it, GRAFT from
// peers, the heartbeat that keeps each mesh and fanout between its bounds, peer selection.
#include "libp2p/pubsub/router_internal.hpp"

#include <algorithm>
#include <utility>

#include "core/async.hpp"

namespace vrek::libp2p::pubsub {

// Keeps, for each topic we joined, a set of peers that exchange full messages with us, and repairs
// those sets on a timer. Joining seeds the set from the fanout, GRAFTs from peers add to it, and
// the heartbeat drops, refills and trims it. A change to a mesh goes with a mark_mesh_member call,
// so the host's protection matches membership, and a peer we prune also gets a backoff entry that
// keeps both sides from grafting again at once. Selection draws on topics_, peers_ and scores_,
// which the stream and RPC handlers keep current.
void Router::join_mesh(const std::string& topic) {
  if (mesh_.contains(topic)) return;
  Clock::time_point now = Clock::now();
  std::unordered_set<PeerId> mesh;
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    // The fanout tolerates scores down to the publish threshold and ignores backoffs, so its peers
    // are checked again before they are grafted.
    for (const PeerId& id : f->second)
      if (scores_.score(id) >= 0 && !in_backoff(topic, id, now)) mesh.insert(id);
    fanout_.erase(f);
    last_publish_.erase(topic);
  }
  // The size test also keeps the unsigned subtraction from wrapping.
  if (mesh.size() < config_.d)
    for (const PeerId& id : select_peers(topic, mesh, 0, true, config_.d - mesh.size())) mesh.insert(id);
  for (const PeerId& id : mesh) {
    Rpc rpc;
    rpc.control.graft.push_back(ControlGraft{topic});
    send_rpc(*peers_.at(id), rpc);
    mark_mesh_member(topic, id, true);
  }
  // The entry is stored even when no peer was found: its presence is what makes handle_graft
  // accept peers and the heartbeat fill the mesh later.
  mesh_.emplace(topic, std::move(mesh));
}

// The tag carries the topic, so a peer in two meshes holds two tags and leaving one mesh releases
// only that one.
void Router::mark_mesh_member(const std::string& topic, const PeerId& peer, bool member) {
  // The host's connection manager never trims a mesh member's connection.
  std::string tag = "gossipsub-mesh:" + topic;
  if (member) {
    host_->protect(peer, std::move(tag));
  } else {
    host_->unprotect(peer, tag);
  }
}

void Router::leave_mesh(const std::string& topic) {
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return;
  for (const PeerId& id : m->second) {
    // Done before the peer lookup, so the tag is released even for a peer that is no longer in
    // peers_.
    mark_mesh_member(topic, id, false);
    auto p = peers_.find(id);
    if (p == peers_.end()) continue;
    Rpc rpc;
    rpc.control.prune.push_back(make_prune(*p->second, topic, true, true));
    send_rpc(*p->second, rpc);
    // The same duration that make_prune puts in the PRUNE for peers whose protocol carries a
    // backoff, so both sides wait alike.
    add_backoff(topic, id, config_.unsubscribe_backoff);
  }
  mesh_.erase(m);
}

// Refusals are answered with a PRUNE in reply, which handle_rpc sends once the whole RPC is
// processed; an accepted GRAFT gets no answer.
void Router::handle_graft(Peer& peer, const std::vector<ControlGraft>& graft, ControlMessage& reply) {
  Clock::time_point now = Clock::now();
  for (const ControlGraft& g : graft) {
    auto mesh = mesh_.find(g.topic);
    if (mesh == mesh_.end()) continue;  // not our topic: ignored
    if (mesh->second.contains(peer.id)) continue;
    // May create an empty entry; the heartbeat removes those. The topic is one of ours by now, so
    // a peer cannot grow this map with made-up names.
    auto& backoffs = backoff_[g.topic];
    auto b = backoffs.find(peer.id);
    if (b != backoffs.end() && b->second > now) {
      // GRAFT under backoff; sooner than the flood threshold after the PRUNE counts twice.
      scores_.behaviour_penalty(peer.id);
      // The time of the PRUNE is recovered from the end of the backoff. With a prune_backoff of 60
      // s and a threshold of 10 s, a PRUNE at 0 ends at 60: a GRAFT at 5 is penalised twice, one
      // at 20 once.
      if (b->second - config_.prune_backoff + config_.graft_flood_threshold > now)
        scores_.behaviour_penalty(peer.id);
      ++stats_.graft_refused;
      // Each refused GRAFT starts the wait anew; add_backoff keeps the later end, so a longer
      // backoff is not shortened.
      add_backoff(g.topic, peer.id, config_.prune_backoff);
      reply.prune.push_back(make_prune(peer, g.topic, false, false));
      continue;
    }
    // A full mesh still takes a peer we dialled: peers that dial in cannot crowd them out.
    if (scores_.score(peer.id) < 0 || (mesh->second.size() >= config_.d_hi && !peer.dialled)) {
      ++stats_.graft_refused;
      bool px = scores_.score(peer.id) >= 0;
      add_backoff(g.topic, peer.id, config_.prune_backoff);
      reply.prune.push_back(make_prune(peer, g.topic, px, false));
      continue;
    }
    mesh->second.insert(peer.id);
    mark_mesh_member(g.topic, peer.id, true);
  }
}

asio::awaitable<void> Router::heartbeat_loop() {
  // Keeps the router alive while the coroutine is suspended.
  auto self = shared_from_this();
  heartbeat_timer_.expires_after(config_.heartbeat_initial_delay);
  for (;;) {
    auto [ec] = co_await heartbeat_timer_.async_wait(core::use_tuple);
    if (ec || stopped()) co_return;
    // Counted from the last expiry, not from now, so delays do not add up: with a 1 s interval, a
    // beat due at 5.00 that runs at 5.02 is still followed by one at 6.00.
    heartbeat_timer_.expires_at(heartbeat_timer_.expiry() + config_.heartbeat_interval);
    heartbeat();
  }
}

// The steps depend on their order: budgets and penalties first, then membership by the new scores,
// then gossip to those left outside, and expiry and decay last.
void Router::heartbeat() {
  Clock::time_point now = Clock::now();
  // Collected per peer across all topics, so a peer gets one RPC per heartbeat from here however
  // many topics concern it.
  std::map<PeerId, ControlMessage> control;
  ++heartbeats_;
  for (auto& [id, peer] : peers_) {
    peer->ihave_received = 0;
    peer->dont_want_read = 0;
    // heartbeats_ was already advanced, so an entry marked 7 goes on the beat that makes the count
    // 7.
    std::erase_if(peer->dont_want, [&](const auto& entry) { return entry.second <= heartbeats_; });
    peer->ids_read = 0;
    peer->ids_asked = 0;
  }
  // Broken IWANT promises.
  for (auto it = promises_.begin(); it != promises_.end();) {
    if (it->second.second <= now) {
      scores_.behaviour_penalty(it->second.first);
      it = promises_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [topic, mesh] : mesh_) {
    // Peers that fell below zero leave the mesh.
    for (auto it = mesh.begin(); it != mesh.end();) {
      auto p = peers_.find(*it);
      if (p == peers_.end()) {
        mark_mesh_member(topic, *it, false);
        it = mesh.erase(it);
      } else if (scores_.score(*it) < 0) {
        // A peer dropped for its score is offered no other peers in exchange.
        control[*it].prune.push_back(make_prune(*p->second, topic, false, false));
        add_backoff(topic, *it, config_.prune_backoff);
        mark_mesh_member(topic, *it, false);
        it = mesh.erase(it);
      } else {
        ++it;
      }
    }
    // Refills to d, not just to d_lo: with d_lo 5 and d 6, a mesh of 4 takes 2 more, while one of
    // 5 is left alone.
    if (mesh.size() < config_.d_lo)
      for (const PeerId& id : select_peers(topic, mesh, 0, true, config_.d - mesh.size())) {
        mesh.insert(id);
        mark_mesh_member(topic, id, true);
        control[id].graft.push_back(ControlGraft{topic});
      }
    if (mesh.size() >= config_.d_hi) {
      std::vector<PeerId> members = prune_order(mesh);
      // prune_order puts the members to keep first, so with d 6 and 12 members, positions 6 to 11
      // are pruned.
      for (std::size_t i = config_.d; i < members.size(); ++i) {
        mesh.erase(members[i]);
        mark_mesh_member(topic, members[i], false);
        control[members[i]].prune.push_back(make_prune(*peers_.at(members[i]), topic, true, false));
        add_backoff(topic, members[i], config_.prune_backoff);
      }
    }
    // A mesh of enough peers but too few that we dialled: graft more of those.
    if (mesh.size() >= config_.d_lo) {
      std::size_t outbound = count_outbound(mesh);
      if (outbound < config_.d_out)
        for (const PeerId& id : select_peers(topic, mesh, 0, true, SIZE_MAX)) {
          if (outbound == config_.d_out) break;
          if (!peers_.at(id)->dialled) continue;
          mesh.insert(id);
          mark_mesh_member(topic, id, true);
          control[id].graft.push_back(ControlGraft{topic});
          ++outbound;
        }
    }
    // Members get full messages, so only peers outside the mesh as it now stands are told the IDs.
    emit_gossip(topic, mesh, control);
  }
  // Fanout: expire, drop peers gone or below the publish threshold, refill.
  for (auto it = fanout_.begin(); it != fanout_.end();) {
    auto lp = last_publish_.find(it->first);
    // The publish time goes together with the fanout, so neither map keeps a topic we stopped
    // publishing to.
    if (lp == last_publish_.end() || lp->second + config_.fanout_ttl < now) {
      last_publish_.erase(it->first);
      it = fanout_.erase(it);
      continue;
    }
    auto& fanout = it->second;
    auto tp = topics_.find(it->first);
    for (auto f = fanout.begin(); f != fanout.end();) {
      if (tp == topics_.end() || !tp->second.contains(*f) ||
          scores_.score(*f) < scores_.params().publish_threshold)
        f = fanout.erase(f);
      else
        ++f;
    }
    if (fanout.size() < config_.d)
      for (const PeerId& id : select_peers(it->first, fanout, scores_.params().publish_threshold, false,
                                           config_.d - fanout.size()))
        fanout.insert(id);
    emit_gossip(it->first, fanout, control);
    ++it;
  }
  for (auto& [id, c] : control) {
    auto p = peers_.find(id);
    if (p == peers_.end()) continue;
    Rpc rpc;
    rpc.control = std::move(c);
    send_rpc(*p->second, rpc);
  }
  // Expired backoffs, seen IDs and the oldest cache window go; scores decay.
  for (auto t = backoff_.begin(); t != backoff_.end();) {
    std::erase_if(t->second, [&](const auto& entry) { return entry.second <= now; });
    t = t->second.empty() ? backoff_.erase(t) : std::next(t);
  }
  seen_.sweep(now);
  // Shifted only after gossip was emitted, so the oldest window's IDs were still available to it.
  mcache_.shift();
  scores_.decay([this](const PeerId& id) { return peers_.contains(id); });
}

std::size_t Router::count_outbound(const std::unordered_set<PeerId>& mesh) const {
  std::size_t n = 0;
  for (const PeerId& id : mesh)
    if (auto p = peers_.find(id); p != peers_.end() && p->second->dialled) ++n;
  return n;
}

// The mesh's members in the order they are kept: the d_score best by score, then the rest at
// random, except that peers we dialled are moved up until d_out of them are among the first d.
std::vector<PeerId> Router::prune_order(const std::unordered_set<PeerId>& mesh) {
  // Shuffled before the stable sort so that peers with equal scores end up in random order.
  std::vector<PeerId> members = shuffled(std::vector<PeerId>(mesh.begin(), mesh.end()));
  std::stable_sort(members.begin(), members.end(),
                   [this](const PeerId& a, const PeerId& b) { return scores_.score(a) > scores_.score(b); });
  const std::size_t by_score = std::min(config_.d_score, members.size());
  std::shuffle(members.begin() + static_cast<std::ptrdiff_t>(by_score), members.end(), rng_);
  const std::size_t keep = std::min(config_.d, members.size());
  auto is_outbound = [this](const PeerId& id) {
    auto p = peers_.find(id);
    return p != peers_.end() && p->second->dialled;
  };
  std::size_t outbound = 0;
  for (std::size_t i = 0; i < keep; ++i) outbound += is_outbound(members[i]) ? 1 : 0;
  // Swap outbound peers from the pruned part with inbound ones of the random part, last first.
  std::size_t slot = keep;
  // With d 6, d_score 4, d_out 2 and dialled peers only at positions 8 and 10, the first swaps
  // into 5 and the second into 4. Positions 0 to 3, kept for their score, stay put.
  for (std::size_t j = keep; j < members.size() && outbound < config_.d_out; ++j) {
    if (!is_outbound(members[j])) continue;
    while (slot > by_score && is_outbound(members[slot - 1])) --slot;
    if (slot == by_score) break;
    std::swap(members[--slot], members[j]);
    ++outbound;
  }
  return members;
}

std::vector<PeerId> Router::shuffled(std::vector<PeerId> v) {
  std::shuffle(v.begin(), v.end(), rng_);
  return v;
}

// Returns up to count random gossipsub peers of the topic, scoring at least min_score. A peer
// whose outbound stream is not yet negotiated does not qualify. Each result was found in peers_,
// which is why callers may use peers_.at on it without a check.
std::vector<PeerId> Router::select_peers(const std::string& topic, const std::unordered_set<PeerId>& exclude,
                                         double min_score, bool respect_backoff, std::size_t count) {
  std::vector<PeerId> candidates;
  auto tp = topics_.find(topic);
  if (tp == topics_.end()) return candidates;
  Clock::time_point now = Clock::now();
  for (const PeerId& id : tp->second) {
    auto p = peers_.find(id);
    if (p == peers_.end() || !is_gossipsub(*p->second) || exclude.contains(id) ||
        scores_.score(id) < min_score)
      continue;
    if (respect_backoff && in_backoff(topic, id, now)) continue;
    candidates.push_back(id);
  }
  candidates = shuffled(std::move(candidates));
  if (candidates.size() > count) candidates.resize(count);
  return candidates;
}

}  // namespace vrek::libp2p::pubsub
