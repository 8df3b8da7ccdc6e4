// libp2p/io/stream.cpp: helpers over the Stream interface.
#include "libp2p/io/stream.hpp"

namespace vrek::libp2p {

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

}  // namespace vrek::libp2p
