// libp2p/protocol/identify/handler.cpp: length-prefixed framing over a Stream.
#include "libp2p/protocol/identify/handler.hpp"

#include "libp2p/multiformats/varint.hpp"

namespace vrek::libp2p::protocol::identify {

using core::ErrorCode;

asio::awaitable<Result<std::optional<Bytes>>> read_delimited(Stream& stream, std::size_t max_size) {
  // The prefix is read a byte at a time so that nothing past the message is consumed.
  std::array<std::byte, multiformats::kMaxUvarintSize> prefix{};
  std::size_t used = 0;
  std::uint64_t length = 0;
  for (;;) {
    auto n = co_await stream.read_some(std::span<std::byte>(prefix).subspan(used, 1));
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) {
      if (used == 0) co_return std::optional<Bytes>{};
      co_return core::fail(ErrorCode::kProtocolViolation, "identify: unexpected EOF in length prefix");
    }
    ++used;
    auto decoded = multiformats::decode_uvarint_prefix(ByteSpan(prefix.data(), used));
    if (!decoded) co_return std::unexpected(std::move(decoded).error().wrap("identify: length prefix"));
    if (*decoded) {
      length = (*decoded)->value;
      break;
    }
    if (used == prefix.size())
      co_return core::fail(ErrorCode::kProtocolViolation, "identify: length prefix too long");
  }
  if (length > max_size) {
    co_return core::fail(ErrorCode::kProtocolViolation, "identify: message of " + std::to_string(length) +
                                                            " bytes exceeds " + std::to_string(max_size));
  }
  Bytes body(static_cast<std::size_t>(length));
  auto read = co_await read_exact(stream, body);
  if (!read) co_return std::unexpected(std::move(read).error().wrap("identify: read message"));
  co_return std::optional<Bytes>(std::move(body));
}

asio::awaitable<Result<Message>> read_message(Stream& stream) {
  Message merged;
  std::size_t count = 0;
  while (count < kMaxMessages) {
    auto body = co_await read_delimited(stream, kMaxMessageSize);
    if (!body) co_return std::unexpected(std::move(body).error());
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
  Bytes framed = multiformats::encode_uvarint(body.size());
  core::append(framed, body);
  auto written = co_await stream.write(framed);
  if (!written) co_return std::unexpected(std::move(written).error().wrap("identify: write message"));
  co_return co_await stream.close_write();
}

}  // namespace vrek::libp2p::protocol::identify
