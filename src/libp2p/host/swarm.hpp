// libp2p/host/swarm.hpp: the live connections by peer and the subscribers to their events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "libp2p/host/connection.hpp"

namespace vrek::libp2p::host {

using crypto::PeerId;

// Connection events, called on the io executor, synchronously, while the host's state is
// already updated: in `connected` the connection is listed, in `disconnected` it is not
// (so connectedness() tells whether other connections to the peer remain). Callbacks must
// not block; they may spawn coroutines. Empty members are skipped.
struct Notifiee {
  std::function<void(const std::shared_ptr<Connection>&)> connected;
  std::function<void(const std::shared_ptr<Connection>&)> disconnected;
  // The set of registered protocols changed (identify pushes it to connected peers).
  std::function<void()> protocols_changed;
};
using SubscriptionId = std::uint64_t;

// Runs on the io executor. Lists connections (closed ones stay listed until removed, but are
// never returned), and calls subscribers. Each notify copies the subscriber list first, so a
// callback may subscribe or unsubscribe.
class Swarm {
 public:
  std::uint64_t next_connection_id() noexcept { return next_conn_id_++; }
  void add(const std::shared_ptr<Connection>& conn);
  // True when `conn` was listed.
  bool remove(const std::shared_ptr<Connection>& conn);
  // The newest live connection to `peer`, or nullptr.
  std::shared_ptr<Connection> best(const PeerId& peer) const;
  // True while any connection to `peer` is listed (live or not yet removed).
  bool lists(const PeerId& peer) const { return conns_.contains(peer); }
  // Peers with at least one live connection, in no fixed order.
  std::vector<PeerId> peers() const;
  // Live connections, oldest first.
  std::vector<std::shared_ptr<Connection>> connections() const;
  std::vector<std::shared_ptr<Connection>> connections_to(const PeerId& peer) const;

  SubscriptionId subscribe(Notifiee notifiee);
  void unsubscribe(SubscriptionId id) { notifiees_.erase(id); }
  void clear_subscriptions() { notifiees_.clear(); }
  void notify_connected(const std::shared_ptr<Connection>& conn) const;
  void notify_disconnected(const std::shared_ptr<Connection>& conn) const;
  void notify_protocols_changed() const;

 private:
  std::vector<Notifiee> subscribers() const;

  std::unordered_map<PeerId, std::vector<std::shared_ptr<Connection>>> conns_;
  std::uint64_t next_conn_id_ = 1;
  std::map<SubscriptionId, Notifiee> notifiees_;
  SubscriptionId next_subscription_ = 1;
};

}  // namespace vrek::libp2p::host
