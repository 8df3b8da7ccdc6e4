// libp2p/transport/tcp/transport.hpp: TCP as a libp2p Transport.
#pragma once

#include "libp2p/io/transport.hpp"

namespace vrek::libp2p::transport::tcp {

// Dials /ip4|/ip6|/dns*/tcp addresses (dial_target), listens on /ip4|/ip6/tcp ones
// (listen_all), and offers the bound addresses with wildcards expanded (expand_wildcards).
// Counts the bytes of the connections it makes; each transport (so each host) apart.
class TcpTransport final : public Transport {
 public:
  std::string_view name() const override { return "tcp"; }
  bool can_dial(const multiaddr::Multiaddr& addr) const override;
  bool can_listen(const multiaddr::Multiaddr& addr) const override;
  asio::awaitable<Result<std::shared_ptr<RawConn>>> dial(core::Context ctx,
                                                         multiaddr::Multiaddr addr) override;
  Result<std::vector<std::shared_ptr<TransportListener>>> listen(
      asio::any_io_executor executor, const std::vector<multiaddr::Multiaddr>& addrs) override;
  std::vector<multiaddr::Multiaddr> dialable_addresses(
      const std::vector<multiaddr::Multiaddr>& bound) const override;
  TrafficCounts traffic() const override { return counters_->read(); }

 private:
  std::shared_ptr<TrafficCounters> counters_ = std::make_shared<TrafficCounters>();
};

}  // namespace vrek::libp2p::transport::tcp
