// test/libp2p/io/stream_conformance_test.cpp: one behaviour for every Stream of the stack. The
// same cases run over the in-memory pipe, TCP, a Noise session and a yamux stream (and later
// the relay's limited stream): data both ways intact, half-close, EOF that stays EOF, close seen by the peer,
// use after close refused, a write after our FIN refused.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "core/async.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/io/memory_pipe.hpp"
#include "libp2p/muxer/yamux/session.hpp"
#include "libp2p/protocol/relay/limited_stream.hpp"
#include "libp2p/security/noise/noise.hpp"
#include "support/run_async.hpp"
#include "support/stream_io.hpp"
#include "support/tcp_pair.hpp"

namespace vrek::libp2p {
namespace {

using core::ErrorCode;
using vrek::testing::run_ok;

// Two connected ends, and whatever must live as long as they do (listener, sessions).
struct Ends {
  std::shared_ptr<Stream> a;
  std::shared_ptr<Stream> b;
  std::vector<std::shared_ptr<void>> keep;
};

struct MemoryPipe {
  static asio::awaitable<Result<Ends>> make() {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = make_memory_pipe(ex);
    co_return Ends{a, b, {}};
  }
};

struct Tcp {
  static asio::awaitable<Result<Ends>> make() {
    auto pair = co_await vrek::testing::tcp_pair();
    if (!pair) co_return std::unexpected(pair.error());
    co_return Ends{pair->first, pair->second, {}};
  }
};

std::shared_ptr<const crypto::KeyPair> key() {
  crypto::ensure_sodium();
  return std::make_shared<const crypto::KeyPair>(crypto::KeyPair::generate());
}

// Noise over TCP, so that the raw stream underneath has a real socket's half-close.
struct Noise {
  static asio::awaitable<Result<Ends>> make() {
    using namespace asio::experimental::awaitable_operators;
    auto raw = co_await Tcp::make();
    if (!raw) co_return std::unexpected(raw.error());
    auto ki = key();
    auto kr = key();
    auto expected = crypto::PeerId::from_public_key(kr->public_key());
    auto out = security::noise::secure_outbound(core::Context::Background(), raw->a, ki, expected);
    auto in = security::noise::secure_inbound(core::Context::Background(), raw->b, kr);
    auto [i, r] = co_await (std::move(out) && std::move(in));
    if (!i) co_return std::unexpected(i.error());
    if (!r) co_return std::unexpected(r.error());
    co_return Ends{*i, *r, raw->keep};
  }
};

// One yamux stream between two sessions over a memory pipe.
struct Yamux {
  static asio::awaitable<Result<Ends>> make() {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = make_memory_pipe(ex);
    auto client = muxer::yamux::make_session(a, true, {});
    auto server = muxer::yamux::make_session(b, false, {});
    client->start();
    server->start();
    auto opened = co_await client->open_stream();
    if (!opened) co_return std::unexpected(opened.error());
    // The remote learns of a stream from its first frame.
    Bytes hello{std::byte{'h'}};
    if (auto st = co_await (*opened)->write(hello); !st) co_return std::unexpected(st.error());
    auto accepted = co_await server->accept_stream();
    if (!accepted) co_return std::unexpected(accepted.error());
    std::array<std::byte, 1> first{};
    if (auto st = co_await read_exact(**accepted, first); !st) co_return std::unexpected(st.error());
    co_return Ends{*opened, *accepted, {client, server}};
  }
};

// A relayed connection's stream: a yamux stream of the relay connection under the relay's limits
// (set well above what the cases send).
struct Relayed {
  static asio::awaitable<Result<Ends>> make() {
    auto inner = co_await Yamux::make();
    if (!inner) co_return std::unexpected(inner.error());
    protocol::relay::Limit limit{60, std::uint64_t{64} << 20};
    Ends e{protocol::relay::LimitedStream::make(inner->a, limit),
           protocol::relay::LimitedStream::make(inner->b, limit), inner->keep};
    co_return e;
  }
};

template <class T>
class StreamConformance : public ::testing::Test {
 protected:
  // Runs `body(ends)` over a fresh pair; the test fails on an error result.
  template <class Body>
  void run(Body body) {
    asio::io_context io{1};
    bool ok = run_ok(io, [&](asio::any_io_executor) -> asio::awaitable<Status> {
      auto ends = co_await T::make();
      if (!ends) co_return std::unexpected(ends.error());
      Status st = co_await body(*ends);
      ends->a->close();
      ends->b->close();
      co_return st;
    });
    EXPECT_TRUE(ok);
  }
};

using Transports = ::testing::Types<MemoryPipe, Tcp, Noise, Yamux, Relayed>;
class TransportNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, MemoryPipe>) return "MemoryPipe";
    if (std::is_same_v<T, Tcp>) return "Tcp";
    if (std::is_same_v<T, Noise>) return "Noise";
    if (std::is_same_v<T, Relayed>) return "Relayed";
    return "Yamux";
  }
};
TYPED_TEST_SUITE(StreamConformance, Transports, TransportNames);

