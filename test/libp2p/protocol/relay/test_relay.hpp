// test/libp2p/protocol/relay/test_relay.hpp: a scripted relay for the client's tests. It
// serves hop on one of our hosts: RESERVE is granted, CONNECT opens stop to the target and
// bridges the two streams byte for byte without enforcing any limit (so that the tests see
// the client honour the limits itself), or answers what the test scripted.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "libp2p/host/host_fixture.hpp"
#include "libp2p/multiformats/varint.hpp"
#include "libp2p/protocol/relay/client.hpp"

namespace vrek::libp2p::protocol::relay::testing {

template <class M>
asio::awaitable<Status> send(Stream& s, const M& m) {
  co_return co_await write_message(s, m);
}

inline asio::awaitable<Result<Bytes>> receive(Stream& s) { co_return co_await read_message_body(s); }

// Our FIN, then the remote's (bounded), then the stream is freed: a reset must not overtake
// the last answer.
inline asio::awaitable<void> linger(std::shared_ptr<Stream> s) {
  auto f = co_await s->close_write();
  if (f) {
    auto draining = drain(*s);
    auto drained = co_await core::with_timeout(core::Context::Background(), std::chrono::seconds(5),
                                               std::move(draining));
    (void)drained;
  }
  s->close();
}

// Copies `from` into `to` until EOF, then finishes `to`; on an error closes both.
inline asio::awaitable<void> pump(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) {
  std::vector<std::byte> buf(16 * 1024);
  for (;;) {
    auto n = co_await from->read_some(buf);
    if (!n || *n == 0) {
      if (n) {
        auto f = co_await to->close_write();
        (void)f;
      } else {
        from->close();
        to->close();
      }
      co_return;
    }
    auto w = co_await to->write(std::span<const std::byte>(buf.data(), *n));
    if (!w) {
      from->close();
      to->close();
      co_return;
    }
  }
}

struct TestRelay {
  std::shared_ptr<host::Host> host;
  // The limit announced to both ends (not enforced).
  std::optional<Limit> limit;
  // When set, CONNECT is answered with this raw reply body instead of being relayed.
  std::optional<Bytes> connect_reply;
  // When set, the stop CONNECT names this peer as the initiator instead of the real one.
  std::optional<crypto::PeerId> claimed_initiator;
  int connects = 0;

  static std::shared_ptr<TestRelay> start(asio::any_io_executor ex) {
    auto r = std::make_shared<TestRelay>();
    r->host = libp2p::testing::make_host(ex);
    std::weak_ptr<TestRelay> weak = r;
    r->host->set_stream_handler(std::string(kHopProtocolId), [weak](host::IncomingStream in) {
      return serve(weak.lock(), std::move(in));
    });
    return r;
  }

  multiaddr::Multiaddr address() const {
    return host->addresses().at(0).encapsulate(libp2p::testing::ma("/p2p/" + host->id().to_base58()));
  }
  multiaddr::Multiaddr circuit_to(const crypto::PeerId& target) const {
    return address().encapsulate(libp2p::testing::ma("/p2p-circuit/p2p/" + target.to_base58()));
  }

  static asio::awaitable<void> serve(std::shared_ptr<TestRelay> self, host::IncomingStream in) {
    auto hop = in.stream;
    auto body = co_await receive(*hop);
    auto request = body ? decode_hop(*body) : Result<HopMessage>(std::unexpected(body.error()));
    if (!self || !request) {
      hop->close();
      co_return;
    }
    HopMessage reply;
    reply.type = HopMessage::Type::kStatus;
    if (request->type == HopMessage::Type::kReserve) {
      reply.status = StatusCode::kOk;
      reply.reservation = Reservation{4102444800, {self->host->addresses().at(0).bytes()}, std::nullopt};
      reply.limit = self->limit;
      auto sent = co_await send(*hop, reply);
      if (sent) co_await linger(hop);
      co_return;
    }
    ++self->connects;
    if (self->connect_reply) {
      auto w = co_await hop->write(*self->connect_reply);
      if (w) co_await linger(hop);
      co_return;
    }
    auto target = crypto::PeerId::from_bytes(request->peer.value_or(Peer{}).id.value_or(Bytes{}));
    auto conns =
        target ? self->host->connections_to(*target) : std::vector<std::shared_ptr<host::Connection>>{};
    if (conns.empty()) {
      reply.status = StatusCode::kNoReservation;
      auto sent = co_await send(*hop, reply);
      if (sent) co_await linger(hop);
      co_return;
    }
    std::vector<std::string> stop_id{std::string(kStopProtocolId)};
    auto stop = co_await self->host->new_stream_on(core::Context::Background(), conns.back(), stop_id);
    if (!stop) {
      reply.status = StatusCode::kConnectionFailed;
      auto sent = co_await send(*hop, reply);
      if (sent) co_await linger(hop);
      co_return;
    }
    StopMessage connect;
    connect.type = StopMessage::Type::kConnect;
    connect.peer = Peer{self->claimed_initiator.value_or(in.connection->remote_peer()).bytes(), {}};
    connect.limit = self->limit;
    auto sent = co_await send(*stop->stream, connect);
    auto answer_body = co_await receive(*stop->stream);
    auto answer =
        answer_body ? decode_stop(*answer_body) : Result<StopMessage>(std::unexpected(answer_body.error()));
    if (!sent || !answer || answer->status != StatusCode::kOk) {
      stop->stream->close();
      reply.status = StatusCode::kConnectionFailed;
      auto s = co_await send(*hop, reply);
      if (s) co_await linger(hop);
      co_return;
    }
    reply.status = StatusCode::kOk;
    reply.limit = self->limit;
    auto ok = co_await send(*hop, reply);
    if (!ok) co_return;
    using namespace asio::experimental::awaitable_operators;
    co_await (pump(hop, stop->stream) && pump(stop->stream, hop));
  }
};

}  // namespace vrek::libp2p::protocol::relay::testing
