// libp2p/transport/tcp/transport.cpp: the TCP listener, dialer and addresses behind Transport.
#include "libp2p/transport/tcp/transport.hpp"

#include "libp2p/transport/tcp/address.hpp"
#include "libp2p/transport/tcp/dialer.hpp"
#include "libp2p/transport/tcp/listener.hpp"

namespace vrek::libp2p::transport::tcp {
namespace {

class ListenerAdapter final : public TransportListener {
 public:
  ListenerAdapter(std::shared_ptr<Listener> listener, std::shared_ptr<TrafficCounters> counters)
      : listener_(std::move(listener)), counters_(std::move(counters)) {}
  asio::awaitable<Result<std::shared_ptr<RawConn>>> accept() override {
    auto conn = co_await listener_->accept();
    if (!conn) co_return std::unexpected(std::move(conn).error());
    (*conn)->count_into(counters_);
    co_return std::shared_ptr<RawConn>(std::move(*conn));
  }
  void close() override { listener_->close(); }
  bool is_closed() const override { return listener_->is_closed(); }
  multiaddr::Multiaddr address() const override { return listener_->address(); }

 private:
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<TrafficCounters> counters_;
};

}  // namespace

bool TcpTransport::can_dial(const multiaddr::Multiaddr& addr) const { return is_dialable(addr); }

// The endpoint itself is thrown away; an address counts as listenable exactly when listen_endpoint
// can produce one.
bool TcpTransport::can_listen(const multiaddr::Multiaddr& addr) const {
  return listen_endpoint(addr).has_value();
}

asio::awaitable<Result<std::shared_ptr<RawConn>>> TcpTransport::dial(core::Context ctx,
                                                                     multiaddr::Multiaddr addr) {
  auto conn = co_await tcp::dial(std::move(ctx), std::move(addr));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  (*conn)->count_into(counters_);
  co_return std::shared_ptr<RawConn>(std::move(*conn));
}

Result<std::vector<std::shared_ptr<TransportListener>>> TcpTransport::listen(
    asio::any_io_executor executor, const std::vector<multiaddr::Multiaddr>& addrs) {
  auto opened = listen_all(std::move(executor), addrs);
  if (!opened) return std::unexpected(std::move(opened).error());
  std::vector<std::shared_ptr<TransportListener>> out;
  out.reserve(opened->size());
  for (auto& l : *opened) out.push_back(std::make_shared<ListenerAdapter>(std::move(l), counters_));
  return out;
}

std::vector<multiaddr::Multiaddr> TcpTransport::dialable_addresses(
    const std::vector<multiaddr::Multiaddr>& bound) const {
  return expand_wildcards(bound);
}

}  // namespace vrek::libp2p::transport::tcp
