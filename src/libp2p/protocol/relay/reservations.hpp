// libp2p/protocol/relay/reservations.hpp: keeps reservations at chosen relays: reserves,
// renews before expiry, reserves again when the relay comes back, and adds each relay's
// /p2p-circuit address to the host's relayed addresses while the reservation stands.
#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "libp2p/protocol/relay/client.hpp"

namespace vrek::libp2p::protocol::relay {

struct RelayTarget {
  crypto::PeerId id;
  std::vector<multiaddr::Multiaddr> addrs;  // may be empty when the host knows them
};

struct ReservationOptions {
  // Renew this long before the reservation expires (and at half its life at the latest).
  std::chrono::seconds renew_margin{60};
  // After a failed reservation, wait this long, doubling up to max_retry.
  std::chrono::milliseconds retry{1000};
  std::chrono::milliseconds max_retry{60'000};
  // Where the lines go (one whole line per call, with its newline); empty: nothing is said.
  std::function<void(std::string)> print;
};

// The tag under which the relays are protected on the host.
inline constexpr std::string_view kReservationTag = "relay-reservation";

// One coroutine per relay on the host's io executor. Lines:
//   "📌 Reserved a slot at relay <short id>: reachable at <circuit address>"
//   "⚠️ Lost the reservation at relay <short id>, reserving again..."
//   "❌ Failed to reserve a slot at relay <short id>: <error> (next attempt in <n> s)"
class Reservations : public std::enable_shared_from_this<Reservations> {
 public:
  struct Private {
    explicit Private() = default;
  };
  // Call on the io executor.
  static std::shared_ptr<Reservations> start(const std::shared_ptr<host::Host>& host, std::shared_ptr<Client> client,
                                             std::vector<RelayTarget> relays, ReservationOptions options);
  Reservations(const std::shared_ptr<host::Host>& host, std::shared_ptr<Client> client, ReservationOptions options,
               Private);
  // Call on the io executor: ends the loops, withdraws the addresses, unprotects. Idempotent.
  void close();
  // Reservations made or renewed so far.
  std::uint64_t granted() const noexcept { return granted_; }

 private:
  struct Watch {
    asio::steady_timer wake;  // cancelled when a connection to the relay closes, or on close()
    std::vector<multiaddr::Multiaddr> announced;
    explicit Watch(asio::any_io_executor ex) : wake(ex) {}
  };
  asio::awaitable<void> keep(RelayTarget relay, std::shared_ptr<Watch> watch);
  void withdraw(Watch& watch);
  void say(std::string line) const;

  std::weak_ptr<host::Host> host_;
  std::shared_ptr<Client> client_;
  ReservationOptions options_;
  core::CancellableContext life_;
  core::CancelRegistration ended_;
  host::SubscriptionId subscription_ = 0;
  std::unordered_map<crypto::PeerId, std::shared_ptr<Watch>> watches_;
  std::uint64_t granted_ = 0;
  bool closed_ = false;
};

}  // namespace vrek::libp2p::protocol::relay
