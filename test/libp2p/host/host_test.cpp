// test/libp2p/host/host_test.cpp: host pairs over loopback TCP: dialing by identity, streams,
// limits, the connection manager, deadlines, close and the blocking wrappers.
#include "libp2p/host/host.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <thread>

#include "libp2p/host/host_fixture.hpp"
#include "libp2p/io/memory_pipe.hpp"
#include "libp2p/protocol/echo/echo.hpp"
#include "libp2p/transport/tcp/dialer.hpp"
#include "libp2p/transport/tcp/listener.hpp"
#include "libp2p/transport/tcp/transport.hpp"

namespace vrek::libp2p::host {
namespace {

using core::ErrorCode;
using namespace std::chrono_literals;
using testing::Event;
using testing::ma;
using testing::make_host;
using vrek::testing::run_ok;

// Counts connection events on a host.
struct Events {
  // The callbacks made by notifiee() hold this, so an Events object must stay where it is for as
  // long as its host may still report connections.
  explicit Events(asio::any_io_executor ex) : connected(ex), disconnected(ex) {}
  Event connected;
  Event disconnected;
  int connects = 0;
  int disconnects = 0;
  // The disconnected event fires once this many disconnects are counted. With 2, the first
  // disconnect gives 1 >= 2 and stays silent, and the second sets the event.
  int disconnects_wanted = 1;
  // The counters are raised before the event is set, so a test that wakes from wait() reads a
  // count that already includes the connection it waited for.
  Notifiee notifiee() {
    Notifiee n;
    n.connected = [this](const std::shared_ptr<Connection>&) {
      ++connects;
      connected.set();
    };
    n.disconnected = [this](const std::shared_ptr<Connection>&) {
      if (++disconnects >= disconnects_wanted) disconnected.set();
    };
    return n;
  }
};

// For handlers that do their work before they return: a stream handler must hand back an
// awaitable, and this one has nothing left to do.
asio::awaitable<void> nothing() { co_return; }

// Reads until the stream ends; true when it ended (EOF or error) rather than carrying data.
asio::awaitable<Result<bool>> wait_closed(std::shared_ptr<Stream> s) {
  std::array<std::byte, 512> buf{};
  for (;;) {
    // An error and a zero read count alike as the end, and data before it is thrown away. The
    // result is never false, so a peer that never closes shows up as a wait that lasts until the
    // test's time bound.
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) co_return true;
  }
}

TEST(Host, ConnectsByIdentityAndAddress) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    Events b_events(ex);
    b->subscribe(b_events.notifiee());
    // A peer that has never been dialed reads as not connected. After a failed dial it reads as
    // cannot connect, which the identity and dial error tests check.
    EXPECT_EQ(a->connectedness(b->id()), Connectedness::kNotConnected);
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    if (!st) co_return st;
    // connect() reports the dialer's side. The accepting side may register the connection a little
    // later, so the test waits for its event before it reads the state of b.
    co_await b_events.connected.wait();
    EXPECT_EQ(a->connectedness(b->id()), Connectedness::kConnected);
    EXPECT_EQ(b->connectedness(a->id()), Connectedness::kConnected);
    EXPECT_EQ(a->peers(), std::vector<PeerId>{b->id()});
    EXPECT_EQ(b->peers(), std::vector<PeerId>{a->id()});
    // The addresses given to connect() end up in the peer store, which is what lets later calls
    // reach the same peer without naming an address.
    EXPECT_EQ(a->peer_store().addresses(b->id()), b->listen_addresses());
    auto conns = a->connections_to(b->id());
    EXPECT_EQ(conns.size(), 1u);
    if (!conns.empty()) {
      EXPECT_EQ(conns[0]->direction(), Direction::kOutbound);
      EXPECT_EQ(conns[0]->remote_address(), b->listen_addresses()[0]);
      EXPECT_EQ(conns[0]->remote_public_key(), b->key().public_key().marshal());
    }
    auto b_conns = b->connections_to(a->id());
    EXPECT_EQ(b_conns.size(), 1u);
    if (!b_conns.empty()) {
      EXPECT_EQ(b_conns[0]->direction(), Direction::kInbound);
    }
    // Connecting again reuses the live connection.
    st = co_await a->connect(core::Context::Background(), b->id(), {});
    if (!st) co_return st;
    // The peer store still holds an address for b, so success alone would not prove reuse: a
    // second dial could have worked too. The count of one rules that out.
    EXPECT_EQ(a->connections().size(), 1u);
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, RefusesAPeerWhoseIdentityDiffers) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    // The identity of a fresh key that no host here holds. The TCP connection to b can open, but
    // the key proved in the handshake cannot match the expected peer.
    PeerId someone_else = PeerId::from_public_key(testing::new_key()->public_key());
    auto st = co_await a->connect(core::Context::Background(), someone_else, b->listen_addresses());
    EXPECT_FALSE(st.has_value());
    if (!st) {
      EXPECT_EQ(st.error().code(), ErrorCode::kUnauthenticated) << st.error().text();
    }
    // The failure is remembered under the identity that was asked for, and the connection to the
    // wrong peer is not kept in any list.
    EXPECT_EQ(a->connectedness(someone_else), Connectedness::kCannotConnect);
    EXPECT_TRUE(a->connections().empty());
    EXPECT_TRUE(a->peers().empty());
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, DialErrors) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    // The address is real and being listened on, so the refusal comes from the identity: a host
    // does not dial itself.
    auto self = co_await a->connect(core::Context::Background(), a->id(), a->listen_addresses());
    EXPECT_FALSE(self.has_value());
    if (!self) {
      EXPECT_EQ(self.error().code(), ErrorCode::kInvalidArgument);
    }

    PeerId nobody = PeerId::from_public_key(testing::new_key()->public_key());
    // No address is passed and none is stored for this fresh identity, so there is nothing to try.
    // That is reported as not found rather than as a failed dial.
    auto none = co_await a->connect(core::Context::Background(), nobody, {});
    EXPECT_FALSE(none.has_value());
    if (!none) {
      EXPECT_EQ(none.error().code(), ErrorCode::kNotFound);
    }
    EXPECT_EQ(a->connectedness(nobody), Connectedness::kCannotConnect);

    // An address that the host has no way to dial counts like no address at all, hence the same
    // code as for the empty list.
    auto udp =
        co_await a->connect(core::Context::Background(), nobody, testing::addr_list("/ip4/127.0.0.1/udp/1"));
    EXPECT_FALSE(udp.has_value());
    if (!udp) {
      EXPECT_EQ(udp.error().code(), ErrorCode::kNotFound);
    }
    a->close();
    auto closed =
        co_await a->connect(core::Context::Background(), nobody, testing::addr_list("/ip4/127.0.0.1/tcp/1"));
    // Just the failure is checked here, not its code, since the test does not fix how a closed
    // host words its refusal.
    EXPECT_FALSE(closed.has_value());
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, ASilentFirstAddressDoesNotHoldUpTheOthers) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    // The kernel completes TCP handshakes for this listener, but nobody ever answers: a dial
    // there would wait for the whole upgrade time-out (past the test bound).
    auto silent =
        transport::tcp::Listener::open(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!silent) co_return std::unexpected(silent.error());
    // The silent address goes first in the list, so a dialer that took the addresses strictly in
    // turn would be stuck on it. The local `silent` keeps that listener open until the test ends;
    // if it closed early, the dial could fail fast and the test would prove nothing.
    std::vector<multiaddr::Multiaddr> addrs{(*silent)->address(), b->listen_addresses()[0]};
    auto st = co_await a->connect(core::Context::Background(), b->id(), addrs);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
    EXPECT_EQ(a->connectedness(b->id()), Connectedness::kConnected);
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, ConcurrentConnectsShareOneDial) {
  using namespace asio::experimental::awaitable_operators;
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    auto addrs = b->listen_addresses();
    // The && operator runs both calls at the same time and finishes when both have. A refused
    // connect is a returned value, not an exception, so one failure would not cancel the other
    // call.
    auto [first, second] = co_await (a->connect(core::Context::Background(), b->id(), addrs) &&
                                     a->connect(core::Context::Background(), b->id(), addrs));
    EXPECT_TRUE(first.has_value());
    EXPECT_TRUE(second.has_value());
    // Two successes with one connection mean that the second call joined the first dial. With a
    // dial each, two connections would be left.
    EXPECT_EQ(a->connections().size(), 1u);
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

// Opens an echo stream, sends `size` patterned bytes while reading the reply, and returns the
// reply if it equals what was sent. With a size of 0 nothing is written, the write side is closed
// at once and an empty reply is expected.
asio::awaitable<Result<Bytes>> echo_round(std::shared_ptr<Host> a, PeerId b, std::size_t size,
                                          std::uint8_t seed) {
  using namespace asio::experimental::awaitable_operators;
  auto opened =
      co_await a->new_stream(core::Context::Background(), b, testing::ids(protocol::echo::kProtocolId));
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<Stream> s = opened->stream;
  Bytes data(size);
  // The seed shifts the pattern, so streams with different seeds differ at each position and data
  // delivered to the wrong stream is noticed. With seed 7 the first bytes are 7, 138 and 13, the
  // last from 2 * 131 + 7 = 269, less 256.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::byte>((i * 131 + seed) & 0xff);
  // The stream is taken by value, so the coroutine frame keeps it alive. The data is taken by
  // reference, which holds because echo_round waits for the writer before its own locals go.
  auto writer = [](std::shared_ptr<Stream> st, const Bytes& d) -> asio::awaitable<Status> {
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t off = 0; off < d.size(); off += kChunk) {
      // The last piece may be shorter than a chunk: 100 KiB goes out as 64 KiB and then 36 KiB,
      // while the 1 MiB used by the tests makes 16 full chunks.
      auto w = co_await st->write(ByteSpan(d).subspan(off, std::min(kChunk, d.size() - off)));
      if (!w) co_return w;
    }
    // Closing the write side tells the echo that no more is coming, so that it can end its own
    // side. The reader below returns only on that end or on an error, so without this step it
    // would keep waiting.
    co_return co_await st->close_write();
  };
  auto reader = [](std::shared_ptr<Stream> st) -> asio::awaitable<Result<Bytes>> {
    Bytes got;
    std::vector<std::byte> buf(32 * 1024);
    for (;;) {
      auto n = co_await st->read_some(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return got;
      // A read may return fewer bytes than the buffer holds, so just the first *n bytes are
      // appended; the rest is left over from earlier reads.
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  };
  // Reading has to go on while writing. If the whole payload were written first, the echoed bytes
  // would pile up unread, and once the buffers on the way were full both directions could stall.
  auto [w, back] = co_await (writer(s, data) && reader(s));
  s->close();
  // The stream is closed before the results are looked at, so the error paths release it too. A
  // write error is reported ahead of a read error.
  if (!w) co_return std::unexpected(w.error());
  if (!back) co_return back;
  if (*back != data) co_return core::fail(ErrorCode::kInternal, "echo differs");
  co_return back;
}

constexpr std::size_t kStreams = 16;
// 1 MiB per stream, so the 16 streams together carry 16 MiB each way over one connection, with
// chunks of different streams mixed on the wire.
constexpr std::size_t kBytes = 1024 * 1024;

TEST(Host, ManyConcurrentEchoStreamsArriveIntact) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    protocol::echo::install(*b);
    a->peer_store().add_addresses(b->id(), b->listen_addresses());
    // new_stream dials with the stored addresses.
    std::vector<Result<Bytes>> results(kStreams);
    Event all_done(ex);
    std::size_t done = 0;
    for (std::size_t i = 0; i < kStreams; ++i) {
      // The index serves as the seed, which gives each stream its own pattern. The completion
      // handler refers to locals of this coroutine; they stay valid because the coroutine waits
      // until the last handler has run.
      asio::co_spawn(ex, echo_round(a, b->id(), kBytes, static_cast<std::uint8_t>(i)),
                     [&, i](std::exception_ptr e, Result<Bytes> res) {
                       // An exception is turned into an error result, so that it is reported under
                       // its stream's index and still counts towards `done`. Without that count
                       // the wait below would not end.
                       results[i] = e ? core::fail(ErrorCode::kInternal, "exception") : std::move(res);
                       if (++done == kStreams) all_done.set();
                     });
    }
    co_await all_done.wait();
    for (std::size_t i = 0; i < kStreams; ++i) {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(results[i].has_value()) << i << ": " << results[i].error().text();
      if (results[i]) {
        EXPECT_EQ(results[i]->size(), kBytes);
      }
    }
    // The streams were requested before any connection existed, so this also shows that new_stream
    // calls racing for the first dial share it.
    EXPECT_EQ(a->connections().size(), 1u);
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

// Each host counts the bytes of its own transports: a third host in the same process that
// carried nothing reads zero, and what one end sent the other received.
TEST(Host, EachHostCountsItsOwnTraffic) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    auto idle = make_host(ex);
    protocol::echo::install(*b);
    a->peer_store().add_addresses(b->id(), b->listen_addresses());
    auto echoed = co_await echo_round(a, b->id(), kBytes, 7);
    if (!echoed) co_return std::unexpected(echoed.error());
    // Both snapshots are taken with no suspension point between them, so that the two ends can be
    // compared with each other below.
    const TrafficCounts at_a = a->traffic();
    const TrafficCounts at_b = b->traffic();
    // At least, not exactly: the handshake and the framing around the payload are transport bytes
    // as well.
    EXPECT_GE(at_a.bytes_sent, kBytes);
    EXPECT_GE(at_a.bytes_received, kBytes);
    // Everything b sent before its echo ended has reached a, and the reverse.
    EXPECT_GE(at_b.bytes_received, kBytes);
    // Bytes may have been sent but not yet received when the counts are read, so the receiving end
    // can lag behind the sender but cannot be ahead of it.
    EXPECT_LE(at_b.bytes_received, at_a.bytes_sent);
    EXPECT_LE(at_a.bytes_received, at_b.bytes_sent);
    // This host listens but is never dialed and dials nobody. A counter shared by the whole
    // process would show the echo traffic here instead of zero.
    EXPECT_EQ(idle->traffic().bytes_sent, 0u);
    EXPECT_EQ(idle->traffic().bytes_received, 0u);
    a->close();
    b->close();
    idle->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, UnsupportedProtocolIsNotFoundAndKeepsTheConnection) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    protocol::echo::install(*b);
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    if (!st) co_return st;
    // The peer is connected and answers, but has no handler under this name. The failed
    // negotiation costs one stream and leaves the connection up for the next request.
    auto s = co_await a->new_stream(core::Context::Background(), b->id(), testing::ids("/nothing/1.0.0"));
    EXPECT_FALSE(s.has_value());
    if (!s) {
      EXPECT_EQ(s.error().code(), ErrorCode::kNotFound) << s.error().text();
    }
    // The protocols are offered in order of preference. The first is refused, the second is agreed
    // on, and the result names the one that was chosen.
    auto second = co_await a->new_stream(core::Context::Background(), b->id(),
                                         testing::ids("/nothing/1.0.0", "/echo/1.0.0"));
    EXPECT_TRUE(second.has_value());
    if (second) {
      EXPECT_EQ(second->protocol, "/echo/1.0.0");
      second->stream->close();
    }
    EXPECT_EQ(a->connectedness(b->id()), Connectedness::kConnected);
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, HandlerSeesProtocolAndRemotePeer) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    Event served(ex);
    std::string protocol;
    std::optional<PeerId> remote;
    // A plain function rather than a coroutine: its body runs as soon as it is called, and
    // nothing() provides the awaitable to return. What it captures by reference lives in the
    // test's frame, which waits for `served`.
    b->set_stream_handler("/probe/1.0.0", [&](IncomingStream in) {
      protocol = in.protocol;
      remote = in.connection->remote_peer();
      in.stream->close();
      served.set();
      return nothing();
    });
    EXPECT_EQ(b->protocols(), testing::ids("/probe/1.0.0"));
    a->peer_store().add_addresses(b->id(), b->listen_addresses());
    auto s = co_await a->new_stream(core::Context::Background(), b->id(), testing::ids("/probe/1.0.0"));
    if (!s) co_return std::unexpected(s.error());
    // The opener may get its stream before the handler on b has run, so the values the handler
    // records are read only after its event.
    co_await served.wait();
    EXPECT_EQ(protocol, "/probe/1.0.0");
    EXPECT_EQ(remote, a->id());
    b->remove_stream_handler("/probe/1.0.0");
    EXPECT_TRUE(b->protocols().empty());
    // The connection from the first stream is still there. Removing the handler affects the next
    // negotiation on it and needs no reconnect.
    auto gone = co_await a->new_stream(core::Context::Background(), b->id(), testing::ids("/probe/1.0.0"));
    EXPECT_FALSE(gone.has_value());
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, SilentPeerIsCutByTheHandshakeDeadlineWhileOthersAreServed) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    HostOptions options;
    options.upgrade_timeout = 300ms;
    auto b = make_host(ex, options);
    auto a = make_host(ex);
    // A bare TCP connection with no host behind it: it opens but sends no handshake byte, so on b
    // it stays an unfinished upgrade.
    auto silent = co_await transport::tcp::dial(core::Context::Background(), b->listen_addresses()[0]);
    if (!silent) co_return std::unexpected(silent.error());
    // This dial is made while the silent one may still be pending, so it checks that one
    // unfinished upgrade does not hold up the accepting of others.
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
    // The silent connection only ends because the listener cuts it (else the test bound).
    auto closed = co_await wait_closed(*silent);
    EXPECT_TRUE(closed.has_value());
    // The cut upgrade has given back its pending slot, and the count of one below shows that it
    // never became a connection: that one belongs to a.
    EXPECT_EQ(b->pending_inbound_upgrades(), 0u);
    EXPECT_EQ(b->connections().size(), 1u);
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, PendingUpgradeLimitDropsTheOldestSilentPeerForANewOne) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    HostOptions options;
    options.upgrade_timeout = 1h;  // only the drop can let the honest peer in
    // With a single slot each new arrival meets a full table: the second silent peer pushes out
    // the first, and the honest peer then pushes out the second.
    options.limits.max_pending_inbound_upgrades = 1;
    options.limits.silent_drop_cooldown = 0s;  // the silent peers share the honest one's address
    auto b = make_host(ex, options);
    auto a = make_host(ex);
    auto silent = co_await transport::tcp::dial(core::Context::Background(), b->listen_addresses()[0]);
    if (!silent) co_return std::unexpected(silent.error());
    auto second_silent = co_await transport::tcp::dial(core::Context::Background(), b->listen_addresses()[0]);
    if (!second_silent) co_return std::unexpected(second_silent.error());
    // dial() returns once the kernel has completed the TCP handshake, which can be before b has
    // accepted. These turns give b the chance to take in both connections.
    co_await testing::yield_turns(50);
    EXPECT_LE(b->pending_inbound_upgrades(), 1u);
    // Each newcomer takes the slot of the oldest silent one.
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
    // Two drops are needed before the honest peer can hold the only slot, one for each silent
    // peer. With a time-out of an hour, the deadline cannot have freed it.
    EXPECT_GE(b->limit_counters().pending_upgrades_dropped, 2u);
    auto first_closed = co_await wait_closed(*silent);
    EXPECT_TRUE(first_closed.has_value());
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, GarbageOnTheSocketIsDropped) {
  // The inputs fail at different depths: a request in another protocol, a valid negotiation
  // followed by a junk Noise message, and a length whose continuation bits never end. The second
  // holds a zero byte, so its size of 35 is given; otherwise the view would stop at that byte.
  const std::string_view garbage[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string_view("\x13/multistream/1.0.0\n\x07/noise\n\x00\x05zzzzz", 35),
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
  };
  for (std::string_view bytes : garbage) {
    // Adds the input in hex to any failure message in this round, so that the entry at fault can
    // be told apart.
    SCOPED_TRACE(core::to_hex(core::as_bytes(bytes)));
    auto r = run_ok([bytes](asio::any_io_executor ex) -> asio::awaitable<Status> {
      // Garbage that reads as a plausible length waits for its body: the deadline cuts it.
      HostOptions options;
      // The first input shows the case: 'G' reads as a length of 71, but only 26 bytes follow, so
      // the host goes on waiting for the rest.
      options.upgrade_timeout = 500ms;
      auto b = make_host(ex, options);
      auto a = make_host(ex);
      auto raw = co_await transport::tcp::dial(core::Context::Background(), b->listen_addresses()[0]);
      if (!raw) co_return std::unexpected(raw.error());
      auto w = co_await (*raw)->write(core::as_bytes(bytes));
      if (!w) co_return w;
      auto closed = co_await wait_closed(*raw);
      EXPECT_TRUE(closed.has_value());
      // After the bad input the same listener must still take an honest peer, and the garbage must
      // not be listed as a connection next to it.
      auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
      EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
      EXPECT_EQ(b->connections().size(), 1u);
      a->close();
      b->close();
      co_return Status{};
    });
    EXPECT_TRUE(r);
  }
}

