// libp2p/host/peer_store.cpp: bounded per-peer records.
#include "libp2p/host/peer_store.hpp"

#include <algorithm>

namespace vrek::libp2p::host {

PeerStore::Entry& PeerStore::touch(const crypto::PeerId& peer) {
  auto [it, inserted] = records_.try_emplace(peer);
  it->second.touched = ++clock_;
  if (inserted && records_.size() > max_peers_) {
    evict();
    // evict() never removes the entry just touched: it is the most recent one.
    it = records_.find(peer);
  }
  return it->second;
}

void PeerStore::evict() {
  while (records_.size() > max_peers_) {
    auto victim = records_.end();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (it->second.touched == clock_) continue;
      if (keep_ && keep_(it->first)) continue;
      if (victim == records_.end() || it->second.touched < victim->second.touched) victim = it;
    }
    if (victim == records_.end()) return;  // everything is kept: exceed the bound rather than lose live peers
    records_.erase(victim);
  }
}

void PeerStore::add_addresses(const crypto::PeerId& peer, const std::vector<multiaddr::Multiaddr>& addrs) {
  if (addrs.empty()) return;
  Entry& e = touch(peer);
  auto& list = e.record.addresses;
  for (auto it = addrs.rbegin(); it != addrs.rend(); ++it) {
    multiaddr::Multiaddr addr = *it;
    if (!addr.empty() && addr.components().back().code == multiaddr::kP2p)
      addr = addr.decapsulate_code(multiaddr::kP2p);
    if (addr.empty()) continue;
    list.erase(std::remove(list.begin(), list.end(), addr), list.end());
    list.insert(list.begin(), std::move(addr));
  }
  if (list.size() > kMaxAddressesPerPeer) list.resize(kMaxAddressesPerPeer);
}

std::vector<multiaddr::Multiaddr> PeerStore::addresses(const crypto::PeerId& peer) const {
  auto it = records_.find(peer);
  if (it == records_.end()) return {};
  return it->second.record.addresses;
}

void PeerStore::set_protocols(const crypto::PeerId& peer, std::vector<std::string> protocols) {
  if (protocols.size() > kMaxProtocolsPerPeer) protocols.resize(kMaxProtocolsPerPeer);
  touch(peer).record.protocols = std::move(protocols);
}

std::vector<std::string> PeerStore::protocols(const crypto::PeerId& peer) const {
  auto it = records_.find(peer);
  if (it == records_.end()) return {};
  return it->second.record.protocols;
}

bool PeerStore::supports(const crypto::PeerId& peer, std::string_view protocol) const {
  auto it = records_.find(peer);
  if (it == records_.end()) return false;
  const auto& list = it->second.record.protocols;
  return std::find(list.begin(), list.end(), protocol) != list.end();
}

void PeerStore::set_agent_version(const crypto::PeerId& peer, std::string agent_version) {
  touch(peer).record.agent_version = std::move(agent_version);
}

void PeerStore::set_protocol_version(const crypto::PeerId& peer, std::string protocol_version) {
  touch(peer).record.protocol_version = std::move(protocol_version);
}

void PeerStore::set_public_key(const crypto::PeerId& peer, core::Bytes public_key) {
  touch(peer).record.public_key = std::move(public_key);
}

std::optional<PeerRecord> PeerStore::get(const crypto::PeerId& peer) const {
  auto it = records_.find(peer);
  if (it == records_.end()) return std::nullopt;
  return it->second.record;
}

std::vector<crypto::PeerId> PeerStore::peers() const {
  std::vector<crypto::PeerId> out;
  out.reserve(records_.size());
  for (const auto& [id, entry] : records_) out.push_back(id);
  return out;
}

void PeerStore::remove(const crypto::PeerId& peer) { records_.erase(peer); }

}  // namespace vrek::libp2p::host
