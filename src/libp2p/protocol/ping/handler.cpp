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

asio::awaitable<void> respond(std::shared_ptr<Stream> stream) {
  for (;;) {
    auto more = co_await core::with_timeout(core::Context::Background(), kIdleTimeout, echo_one(*stream));
    if (!more) {
      stream->close();
      co_return;
    }
    if (!*more) break;
  }
  auto finished = co_await stream->close_write();
  (void)finished;
  stream->close();
}

asio::awaitable<Result<std::chrono::steady_clock::duration>> ping_once(core::Context ctx, Stream& stream) {
  co_return co_await core::with_context(ctx, round_trip(stream));
}

}  // namespace vrek::libp2p::protocol::ping