TEST(Host, CloseReleasesEverythingAndIsIdempotent) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    protocol::echo::install(*b);
    Events a_events(ex);
    a->subscribe(a_events.notifiee());
    auto s = co_await a->new_stream(core::Context::Background(), b->id(), testing::ids("/echo/1.0.0"));
    EXPECT_FALSE(s.has_value());  // no address known yet
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    if (!st) co_return st;
    auto open = co_await a->new_stream(core::Context::Background(), b->id(), testing::ids("/echo/1.0.0"));
    if (!open) co_return std::unexpected(open.error());
    // The addresses and the id are copied now, because closing empties the address list and the
    // last use of `b` comes before the checks that need them.
    auto addrs = b->listen_addresses();
    PeerId b_id = b->id();
    // Watches the host without keeping it alive, so the test can tell later whether some coroutine
    // or callback still holds a reference.
    std::weak_ptr<Host> weak_b = b;
    b->close();
    b->close();
    EXPECT_TRUE(b->is_closed());
    EXPECT_TRUE(b->listen_addresses().empty());
    EXPECT_TRUE(b->addresses().empty());
    EXPECT_TRUE(b->connections().empty());
    // Gives up the test's own reference. From here on, whatever keeps the host alive is something
    // that close() should have ended.
    b.reset();
    co_await a_events.disconnected.wait();
    EXPECT_EQ(a->connectedness(b_id), Connectedness::kNotConnected);
    // The open stream ends with the connection.
    auto ended = co_await wait_closed(open->stream);
    EXPECT_TRUE(ended.has_value());
    // Nothing keeps the closed host alive once its coroutines have wound down.
    for (int i = 0; i < 200 && !weak_b.expired(); ++i) co_await testing::yield_turns(10);
    // The loop above allows up to 200 rounds of 10 turns. A reference that is never released, such
    // as a cycle, would survive all of them and fail here.
    EXPECT_TRUE(weak_b.expired());
    // Its port is no longer served.
    auto again = co_await a->connect(core::Context::Background(), b_id, addrs);
    EXPECT_FALSE(again.has_value());
    a->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, DisconnectNotifiesBothSides) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    Events a_events(ex);
    Events b_events(ex);
    a->subscribe(a_events.notifiee());
    b->subscribe(b_events.notifiee());
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    if (!st) co_return st;
    // Both sides must have registered the connection before it is cut; otherwise b might have no
    // established connection whose end it could report.
    co_await b_events.connected.wait();
    a->disconnect(b->id());
    co_await a_events.disconnected.wait();
    co_await b_events.disconnected.wait();
    EXPECT_EQ(a->connectedness(b->id()), Connectedness::kNotConnected);
    EXPECT_EQ(b->connectedness(a->id()), Connectedness::kNotConnected);
    EXPECT_TRUE(a->peers().empty());
    // Exactly one event each: the side that calls disconnect() and the side that sees it happen
    // must not report the same connection twice.
    EXPECT_EQ(a_events.connects, 1);
    EXPECT_EQ(b_events.disconnects, 1);
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, CreationFailsOnlyWhenNoAddressOpens) {
  // This io context is never run, so the results below show that create() opens its listeners
  // within the call itself.
  asio::io_context io;
  auto none = Host::create(io.get_executor(), testing::new_key(), testing::addr_list("/ip4/192.0.2.1/tcp/0"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(
      none.error().text(),
      "failed to listen on any addresses: [/ip4/192.0.2.1/tcp/0: listen tcp4 192.0.2.1:0: cannot assign "
      "requested address]");
  // One address that opens is enough. The one that failed is left out of listen_addresses(), which
  // therefore holds one entry, not two.
  auto some = Host::create(io.get_executor(), testing::new_key(),
                           {ma("/ip4/192.0.2.1/tcp/0"), ma("/ip4/127.0.0.1/tcp/0")});
  ASSERT_TRUE(some.has_value()) << some.error().text();
  EXPECT_EQ((*some)->listen_addresses().size(), 1u);
  (*some)->close();
}

TEST(Host, EmptyListenListStillDials) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    // The second empty pair of braces replaces the fixture's default of a loopback address, so
    // this host opens no listener and has nothing to announce.
    auto a = make_host(ex, {}, {});
    auto b = make_host(ex);
    EXPECT_TRUE(a->listen_addresses().empty());
    EXPECT_TRUE(a->addresses().empty());
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, AddressesExpandTheWildcard) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex, {}, testing::ids("/ip4/0.0.0.0/tcp/0"));
    auto listen = a->listen_addresses();
    EXPECT_EQ(listen.size(), 1u);
    auto addrs = a->addresses();
    // Port 0 lets the kernel choose, so the real port is read back from the second component,
    // after the ip4 one. The check for an empty list is needed because a failed EXPECT does not
    // stop the test, and indexing would then go out of bounds.
    std::string port = listen.empty() ? "" : listen[0].components()[1].text;
    // Only the loopback entry is looked for, since the other addresses of the wildcard depend on
    // the machine's interfaces.
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), ma("/ip4/127.0.0.1/tcp/" + port)), addrs.end());
    for (const auto& addr : addrs) EXPECT_FALSE(addr.has(multiaddr::kP2pCircuit));
    // Another host reaches it through the expanded loopback address.
    auto b = make_host(ex);
    std::vector<multiaddr::Multiaddr> loopback{ma("/ip4/127.0.0.1/tcp/" + port)};
    auto st = co_await b->connect(core::Context::Background(), a->id(), loopback);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, ConnectionManagerTrimsToTheLowMark) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    HostOptions options;
    options.conn_manager.low_water = 1;
    options.conn_manager.high_water = 2;
    // Without a grace period a connection counts as established at once, so none is spared for
    // being new.
    options.conn_manager.grace_period = 0s;
    auto hub = make_host(ex, options);
    Events hub_events(ex);
    // The third connection is one past the high mark of 2, and the trim goes down to the low mark
    // of 1: 3 - 1 = 2 connections close.
    hub_events.disconnects_wanted = 2;
    hub->subscribe(hub_events.notifiee());
    std::vector<std::shared_ptr<Host>> spokes;
    for (int i = 0; i < 3; ++i) {
      spokes.push_back(make_host(ex));
      auto st =
          co_await spokes.back()->connect(core::Context::Background(), hub->id(), hub->listen_addresses());
      EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
    }
    co_await hub_events.disconnected.wait();
    EXPECT_EQ(hub->connections().size(), 1u);
    for (auto& s : spokes) s->close();
    hub->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, ConnectionManagerNeverTrimsProtectedPeers) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    HostOptions options;
    options.conn_manager.low_water = 1;
    options.conn_manager.high_water = 2;
    options.conn_manager.grace_period = 0s;
    auto hub = make_host(ex, options);
    std::vector<std::shared_ptr<Host>> spokes;
    for (int i = 0; i < 3; ++i) {
      spokes.push_back(make_host(ex));
      // Protection is given by identity and before the peer connects, so it is already in force
      // when the new connection makes the hub consider a trim.
      hub->protect(spokes.back()->id(), "test");
      auto st =
          co_await spokes.back()->connect(core::Context::Background(), hub->id(), hub->listen_addresses());
      EXPECT_TRUE(st.has_value());
    }
    // A trim that must not happen sends no event to wait for. The hub gets 100 turns in which it
    // could act, and then all three connections must still be there, although the high mark is 2.
    co_await testing::yield_turns(100);
    EXPECT_EQ(hub->connections().size(), 3u);
    for (auto& s : spokes) s->close();
    hub->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, StreamsBeyondThePerConnectionLimitAreReset) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    HostOptions options;
    options.limits.max_streams_per_connection = 2;
    auto b = make_host(ex, options);
    auto a = make_host(ex);
    // Shared, because the handler coroutines wait on the event and may finish after this test's
    // own frame is gone.
    auto release = std::make_shared<Event>(ex);
    b->set_stream_handler("/hold/1.0.0", [release](IncomingStream in) {
      // The event and the stream are passed as parameters, which are copied into the coroutine's
      // frame. As captures they would live in the temporary lambda, which is gone by the time the
      // coroutine resumes.
      return [](std::shared_ptr<Event> ev, std::shared_ptr<Stream> s) -> asio::awaitable<void> {
        co_await ev->wait();
        s->close();
      }(release, in.stream);
    });
    a->peer_store().add_addresses(b->id(), b->listen_addresses());
    // Holds the first two streams open from this end, while their handlers wait for `release` on
    // the other. Both therefore still count when the third is requested.
    std::vector<NegotiatedStream> held;
    for (int i = 0; i < 2; ++i) {
      auto s = co_await a->new_stream(core::Context::Background(), b->id(), testing::ids("/hold/1.0.0"));
      EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
      if (s) held.push_back(*s);
    }
    auto third = co_await a->new_stream(core::Context::Background(), b->id(), testing::ids("/hold/1.0.0"));
    EXPECT_FALSE(third.has_value());
    release->set();
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Host, BlockingWrappersWorkFromAnotherThread) {
  asio::io_context io{1};
  // Keeps run() from returning while there is nothing to do, such as before the first host exists.
  // Otherwise the io thread could end early and the blocking calls would find nobody to serve
  // them.
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&io] { io.run(); });
  auto a = Host::create(io.get_executor(), testing::new_key(), testing::addr_list("/ip4/127.0.0.1/tcp/0"));
  auto b = Host::create(io.get_executor(), testing::new_key(), testing::addr_list("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // The host's state belongs to the io thread. The blocking wrappers run the query there and pass
  // the answer back, where a direct call from this thread could race with it.
  auto b_addrs = blocking::addresses(*b);
  ASSERT_FALSE(b_addrs.empty());
  EXPECT_EQ(blocking::connectedness(*a, (*b)->id()), Connectedness::kNotConnected);
  auto st = blocking::connect(*a, core::Context::Background(), (*b)->id(), b_addrs);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
  EXPECT_EQ(blocking::peers(*a), std::vector<PeerId>{(*b)->id()});
  EXPECT_EQ(blocking::connectedness(*a, (*b)->id()), Connectedness::kConnected);
  auto n = blocking::call(*a, [](Host& h) { return h.connections().size(); });
  EXPECT_EQ(n, 1u);
  blocking::close(*a);
  blocking::close(*a);
  blocking::close(*b);
  // The io thread is still running, so this is a real answer from the closed host and not the
  // empty fallback used when the thread is gone.
  EXPECT_TRUE(blocking::peers(*a).empty());
  // The order ends the thread: the guard is released, stop() makes run() return even if handlers
  // are still queued, and only then can join() finish.
  work.reset();
  io.stop();
  io_thread.join();
}

// A caller on another thread must never hang on an io thread that is gone or stuck: it gets
// an error within the bound, and work it gave up on never runs later (it may reference the
// caller's stack).
TEST(Host, BlockingCallsFailInsteadOfHangingWhenTheIoThreadIsNotThere) {
  asio::io_context io{1};
  auto h = Host::create(io.get_executor(), testing::new_key(), {});
  ASSERT_TRUE(h.has_value());
  // Not running yet, and nobody runs it: the bound ends the wait.
  int ran = 0;
  // The task is queued but nobody runs the io context, so after 100 ms the caller gives up with a
  // deadline error.
  auto waited = blocking::run(
      *h, [&ran](Host&) { ++ran; }, std::chrono::milliseconds(100));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code(), ErrorCode::kDeadlineExceeded);
  // Now the queue is run. The abandoned task is still in it and must notice that its caller has
  // left, because `ran` stands for a local that might no longer exist.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran, 0) << "abandoned work ran after its caller left";
  // Stopped: fails at once, for every wrapper.
  io.stop();
  auto start = std::chrono::steady_clock::now();
  // A stopped io context can be recognised without waiting, so the error is unavailable and not
  // the deadline error of the case above.
  auto stopped = blocking::run(*h, [](Host& host) { return host.peers().size(); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), ErrorCode::kUnavailable) << stopped.error().text();
  // This wrapper returns a plain list and has no way to report an error, so a missing io thread
  // looks like a host without peers.
  EXPECT_TRUE(blocking::peers(*h).empty());
  PeerId nobody = PeerId::from_public_key(testing::new_key()->public_key());
  auto st =
      blocking::connect(*h, core::Context::Background(), nobody, testing::addr_list("/ip4/127.0.0.1/tcp/1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ErrorCode::kUnavailable);
  EXPECT_FALSE(blocking::close(*h, std::chrono::seconds(5)));
  // All four calls since `start` together must take less than the bound of the last one alone,
  // which shows that they failed at once instead of waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Clears the stopped state before the host is closed directly. No other thread runs this io
  // context, so the direct call competes with nobody.
  io.restart();
  (*h)->close();
}

TEST(Host, BlockingConnectEndsWithItsContext) {
  asio::io_context io{1};
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&io] { io.run(); });
  auto h = Host::create(io.get_executor(), testing::new_key(), {});
  ASSERT_TRUE(h.has_value());
  // A listener that never answers: the connect waits in the upgrade until the context ends.
  auto silent = blocking::run(*h, [](Host& host) {
    // Opened through the host's executor on the io thread, the same thread that later closes it.
    return transport::tcp::Listener::open(host.get_executor(),
                                          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  });
  // Two layers are checked: the outer result says whether the task ran on the io thread, the inner
  // one whether the listener opened.
  ASSERT_TRUE(silent && *silent);
  PeerId peer = PeerId::from_public_key(testing::new_key()->public_key());
  // The 200 ms limit belongs to the caller's context. It has to reach the upgrade in progress on
  // the io thread, which would otherwise wait for the host's own upgrade time-out.
  auto ctx = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  std::vector<multiaddr::Multiaddr> addrs{(**silent)->address()};
  auto st = blocking::connect(*h, ctx.ctx, peer, addrs);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorCode::kDeadlineExceeded)) << st.error().text();
  EXPECT_TRUE(blocking::close(*h, std::chrono::seconds(5)));
  auto closed = blocking::run(*h, [&silent](Host&) { (**silent)->close(); });
  EXPECT_TRUE(closed);
  work.reset();
  // There is no stop() here, so the join returns only when the io context has run out of work. A
  // timer or coroutine left behind by the abandoned connect would show up as a hang.
  io_thread.join();
}

