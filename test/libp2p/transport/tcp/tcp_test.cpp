// test/libp2p/transport/tcp/tcp_test.cpp: listening, dialing and the socket Stream on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "libp2p/transport/tcp/address.hpp"
#include "libp2p/transport/tcp/dialer.hpp"
#include "libp2p/transport/tcp/listener.hpp"
#include "support/run_async.hpp"

namespace vrek::libp2p::transport::tcp {
namespace {

using core::ErrorCode;
using multiaddr::Multiaddr;
using vrek::testing::run_ok;

// Exercises the TCP transport against real sockets on the local machine: opening listeners,
// dialing them, moving bytes and translating multiaddrs. Listener tests need just an executor,
// while tests that dial or transfer data hand a coroutine to run_ok and check what it returns.
// Inside those coroutines checks use EXPECT and early co_return, because the ASSERT macros contain
// a plain return, which a coroutine may not have. Ports are mostly chosen by the system and read
// back from the listener, so tests do not depend on a fixed port being free.
Multiaddr ma(std::string_view text) {
  auto a = Multiaddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Multiaddr{});
}

// Finds out by really opening a listener on ::1, since a machine may have IPv6 compiled in but no
// usable address. The listener is a temporary and is destroyed before the io_context it runs on.
bool ipv6_available() {
  asio::io_context io;
  return Listener::open(io.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0))
      .has_value();
}

TEST(TcpListener, PortZeroGetsASystemPort) {
  asio::io_context io;
  auto listeners = listen_all(io.get_executor(), {ma("/ip4/127.0.0.1/tcp/0")});
  ASSERT_TRUE(listeners.has_value()) << listeners.error().text();
  ASSERT_EQ(listeners->size(), 1u);
  // The endpoint has to be read back from the bound socket. The requested port 0 would be useless
  // to anyone who wants to dial the address.
  EXPECT_NE((*listeners)[0]->local_endpoint().port(), 0);
  EXPECT_EQ((*listeners)[0]->address().to_string(),
            "/ip4/127.0.0.1/tcp/" + std::to_string((*listeners)[0]->local_endpoint().port()));
}

TEST(TcpListener, EmptyListListensNowhere) {
  asio::io_context io;
  // Having nothing to open is a success with no listeners, unlike a non-empty list from which
  // nothing opens, which is an error.
  auto listeners = listen_all(io.get_executor(), {});
  ASSERT_TRUE(listeners.has_value());
  EXPECT_TRUE(listeners->empty());
}

TEST(TcpListener, SkipsAddressesThatFailWhenOneOpens) {
  asio::io_context io;
  auto listeners = listen_all(io.get_executor(), {ma("/ip4/192.0.2.1/tcp/0"), ma("/ip4/127.0.0.1/udp/0"),
                                                  ma("/ip4/127.0.0.1/tcp/0")});
  ASSERT_TRUE(listeners.has_value()) << listeners.error().text();
  ASSERT_EQ(listeners->size(), 1u);
  EXPECT_TRUE((*listeners)[0]->local_endpoint().address().is_loopback());
}

TEST(TcpListener, FailsWithEveryErrorWhenNoneOpens) {
  asio::io_context io;
  auto listeners = listen_all(io.get_executor(), {ma("/ip4/192.0.2.1/tcp/0"), ma("/ip4/127.0.0.1/udp/7")});
  ASSERT_FALSE(listeners.has_value());
  // The message keeps the order of the input and puts the failed multiaddr before its reason, with
  // a space between entries. The first reason comes from the system's bind, the second from the
  // address check, which needs no socket.
  EXPECT_EQ(listeners.error().text(),
            "failed to listen on any addresses: [/ip4/192.0.2.1/tcp/0: listen tcp4 192.0.2.1:0: cannot "
            "assign requested "
            "address /ip4/127.0.0.1/udp/7: unsupported listen address: not /ip4|ip6/…/tcp/…]");
}

