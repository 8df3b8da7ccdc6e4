// libp2p/host/peer_store.cpp: bounded per-peer records.
#include "libp2p/host/peer_store.hpp"

#include <algorithm>

namespace vrek::libp2p::host {
namespace {

// What the allocator adds to each block, and what the map node, the peer ID and the empty
// record cost before anything is stored in them.
constexpr std::size_t kHeapOverhead = 16;
constexpr std::size_t kEntryOverhead = 320;

std::size_t heap_cost(std::size_t size) { return size == 0 ? 0 : size + kHeapOverhead; }

// Where std::string takes 32 bytes, 15 characters cost just those 32, while 16 cost 32 + 17 + 16 =
// 65, the 17 being the text and its terminator.
std::size_t text_cost(const std::string& s) {
  // Short strings live inside the object itself.
  return sizeof(std::string) + (s.size() < sizeof(std::string) / 2 ? 0 : heap_cost(s.size() + 1));
}

std::size_t address_cost(const multiaddr::Multiaddr& a) {
  std::size_t n = sizeof(multiaddr::Multiaddr) + kHeapOverhead;
  for (const auto& c : a.components()) {
    n += sizeof(multiaddr::Component) + heap_cost(c.value.size());
    // sizeof(Component) already counts the string object, so just the text's heap share is added.
    n += text_cost(c.text) - sizeof(std::string);
  }
  return n;
}

// The two string objects are subtracted because kEntryOverhead already includes the empty record
// that holds them.
std::size_t fixed_cost(const PeerRecord& r) {
  return kEntryOverhead + heap_cost(r.public_key.size()) + text_cost(r.agent_version) +
         text_cost(r.protocol_version) - 2 * sizeof(std::string);
}

// Keeps the longest prefix of `list` whose items (with their slots in the list) fit in `room`
// bytes and `max_count`; returns what the kept list costs.
template <class T, class Cost>
std::size_t keep_prefix(std::vector<T>& list, std::size_t room, std::size_t max_count, Cost cost) {
  std::size_t used = kHeapOverhead;
  std::size_t kept = 0;
  for (; kept < list.size() && kept < max_count; ++kept) {
    const std::size_t c = cost(list[kept]) + sizeof(T);
    // The first item that does not fit ends the scan, even if a later, smaller one would, so what
    // stays is an unbroken run from the front.
    if (used + c > room) break;
    used += c;
  }
  if (kept < list.size()) list.resize(kept);
  if (list.capacity() != list.size()) list.shrink_to_fit();  // a cut list gives its spare room back too
  // With capacity equal to size, this is what record_bytes() adds for the same list: one block
  // overhead, then slot and cost per item. Change both together, or total_bytes() stops matching
  // the summed records.
  return list.capacity() == 0 ? 0 : used;
}

}  // namespace

std::size_t record_bytes(const PeerRecord& r) {
  std::size_t n = fixed_cost(r);
  n += heap_cost(r.addresses.capacity() * sizeof(multiaddr::Multiaddr));
  for (const auto& a : r.addresses) n += address_cost(a);
  n += heap_cost(r.protocols.capacity() * sizeof(std::string));
  for (const auto& p : r.protocols) n += text_cost(p);
  return n;
}

// Cuts the record to the limits and stores its cost in e.bytes. With a bound of 40960 and fixed
// costs of 400, addresses may take half of the 40560 left, 20280; if they use 2000, protocols get
// the remaining 38560.
void PeerStore::fit(Entry& e) const {
  PeerRecord& r = e.record;
  const std::size_t budget = limits_.max_bytes_per_peer;
  std::size_t used = fixed_cost(r);
  if (used > budget) {  // the key stays whatever it costs: it is checked against the connection
    r.agent_version.clear();
    r.agent_version.shrink_to_fit();
    r.protocol_version.clear();
    r.protocol_version.shrink_to_fit();
    used = fixed_cost(r);
  }
  // A key larger than the whole bound gives zero here instead of wrapping around, and both lists
  // are then emptied.
  const std::size_t left = budget > used ? budget - used : 0;
  used += keep_prefix(r.addresses, left / 2, kMaxAddressesPerPeer, address_cost);
  const std::size_t rest = budget > used ? budget - used : 0;
  used += keep_prefix(r.protocols, rest, kMaxProtocolsPerPeer, text_cost);
  e.bytes = used;
}

// Creates the entry if the peer is unknown. The old cost leaves the total before the edit and the
// new one joins it after fit(), so total_bytes_ stays the sum of the entries' bytes; a new entry
// starts at 0 and subtracts nothing.
template <class Edit>
void PeerStore::update(const crypto::PeerId& peer, Edit edit) {
  auto [it, inserted] = records_.try_emplace(peer);
  Entry& e = it->second;
  e.touched = ++clock_;
  total_bytes_ -= e.bytes;
  edit(e.record);
  fit(e);
  total_bytes_ += e.bytes;
  // evict() never removes the entry just updated: it is the most recent one.
  if (records_.size() > limits_.max_peers || total_bytes_ > limits_.max_total_bytes) evict();
}

void PeerStore::evict() {
  while (records_.size() > limits_.max_peers || total_bytes_ > limits_.max_total_bytes) {
    auto victim = records_.end();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      // Each update takes a new clock value, so at most one entry matches. This also applies when
      // set_limits() calls: the peer updated last stays even if it alone exceeds the bounds.
      if (it->second.touched == clock_) continue;
      // The predicate runs during a walk over records_, here and in expire(), so it must not add
      // or remove records.
      if (kept(it->first)) continue;
      if (victim == records_.end() || it->second.touched < victim->second.touched) victim = it;
    }
    if (victim == records_.end()) return;  // everything is kept: exceed the bound rather than lose live peers
    total_bytes_ -= victim->second.bytes;
    records_.erase(victim);
  }
}

