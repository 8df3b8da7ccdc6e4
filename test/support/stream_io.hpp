// test/support/stream_io.hpp: whole-stream send and receive for echo tests and benchmarks.
#pragma once

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "libp2p/io/stream.hpp"

namespace vrek::testing {

inline constexpr std::size_t kStreamChunk = 64 * 1024;

// Writes `data` in pieces of at most `chunk` bytes, then finishes our direction. The caller
// keeps `data` alive until the coroutine ends.
inline asio::awaitable<core::Status> write_then_finish(std::shared_ptr<libp2p::Stream> s, core::ByteSpan data,
                                                       std::size_t chunk = kStreamChunk) {
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    auto w = co_await s->write(data.subspan(off, std::min(chunk, data.size() - off)));
    if (!w) co_return w;
  }
  co_return co_await s->close_write();
}

// Reads until the remote finishes, appending to `*out` when it is given; the byte count, or an
// error once more than `limit` bytes arrive.
inline asio::awaitable<core::Result<std::size_t>> read_to_eof(std::shared_ptr<libp2p::Stream> s,
                                                              std::vector<std::byte>* out,
                                                              std::size_t limit) {
  std::vector<std::byte> buf(kStreamChunk);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return got;
    got += *n;
    if (got > limit)
      co_return core::fail(core::ErrorCode::kProtocolViolation, "stream returned more than expected");
    if (out != nullptr) out->insert(out->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace vrek::testing
