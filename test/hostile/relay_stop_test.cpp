// test/hostile/relay_stop_test.cpp: a directly connected peer that acts as a relay against
// us: stop streams it opens in bulk, and relayed connections beyond the connection bounds.
// The verdict is an honest relayed dial that still gets through, or the bound holding.
#include <gtest/gtest.h>

#include "hostile/inbound_attackers.hpp"
#include "libp2p/host/host_fixture.hpp"
#include "libp2p/protocol/relay/client.hpp"
#include "libp2p/protocol/relay/hop.hpp"
#include "libp2p/protocol/relay/test_relay.hpp"

namespace vrek::libp2p::hostile {
namespace {

using namespace std::chrono_literals;
using crypto::PeerId;
using multiaddr::Multiaddr;
using protocol::relay::Client;
using protocol::relay::ClientOptions;
using protocol::relay::Peer;
using protocol::relay::StatusCode;
using protocol::relay::StopMessage;
using protocol::relay::testing::TestRelay;
using vrek::testing::run_ok;

PeerId fresh_id() { return PeerId::from_public_key(crypto::KeyPair::generate().public_key()); }

struct Relayed {
  std::shared_ptr<host::Host> host;
  std::shared_ptr<Client> client;
  static Relayed make(asio::any_io_executor ex, host::HostOptions options = {}, ClientOptions client = {}) {
    Relayed r;
    r.host = libp2p::testing::make_host(ex, std::move(options));
    r.client = Client::install(r.host, client);
    return r;
  }
};

// One stop CONNECT from `evil` to `target` naming a made-up initiator: the stream and the
// status it was answered with, or nothing when the stream was reset before an answer.
asio::awaitable<Result<std::pair<std::shared_ptr<Stream>, std::optional<StatusCode>>>> stop_connect(
    host::Host& evil, const PeerId& target) {
  auto stop_ids = libp2p::testing::ids(protocol::relay::kStopProtocolId);
  auto s = co_await evil.new_stream(core::Context::Background(), target, stop_ids);
  if (!s) co_return std::unexpected(s.error());
  StopMessage connect;
  connect.type = StopMessage::Type::kConnect;
  connect.peer = Peer{fresh_id().bytes(), {}};
  auto w = co_await protocol::relay::write_message(*s->stream, connect);
  std::optional<StatusCode> status;
  if (w) {
    auto reading = protocol::relay::read_message_body(*s->stream);
    auto body = co_await core::with_timeout(core::Context::Background(), 5s, std::move(reading));
    auto answer = body ? protocol::relay::decode_stop(*body) : Result<StopMessage>(std::unexpected(body.error()));
    if (answer) status = answer->status.value_or(StatusCode::kUnused);
  }
  co_return std::pair{s->stream, status};
}

// The hostile relay accepts every CONNECT it is answered OK for and never starts the
// handshake, so each answered stream holds one of B's pending relayed upgrades for the
// whole upgrade limit. Only the per-relay bound's worth may be held; the others are reset,
// and an honest relay still gets its peer through.
TEST(HostileRelay, OneRelayHoldsNoMoreStopStreamsThanItsBound) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    ClientOptions defaults;
    EXPECT_LT(defaults.max_stop_streams_per_relay, defaults.max_pending_inbound);
    Relayed b = Relayed::make(ex);
    auto evil = libp2p::testing::make_host(ex);
    std::vector<Multiaddr> b_addrs{b.host->addresses().at(0)};
    auto connected = co_await evil->connect(core::Context::Background(), b.host->id(), b_addrs);
    if (!connected) co_return connected;
    std::vector<std::shared_ptr<Stream>> held;
    std::size_t ok = 0, reset = 0;
    for (std::size_t i = 0; i < defaults.max_pending_inbound; ++i) {
      auto one = co_await stop_connect(*evil, b.host->id());
      if (!one) co_return std::unexpected(one.error());
      held.push_back(one->first);
      if (one->second == StatusCode::kOk) ++ok;
      if (!one->second) ++reset;
    }
    // At the bound every stream is answered; the one past it and all after are reset.
    EXPECT_EQ(ok, defaults.max_stop_streams_per_relay);
    EXPECT_EQ(reset, defaults.max_pending_inbound - defaults.max_stop_streams_per_relay);

    // An honest relay carries A to B while the hostile one holds its share.
    auto relay = TestRelay::start(ex);
    Relayed a = Relayed::make(ex);
    for (auto* h : {&a.host, &b.host}) {
      std::vector<Multiaddr> r_addrs{relay->host->addresses().at(0)};
      auto c = co_await (*h)->connect(core::Context::Background(), relay->host->id(), r_addrs);
      if (!c) co_return c;
    }
    auto conn = co_await a.client->dial(core::Context::Background(), relay->circuit_to(b.host->id()));
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text());
    for (auto& h : {evil, relay->host, a.host, b.host}) h->close();
    co_return Status{};
  }));
}

