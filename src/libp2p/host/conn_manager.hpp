// libp2p/host/conn_manager.hpp: which connections to close when there are too many, and the
// peers that services protect from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "libp2p/host/connection.hpp"

namespace vrek::libp2p::host {

// Keeps the number of connections between the marks: when more than high_water are open,
// connections are closed until low_water remain (or nothing closable is left). Peers that a
// service protects are never closed. The rest go in this order:
//   1. connections whose peer has not identified itself, oldest first: a burst of fresh
//      sessions goes before anyone who has proven to speak the protocols, and the newest of
//      them is given its moment to identify;
//   2. identified connections past the grace period that carry no stream (they serve
//      nothing), oldest first;
//   3. identified connections younger than the grace period, newest first: of a burst of
//      newcomers the latest go first, and the earlier ones get their chance;
//   4. identified connections past the grace period that carry streams, fewest streams
//      first, then newest first: the peers that have served the node longest stay.
// So a burst of newcomers never pushes out an established peer with streams while a newcomer
// can still go instead, and each trim leaves high_water - low_water free places that honest
// newcomers take.
struct ConnManagerConfig {
  std::size_t low_water = 160;
  std::size_t high_water = 192;
  // How long an identified connection counts as new.
  std::chrono::steady_clock::duration grace_period = std::chrono::seconds(20);
};

// What the policy sees of one connection.
struct TrimCandidate {
  std::uint64_t id = 0;  // increasing in the order connections were made
  std::chrono::steady_clock::time_point opened_at;
  std::size_t streams = 0;
  bool is_protected = false;
  bool identified = false;
};

// The policy alone, a pure function: the ids of the connections to close among `live`, in the
// order to close them.
std::vector<std::uint64_t> plan_trim(const ConnManagerConfig& config, const std::vector<TrimCandidate>& live,
                                     std::chrono::steady_clock::time_point now);

// The connection manager: the protection marks services set, and the trim of the host's
// connections against the marks. Runs on the io executor; owned by the Host, which calls
// trim() after each new connection.
class ConnManager {
 public:
  // `identified` tells whether a connection's peer has identified itself.
  ConnManager(ConnManagerConfig config, std::function<bool(const Connection&)> identified)
      : config_(config), identified_(std::move(identified)) {}

  const ConnManagerConfig& config() const noexcept { return config_; }

  // Marks `peer` as kept under `tag` (one service's reason, e.g. its mesh); idempotent.
  void protect(const crypto::PeerId& peer, std::string tag);
  // Removes one mark; true when the peer stays protected by another tag.
  bool unprotect(const crypto::PeerId& peer, const std::string& tag);
  bool is_protected(const crypto::PeerId& peer) const { return protected_.contains(peer); }

  // Closes what the policy picks among `live`; returns how many it closed.
  std::size_t trim(const std::vector<std::shared_ptr<Connection>>& live);

 private:
  ConnManagerConfig config_;
  std::function<bool(const Connection&)> identified_;
  std::unordered_map<crypto::PeerId, std::set<std::string>> protected_;
};

}  // namespace vrek::libp2p::host