// The owner's Context ends the host, from any thread, and the host's context() follows.
TEST(Host, OwnerContextEndClosesTheHost) {
  asio::io_context io{1};
  auto owner = core::WithCancel(core::Context::Background());
  auto h = Host::create(owner.ctx, io.get_executor(), testing::new_key(),
                        testing::addr_list("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE((*h)->context().done());
  // The io context is not running yet, so the cancel comes from a foreign thread with no handler
  // able to react to it.
  std::thread([&owner] { owner.cancel(); }).join();
  // The host's context ends together with its owner's, before any io work is done. Closing the
  // listeners needs the io context, which is why it is run for a moment before the next checks.
  EXPECT_TRUE((*h)->context().done());
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE((*h)->is_closed());
  EXPECT_TRUE((*h)->listen_addresses().empty());
  // A host made under an ended owner is refused.
  auto late = Host::create(owner.ctx, io.get_executor(), testing::new_key(), {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::kCancelled);
}

// The host dials and listens through any Transport: two hosts joined by an in-memory
// transport (no socket at all) connect, identify each other's addresses and carry a stream.
class PipeConn final : public RawConn {
 public:
  // A memory pipe has no addresses of its own, so the transport supplies both, as seen from this
  // end.
  PipeConn(std::shared_ptr<Stream> s, Multiaddr local, Multiaddr remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override {
    // Not a coroutine itself: it passes on the stream's awaitable, so this object, the stream's
    // owner here, must live until the read has finished.
    return s_->read_some(buf);
  }
  asio::awaitable<Status> write(ByteSpan data) override { return s_->write(data); }
  asio::awaitable<Status> close_write() override { return s_->close_write(); }
  void close() override { s_->close(); }
  asio::any_io_executor get_executor() override { return s_->get_executor(); }
  Multiaddr local_address() const override { return local_; }
  Multiaddr remote_address() const override { return remote_; }

 private:
  std::shared_ptr<Stream> s_;
  Multiaddr local_, remote_;
};

// One "listening" address; a dial there hands the other pipe end to the listener.
class PipeTransport final : public Transport, public TransportListener {
 public:
  explicit PipeTransport(asio::any_io_executor ex)
      : ex_(ex), ready_(ex, asio::steady_timer::time_point::max()) {}
  const Multiaddr at = testing::ma("/ip4/10.255.0.1/tcp/4001");
  std::string_view name() const override { return "pipe"; }
  // Exact equality keeps this transport to its one address, so any other address is left to the
  // other transports of a host.
  bool can_dial(const Multiaddr& a) const override { return a == at; }
  bool can_listen(const Multiaddr& a) const override { return a == at; }
  asio::awaitable<Result<std::shared_ptr<RawConn>>> dial(core::Context, Multiaddr) override {
    auto [mine, theirs] = make_memory_pipe(ex_);
    Multiaddr client = testing::ma("/ip4/10.255.0.2/tcp/5555");
    // The two ends get mirrored addresses: the listener's end is local at `at` with the client as
    // its remote, and the dialer's end is the reverse. The entry is queued before the wake-up, so
    // a woken accept() finds it; if nobody is waiting, the next accept() sees the queue and does
    // not wait.
    queue_.push_back(std::make_shared<PipeConn>(theirs, at, client));
    ready_.cancel();
    co_return std::shared_ptr<RawConn>(std::make_shared<PipeConn>(mine, client, at));
  }
  Result<std::vector<std::shared_ptr<TransportListener>>> listen(asio::any_io_executor,
                                                                 const std::vector<Multiaddr>&) override {
    // The same object is both transport and listener. `self` must be set before a host listens, or
    // the list would hold a null listener.
    return std::vector<std::shared_ptr<TransportListener>>{self.lock()};
  }
  std::vector<Multiaddr> dialable_addresses(const std::vector<Multiaddr>& bound) const override {
    return bound;
  }
  asio::awaitable<Result<std::shared_ptr<RawConn>>> accept() override {
    while (queue_.empty() && !closed_) co_await ready_.async_wait(core::use_tuple);
    // The wait above repeats because a wake-up by itself does not say what happened. Closing takes
    // precedence: connections still in the queue are not handed out once the listener is closed.
    if (closed_) co_return core::fail(ErrorCode::kCancelled, "closed");
    auto c = queue_.front();
    // Taken from the front, so dials are accepted in the order in which they were made.
    queue_.erase(queue_.begin());
    co_return c;
  }
  void close() override {
    // The flag is set before the cancel, so a woken accept() leaves its loop instead of waiting
    // again.
    closed_ = true;
    ready_.cancel();
  }
  bool is_closed() const override { return closed_; }
  Multiaddr address() const override { return at; }
  // Weak, because an owning pointer to itself would keep the transport alive for good.
  std::weak_ptr<PipeTransport> self;

 private:
  asio::any_io_executor ex_;
  asio::steady_timer ready_;
  std::vector<std::shared_ptr<RawConn>> queue_;
  bool closed_ = false;
};

TEST(Host, DialsAndListensThroughAnyTransport) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto pipe = std::make_shared<PipeTransport>(ex);
    // This has to come before b is made, since creating a listening host calls listen(), which
    // hands out this pointer.
    pipe->self = pipe;
    HostOptions b_options;
    // Naming the transports replaces the host's choice for b, so it listens on the pipe alone.
    b_options.transports = {pipe};
    auto b = make_host(ex, b_options, {"/ip4/10.255.0.1/tcp/4001"});
    HostOptions a_options;
    // Both hosts get the same pipe object: a dial by a puts the far end into the queue from which
    // b accepts. TCP is listed as well, to show that the transports can stand side by side.
    a_options.transports = {pipe, std::make_shared<transport::tcp::TcpTransport>()};
    auto a = make_host(ex, a_options, {});
    // make_host() records a failure but still returns, with a null pointer, so this check is
    // needed before the hosts are used.
    if (!a || !b) co_return core::fail(ErrorCode::kInternal, "hosts");
    protocol::echo::install(*b);
    EXPECT_EQ(b->addresses(), std::vector<Multiaddr>{pipe->at});
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->addresses());
    if (!st) co_return st;
    auto conns = a->connections_to(b->id());
    if (conns.size() != 1) co_return core::fail(ErrorCode::kInternal, "no connection");
    EXPECT_EQ(conns[0]->remote_address(), pipe->at);
    auto s = co_await a->new_stream(core::Context::Background(), b->id(),
                                    testing::ids(protocol::echo::kProtocolId));
    if (!s) co_return std::unexpected(s.error());
    Bytes hello = core::to_bytes("hello");
    if (auto w = co_await s->stream->write(hello); !w) co_return w;
    Bytes back(hello.size());
    // A stream may deliver the five bytes in pieces. read_exact fills the whole buffer or fails,
    // so the comparison never sees a partial reply.
    if (auto rd = co_await read_exact(*s->stream, back); !rd) co_return rd;
    EXPECT_EQ(back, hello);
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

}  // namespace
}  // namespace vrek::libp2p::host
