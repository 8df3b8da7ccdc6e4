// libp2p/transport/tcp/tcp_stream.hpp: a Stream over one connected TCP socket.
#pragma once

#include <asio/ip/tcp.hpp>

#include <memory>

#include "libp2p/io/transport.hpp"

namespace vrek::libp2p::transport::tcp {

// Runs on the socket's executor (the io executor); owned by whoever holds the shared_ptr
// (the upgrader, then the secure channel above it). close() is idempotent; destruction closes
// the socket. Errors: Unavailable for socket failures, Cancelled when an operation was
// cancelled (asio's per-operation cancellation or close()).
class TcpStream final : public RawConn, public std::enable_shared_from_this<TcpStream> {
 public:
  // Takes a connected socket; turns Nagle's algorithm off, since libp2p sends many small
  // handshake and control frames that must not wait for an ACK.
  static std::shared_ptr<TcpStream> make(asio::ip::tcp::socket socket);

  explicit TcpStream(asio::ip::tcp::socket socket);
  ~TcpStream() override;

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override;
  asio::awaitable<Status> write(ByteSpan data) override;
  // Shuts down the sending side (TCP FIN); reading goes on.
  asio::awaitable<Status> close_write() override;
  void close() override;
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  // The endpoints as they were when the connection was made (kept after close).
  const asio::ip::tcp::endpoint& local_endpoint() const noexcept { return local_; }
  const asio::ip::tcp::endpoint& remote_endpoint() const noexcept { return remote_; }
  // The same as /ip4|/ip6/…/tcp/N.
  multiaddr::Multiaddr local_address() const override;
  multiaddr::Multiaddr remote_address() const override;
  bool is_closed() const noexcept { return closed_; }
  // The socket's descriptor, for socket options.
  int native_handle() noexcept { return socket_.native_handle(); }
  // Counts the bytes read and written from now on into `counters` (the transport's own).
  void count_into(std::shared_ptr<TrafficCounters> counters) noexcept { counters_ = std::move(counters); }

 private:
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
  std::shared_ptr<TrafficCounters> counters_;
  bool closed_ = false;
};

// "connection reset by peer" from asio's "Connection reset by peer": errors read as Go prints
// them, lower-case first.
std::string error_text(const std::error_code& ec);

}  // namespace vrek::libp2p::transport::tcp