Bytes pattern(std::size_t size, unsigned seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::byte>((i * 131 + seed) & 0xff);
  return out;
}

Status expect(bool cond, std::string what) {
  if (cond) return {};
  return core::fail(ErrorCode::kInternal, std::move(what));
}

// 1 MiB each way at once, then both FINs: every byte arrives in order, then EOF.
TYPED_TEST(StreamConformance, CarriesDataBothWaysThenEof) {
  this->run([](Ends& e) -> asio::awaitable<Status> {
    using namespace asio::experimental::awaitable_operators;
    Bytes to_b = pattern(1 << 20, 1);
    Bytes to_a = pattern(1 << 20, 2);
    Bytes got_a, got_b;
    auto send_ab = vrek::testing::write_then_finish(e.a, to_b);
    auto send_ba = vrek::testing::write_then_finish(e.b, to_a);
    auto recv_b = vrek::testing::read_to_eof(e.b, &got_b, to_b.size());
    auto recv_a = vrek::testing::read_to_eof(e.a, &got_a, to_a.size());
    auto [s1, s2, r1, r2] =
        co_await (std::move(send_ab) && std::move(send_ba) && std::move(recv_b) && std::move(recv_a));
    if (!s1) co_return s1;
    if (!s2) co_return s2;
    if (!r1) co_return std::unexpected(r1.error());
    if (!r2) co_return std::unexpected(r2.error());
    if (auto st = expect(got_b == to_b, "a -> b bytes differ"); !st) co_return st;
    co_return expect(got_a == to_a, "b -> a bytes differ");
  });
}

// After a's FIN, b reads what came before and then EOF (and EOF again), while b -> a still works.
TYPED_TEST(StreamConformance, HalfCloseKeepsTheOtherDirection) {
  this->run([](Ends& e) -> asio::awaitable<Status> {
    Bytes before = pattern(1000, 3);
    if (auto st = co_await e.a->write(before); !st) co_return st;
    if (auto st = co_await e.a->close_write(); !st) co_return st;
    Bytes got;
    auto n = co_await vrek::testing::read_to_eof(e.b, &got, before.size());
    if (!n) co_return std::unexpected(n.error());
    if (auto st = expect(got == before, "bytes before the FIN differ"); !st) co_return st;
    std::array<std::byte, 16> buf{};
    auto again = co_await e.b->read_some(buf);
    if (auto st = expect(again && *again == 0, "a second read after EOF is EOF again"); !st) co_return st;
    Bytes reply = pattern(5000, 4);
    if (auto st = co_await e.b->write(reply); !st) co_return st;
    Bytes back(reply.size());
    if (auto st = co_await read_exact(*e.a, back); !st) co_return st;
    if (auto st = expect(back == reply, "reply after the half-close differs"); !st) co_return st;
    auto late = co_await e.a->write(before);
    co_return expect(!late, "a write after our own FIN must fail");
  });
}

// close() ends both directions: the peer's read ends (EOF or an error, not a hang), and the
// closed end refuses further use.
TYPED_TEST(StreamConformance, CloseIsSeenByThePeerAndEndsUse) {
  this->run([](Ends& e) -> asio::awaitable<Status> {
    e.a->close();
    e.a->close();  // idempotent
    std::array<std::byte, 16> buf{};
    auto peer = co_await core::with_timeout(core::Context::Background(), std::chrono::seconds(5),
                                            e.b->read_some(buf));
    if (auto st = expect(!peer || *peer == 0, "peer read data from a closed stream"); !st) co_return st;
    if (!peer && peer.error().code() == ErrorCode::kDeadlineExceeded)
      co_return core::fail(ErrorCode::kInternal, "peer never saw the close");
    auto read = co_await e.a->read_some(buf);
    if (auto st = expect(!read, "read on a closed stream must fail"); !st) co_return st;
    Bytes some = pattern(10, 5);
    auto write = co_await e.a->write(some);
    co_return expect(!write, "write on a closed stream must fail");
  });
}

}  // namespace
}  // namespace vrek::libp2p
