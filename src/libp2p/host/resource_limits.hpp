// libp2p/host/resource_limits.hpp: the host's hard bounds (upgrades, connections, streams,
// buffered bytes), scaled to the machine, and the bookkeeping that applies them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libp2p/multiaddr/multiaddr.hpp"

namespace vrek::libp2p::host {

// What the limits are computed from: the machine's memory and the process's descriptor limit.
struct MachineResources {
  std::uint64_t memory_bytes = 0;
  std::uint64_t file_descriptors = 0;
  // Physical memory (or the cgroup's memory.max when smaller) and RLIMIT_NOFILE's soft value,
  // read now.
  static MachineResources current();
};

// Limits of one host. What goes over a limit is refused at once (a connection closed, a
// stream reset) and counted in LimitCounters; nothing waits in a queue for room.
struct ResourceLimits {
  // Inbound connections in the middle of their upgrade, in all and from one IP address. A new
  // connection beyond either bound makes room by dropping the least advanced pending upgrade
  // (of that address, for the per-address bound), the most stalled of them first: accepting
  // never stops, and a peer in the middle of its handshake outlives silent ones.
  std::size_t max_pending_inbound_upgrades = 64;
  std::size_t max_pending_inbound_per_address = 8;
  // A pending upgrade dropped before its remote said anything bars its address for this long:
  // new connections from there are closed at once, so a flood from many addresses that
  // reconnects as it is dropped cannot churn the pending slots faster than peers can speak.
  std::chrono::steady_clock::duration silent_drop_cooldown = std::chrono::seconds(1);
  // Each step of an inbound upgrade has a limit of its own (the whole upgrade also stays
  // within HostOptions::upgrade_timeout): the remote's first multistream line and the
  // security protocol, the Noise handshake, the muxer selection.
  std::chrono::steady_clock::duration security_negotiation_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration security_handshake_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration muxer_negotiation_timeout = std::chrono::seconds(5);

  // Upgraded connections. Inbound ones beyond the bound are closed as they are accepted
  // (and again if the bound was reached during their upgrade); an outbound dial beyond it
  // fails with ResourceExhausted.
  std::size_t max_inbound_connections = 512;
  std::size_t max_outbound_connections = 256;
  std::size_t max_connections_per_peer = 8;
  std::size_t max_inbound_connections_per_address = 32;

  // Streams open at once on one connection; a remote's stream beyond it is reset.
  std::size_t max_streams_per_connection = 512;
  // Inbound streams still in protocol negotiation on one connection; beyond it they are reset.
  std::size_t max_negotiating_streams_per_connection = 64;
  // Inbound streams being served, over all connections, and for any one protocol.
  std::size_t max_inbound_streams = 8192;
  std::size_t max_inbound_streams_per_protocol = 2048;

  // Bytes received on streams and not yet read by their handlers, per connection and over
  // the host; data beyond either resets the stream it arrived on.
  std::size_t max_buffered_bytes_per_connection = 32 * 1024 * 1024;
  std::size_t max_buffered_bytes = 1024ull * 1024 * 1024;

  // The limits for a machine with `machine`'s memory and descriptors (see the operations
  // notes for the table).
  static ResourceLimits scaled(const MachineResources& machine);
  // scaled(MachineResources::current()).
  static ResourceLimits for_this_machine();
};

// How often each limit refused something, for diagnostics and tests.
struct LimitCounters {
  std::uint64_t pending_upgrades_dropped = 0;  // to make room for a newer inbound connection
  std::uint64_t inbound_connections_refused = 0;
  std::uint64_t outbound_connections_refused = 0;
  std::uint64_t inbound_streams_refused = 0;
};

// The IP address part of a TCP multiaddress ("/ip4/10.0.0.1"), the relay of a circuit
// address ("/p2p/<relay>/p2p-circuit": every connection one relay carries shares its key,
// whatever address the relay came from), or the whole address when it has neither: the key
// of the per-address bounds.
std::string address_key(const multiaddr::Multiaddr& remote);

// Admits inbound streams against the per-connection and host-wide limits. Runs on the io
// executor; owned by the Host.
class StreamLimiter {
 public:
  explicit StreamLimiter(const ResourceLimits& limits) : limits_(limits) {}
  // True when a new inbound stream on connection `conn_id` (which has `open_streams` open,
  // this one included) may be negotiated; it then counts as negotiating until negotiated().
  bool admit(std::uint64_t conn_id, std::size_t open_streams);
  void negotiated(std::uint64_t conn_id);
  void forget(std::uint64_t conn_id) { negotiating_.erase(conn_id); }
  // A negotiated inbound stream of `protocol` starts being served: false (and nothing
  // counted) when the host-wide or the protocol's bound is reached. finished() undoes it.
  bool start_serving(const std::string& protocol);
  void finished_serving(const std::string& protocol);
  std::size_t serving() const noexcept { return serving_; }

 private:
  const ResourceLimits& limits_;
  std::unordered_map<std::uint64_t, std::size_t> negotiating_;
  std::map<std::string, std::size_t, std::less<>> serving_by_protocol_;
  std::size_t serving_ = 0;
};

}  // namespace vrek::libp2p::host
