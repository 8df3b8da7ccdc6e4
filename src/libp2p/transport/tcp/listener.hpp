// libp2p/transport/tcp/listener.hpp: listening sockets on multiaddresses.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <vector>

#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/transport/tcp/tcp_stream.hpp"

namespace vrek::libp2p::transport::tcp {

// Pending connections the kernel queues per listener before accept() takes them.
inline constexpr int kListenBacklog = 256;

// One listening socket. Runs on the io executor; owned by the host. close() is idempotent and
// makes a pending accept() fail with Cancelled.
class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  // Opens, binds and listens. IPv6 sockets are v6-only, so "/ip4/0.0.0.0/tcp/0" and
  // "/ip6/::/tcp/0" can be open side by side; port 0 lets the system pick. Errors read as
  // "listen tcp6 [::]:0: address family not supported by protocol" (Unavailable).
  static Result<std::shared_ptr<Listener>> open(asio::any_io_executor executor,
                                                const asio::ip::tcp::endpoint& endpoint);

  explicit Listener(asio::ip::tcp::acceptor acceptor);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next inbound connection. Errors: Cancelled after close(); Unavailable for a failed
  // accept (for example out of file descriptors), after which the caller may try again.
  asio::awaitable<Result<std::shared_ptr<TcpStream>>> accept();
  void close();
  bool is_closed() const noexcept { return closed_; }

  // The bound endpoint, with the port the system picked.
  const asio::ip::tcp::endpoint& local_endpoint() const noexcept { return local_; }
  // The bound address as a multiaddress (/ip4/…/tcp/N or /ip6/…/tcp/N).
  multiaddr::Multiaddr address() const;

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint local_;
  bool closed_ = false;
};

// Opens a listener on each address in order. An address that cannot be opened is skipped;
// only when none opens does this fail, with "failed to listen on any addresses: [<addr>: <err>
// ...]". An empty list is allowed and gives no listeners.
Result<std::vector<std::shared_ptr<Listener>>> listen_all(asio::any_io_executor executor,
                                                          const std::vector<multiaddr::Multiaddr>& addrs);

}  // namespace vrek::libp2p::transport::tcp
