// test/hostile/inbound_limits_test.cpp: the resource limits: their scaling to the machine, and
// what goes over them refused at once (connections, streams per protocol, unread bytes).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "hostile/inbound_attackers.hpp"
#include "libp2p/host/host_fixture.hpp"
#include "libp2p/muxer/yamux/stream.hpp"

namespace vrek::libp2p::hostile {
namespace {

using namespace std::chrono_literals;
using host::NegotiatedStream;
using vrek::testing::run_ok;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

TEST(InboundLimits, ScaleWithMemoryAndStayWithinTheDescriptorLimit) {
  struct MachineCase {
    std::uint64_t memory;
    std::uint64_t fds;
  };
  const MachineCase cases[] = {{1 * kGiB, 256},    {2 * kGiB, 1024},     {8 * kGiB, 1024},
                               {24 * kGiB, 20000}, {64 * kGiB, 1048576}, {512 * 1024 * 1024, 4096}};
  std::size_t last_buffer = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.memory / (1024 * 1024)) + " MiB, " + std::to_string(c.fds) +
                 " descriptors");
    auto l = host::ResourceLimits::scaled(host::MachineResources{c.memory, c.fds});
    // Every connection and pending upgrade holds a descriptor; a quarter (at most 256) stays
    // for everything else.
    std::uint64_t sockets =
        l.max_inbound_connections + l.max_outbound_connections + l.max_pending_inbound_upgrades;
    EXPECT_LE(sockets, c.fds - std::min<std::uint64_t>(c.fds / 4, 256));
    EXPECT_LE(l.max_buffered_bytes, c.memory / 8);
    EXPECT_LE(l.max_buffered_bytes_per_connection, l.max_buffered_bytes);
    // Each served stream can hold its first yamux window inside the host's bound.
    EXPECT_LE(l.max_inbound_streams * 256 * 1024, l.max_buffered_bytes);
    EXPECT_LE(l.max_inbound_streams_per_protocol, l.max_inbound_streams);
    EXPECT_LE(l.max_inbound_connections_per_address, l.max_inbound_connections);
    EXPECT_GT(l.max_pending_inbound_per_address, 0u);
    if (c.memory >= 2 * kGiB) {
      EXPECT_GE(l.max_buffered_bytes, last_buffer);
    }
    last_buffer = l.max_buffered_bytes;
  }
  auto here = host::MachineResources::current();
  EXPECT_GT(here.memory_bytes, 0u);
  EXPECT_GT(here.file_descriptors, 0u);
  auto l = host::ResourceLimits::for_this_machine();
  std::cout << "[ figures  ] this machine (" << here.memory_bytes / (1024 * 1024) << " MiB, "
            << here.file_descriptors << " descriptors): inbound " << l.max_inbound_connections
            << ", outbound " << l.max_outbound_connections << ", pending " << l.max_pending_inbound_upgrades
            << ", streams " << l.max_inbound_streams << ", buffered " << l.max_buffered_bytes / (1024 * 1024)
            << " MiB\n";
}

TEST(InboundLimits, ConnectionsOverTheInboundOrOutboundBoundAreRefused) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    std::vector<std::string> hub_reasons;
    host::HostOptions one_in;
    one_in.limits.max_inbound_connections = 1;
    one_in.on_limit = [&hub_reasons](std::string_view why) { hub_reasons.emplace_back(why); };
    auto hub = testing::make_host(ex, one_in);
    host::HostOptions one_out;
    one_out.limits.max_outbound_connections = 1;
    auto dialer = testing::make_host(ex, one_out);
    auto other = testing::make_host(ex);

    auto first = co_await dialer->connect(core::Context::Background(), hub->id(), hub->listen_addresses());
    EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().text());
    auto second =
        co_await dialer->connect(core::Context::Background(), other->id(), other->listen_addresses());
    EXPECT_FALSE(second.has_value());
    if (!second) {
      EXPECT_NE(second.error().text().find("outbound connection limit"), std::string::npos);
    }
    EXPECT_GE(dialer->limit_counters().outbound_connections_refused, 1u);

    auto third = co_await other->connect(core::Context::Background(), hub->id(), hub->listen_addresses());
    EXPECT_FALSE(third.has_value());
    EXPECT_GE(hub->limit_counters().inbound_connections_refused, 1u);
    EXPECT_FALSE(hub_reasons.empty());
    std::string said = hub_reasons.empty() ? std::string() : hub_reasons[0];
    EXPECT_NE(said.find("inbound connection from /ip4/127.0.0.1/tcp/"), std::string::npos) << said;
    EXPECT_NE(said.find("refused: 1 inbound connections open"), std::string::npos) << said;
    EXPECT_EQ(hub->connections().size(), 1u);
    dialer->close();
    other->close();
    hub->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

