// libp2p/pubsub/cache.hpp: the message cache of the last heartbeats (for IWANT and IHAVE)
// and the time-bounded cache of seen message IDs; single-threaded, no I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/bytes.hpp"
#include "libp2p/crypto/key.hpp"

namespace vrek::libp2p::pubsub {

using core::Bytes;

struct BytesHash {
  std::size_t operator()(const Bytes& b) const noexcept {
    return std::hash<std::string_view>{}(core::as_chars(b));
  }
};

// A message as the router keeps it: its encoding (the RPC's field 2 payload) shared by every
// RPC that carries it.
struct CachedMessage {
  std::string topic;
  std::shared_ptr<const Bytes> encoded;
};

// gossipsub-v1.0: a sliding window of `history` heartbeats; IHAVE announces the newest
// `gossip` of them. Each peer may fetch one message a bounded number of times.
class MessageCache {
 public:
  MessageCache(std::size_t history, std::size_t gossip);

  // Ignored when `id` is cached already.
  void put(const Bytes& id, CachedMessage message);
  const CachedMessage* get(const Bytes& id) const;
  // The message and how often `peer` has now asked for it (counting this request), or
  // nullptr when it is not cached.
  std::pair<const CachedMessage*, std::size_t> get_for_peer(const Bytes& id, const crypto::PeerId& peer);
  // IDs of `topic` in the gossip windows, newest window first.
  std::vector<Bytes> gossip_ids(std::string_view topic) const;
  // Ends a heartbeat: the oldest window is forgotten.
  void shift();
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    CachedMessage message;
    std::unordered_map<crypto::PeerId, std::size_t> requests;
  };
  struct WindowEntry {
    Bytes id;
    std::string topic;
  };
  std::size_t gossip_;
  std::deque<std::vector<WindowEntry>> windows_;
  std::unordered_map<Bytes, Entry, BytesHash> entries_;
};

// Message IDs remembered for `ttl`; expiry happens in sweep(), called each heartbeat.
class SeenCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SeenCache(Clock::duration ttl) : ttl_(ttl) {}

  bool contains(const Bytes& id) const { return expiry_.contains(id); }
  // False when `id` was there already.
  bool add(const Bytes& id, Clock::time_point now);
  void sweep(Clock::time_point now);
  std::size_t size() const noexcept { return expiry_.size(); }

 private:
  Clock::duration ttl_;
  std::unordered_map<Bytes, Clock::time_point, BytesHash> expiry_;
  std::deque<std::pair<Clock::time_point, Bytes>> order_;
};

}  // namespace vrek::libp2p::pubsub
