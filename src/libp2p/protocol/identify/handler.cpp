// libp2p/protocol/identify/handler.cpp: length-prefixed framing over a Stream.
#include "libp2p/protocol/identify/handler.hpp"

namespace vrek::libp2p::protocol::identify {

using core::ErrorCode;

// Converts between a stream and one identify message: reading folds each decoded part into the
// result as it arrives, and writing ends with FIN, which is what stops the other side's read loop.
asio::awaitable<Result<Message>> read_message(Stream& stream) {
  Message merged;
  std::size_t count = 0;
  while (count < kMaxMessages) {
    auto body = co_await read_delimited(stream, kMaxMessageSize);
    if (!body) co_return std::unexpected(std::move(body).error().wrap("identify"));
    // An empty optional ends the loop without an error; if it comes first, count is still 0 and
    // the read fails below.
    if (!*body) break;
    auto message = decode(**body);
    if (!message) co_return std::unexpected(std::move(message).error());
    merge(merged, std::move(*message));
    ++count;
  }
  if (count == 0)
    co_return core::fail(ErrorCode::kProtocolViolation, "identify: stream ended without a message");
  co_return merged;
}

asio::awaitable<Status> write_message(Stream& stream, const Message& message) {
  Bytes body = encode(message);
  auto written = co_await write_delimited(stream, body);
  if (!written) co_return std::unexpected(std::move(written).error().wrap("identify: write message"));
  co_return co_await stream.close_write();
}

}  // namespace vrek::libp2p::protocol::identify