// A handler that never reads: what the remote sends stays buffered.
host::StreamHandler hold_forever(std::shared_ptr<testing::Event> release) {
  return [release](host::IncomingStream in) {
    return [](std::shared_ptr<testing::Event> ev, std::shared_ptr<Stream> s) -> asio::awaitable<void> {
      co_await ev->wait();
      s->close();
    }(release, in.stream);
  };
}

bool is_reset(const NegotiatedStream& s) {
  auto* y = dynamic_cast<muxer::yamux::Stream*>(s.stream.get());
  return y && y->state() == muxer::yamux::StreamState::kReset;
}

TEST(InboundLimits, UnreadBytesOverTheConnectionBoundResetTheirStream) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    host::HostOptions options;
    options.limits.max_buffered_bytes_per_connection = 1024 * 1024;
    auto hub = testing::make_host(ex, options);
    auto release = std::make_shared<testing::Event>(ex);
    hub->set_stream_handler("/sink/1.0.0", hold_forever(release));
    auto peer = testing::make_host(ex);
    peer->peer_store().add_addresses(hub->id(), hub->listen_addresses());
    // Eight streams, each sending 200 KiB (within its first window) that nobody reads.
    Bytes window(200 * 1024, std::byte{0x5a});
    std::vector<NegotiatedStream> streams;
    for (int i = 0; i < 8; ++i) {
      auto s = co_await peer->new_stream(core::Context::Background(), hub->id(), testing::ids("/sink/1.0.0"));
      if (!s) co_return std::unexpected(s.error());
      auto wrote = co_await s->stream->write(window);
      EXPECT_TRUE(wrote.has_value());
      streams.push_back(*s);
    }
    auto resets = [&] {
      std::size_t n = 0;
      for (const auto& s : streams) n += is_reset(s) ? 1 : 0;
      return n;
    };
    // 1 MiB holds five of them; the other three streams are reset, the connection stays.
    bool seen = co_await eventually([&] { return resets() >= 3; }, 5s);
    EXPECT_TRUE(seen) << resets() << " streams reset";
    EXPECT_EQ(resets(), 3u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(is_reset(streams[i])) << i;
    EXPECT_EQ(hub->connections().size(), 1u);
    release->set();
    peer->close();
    hub->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(InboundLimits, InboundStreamsOverTheProtocolBoundAreReset) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    host::HostOptions options;
    options.limits.max_inbound_streams_per_protocol = 2;
    auto hub = testing::make_host(ex, options);
    auto release = std::make_shared<testing::Event>(ex);
    hub->set_stream_handler("/hold/1.0.0", hold_forever(release));
    hub->set_stream_handler("/other/1.0.0", hold_forever(release));
    auto peer = testing::make_host(ex);
    peer->peer_store().add_addresses(hub->id(), hub->listen_addresses());
    std::vector<NegotiatedStream> held;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await peer->new_stream(core::Context::Background(), hub->id(), testing::ids("/hold/1.0.0"));
      if (s) held.push_back(*s);
    }
    auto other =
        co_await peer->new_stream(core::Context::Background(), hub->id(), testing::ids("/other/1.0.0"));
    EXPECT_TRUE(other.has_value());
    bool third_reset =
        co_await eventually([&] { return held.size() < 3 || (held.size() == 3 && is_reset(held[2])); }, 5s);
    EXPECT_TRUE(third_reset);
    EXPECT_FALSE(is_reset(held.at(0)));
    EXPECT_FALSE(is_reset(held.at(1)));
    if (other) {
      EXPECT_FALSE(is_reset(*other));
    }
    EXPECT_GE(hub->limit_counters().inbound_streams_refused, 1u);
    release->set();
    peer->close();
    hub->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

}  // namespace
}  // namespace vrek::libp2p::hostile
