// libp2p/protocol/relay/hop.hpp: the circuit relay v2 hop service: reservations for peers
// that want to be reachable through this host, and the circuits it relays to them, each
// under a duration and data limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "libp2p/host/host.hpp"
#include "libp2p/host/resource_limits.hpp"
#include "libp2p/protocol/relay/wire.hpp"

namespace vrek::libp2p::protocol::relay {

struct HopLimits {
  // Reservations held at once, in all and by peers of one address (address_key).
  std::size_t max_reservations = 128;
  std::size_t max_reservations_per_address = 8;
  // How long a reservation lasts; the peer renews it before then.
  std::chrono::seconds reservation_ttl{3600};
  // Circuits relayed at once, in all and with one peer at either end.
  std::size_t max_circuits = 64;
  std::size_t max_circuits_per_peer = 4;
  // Each circuit's limit, announced to both ends and enforced here: seconds, and bytes in
  // each direction.
  std::uint32_t circuit_duration = 120;
  std::uint64_t circuit_data = 1ull << 17;

  // Scaled to the machine: circuits and reservations grow with memory (each circuit holds
  // two streams' buffers) and stay within the host's connection bounds.
  static HopLimits scaled(const host::MachineResources& machine);
};

// How often the service refused something, for diagnostics and tests.
struct HopCounters {
  std::uint64_t reservations_refused = 0;
  std::uint64_t circuits_refused = 0;
  std::uint64_t circuits_relayed = 0;
};

// Serves "/libp2p/circuit/relay/0.2.0/hop" on a host: RESERVE from a directly connected peer
// is granted within the reservation bounds (renewing the peer's own); CONNECT to a peer that
// holds a reservation and is connected opens stop to it and relays the bytes both ways until
// either end closes or the circuit's limit is reached. Nothing is relayed over a relayed
// connection. Runs on the host's io executor; kept alive by its stream handler (it holds the
// host only weakly).
class HopService : public std::enable_shared_from_this<HopService> {
 public:
  struct Private {
    explicit Private() = default;
  };
  // Call on the io executor.
  static std::shared_ptr<HopService> install(const std::shared_ptr<host::Host>& host, HopLimits limits = {});
  HopService(std::weak_ptr<host::Host> host, HopLimits limits, Private);

  std::size_t reservations() const noexcept { return reservations_.size(); }
  std::size_t circuits() const noexcept { return circuits_; }
  const HopCounters& counters() const noexcept { return counters_; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point expires;
    std::string source;  // address_key of the connection it was made on
  };
  asio::awaitable<void> serve(host::IncomingStream in);
  asio::awaitable<StatusCode> reserve(host::Host& host, Stream& stream, const host::Connection& conn);
  asio::awaitable<void> connect(std::shared_ptr<host::Host> host, std::shared_ptr<Stream> hop,
                                std::shared_ptr<host::Connection> conn, HopMessage request);
  bool holds_reservation(const crypto::PeerId& peer);

  std::weak_ptr<host::Host> host_;
  HopLimits limits_;
  std::unordered_map<crypto::PeerId, Held> reservations_;
  std::unordered_map<crypto::PeerId, std::size_t> circuits_by_peer_;  // never zero
  std::size_t circuits_ = 0;
  HopCounters counters_;
};

}  // namespace vrek::libp2p::protocol::relay
