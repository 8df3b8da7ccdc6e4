// libp2p/protocol/ping/handler.cpp: payload echo and round-trip timing.
#include "libp2p/protocol/ping/handler.hpp"

#include <sodium.h>

#include <array>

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

namespace {

// Closes the stream once its timer expires without having been re-armed; a re-arm (or the
// responder's end) cancels the pending wait and the watchdog looks again.
struct Watchdog {
  explicit Watchdog(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool done = false;
};

asio::awaitable<void> watch(std::shared_ptr<Watchdog> dog, std::weak_ptr<Stream> stream) {
  while (!dog->done) {
    auto [ec] = co_await dog->timer.async_wait(core::use_tuple);
    if (dog->done) break;
    if (!ec && dog->timer.expiry() <= std::chrono::steady_clock::now()) {
      if (auto s = stream.lock()) s->close();  // the pending read fails
      break;
    }
  }
}

}  // namespace

asio::awaitable<void> respond(std::shared_ptr<Stream> stream, std::chrono::steady_clock::duration idle) {
  auto dog = std::make_shared<Watchdog>(stream->get_executor());
  dog->timer.expires_after(idle);
  core::spawn(stream->get_executor(), "libp2p: ping", watch(dog, stream), dog);
  core::ScopeExit stop([dog] {
    dog->done = true;
    dog->timer.cancel();
  });
  for (;;) {
    auto more = co_await echo_one(*stream);
    if (!more) {
      stream->close();
      co_return;
    }
    if (!*more) break;
    dog->timer.expires_after(idle);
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