void PeerStore::set_limits(PeerStoreLimits limits) {
  limits_ = limits;
  // Summed afresh because fit() can change any entry's cost.
  total_bytes_ = 0;
  for (auto& [id, e] : records_) {
    fit(e);
    total_bytes_ += e.bytes;
  }
  evict();
}

void PeerStore::add_addresses(const crypto::PeerId& peer, const std::vector<multiaddr::Multiaddr>& addrs) {
  if (addrs.empty()) return;
  update(peer, [&addrs](PeerRecord& r) {
    auto& list = r.addresses;
    // Walking backwards while inserting at the front keeps the caller's order: a stored C, A given
    // A, B becomes B, C, A and then A, B, C.
    for (auto it = addrs.rbegin(); it != addrs.rend(); ++it) {
      multiaddr::Multiaddr addr = *it;
      // Just a trailing peer ID is stripped, not one in the middle. This comes before the
      // duplicate search, so an address with and without the suffix counts as one.
      if (!addr.empty() && addr.components().back().code == multiaddr::kP2p)
        addr = addr.decapsulate_code(multiaddr::kP2p);
      if (addr.empty()) continue;
      list.erase(std::remove(list.begin(), list.end(), addr), list.end());
      list.insert(list.begin(), std::move(addr));
    }
  });
}

std::vector<multiaddr::Multiaddr> PeerStore::addresses(const crypto::PeerId& peer) const {
  auto it = records_.find(peer);
  if (it == records_.end()) return {};
  return it->second.record.addresses;
}

void PeerStore::set_protocols(const crypto::PeerId& peer, std::vector<std::string> protocols) {
  update(peer, [&protocols](PeerRecord& r) { r.protocols = std::move(protocols); });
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
  update(peer, [&agent_version](PeerRecord& r) { r.agent_version = std::move(agent_version); });
}

void PeerStore::set_protocol_version(const crypto::PeerId& peer, std::string protocol_version) {
  update(peer, [&protocol_version](PeerRecord& r) { r.protocol_version = std::move(protocol_version); });
}

void PeerStore::set_public_key(const crypto::PeerId& peer, core::Bytes public_key) {
  // A longer key raises the fixed cost, so fit() may drop addresses or protocols stored earlier.
  update(peer, [&public_key](PeerRecord& r) { r.public_key = std::move(public_key); });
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

void PeerStore::remove(const crypto::PeerId& peer) {
  auto it = records_.find(peer);
  if (it == records_.end()) return;
  total_bytes_ -= it->second.bytes;
  records_.erase(it);
}

void PeerStore::disconnected(const crypto::PeerId& peer, Clock::time_point now) {
  auto it = records_.find(peer);
  // The keep predicate must have let the peer go before this call; otherwise nothing is recorded,
  // and the countdown starts at the first expire() that finds it unkept.
  if (it == records_.end() || kept(peer)) return;
  it->second.idle_since = now;
}

std::optional<PeerStore::Clock::time_point> PeerStore::expire(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  for (auto it = records_.begin(); it != records_.end();) {
    Entry& e = it->second;
    if (kept(it->first)) {
      e.idle_since.reset();
      ++it;
      continue;
    }
    if (!e.idle_since) e.idle_since = now;
    const Clock::time_point due = *e.idle_since + limits_.disconnected_ttl;
    // With a period of 120 seconds, a peer idle since second 10 is forgotten by a call at second
    // 130 or later.
    if (due <= now) {
      total_bytes_ -= e.bytes;
      it = records_.erase(it);
      continue;
    }
    if (!next || due < *next) next = due;
    ++it;
  }
  return next;
}

}  // namespace vrek::libp2p::host
