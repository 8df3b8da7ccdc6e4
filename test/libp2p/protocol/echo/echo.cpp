// test/libp2p/protocol/echo/echo.cpp: the echo loop.
#include "libp2p/protocol/echo/echo.hpp"

#include <vector>

namespace vrek::libp2p::protocol::echo {

asio::awaitable<void> serve(host::IncomingStream in) {
  std::shared_ptr<Stream> stream = std::move(in.stream);
  std::vector<std::byte> buf(kBufferSize);
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n) {
      stream->close();
      co_return;
    }
    if (*n == 0) break;
    auto written = co_await stream->write(ByteSpan(buf.data(), *n));
    if (!written) {
      stream->close();
      co_return;
    }
  }
  // Both directions are finished once our FIN is out, so closing afterwards only frees it.
  auto finished = co_await stream->close_write();
  (void)finished;
  stream->close();
}

void install(host::Host& host) {
  host.set_stream_handler(std::string(kProtocolId),
                          [](host::IncomingStream in) { return serve(std::move(in)); });
}

}  // namespace vrek::libp2p::protocol::echo