// Relayed connections count against the inbound bounds: those one relay carries share its
// per-address bound, however many identities come through it.
TEST(HostileRelay, RelayedConnectionsThroughOneRelayStopAtThePerAddressBound) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    host::HostOptions options;
    options.limits.max_inbound_connections_per_address = 2;
    Relayed b = Relayed::make(ex, options);
    auto relay = TestRelay::start(ex);
    std::vector<Multiaddr> r_addrs{relay->host->addresses().at(0)};
    auto joined = co_await b.host->connect(core::Context::Background(), relay->host->id(), r_addrs);
    if (!joined) co_return joined;
    std::vector<Relayed> callers;
    std::vector<bool> dialled;
    for (int i = 0; i < 3; ++i) {
      callers.push_back(Relayed::make(ex));
      auto c = co_await callers.back().host->connect(core::Context::Background(), relay->host->id(), r_addrs);
      if (!c) co_return c;
      auto conn = co_await callers.back().client->dial(core::Context::Background(),
                                                       relay->circuit_to(b.host->id()));
      dialled.push_back(conn.has_value());
    }
    // At the bound both get in; the one past it does not.
    EXPECT_EQ(dialled, (std::vector<bool>{true, true, false}));
    std::size_t relayed = 0;
    for (const auto& c : b.host->connections()) relayed += c->relayed() ? 1 : 0;
    EXPECT_EQ(relayed, 2u);
    EXPECT_GE(b.host->limit_counters().inbound_connections_refused, 1u);
    // The relay's share is its own: a direct peer from the relay's address still gets in.
    auto direct = libp2p::testing::make_host(ex);
    std::vector<Multiaddr> b_addrs{b.host->addresses().at(0)};
    auto in = co_await direct->connect(core::Context::Background(), b.host->id(), b_addrs);
    EXPECT_TRUE(in.has_value());
    bool kept = co_await eventually([&] { return !b.host->connections_to(direct->id()).empty(); }, 5s);
    EXPECT_TRUE(kept);
    direct->close();
    for (auto& c : callers) c.host->close();
    relay->host->close();
    b.host->close();
    co_return Status{};
  }));
}

// A peer that ignores the circuit's limit and pushes four times its data through our relay:
// the relay stops relaying at the limit, whatever the ends do.
TEST(HostileRelay, OurRelayCutsACircuitAtItsDataLimit) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    protocol::relay::HopLimits limits;
    limits.circuit_data = 8192;
    auto r = libp2p::testing::make_host(ex);
    auto hop = protocol::relay::HopService::install(r, limits);
    Relayed b = Relayed::make(ex);
    auto evil = libp2p::testing::make_host(ex);
    std::vector<Multiaddr> r_addrs{r->addresses().at(0)};
    for (auto* h : {&b.host, &evil}) {
      auto c = co_await (*h)->connect(core::Context::Background(), r->id(), r_addrs);
      if (!c) co_return c;
    }
    auto reserved = co_await b.client->reserve(core::Context::Background(), r->id(), r_addrs);
    if (!reserved) co_return std::unexpected(reserved.error());
    // B's stop handler says OK and counts what arrives, without any limit of its own.
    auto received = std::make_shared<std::size_t>(0);
    auto done = std::make_shared<libp2p::testing::Event>(ex);
    b.host->set_stream_handler(std::string(protocol::relay::kStopProtocolId),
                               [received, done](host::IncomingStream in) -> asio::awaitable<void> {
                                 auto request = co_await protocol::relay::read_message_body(*in.stream);
                                 StopMessage ok;
                                 ok.type = StopMessage::Type::kStatus;
                                 ok.status = StatusCode::kOk;
                                 auto w = co_await protocol::relay::write_message(*in.stream, ok);
                                 std::vector<std::byte> buf(4096);
                                 while (request && w) {
                                   auto n = co_await in.stream->read_some(buf);
                                   if (!n || *n == 0) break;
                                   *received += *n;
                                 }
                                 done->set();
                               });
    auto hop_ids = libp2p::testing::ids(protocol::relay::kHopProtocolId);
    auto s = co_await evil->new_stream(core::Context::Background(), r->id(), hop_ids);
    if (!s) co_return std::unexpected(s.error());
    protocol::relay::HopMessage connect;
    connect.type = protocol::relay::HopMessage::Type::kConnect;
    connect.peer = Peer{b.host->id().bytes(), {}};
    auto w = co_await protocol::relay::write_message(*s->stream, connect);
    if (!w) co_return w;
    auto body = co_await protocol::relay::read_message_body(*s->stream);
    if (!body) co_return std::unexpected(body.error());
    auto answer = protocol::relay::decode_hop(*body);
    EXPECT_TRUE(answer && answer->status == StatusCode::kOk);
    Bytes flood(4 * limits.circuit_data, std::byte{9});
    for (std::size_t off = 0; off < flood.size(); off += 1024) {
      auto sent = co_await s->stream->write(ByteSpan(flood).subspan(off, 1024));
      if (!sent) break;
    }
    auto waiting = [](std::shared_ptr<libp2p::testing::Event> d) -> asio::awaitable<Status> {
      co_await d->wait();
      co_return Status{};
    }(done);
    auto ended = co_await core::with_timeout(core::Context::Background(), 10s, std::move(waiting));
    EXPECT_TRUE(ended.has_value()) << "the circuit was not cut";
    // B gets the allowance whole and then the end of the stream, nothing beyond.
    EXPECT_EQ(*received, limits.circuit_data);
    EXPECT_TRUE(co_await libp2p::testing::eventually([&] { return hop->circuits() == 0; }));
    for (auto& h : {evil, r, b.host}) h->close();
    co_return Status{};
  }));
}

}  // namespace
}  // namespace vrek::libp2p::hostile
