// libp2p/host/swarm.cpp: connection table and notifications.
#include "libp2p/host/swarm.hpp"

#include <algorithm>

namespace vrek::libp2p::host {

// Groups connections by remote peer, each list in the order of adding, and passes events on to
// subscribers. Closing a connection does not unlist it, so the lookups test is_closed() themselves
// until remove() takes it out. add() and remove() call no subscriber: the caller updates the table
// first and then notifies.
void Swarm::add(const std::shared_ptr<Connection>& conn) { conns_[conn->remote_peer()].push_back(conn); }

bool Swarm::remove(const std::shared_ptr<Connection>& conn) {
  auto it = conns_.find(conn->remote_peer());
  if (it == conns_.end()) return false;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), conn);
  if (pos == list.end()) return false;
  list.erase(pos);
  // lists() only asks whether the key exists, so an empty list left behind would keep the peer
  // listed. `list` dangles after this erase.
  if (list.empty()) conns_.erase(it);
  return true;
}

std::shared_ptr<Connection> Swarm::best(const PeerId& peer) const {
  auto it = conns_.find(peer);
  if (it == conns_.end()) return nullptr;
  // add() appends, so walking backwards tries the newest first: with an open connection 1 and a
  // closed connection 2, the result is 1.
  for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
    if (!(*c)->is_closed()) return *c;
  }
  return nullptr;
}

std::vector<PeerId> Swarm::peers() const {
  std::vector<PeerId> out;
  for (const auto& [peer, list] : conns_) {
    if (std::any_of(list.begin(), list.end(), [](const auto& c) { return !c->is_closed(); }))
      out.push_back(peer);
  }
  return out;
}

std::vector<std::shared_ptr<Connection>> Swarm::connections() const {
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& [peer, list] : conns_) {
    for (const auto& c : list) {
      if (!c->is_closed()) out.push_back(c);
    }
  }
  // The map yields peers in no fixed order, so age has to come from the ids, which
  // next_connection_id() hands out in rising order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
  return out;
}

std::vector<std::shared_ptr<Connection>> Swarm::connections_to(const PeerId& peer) const {
  std::vector<std::shared_ptr<Connection>> out;
  if (auto it = conns_.find(peer); it != conns_.end()) {
    for (const auto& c : it->second) {
      if (!c->is_closed()) out.push_back(c);
    }
  }
  return out;
}

SubscriptionId Swarm::subscribe(Notifiee notifiee) {
  SubscriptionId id = next_subscription_++;
  notifiees_.emplace(id, std::move(notifiee));
  return id;
}

std::vector<Notifiee> Swarm::subscribers() const {
  std::vector<Notifiee> out;
  out.reserve(notifiees_.size());
  // Ids rise with each subscribe(), so the map's order is subscription order. A callback removed
  // during a round is still in the copy and still runs in that round.
  for (const auto& [id, n] : notifiees_) out.push_back(n);
  return out;
}

void Swarm::notify_connected(const std::shared_ptr<Connection>& conn) const {
  for (const auto& n : subscribers()) {
    if (n.connected) n.connected(conn);
  }
}

void Swarm::notify_disconnected(const std::shared_ptr<Connection>& conn) const {
  for (const auto& n : subscribers()) {
    if (n.disconnected) n.disconnected(conn);
  }
}

void Swarm::notify_protocols_changed() const {
  for (const auto& n : subscribers()) {
    if (n.protocols_changed) n.protocols_changed();
  }
}

}  // namespace vrek::libp2p::host
