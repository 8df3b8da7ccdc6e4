// libp2p/transport/tcp/tcp_stream.cpp: socket reads and writes with errors as values.
#include "libp2p/transport/tcp/tcp_stream.hpp"

#include "libp2p/transport/tcp/address.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>

#include "core/async.hpp"

namespace vrek::libp2p::transport::tcp {

using core::ErrorCode;

std::string error_text(const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

Error socket_error(std::string_view op, const std::error_code& ec) {
  ErrorCode code = ec == asio::error::operation_aborted ? ErrorCode::kCancelled : ErrorCode::kUnavailable;
  return Error(code, "tcp: " + std::string(op) + ": " + error_text(ec));
}

// Linux's TCP_RTO_MAX_MS (6.15 and later; Debian 12's headers predate it): the bound of the
// retransmission timeout's exponential backoff, 120 s by default. After a link has been down
// for half a minute, the next retransmission would otherwise come up to another half minute
// after the link is back, and everything queued on the connection waits for it; with the bound
// a healed LAN carries traffic again within 5 s. Older kernels refuse the option, and keep
// their backoff. A lower bound shortens the time after which the kernel gives up on a peer
// that answers nothing: about a minute with 5 s (tcp_retries2 = 15), a quarter of an hour
// without.
constexpr int kTcpRtoMaxMsOption = 44;
constexpr int kRtoMaxMs = 5000;

}  // namespace

std::shared_ptr<TcpStream> TcpStream::make(asio::ip::tcp::socket socket) {
  return std::make_shared<TcpStream>(std::move(socket));
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);  // best effort: a closed socket fails later
  if (socket_.is_open()) {
    const int rto_max = kRtoMaxMs;
    (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, kTcpRtoMaxMsOption, &rto_max, sizeof rto_max);
  }
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
}

TcpStream::~TcpStream() { close(); }

multiaddr::Multiaddr TcpStream::local_address() const { return to_multiaddr(local_); }

multiaddr::Multiaddr TcpStream::remote_address() const { return to_multiaddr(remote_); }

asio::awaitable<Result<std::size_t>> TcpStream::read_some(std::span<std::byte> buf) {
  if (closed_) co_return core::fail(ErrorCode::kUnavailable, "tcp: read: use of closed connection");
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), core::use_tuple);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(socket_error("read", ec));
  if (counters_) counters_->bytes_received.fetch_add(n, std::memory_order_relaxed);
  co_return n;
}

asio::awaitable<Status> TcpStream::write(ByteSpan data) {
  if (closed_) co_return core::fail(ErrorCode::kUnavailable, "tcp: write: use of closed connection");
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), core::use_tuple);
  if (counters_) counters_->bytes_sent.fetch_add(n, std::memory_order_relaxed);
  if (ec) co_return std::unexpected(socket_error("write", ec));
  co_return Status{};
}

asio::awaitable<Status> TcpStream::close_write() {
  if (closed_) co_return core::fail(ErrorCode::kUnavailable, "tcp: close write: use of closed connection");
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(socket_error("close write", ec));
  co_return Status{};
}

void TcpStream::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ec;
  socket_.close(ec);  // pending operations complete with operation_aborted
}

}  // namespace vrek::libp2p::transport::tcp
