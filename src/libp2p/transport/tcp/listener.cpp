// libp2p/transport/tcp/listener.cpp: acceptors with v6-only IPv6 sockets.
#include "libp2p/transport/tcp/listener.hpp"

#include <asio/ip/v6_only.hpp>

#include "core/async.hpp"
#include "libp2p/transport/tcp/address.hpp"

namespace vrek::libp2p::transport::tcp {

using core::ErrorCode;

// Stops at the first step that fails; the local acceptor then closes its socket as it goes out of
// scope.
Result<std::shared_ptr<Listener>> Listener::open(asio::any_io_executor executor,
                                                 const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor acceptor(executor);
  auto failed = [&](const std::error_code& ec) {
    return core::fail(ErrorCode::kUnavailable, "listen " + network_name(endpoint) + " " +
                                                   endpoint_text(endpoint) + ": " + error_text(ec));
  };
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed(ec);
  // Has to precede bind to have effect. It lets a restarted process take its port again while old
  // connections linger in TIME_WAIT.
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed(ec);
  if (endpoint.address().is_v6()) {
    // Also has to be set before bind, as the system refuses the change on a bound socket.
    acceptor.set_option(asio::ip::v6_only(true), ec);
    if (ec) return failed(ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return failed(ec);
  acceptor.listen(kListenBacklog, ec);
  if (ec) return failed(ec);
  return std::make_shared<Listener>(std::move(acceptor));
}

Listener::Listener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
  std::error_code ec;
  // Read back after bind, so a request for port 0 yields the real port. The stored copy keeps
  // address() usable after close().
  local_ = acceptor_.local_endpoint(ec);
}

Listener::~Listener() { close(); }

asio::awaitable<Result<std::shared_ptr<TcpStream>>> Listener::accept() {
  if (closed_) co_return core::fail(ErrorCode::kCancelled, "tcp: accept: listener closed");
  auto [ec, socket] = co_await acceptor_.async_accept(core::use_tuple);
  // close() may have run while this coroutine was suspended, so the flag is tested again; a
  // connection accepted in the meantime is dropped with its socket. The caller must keep the
  // listener alive until then, since members are read after the wait.
  if (closed_) co_return core::fail(ErrorCode::kCancelled, "tcp: accept: listener closed");
  if (ec) {
    ErrorCode code = ec == asio::error::operation_aborted ? ErrorCode::kCancelled : ErrorCode::kUnavailable;
    co_return core::fail(code, "tcp: accept: " + error_text(ec));
  }
  co_return TcpStream::make(std::move(socket));
}

void Listener::close() {
  if (closed_) return;
  // The flag is set before the acceptor closes, so an accept() woken by the close finds it set.
  closed_ = true;
  std::error_code ec;
  acceptor_.close(ec);
}

multiaddr::Multiaddr Listener::address() const { return to_multiaddr(local_); }

Result<std::vector<std::shared_ptr<Listener>>> listen_all(asio::any_io_executor executor,
                                                          const std::vector<multiaddr::Multiaddr>& addrs) {
  std::vector<std::shared_ptr<Listener>> listeners;
  std::string errors;
  for (const multiaddr::Multiaddr& addr : addrs) {
    auto failed = [&](const Error& e) {
      if (!errors.empty()) errors += ' ';
      errors += addr.to_string() + ": " + e.text();
    };
    auto endpoint = listen_endpoint(addr);
    if (!endpoint) {
      failed(endpoint.error());
      continue;
    }
    auto listener = Listener::open(executor, *endpoint);
    if (!listener) {
      failed(listener.error());
      continue;
    }
    listeners.push_back(std::move(*listener));
  }
  // If one of two addresses opens, its listener is returned and the collected error text is
  // discarded. The second condition lets an empty request succeed.
  if (listeners.empty() && !addrs.empty()) {
    return core::fail(ErrorCode::kUnavailable, "failed to listen on any addresses: [" + errors + "]");
  }
  return listeners;
}

}  // namespace vrek::libp2p::transport::tcp
