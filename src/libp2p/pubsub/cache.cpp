// libp2p/pubsub/cache.cpp: message cache and seen cache.
#include "libp2p/pubsub/cache.hpp"

#include <utility>

namespace vrek::libp2p::pubsub {

// At least one window must exist, since put() uses front() and shift() uses back().
MessageCache::MessageCache(std::size_t history, std::size_t gossip)
    : gossip_(gossip), windows_(history == 0 ? 1 : history) {}

void MessageCache::put(const Bytes& id, CachedMessage message) {
  if (entries_.contains(id)) return;
  // The topic is copied here before the next line moves the message away.
  windows_.front().push_back(WindowEntry{id, message.topic});
  entries_.emplace(id, Entry{std::move(message), {}});
}

const CachedMessage* MessageCache::get(const Bytes& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.message;
}

std::pair<const CachedMessage*, std::size_t> MessageCache::get_for_peer(const Bytes& id,
                                                                        const crypto::PeerId& peer) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {nullptr, 0};
  // A peer's first request creates a zero count and returns 1. Counts vanish with the entry in
  // shift().
  std::size_t count = ++it->second.requests[peer];
  return {&it->second.message, count};
}

std::vector<Bytes> MessageCache::gossip_ids(std::string_view topic) const {
  std::vector<Bytes> ids;
  std::size_t n = 0;
  for (const auto& window : windows_) {
    // A `gossip` of 0 yields nothing; one above the history covers all windows.
    if (n++ == gossip_) break;
    for (const WindowEntry& e : window)
      if (e.topic == topic) ids.push_back(e.id);
  }
  return ids;
}

void MessageCache::shift() {
  // Ids are erased before their window goes. With a history of 5, a message survives four shifts
  // and leaves at the fifth.
  for (const WindowEntry& e : windows_.back()) entries_.erase(e.id);
  windows_.pop_back();
  windows_.emplace_front();
}

bool SeenCache::add(const Bytes& id, Clock::time_point now) {
  auto [it, inserted] = expiry_.emplace(id, now + ttl_);
  // A repeated id keeps its first expiry.
  if (!inserted) return false;
  order_.emplace_back(now + ttl_, id);
  return true;
}

void SeenCache::sweep(Clock::time_point now) {
  // Stopping at the first unexpired id relies on add() getting non-decreasing times.
  while (!order_.empty() && order_.front().first <= now) {
    expiry_.erase(order_.front().second);
    order_.pop_front();
  }
}

}  // namespace vrek::libp2p::pubsub