TEST(TcpListener, PortInUseIsAnError) {
  asio::io_context io;
  auto first =
      Listener::open(io.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(first.has_value());
  // Reuses the port that the system gave to the first listener, which is still open here and so
  // keeps the port taken.
  auto second = Listener::open(io.get_executor(), (*first)->local_endpoint());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(),
            "listen tcp4 " + endpoint_text((*first)->local_endpoint()) + ": address already in use");
}

TEST(TcpListener, Ipv6WildcardIsV6OnlySoIpv4CanShareThePort) {
  if (!ipv6_available()) GTEST_SKIP() << "no IPv6 on this machine";
  asio::io_context io;
  // On Linux, a wildcard IPv6 socket that is not limited to IPv6 also claims the port for IPv4.
  // The second open, on the same port number, would then fail with address already in use.
  auto v6 = Listener::open(io.get_executor(), asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 0));
  ASSERT_TRUE(v6.has_value()) << v6.error().text();
  auto v4 = Listener::open(io.get_executor(),
                           asio::ip::tcp::endpoint(asio::ip::tcp::v4(), (*v6)->local_endpoint().port()));
  EXPECT_TRUE(v4.has_value()) << v4.error().text();
}

// A listener on loopback and both ends of one connection to it.
struct ConnectedPair {
  // Kept with the streams so that the listener lives as long as they do and its endpoint can be
  // compared with theirs.
  std::shared_ptr<Listener> listener;
  std::shared_ptr<TcpStream> client, server;
};

// Connects both ends from a single coroutine and returns the first error met, so a caller can tell
// a broken setup from a failed check.
asio::awaitable<Result<ConnectedPair>> connected_pair(asio::any_io_executor ex) {
  auto listener = Listener::open(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!listener) co_return std::unexpected(listener.error());
  // The dial can finish before accept is called, because the kernel completes the handshake for a
  // listening socket and queues the connection. No second coroutine is needed to accept in
  // parallel.
  auto client = co_await dial(core::Context::Background(), (*listener)->address());
  if (!client) co_return std::unexpected(client.error());
  auto server = co_await (*listener)->accept();
  if (!server) co_return std::unexpected(server.error());
  co_return ConnectedPair{std::move(*listener), std::move(*client), std::move(*server)};
}

TEST(TcpStream, CarriesBytesBothWaysAndHalfCloses) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto pair = co_await connected_pair(ex);
    if (!pair) co_return std::unexpected(pair.error());
    const auto& listener = pair->listener;
    const auto& client = pair->client;
    const auto& server = pair->server;
    EXPECT_EQ(client->remote_endpoint(), listener->local_endpoint());
    // The port the client was given must be the one the server sees as its peer, which shows that
    // the accepted socket belongs to this dial and not to another connection.
    EXPECT_EQ(server->remote_endpoint(), client->local_endpoint());

    Bytes hello = core::to_bytes("hello");
    if (auto w = co_await client->write(hello); !w) co_return w;
    // Closes the sending direction alone. The server can still read the five bytes sent before it,
    // and the client can still receive.
    if (auto c = co_await client->close_write(); !c) co_return c;
    std::array<std::byte, 5> got{};
    // TCP keeps no message boundaries, so one read may return fewer than five bytes; read_exact
    // continues until the array is full.
    if (auto rd = co_await read_exact(*server, got); !rd) co_return rd;
    EXPECT_EQ(core::to_string(got), "hello");
    std::array<std::byte, 8> more{};
    auto eof = co_await server->read_some(more);
    // The end of the peer's data is a successful read of 0 bytes, not an error. Code that loops
    // over read_some has to test for 0 to stop.
    EXPECT_TRUE(eof.has_value() && *eof == 0);
    // The other direction still works after the client's FIN.
    if (auto w = co_await server->write(core::to_bytes("back")); !w) co_return w;
    std::array<std::byte, 4> back{};
    if (auto rd = co_await read_exact(*client, back); !rd) co_return rd;
    EXPECT_EQ(core::to_string(back), "back");
    server->close();
    server->close();  // idempotent
    // Reading after a local close is an error, in contrast to the 0 returned above when the peer
    // finished sending.
    auto after = co_await server->read_some(more);
    EXPECT_FALSE(after.has_value());
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

