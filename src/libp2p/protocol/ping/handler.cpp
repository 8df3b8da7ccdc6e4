// libp2p/protocol/ping/handler.cpp: payload echo and round-trip timing.
#include "libp2p/protocol/ping/handler.hpp"

#include <sodium.h>

#include <asio/steady_timer.hpp>

#include <array>
#include <memory>

#include "core/async.hpp"
#include "libp2p/protocol/ping/wire.hpp"

namespace vrek::libp2p::protocol::ping {
namespace {

using core::ErrorCode;
using Payload = std::array<std::byte, kPayloadSize>;

// Reads one payload; false on a clean EOF before its first byte.
asio::awaitable<Result<bool>> read_payload(Stream& stream, Payload& buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await stream.read_some(std::span<std::byte>(buf).subspan(got));
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) {
      if (got == 0) co_return false;
      co_return core::fail(ErrorCode::kProtocolViolation, "ping: unexpected EOF inside a payload");
    }
    got += *n;
  }
  co_return true;
}

asio::awaitable<Result<bool>> echo_one(Stream& stream) {
  Payload buf{};
  auto more = co_await read_payload(stream, buf);
  if (!more || !*more) co_return more;
  auto written = co_await stream.write(buf);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return true;
}

// A responder's idle limit: one timer for the stream's life, re-armed only when it fires,
// so that a payload costs no more than reading the clock.
struct IdleWatch {
  explicit IdleWatch(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point last_seen = std::chrono::steady_clock::now();
  bool finished = false;
};

// Resets the stream once nothing arrived for `idle`; ends when the responder finishes.
asio::awaitable<void> watch_idle(std::shared_ptr<IdleWatch> watch, std::shared_ptr<Stream> stream,
                                 std::chrono::steady_clock::duration idle) {
  for (;;) {
    watch->timer.expires_at(watch->last_seen + idle);
    co_await watch->timer.async_wait(core::use_tuple);
    if (watch->finished) co_return;
    if (std::chrono::steady_clock::now() >= watch->last_seen + idle) {
      stream->close();
      co_return;
    }
  }
}

asio::awaitable<Result<std::chrono::steady_clock::duration>> round_trip(Stream& stream) {
  Payload sent{};
  randombytes_buf(sent.data(), sent.size());
  auto start = std::chrono::steady_clock::now();
  auto written = co_await stream.write(sent);
  if (!written) co_return std::unexpected(std::move(written).error().wrap("ping: write"));
  Payload back{};
  auto got = co_await read_payload(stream, back);
  if (!got) co_return std::unexpected(std::move(got).error().wrap("ping: read"));
  if (!*got) co_return core::fail(ErrorCode::kProtocolViolation, "ping: read: unexpected EOF");
  auto rtt = std::chrono::steady_clock::now() - start;
  if (back != sent) co_return core::fail(ErrorCode::kProtocolViolation, "ping: response payload differs");
  co_return rtt;
}

}  // namespace

asio::awaitable<void> respond(std::shared_ptr<Stream> stream, std::chrono::steady_clock::duration idle) {
  auto watch = std::make_shared<IdleWatch>(stream->get_executor());
  core::spawn(stream->get_executor(), "ping: idle watch", watch_idle(watch, stream, idle));
  core::ScopeExit stop([watch] {
    watch->finished = true;
    watch->timer.cancel();
  });
  for (;;) {
    auto more = co_await echo_one(*stream);
    if (!more) {
      stream->close();
      co_return;
    }
    if (!*more) break;
    watch->last_seen = std::chrono::steady_clock::now();
  }
  auto finished = co_await stream->close_write();
  (void)finished;
  stream->close();
}

asio::awaitable<Result<std::chrono::steady_clock::duration>> ping_once(core::Context ctx, Stream& stream) {
  // A context that can never end needs no race around the round trip.
  if (ctx.never_done()) co_return co_await round_trip(stream);
  co_return co_await core::with_context(ctx, round_trip(stream));
}

}  // namespace vrek::libp2p::protocol::ping
