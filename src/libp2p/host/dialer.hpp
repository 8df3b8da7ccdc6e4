// libp2p/host/dialer.hpp: the dial race to one peer, shared by concurrent connects.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace vrek::libp2p::host {

using core::Context;
using core::Status;

// Dials to a peer's addresses start this far apart, in address order, and run side by side;
// the first connection made wins and the others are cancelled, so that one unreachable
// address (whose SYNs vanish) does not hold up the others for a whole dial time-out.
inline constexpr std::chrono::milliseconds kDialStagger{250};

// Runs on the io executor.
class Dialer {
 public:
  // One attempt on one address: makes (and registers) a connection, or fails.
  using Attempt = std::function<asio::awaitable<Status>(Context, multiaddr::Multiaddr)>;

  // `life` ends every dial (the host's close()).
  Dialer(asio::any_io_executor executor, Context life)
      : executor_(std::move(executor)), life_(std::move(life)) {}

  // Dials `peer` on `addrs` with `attempt`, kDialStagger apart; the first success wins and the
  // losers are cancelled. A dial to `peer` already running is joined instead. Errors:
  // "failed to dial <peer>: all dials failed: [<addr>: <error>; ...]" with the last error's
  // code, ctx's error, Cancelled when the host closed.
  asio::awaitable<Status> dial(Context ctx, const crypto::PeerId& peer,
                               std::vector<multiaddr::Multiaddr> addrs, Attempt attempt);
  // Wakes everyone waiting for a shared dial (the host is closing).
  void close();

 private:
  struct Pending;
  struct Race;
  asio::awaitable<Status> race(Context ctx, const crypto::PeerId& peer,
                               std::vector<multiaddr::Multiaddr> addrs, Attempt attempt);
  static asio::awaitable<void> run_attempt(std::shared_ptr<Race> race, Attempt attempt,
                                           multiaddr::Multiaddr addr,
                                           std::chrono::steady_clock::duration delay);

  asio::any_io_executor executor_;
  Context life_;
  std::unordered_map<crypto::PeerId, std::shared_ptr<Pending>> dials_;
};

}  // namespace vrek::libp2p::host
