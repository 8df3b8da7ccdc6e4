// libp2p/protocol/ping/keepalive.hpp: pings every connection of a host on a timer and closes
// the ones whose peer no longer answers, so that a peer that vanished without a FIN (cable
// pulled, machine frozen, a partition) leaves within seconds rather than when TCP gives up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "libp2p/host/host.hpp"

namespace vrek::libp2p::protocol::ping {

struct KeepAliveOptions {
  // How often each connection is pinged.
  std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
  // A ping with no answer by then marks the connection dead. With the interval, a vanished
  // peer is dropped between timeout and interval + timeout after it went silent.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(8);
};

// Runs on the host's io executor and ends with the host; owned by its own tasks (start() may
// drop the handle). At most one ping per connection is under way at a time. Only a ping that
// got no answer in time closes a connection: a peer that answers with an error (a refused
// protocol, a reset stream) is alive.
class KeepAlive : public std::enable_shared_from_this<KeepAlive> {
 public:
  struct Private {};
  // From any thread (the work is posted to the host's executor).
  static std::shared_ptr<KeepAlive> start(const std::shared_ptr<host::Host>& host, KeepAliveOptions options = {});

  KeepAlive(std::weak_ptr<host::Host> host, KeepAliveOptions options, Private)
      : host_(std::move(host)), options_(options) {}

  // On the io thread: connections closed because their ping went unanswered.
  std::uint64_t closed_dead() const noexcept { return closed_dead_; }

 private:
  asio::awaitable<void> run();
  asio::awaitable<void> check(std::shared_ptr<host::Connection> conn);

  std::weak_ptr<host::Host> host_;
  KeepAliveOptions options_;
  std::unordered_set<std::uint64_t> in_flight_;  // connection ids with a ping under way
  std::uint64_t closed_dead_ = 0;
};

}  // namespace vrek::libp2p::protocol::ping
