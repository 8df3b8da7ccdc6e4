// libp2p/protocol/relay/client.hpp: the circuit relay v2 client on a host: answers the stop
// protocol, dials peers through a relay, and makes a reservation when asked to.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/io/transport.hpp"
#include "libp2p/protocol/relay/wire.hpp"

namespace vrek::libp2p::protocol::relay {

// The hop or stop exchange (open, negotiate, request, answer) must finish within this time.
inline constexpr std::chrono::seconds kExchangeTimeout{30};

// One varint-length-prefixed message body (at most kMaxMessageSize), read without consuming
// anything after it: the rest of a hop or stop stream is the relayed connection. EOF before a
// message is a ProtocolViolation.
asio::awaitable<Result<Bytes>> read_message_body(Stream& stream);
// Writes `message` with its length prefix in one write.
asio::awaitable<Status> write_message(Stream& stream, const HopMessage& message);
asio::awaitable<Status> write_message(Stream& stream, const StopMessage& message);

class Client;

// Circuit addresses as a host transport: the host's dialer reaches a peer at
// <relay address>/p2p/<relay>/p2p-circuit/p2p/<peer> through the relay client (hop CONNECT), then
// upgrades the circuit like a TCP connection and marks it relayed (by its circuit address). It
// listens on nothing and offers no address: reachability through a relay is never announced.
// Give it in HostOptions::transports after TCP, then hand it to Client::install.
class CircuitTransport final : public Transport {
 public:
  void attach(std::weak_ptr<Client> client) { client_ = std::move(client); }

  std::string_view name() const override { return "p2p-circuit"; }
  bool can_dial(const multiaddr::Multiaddr& addr) const override;
  bool can_listen(const multiaddr::Multiaddr&) const override { return false; }
  asio::awaitable<Result<std::shared_ptr<RawConn>>> dial(core::Context ctx,
                                                         multiaddr::Multiaddr addr) override;
  Result<std::vector<std::shared_ptr<TransportListener>>> listen(
      asio::any_io_executor executor, const std::vector<multiaddr::Multiaddr>& addrs) override;
  std::vector<multiaddr::Multiaddr> dialable_addresses(
      const std::vector<multiaddr::Multiaddr>&) const override {
    return {};
  }

 private:
  std::weak_ptr<Client> client_;
};

struct ClientOptions {
  // Relayed connections that a relay has opened to us and that are still in their Noise and
  // yamux upgrade; a stop CONNECT beyond it is answered RESOURCE_LIMIT_EXCEEDED, so that a
  // relay cannot hold an unbounded number of half-made connections.
  std::size_t max_pending_inbound = 16;
  // Stop streams that one relaying peer has open with us at once, from their arrival until
  // their connection is added or refused (reading the CONNECT, answering, upgrading). One
  // beyond it is reset unread, so that a single peer acting as a relay cannot take every
  // pending slot nor pile up streams that never speak.
  std::size_t max_stop_streams_per_relay = 4;
  // The host's circuit transport, when it has one: it dials through this client.
  std::shared_ptr<CircuitTransport> transport;
};

// What a relay granted: when it ends, the relay's addresses, and the limits of the
// connections it will relay to us.
struct ReservationInfo {
  std::optional<std::uint64_t> expire;  // UTC Unix seconds
  std::vector<multiaddr::Multiaddr> relay_addrs;
  std::optional<Limit> limit;
};

// A /p2p-circuit address taken apart: <relay address>/p2p/<relay>/p2p-circuit/p2p/<target>.
struct CircuitTarget {
  multiaddr::Multiaddr relay_address;  // the transport part, empty when none was given
  crypto::PeerId relay;
  crypto::PeerId target;
};
// InvalidArgument unless `addr` has exactly one /p2p-circuit with a /p2p/<relay> before it
// and a /p2p/<target> (and nothing else) after it.
Result<CircuitTarget> parse_circuit_address(const multiaddr::Multiaddr& addr);

// The relayed connections' addresses: <relay connection's remote address>/p2p/<relay>/p2p-circuit,
// followed by /p2p/<peer> for the remote side. They name the connection; they are never
// announced as our own addresses.
multiaddr::Multiaddr circuit_address(const host::Connection& relay_conn,
                                     const std::optional<crypto::PeerId>& peer);

// Registers "/libp2p/circuit/relay/0.2.0/stop" (so identify lists it): a relay that opens it
// with CONNECT from a peer gets STATUS OK, and the stream is upgraded like a new inbound
// connection and added to the host marked relayed, under the limits the relay announced. The
// hop protocol is not served (we are no relay), and no reservation is made unless reserve()
// is called. Runs on the host's io executor; kept alive by its stream handler until the host
// closes (it holds the host only weakly).
class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Private {
    explicit Private() = default;
  };

  // Call on the io executor.
  static std::shared_ptr<Client> install(const std::shared_ptr<host::Host>& host, ClientOptions options = {});

  Client(std::weak_ptr<host::Host> host, ClientOptions options, Private);

  // Dials the target of a /p2p-circuit address through its relay: connects to the relay
  // directly, sends hop CONNECT and upgrades the answered stream as a new outbound connection
  // (marked relayed, under the relay's limits). A relay's refusal is an error naming its
  // status ("... relay answered NO_RESERVATION"): PERMISSION_DENIED is Unauthenticated,
  // RESOURCE_LIMIT_EXCEEDED ResourceExhausted, the others Unavailable; an answer that is not
  // a status is a ProtocolViolation.
  asio::awaitable<Result<std::shared_ptr<host::Connection>>> dial(core::Context ctx,
                                                                  multiaddr::Multiaddr circuit);

  // The hop half of dial(): the relayed stream under the relay's limits, named by its circuit
  // addresses, not yet upgraded (what CircuitTransport hands the host's dialer).
  asio::awaitable<Result<std::shared_ptr<RawConn>>> open_circuit(core::Context ctx,
                                                                 multiaddr::Multiaddr circuit);

  // Asks `relay` (connecting to it with `relay_addrs` if needed) for a reservation, so that
  // peers can reach us through it while the connection to it lasts. Not refreshed: call again
  // before `expire`. A refusal is an error as for dial().
  asio::awaitable<Result<ReservationInfo>> reserve(core::Context ctx, crypto::PeerId relay,
                                                   std::vector<multiaddr::Multiaddr> relay_addrs);

 private:
  struct HopExchange {
    host::NegotiatedStream stream;  // open: after CONNECT it carries the relayed connection
    HopMessage answer;              // the relay's STATUS OK
  };

  asio::awaitable<void> serve_stop(host::IncomingStream in);
  // Connects to `relay`, opens hop on a direct connection to it, sends `request` and reads the
  // relay's answer, which must be STATUS OK. The caller bounds it.
  asio::awaitable<Result<HopExchange>> hop_exchange(core::Context ctx, crypto::PeerId relay,
                                                    std::vector<multiaddr::Multiaddr> addrs,
                                                    HopMessage request);

  std::weak_ptr<host::Host> host_;
  ClientOptions options_;
  std::size_t pending_inbound_ = 0;
  std::unordered_map<crypto::PeerId, std::size_t> stop_streams_;  // by relaying peer, never zero
};

}  // namespace vrek::libp2p::protocol::relay