// TCP_RTO_MAX_MS, which Debian 12's headers do not have yet.
constexpr int kRtoMaxOption = 44;

TEST(TcpStream, BothEndsBoundTheRetransmissionBackoffWhereTheKernelCan) {
  // A bare socket is used to ask whether the kernel knows the option, so that on an older kernel
  // the test is skipped and not failed.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  int value = 0;
  socklen_t size = sizeof value;
  const bool supported = ::getsockopt(probe, IPPROTO_TCP, kRtoMaxOption, &value, &size) == 0;
  // Saved before close, which may overwrite errno and spoil the reason in the skip message.
  const int probe_errno = errno;
  ::close(probe);
  if (!supported) GTEST_SKIP() << "this kernel has no TCP_RTO_MAX_MS (" << std::strerror(probe_errno) << ")";
  // Shows that 5000 is not what a socket starts with, so finding it on the connected ends below
  // means that the transport set it.
  EXPECT_EQ(value, 120000) << "a fresh socket has the kernel's default";

  // The options are read inside the coroutine, while the pair and its sockets are alive. Just the
  // two numbers leave it.
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Result<std::array<int, 2>>> {
    auto pair = co_await connected_pair(ex);
    if (!pair) co_return std::unexpected(pair.error());
    std::array<int, 2> bounds{};
    std::array<TcpStream*, 2> ends{pair->client.get(), pair->server.get()};
    for (std::size_t i = 0; i < ends.size(); ++i) {
      socklen_t len = sizeof bounds[i];
      // A failed query stores -1, which cannot equal the expected 5000, so the comparison after
      // the run reports it for the right end.
      if (::getsockopt(ends[i]->native_handle(), IPPROTO_TCP, kRtoMaxOption, &bounds[i], &len) != 0)
        bounds[i] = -1;
    }
    co_return bounds;
  });
  ASSERT_TRUE(r);
  // The value is in milliseconds. Retransmission waits double after each loss, for example 200,
  // 400, 800, 1600, 3200, and the next would be 6400 but is held at 5000. Both ends are checked
  // because dialed and accepted sockets are created in different ways.
  EXPECT_EQ((*r)[0], 5000) << "dialled end";
  EXPECT_EQ((*r)[1], 5000) << "accepted end";
}

