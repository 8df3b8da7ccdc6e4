// libp2p/host/peer_store.hpp: what the host knows about other peers, in memory only.
#pragma once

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

struct PeerRecord {
  std::vector<multiaddr::Multiaddr> addresses;  // most recently learnt first
  std::vector<std::string> protocols;           // as the peer last announced them
  std::string agent_version;
  std::string protocol_version;
  core::Bytes public_key;  // the PublicKey protobuf, empty until known
};

// Runs on the io executor; owned by the Host. When more than `max_peers` peers are known, the
// one updated longest ago is forgotten, unless `keep` says it must stay (the host keeps peers
// with a live connection).
class PeerStore {
 public:
  explicit PeerStore(std::size_t max_peers = kDefaultMaxPeers) : max_peers_(max_peers) {}

  void set_keep_predicate(std::function<bool(const crypto::PeerId&)> keep) { keep_ = std::move(keep); }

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
  void remove(const crypto::PeerId& peer);

 private:
  struct Entry {
    PeerRecord record;
    std::uint64_t touched = 0;
  };
  Entry& touch(const crypto::PeerId& peer);
  void evict();

  std::size_t max_peers_;
  std::function<bool(const crypto::PeerId&)> keep_;
  std::unordered_map<crypto::PeerId, Entry> records_;
  std::uint64_t clock_ = 0;
};

}  // namespace vrek::libp2p::host
