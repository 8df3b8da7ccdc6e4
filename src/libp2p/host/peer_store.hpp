// libp2p/host/peer_store.hpp: what the host knows about other peers, in memory only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libp2p/crypto/key.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace vrek::libp2p::host {

// Bounds that keep a chatty or hostile peer from growing the store without limit.
inline constexpr std::size_t kMaxAddressesPerPeer = 64;
inline constexpr std::size_t kMaxProtocolsPerPeer = 512;
inline constexpr std::size_t kDefaultMaxPeers = 4096;
// What one peer's record may cost (an honest peer's is 1-3 KiB), and all records together:
// the connection manager's high mark of connected peers at their bound stays within the total.
inline constexpr std::size_t kMaxPeerRecordBytes = 40 * 1024;
inline constexpr std::size_t kMaxPeerStoreBytes = 8 * 1024 * 1024;
// How long what a peer announced is kept after its last connection closed.
inline constexpr std::chrono::seconds kDisconnectedPeerTtl{120};

struct PeerStoreLimits {
  std::size_t max_peers = kDefaultMaxPeers;
  // Per peer: the public key and version texts are kept first, then addresses up to half of
  // the bound, then protocols (in the order announced) up to the whole bound.
  std::size_t max_bytes_per_peer = kMaxPeerRecordBytes;
  // Over this, the peers updated longest ago are forgotten (peers with a live connection stay).
  std::size_t max_total_bytes = kMaxPeerStoreBytes;
  std::chrono::steady_clock::duration disconnected_ttl = kDisconnectedPeerTtl;
};

struct PeerRecord {
  std::vector<multiaddr::Multiaddr> addresses;  // most recently learnt first
  std::vector<std::string> protocols;           // as the peer last announced them
  std::string agent_version;
  std::string protocol_version;
  core::Bytes public_key;  // the PublicKey protobuf, empty until known
};

// What a record costs in memory, heap overheads included (an estimate on the high side).
std::size_t record_bytes(const PeerRecord& record);

// Runs on the io executor; owned by the Host. When more than `max_peers` peers are known or
// the records together cost more than `max_total_bytes`, the one updated longest ago is
// forgotten, unless `keep` says it must stay (the host keeps peers with a live connection).
// A peer that `keep` no longer holds is forgotten `disconnected_ttl` after it was let go
// (disconnected(), or the first expire() that saw it unkept); expire() does the forgetting.
class PeerStore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerStore(std::size_t max_peers = kDefaultMaxPeers)
      : PeerStore(PeerStoreLimits{.max_peers = max_peers}) {}
  explicit PeerStore(PeerStoreLimits limits) : limits_(limits) {}

  void set_keep_predicate(std::function<bool(const crypto::PeerId&)> keep) { keep_ = std::move(keep); }
  // New bounds apply at once (records over them are cut, peers over them forgotten).
  void set_limits(PeerStoreLimits limits);
  const PeerStoreLimits& limits() const noexcept { return limits_; }

  // Adds addresses (a /p2p/<id> suffix is removed; duplicates are moved to the front).
  void add_addresses(const crypto::PeerId& peer, const std::vector<multiaddr::Multiaddr>& addrs);
  std::vector<multiaddr::Multiaddr> addresses(const crypto::PeerId& peer) const;

  void set_protocols(const crypto::PeerId& peer, std::vector<std::string> protocols);
  std::vector<std::string> protocols(const crypto::PeerId& peer) const;
  bool supports(const crypto::PeerId& peer, std::string_view protocol) const;

  void set_agent_version(const crypto::PeerId& peer, std::string agent_version);
  void set_protocol_version(const crypto::PeerId& peer, std::string protocol_version);
  void set_public_key(const crypto::PeerId& peer, core::Bytes public_key);

  // Everything known about `peer`, or nothing.
  std::optional<PeerRecord> get(const crypto::PeerId& peer) const;
  std::vector<crypto::PeerId> peers() const;
  std::size_t size() const noexcept { return records_.size(); }
  // What all records cost together (record_bytes summed).
  std::size_t total_bytes() const noexcept { return total_bytes_; }
  void remove(const crypto::PeerId& peer);

  // The last connection to `peer` closed at `now`: its record goes `disconnected_ttl` later
  // unless it connects again.
  void disconnected(const crypto::PeerId& peer, Clock::time_point now);
  // Forgets the records of peers let go at least `disconnected_ttl` before `now`; returns when
  // the next one falls due, or nothing when no record waits.
  std::optional<Clock::time_point> expire(Clock::time_point now);

 private:
  struct Entry {
    PeerRecord record;
    std::uint64_t touched = 0;
    std::size_t bytes = 0;
    std::optional<Clock::time_point> idle_since;  // when `keep` let it go
  };
  template <class Edit>
  void update(const crypto::PeerId& peer, Edit edit);
  void fit(Entry& e) const;
  void evict();
  bool kept(const crypto::PeerId& peer) const { return keep_ && keep_(peer); }

  PeerStoreLimits limits_;
  std::function<bool(const crypto::PeerId&)> keep_;
  std::unordered_map<crypto::PeerId, Entry> records_;
  std::uint64_t clock_ = 0;
  std::size_t total_bytes_ = 0;
};

}  // namespace vrek::libp2p::host
