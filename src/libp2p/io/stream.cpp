// libp2p/io/stream.cpp: helpers over the Stream interface.
#include "libp2p/io/stream.hpp"

#include <array>
#include <string>

#include "libp2p/multiformats/varint.hpp"

namespace vrek::libp2p {

// Builds whole-message operations on read_some(), which may return fewer bytes than asked, so the
// readers loop and count. They differ in how they take a count of 0 (EOF): read_exact() fails,
// drain() succeeds, and read_delimited() accepts it only before the first prefix byte. An empty
// buffer makes read_exact() succeed without reading.
asio::awaitable<Status> read_exact(Stream& s, std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return core::fail(core::ErrorCode::kProtocolViolation, "unexpected EOF");
    got += *n;
  }
  co_return Status{};
}

asio::awaitable<Status> drain(Stream& s, std::size_t max_bytes) {
  std::array<std::byte, 1024> buf{};
  std::size_t total = 0;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return Status{};
    total += *n;
    // Tested after the read, so up to one buffer beyond the limit may already be consumed. Exactly
    // `max_bytes` followed by EOF still succeeds.
    if (total > max_bytes) {
      co_return core::fail(core::ErrorCode::kResourceExhausted,
                           "drain: more than " + std::to_string(max_bytes) + " bytes before EOF");
    }
  }
}

asio::awaitable<Result<std::optional<Bytes>>> read_delimited(Stream& s, std::size_t max_size) {
  using core::ErrorCode;
  std::array<std::byte, multiformats::kMaxUvarintSize> prefix{};
  std::size_t used = 0;
  std::uint64_t length = 0;
  for (;;) {
    auto n = co_await s.read_some(std::span<std::byte>(prefix).subspan(used, 1));
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) {
      if (used == 0) co_return std::optional<Bytes>{};
      co_return core::fail(ErrorCode::kProtocolViolation, "unexpected EOF in length prefix");
    }
    ++used;
    // Decodes again from the start after each byte; an empty result means more are needed. For
    // 0xAC 0x02 the first pass yields nothing and the second gives 300.
    auto decoded = multiformats::decode_uvarint_prefix(ByteSpan(prefix.data(), used));
    if (!decoded) co_return std::unexpected(std::move(decoded).error().wrap("length prefix"));
    if (*decoded) {
      length = (*decoded)->value;
      break;
    }
    // Without this stop the next subspan() would reach past the end of `prefix`.
    if (used == prefix.size()) co_return core::fail(ErrorCode::kProtocolViolation, "length prefix too long");
  }
  // Compared as 64 bits before the cast below, which therefore cannot truncate: `max_size` is
  // itself a size_t.
  if (length > max_size) {
    co_return core::fail(ErrorCode::kProtocolViolation, "message of " + std::to_string(length) +
                                                            " bytes exceeds " + std::to_string(max_size));
  }
  // The body grows as it arrives (the room offered doubles from 1 KiB), so a peer that sends a
  // large length and then nothing holds almost no memory of ours.
  const auto want = static_cast<std::size_t>(length);
  Bytes body;
  // A length of 0 skips the loop and returns an empty body, which differs from the empty optional
  // of a clean EOF.
  while (body.size() < want) {
    std::size_t have = body.size();
    // Capped at what is missing, so no byte of the next message is taken. For 5000 bytes and full
    // reads, the room goes 1024, 1024, 2048, 904.
    std::size_t room = std::min(want - have, std::max<std::size_t>(1024, have));
    body.resize(have + room);
    auto n = co_await s.read_some(std::span<std::byte>(body).subspan(have));
    if (!n) co_return std::unexpected(std::move(n).error().wrap("read message"));
    if (*n == 0) co_return core::fail(ErrorCode::kProtocolViolation, "read message: unexpected EOF");
    // Cuts off the room the read did not fill, so body.size() is again the count of bytes
    // received.
    body.resize(have + *n);
  }
  co_return std::optional<Bytes>(std::move(body));
}

asio::awaitable<Status> write_delimited(Stream& s, ByteSpan body) {
  Bytes framed = multiformats::encode_uvarint(body.size());
  core::append(framed, body);
  // Awaited here rather than handed on, because `framed` must live until the write ends.
  co_return co_await s.write(framed);
}

}  // namespace vrek::libp2p
