// libp2p/protocol/relay/limited_stream.hpp: the relayed byte stream under the limits the relay
// announced (connection duration, bytes in each direction).
#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "libp2p/io/transport.hpp"
#include "libp2p/protocol/relay/wire.hpp"

namespace vrek::libp2p::protocol::relay {

// A Stream over the hop or stop stream that has become a relayed connection. Once `duration`
// has passed, or `data` bytes have gone in either direction, the stream is closed (and with
// it the connection upgraded on it): the relay would reset it at that point anyway, so we end
// it ourselves rather than have a write lost halfway. A write that would go over the data
// limit is not sent; it fails with ResourceExhausted; a read takes no more than the
// allowance left. A zero or absent limit is no limit.
class LimitedStream final : public RawConn, public std::enable_shared_from_this<LimitedStream> {
 public:
  struct Private {
    explicit Private() = default;
  };
  // Starts the duration timer (when there is a duration limit).
  // `local` and `remote` are the circuit addresses the connection goes by.
  static std::shared_ptr<LimitedStream> make(std::shared_ptr<Stream> inner, const std::optional<Limit>& limit,
                                             multiaddr::Multiaddr local = {},
                                             multiaddr::Multiaddr remote = {});

  LimitedStream(std::shared_ptr<Stream> inner, std::optional<std::chrono::seconds> duration,
                std::optional<std::uint64_t> data, multiaddr::Multiaddr local, multiaddr::Multiaddr remote,
                Private);
  ~LimitedStream() override;

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override;
  asio::awaitable<Status> write(ByteSpan data) override;
  asio::awaitable<Status> close_write() override;
  void close() override;
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  multiaddr::Multiaddr local_address() const override { return local_; }
  multiaddr::Multiaddr remote_address() const override { return remote_; }

  std::uint64_t bytes_sent() const noexcept { return sent_; }
  std::uint64_t bytes_received() const noexcept { return received_; }
  // Why the stream ended under a limit, empty while it has not.
  const std::string& ended_by() const noexcept { return ended_by_; }

 private:
  void start_timer();
  void end(std::string why);

  std::shared_ptr<Stream> inner_;
  std::optional<std::chrono::seconds> duration_;
  std::optional<std::uint64_t> data_;
  multiaddr::Multiaddr local_;
  multiaddr::Multiaddr remote_;
  asio::steady_timer timer_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::string ended_by_;
};

}  // namespace vrek::libp2p::protocol::relay
