// libp2p/protocol/relay/limited_stream.cpp: byte counting and the duration timer.
#include "libp2p/protocol/relay/limited_stream.hpp"

#include <fmt/format.h>

namespace vrek::libp2p::protocol::relay {
namespace {

using core::ErrorCode;

}  // namespace

// The timer is started after construction because weak_from_this() yields nothing until a
// shared_ptr owns the object, so the constructor could not do it.
std::shared_ptr<LimitedStream> LimitedStream::make(std::shared_ptr<Stream> inner,
                                                   const std::optional<Limit>& limit,
                                                   multiaddr::Multiaddr local, multiaddr::Multiaddr remote) {
  std::optional<std::chrono::seconds> duration;
  std::optional<std::uint64_t> data;
  // An absent Limit, an absent field and an explicit 0 all leave the optional empty, so later code
  // tests only whether it is set.
  if (limit && limit->duration.value_or(0) > 0) duration = std::chrono::seconds(*limit->duration);
  if (limit && limit->data.value_or(0) > 0) data = *limit->data;
  auto s = std::make_shared<LimitedStream>(std::move(inner), duration, data, std::move(local),
                                           std::move(remote), Private{});
  s->start_timer();
  return s;
}

LimitedStream::LimitedStream(std::shared_ptr<Stream> inner, std::optional<std::chrono::seconds> duration,
                             std::optional<std::uint64_t> data, multiaddr::Multiaddr local,
                             multiaddr::Multiaddr remote, Private)
    : inner_(std::move(inner)),
      duration_(duration),
      data_(data),
      local_(std::move(local)),
      remote_(std::move(remote)),
      timer_(inner_->get_executor()) {}

LimitedStream::~LimitedStream() { inner_->close(); }

void LimitedStream::start_timer() {
  if (!duration_) return;
  timer_.expires_after(*duration_);
  // The handler holds a weak pointer so that a pending timer does not keep an abandoned stream
  // alive. A cancelled wait arrives with an error and must not end the stream.
  timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock())
      self->end(fmt::format("relay duration limit of {} s reached", self->duration_->count()));
  });
}

// The first reason is kept: if the data limit ends the stream, a later call cannot relabel it.
// Closing inner_ also makes a read or write suspended on it finish.
void LimitedStream::end(std::string why) {
  if (ended_by_.empty()) ended_by_ = std::move(why);
  timer_.cancel();
  inner_->close();
}

asio::awaitable<Result<std::size_t>> LimitedStream::read_some(std::span<std::byte> buf) {
  // Keeps the stream alive while the coroutine is suspended, even if the caller drops its pointer.
  auto self = shared_from_this();
  if (!ended_by_.empty()) co_return core::fail(ErrorCode::kResourceExhausted, ended_by_);
  // Never more than the allowance left: what a relay passes on must stop at the limit.
  if (data_ && buf.size() > *data_ - received_) buf = buf.first(static_cast<std::size_t>(*data_ - received_));
  auto n = co_await inner_->read_some(buf);
  if (!n) {
    // When the limit closed inner_ during the wait, the caller gets that reason instead of the
    // bare transport error.
    if (!ended_by_.empty()) co_return core::fail(ErrorCode::kResourceExhausted, ended_by_);
    co_return n;
  }
  received_ += *n;
  // The bytes that reached us are delivered; the next operation finds the stream closed.
  if (data_ && received_ >= *data_) end(fmt::format("relay data limit of {} bytes reached", *data_));
  co_return n;
}

asio::awaitable<Status> LimitedStream::write(ByteSpan data) {
  auto self = shared_from_this();
  if (!ended_by_.empty()) co_return core::fail(ErrorCode::kResourceExhausted, ended_by_);
  // With a limit of 1000 and 950 sent, 50 bytes pass but 51 are refused whole and end the stream.
  // The subtraction cannot wrap, since sent_ never passes the limit.
  if (data_ && data.size() > *data_ - sent_) {
    end(fmt::format("relay data limit of {} bytes reached", *data_));
    co_return core::fail(ErrorCode::kResourceExhausted, ended_by_);
  }
  // Counted before suspending, so another write begun meanwhile sees the reduced allowance. A
  // failed write stays counted.
  sent_ += data.size();
  auto written = co_await inner_->write(data);
  if (!written && !ended_by_.empty()) co_return core::fail(ErrorCode::kResourceExhausted, ended_by_);
  if (written && data_ && sent_ == *data_) end(fmt::format("relay data limit of {} bytes reached", *data_));
  co_return written;
}

asio::awaitable<Status> LimitedStream::close_write() {
  auto self = shared_from_this();
  if (!ended_by_.empty()) co_return core::fail(ErrorCode::kResourceExhausted, ended_by_);
  co_return co_await inner_->close_write();
}

// Leaves ended_by_ empty: closing by the owner is not reported as a reached limit.
void LimitedStream::close() {
  timer_.cancel();
  inner_->close();
}

}  // namespace vrek::libp2p::protocol::relay