TEST(TcpDial, RefusedPortIsUnavailable) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto listener = Listener::open(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!listener) co_return std::unexpected(listener.error());
    // The address and port are taken while the listener is open. Closing it then leaves a port
    // that was valid a moment ago and has nobody listening, so loopback refuses the connection
    // promptly.
    Multiaddr addr = (*listener)->address();
    std::string port = std::to_string((*listener)->local_endpoint().port());
    (*listener)->close();
    auto conn = co_await dial(core::Context::Background(), addr);
    EXPECT_FALSE(conn.has_value());
    // Leaves before error() is read, which is not allowed on a result that holds a value. The
    // failed EXPECT above has already marked the test.
    if (conn) co_return Status{};
    EXPECT_EQ(conn.error().code(), ErrorCode::kUnavailable);
    EXPECT_EQ(conn.error().text(), "dial tcp4 127.0.0.1:" + port + ": connection refused");
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(TcpDial, CancelledContextFailsAtOnce) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto listener = Listener::open(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!listener) co_return std::unexpected(listener.error());
    auto cancelled = core::WithCancel(core::Context::Background());
    // The context is cancelled before the dial starts, while the listener is open and reachable.
    // Without the cancellation the dial would have a working target, so the error code must come
    // from the context.
    cancelled.cancel();
    auto conn = co_await dial(cancelled.ctx, (*listener)->address());
    EXPECT_FALSE(conn.has_value());
    if (!conn) {
      EXPECT_EQ(conn.error().code(), ErrorCode::kCancelled);
    }
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(TcpDial, ResolvesDnsNames) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto listener = Listener::open(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!listener) co_return std::unexpected(listener.error());
    std::string port = std::to_string((*listener)->local_endpoint().port());
    auto conn = co_await dial(core::Context::Background(), ma("/dns4/localhost/tcp/" + port));
    if (!conn) co_return std::unexpected(conn.error());
    EXPECT_TRUE((*conn)->remote_endpoint().address().is_loopback());
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(TcpAddress, DialTargets) {
  struct Case {
    std::string_view addr;
    bool ok;
    std::string_view host;
    AddressFamily family;
    bool is_dns;
  };
  // A trailing peer id is accepted and does not change the target, but a p2p-circuit after it is
  // refused, since that address names a relay and not a direct TCP endpoint. In refused rows the
  // last three columns are fillers that are not compared.
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/80", true, "1.2.3.4", AddressFamily::kIPv4, false},
      {"/ip6/::1/tcp/80", true, "::1", AddressFamily::kIPv6, false},
      {"/dns/example.com/tcp/80", true, "example.com", AddressFamily::kAny, true},
      {"/dns4/example.com/tcp/80", true, "example.com", AddressFamily::kIPv4, true},
      {"/dns6/example.com/tcp/80", true, "example.com", AddressFamily::kIPv6, true},
      {"/ip4/1.2.3.4/tcp/80/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", true, "1.2.3.4",
       AddressFamily::kIPv4, false},
      {"/ip4/1.2.3.4/udp/80", false, "", AddressFamily::kAny, false},
      {"/ip4/1.2.3.4/tcp/80/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit", false, "",
       AddressFamily::kAny, false},
      {"/ip4/1.2.3.4", false, "", AddressFamily::kAny, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr));
    auto t = dial_target(ma(c.addr));
    // Must stop on a mismatch, because the checks further down read the target. is_dialable has to
    // give the same answer as dial_target for the same address.
    ASSERT_EQ(t.has_value(), c.ok);
    EXPECT_EQ(is_dialable(ma(c.addr)), c.ok);
    if (!t) continue;
    EXPECT_EQ(t->host, c.host);
    // A constant is enough, since the rows that succeed use port 80. A row with another port would
    // need its own column.
    EXPECT_EQ(t->port, 80);
    EXPECT_EQ(t->family, c.family);
    EXPECT_EQ(t->is_dns, c.is_dns);
  }
}

TEST(TcpAddress, WildcardsExpandToInterfacesWithLoopback) {
  // The wildcard is replaced by concrete interface addresses that keep port 4001, while the
  // specific address passes through unchanged and its second copy is dropped.
  auto out =
      expand_wildcards({ma("/ip4/0.0.0.0/tcp/4001"), ma("/ip4/127.0.0.1/tcp/5"), ma("/ip4/127.0.0.1/tcp/5")});
  // The other addresses in the result depend on the machine, so the loop looks for the entries
  // that must be there and does not compare the whole list.
  bool loopback = false;
  std::size_t specific = 0;
  for (const auto& a : out) {
    std::string text = a.to_string();
    EXPECT_EQ(text.find("0.0.0.0"), std::string::npos) << text;
    if (text == "/ip4/127.0.0.1/tcp/4001") loopback = true;
    if (text == "/ip4/127.0.0.1/tcp/5") ++specific;
  }
  EXPECT_TRUE(loopback);
  EXPECT_EQ(specific, 1u);  // duplicates dropped
}

TEST(TcpAddress, Ipv6WildcardLeavesOutLinkLocal) {
  if (!ipv6_available()) GTEST_SKIP() << "no IPv6 on this machine";
  auto out = expand_wildcards({ma("/ip6/::/tcp/4001")});
  bool loopback = false;
  for (const auto& a : out) {
    std::string text = a.to_string();
    // rfind with position 0 can match only at the start of the text, so this is a prefix test.
    // Link-local addresses are meaningful on one link and need a zone to be dialed, so they are of
    // no use to a remote peer.
    EXPECT_EQ(text.rfind("/ip6/fe80", 0), std::string::npos) << text;
    // The wildcard itself must be gone from the result and not just joined by the interface
    // addresses.
    EXPECT_NE(text, "/ip6/::/tcp/4001");
    if (text == "/ip6/::1/tcp/4001") loopback = true;
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace vrek::libp2p::transport::tcp
