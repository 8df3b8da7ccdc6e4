// test/libp2p/protocol/relay/client_test.cpp: three of our hosts, one a scripted relay:
// relayed connections both ways, the relay's refusals, limits, and a relay that lies.
#include "libp2p/protocol/relay/client.hpp"

#include <gtest/gtest.h>

#include "libp2p/protocol/echo/echo.hpp"
#include "libp2p/protocol/identify/service.hpp"
#include "libp2p/protocol/relay/hop.hpp"
#include "libp2p/protocol/relay/reservations.hpp"
#include "libp2p/protocol/ping/service.hpp"
#include "libp2p/protocol/relay/test_relay.hpp"
#include "libp2p/transport/tcp/transport.hpp"
#include "support/stream_io.hpp"

namespace vrek::libp2p::protocol::relay {
namespace {

using namespace std::chrono_literals;
using core::ErrorCode;
using crypto::PeerId;
using libp2p::testing::ma;
using multiaddr::Multiaddr;
using testing::TestRelay;
using libp2p::testing::eventually;
using vrek::testing::run_ok;


bool has_circuit(const std::vector<Multiaddr>& addrs) {
  return std::any_of(addrs.begin(), addrs.end(),
                     [](const Multiaddr& a) { return a.has(multiaddr::kP2pCircuit); });
}

// A node as the stack runs it: identify, ping, echo and the relay client.
struct Node {
  std::shared_ptr<host::Host> host;
  std::shared_ptr<Client> relay;
  std::shared_ptr<identify::Service> identify;

  // Port 0 lets the system pick a free port, so several nodes can run side by side. An empty list
  // makes a node that listens nowhere.
  static Node make(asio::any_io_executor ex, std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/0"}) {
    Node n;
    n.host = libp2p::testing::make_host(ex, {}, std::move(listen));
    n.identify = identify::Service::install(n.host);
    ping::install(*n.host);
    echo::install(*n.host);
    n.relay = Client::install(n.host);
    return n;
  }
  // Only for a node that listens: at(0) throws when the host has no address.
  Multiaddr address() const { return host->addresses().at(0); }
};

// A and B, both connected to the relay R; A dials B through it.
struct Triangle {
  std::shared_ptr<TestRelay> r;
  Node a, b;

  static asio::awaitable<Result<Triangle>> make(asio::any_io_executor ex, std::optional<Limit> limit = {}) {
    Triangle t{TestRelay::start(ex), Node::make(ex), Node::make(ex)};
    // The limit is in place before anything is dialled through the relay. An empty one leaves the
    // circuits without limits.
    t.r->limit = limit;
    // A and B each connect to R and to nothing else. Neither is given the other's address, so the
    // first connection between them has to be the circuit.
    for (Node* n : {&t.a, &t.b}) {
      std::vector<Multiaddr> addrs{t.r->host->addresses().at(0)};
      auto c = co_await n->host->connect(core::Context::Background(), t.r->host->id(), addrs);
      if (!c) co_return std::unexpected(c.error());
    }
    co_return t;
  }
  asio::awaitable<Result<std::shared_ptr<host::Connection>>> dial() {
    // Errors of the dial are handed back unchanged, since some tests expect them and check their
    // code and text.
    co_return co_await a.relay->dial(core::Context::Background(), r->circuit_to(b.host->id()));
  }
  void close() {
    for (auto& h : {r->host, a.host, b.host}) h->close();
  }
};

TEST(RelayClient, DialsThroughARelayAndBothSidesIdentifyAndPing) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto t = co_await Triangle::make(ex);
    if (!t) co_return std::unexpected(t.error());
    auto conn = co_await t->dial();
    if (!conn) co_return std::unexpected(conn.error());
    EXPECT_TRUE((*conn)->relayed());
    EXPECT_EQ((*conn)->remote_peer(), t->b.host->id());
    EXPECT_TRUE((*conn)->remote_address().has(multiaddr::kP2pCircuit));
    // B took it as an inbound relayed connection from A.
    PeerId a_id = t->a.host->id();
    // A's dial can return before B has recorded its end, so B's list is polled instead of being
    // checked once.
    bool b_sees_a = co_await eventually([&] { return !t->b.host->connections_to(a_id).empty(); });
    EXPECT_TRUE(b_sees_a);
    // Guards front(): on an empty list it would be undefined behaviour, and the failed expectation
    // above does not stop the test.
    if (b_sees_a) {
      auto in = t->b.host->connections_to(a_id).front();
      EXPECT_TRUE(in->relayed());
      EXPECT_EQ(in->direction(), host::Direction::kInbound);
    }
    // Identify ran over the relayed connection, each way; the stop protocol is announced.
    auto identified = [](Node& n, const PeerId& peer) {
      // Identify leaves its result in the peer store some time after the connection is up, so this
      // is used as a polled predicate. A peer with no record yet counts as not identified.
      auto rec = n.host->peer_store().get(peer);
      return rec &&
             std::find(rec->protocols.begin(), rec->protocols.end(), kStopProtocolId) != rec->protocols.end();
    };
    EXPECT_TRUE(co_await eventually([&] { return identified(t->a, t->b.host->id()); }));
    EXPECT_TRUE(co_await eventually([&] { return identified(t->b, a_id); }));
    // The circuit is the only connection between the two, so a ping that succeeds in either
    // direction has crossed the relay.
    for (auto [from, to] : {std::pair{&t->a, &t->b}, std::pair{&t->b, &t->a}}) {
      auto rtt = co_await ping::ping(core::Context::Background(), from->host, to->host->id());
      if (!rtt) co_return std::unexpected(rtt.error().wrap("ping over the relayed connection"));
    }
    // Nothing relayed is announced as ours: not in our addresses, not in what identify sends.
    for (Node* n : {&t->a, &t->b}) {
      EXPECT_FALSE(has_circuit(n->host->addresses()));
      // This builds the message identify would send for the relayed connection, so the check
      // covers what goes out on the wire as well as the host's own list.
      auto message = n->identify->local_message(**conn);
      for (const Bytes& raw : message.listen_addrs) {
        auto addr = Multiaddr::from_bytes(raw);
        // An address that does not decode fails here too, instead of being passed over as holding
        // no circuit.
        EXPECT_TRUE(addr && !addr->has(multiaddr::kP2pCircuit));
      }
    }
    t->close();
    co_return Status{};
  }));
}

TEST(RelayClient, ReservationIsOnlyMadeWhenAskedAndAddsNoAddressOfOurs) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto t = co_await Triangle::make(ex);
    if (!t) co_return std::unexpected(t.error());
    // Being connected to the relay, with the client installed, has not opened a circuit.
    EXPECT_EQ(t->r->connects, 0);
    std::vector<Multiaddr> none;
    // No addresses are needed, because B is already connected to the relay.
    auto info = co_await t->b.relay->reserve(core::Context::Background(), t->r->host->id(), none);
    if (!info) co_return std::unexpected(info.error());
    EXPECT_EQ(info->expire, 4102444800u);
    EXPECT_EQ(info->relay_addrs, std::vector<Multiaddr>{t->r->host->addresses().at(0)});
    // The relay's addresses come back in the reservation only. Building a circuit address from
    // them is left to the caller.
    EXPECT_FALSE(has_circuit(t->b.host->addresses()));
    t->close();
    co_return Status{};
  }));
}

TEST(RelayClient, NewStreamsPreferADirectConnection) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto t = co_await Triangle::make(ex);
    if (!t) co_return std::unexpected(t.error());
    auto relayed = co_await t->dial();
    if (!relayed) co_return std::unexpected(relayed.error());
    auto ids = libp2p::testing::ids(echo::kProtocolId);
    auto first = co_await t->a.host->new_stream(core::Context::Background(), t->b.host->id(), ids);
    if (!first) co_return std::unexpected(first.error());
    EXPECT_TRUE(first->connection->relayed());  // the only one so far
    first->stream->close();
    // connect() does not stop at a relayed connection: it dials the direct address.
    std::vector<Multiaddr> direct_addr{t->b.address()};
    auto direct = co_await t->a.host->connect(core::Context::Background(), t->b.host->id(), direct_addr);
    if (!direct) co_return std::unexpected(direct.error());
    // Both connections stay open, so the next stream really has a choice to make.
    EXPECT_EQ(t->a.host->connections_to(t->b.host->id()).size(), 2u);
    auto second = co_await t->a.host->new_stream(core::Context::Background(), t->b.host->id(), ids);
    if (!second) co_return std::unexpected(second.error());
    // The relayed connection is the older one, so a host that simply took the first in its list
    // would fail here.
    EXPECT_FALSE(second->connection->relayed());
    second->stream->close();
    t->close();
    co_return Status{};
  }));
}

// Builds a reply as it stands on the wire: the encoded body's length as a uvarint, then the body.
// Any number cast to StatusCode can be sent, which the case of status 777 uses.
Bytes hop_status(StatusCode code) {
  HopMessage m;
  m.type = HopMessage::Type::kStatus;
  m.status = code;
  Bytes body = encode(m);
  Bytes framed = multiformats::encode_uvarint(body.size());
  core::append(framed, body);
  return framed;
}

TEST(RelayClient, ARelayRefusingConnectGivesAClearDialError) {
  Bytes connect_back;  // a relay that sends a CONNECT where a status belongs
  {
    HopMessage m;
    m.type = HopMessage::Type::kConnect;
    Bytes body = encode(m);
    connect_back = multiformats::encode_uvarint(body.size());
    core::append(connect_back, body);
  }
  // What the relay sends back, and the error code and piece of text the dial must then give.
  struct Case {
    Bytes reply;
    ErrorCode code;
    std::string text;
  };
  // Statuses with their own meaning map to a fitting code, while the unknown 777 falls back to
  // kUnavailable and is quoted by number. Replies that are no status at all are protocol
  // violations. The row starting with 0x03 has a correct length prefix, 3, before a body that does
  // not decode; the empty row ends the stream without any message.
  const std::vector<Case> cases = {
      {hop_status(StatusCode::kNoReservation), ErrorCode::kUnavailable, "relay answered NO_RESERVATION"},
      {hop_status(StatusCode::kPermissionDenied), ErrorCode::kUnauthenticated,
       "relay answered PERMISSION_DENIED"},
      {hop_status(StatusCode::kResourceLimitExceeded), ErrorCode::kResourceExhausted,
       "relay answered RESOURCE_LIMIT_EXCEEDED"},
      {hop_status(StatusCode::kConnectionFailed), ErrorCode::kUnavailable,
       "relay answered CONNECTION_FAILED"},
      {hop_status(static_cast<StatusCode>(777)), ErrorCode::kUnavailable, "relay answered status 777"},
      {connect_back, ErrorCode::kProtocolViolation, "not a status"},
      {Bytes{std::byte{0x03}, std::byte{0x0b}, std::byte{0}, std::byte{0}}, ErrorCode::kProtocolViolation,
       "relay"},
      {Bytes{}, ErrorCode::kProtocolViolation, "stream ended before a message"},
  };
  for (const auto& c : cases) {
    // Each case gets fresh hosts, so the count of connects starts at zero. Capturing c by
    // reference works because run_ok returns only once the coroutine has given its result.
    EXPECT_TRUE(run_ok([&c](asio::any_io_executor ex) -> asio::awaitable<Status> {
      auto t = co_await Triangle::make(ex);
      if (!t) co_return std::unexpected(t.error());
      // Must be set before the dial, since the relay sends these bytes as its answer to the
      // CONNECT.
      t->r->connect_reply = c.reply;
      auto conn = co_await t->dial();
      EXPECT_FALSE(conn.has_value());
      if (!conn) {
        EXPECT_EQ(conn.error().code(), c.code) << conn.error().text();
        // Whatever the cause, the message names the peer that could not be reached and says that a
        // relay was involved.
        EXPECT_NE(
            conn.error().text().find("failed to dial " + t->b.host->id().to_base58() + " through relay"),
            std::string::npos)
            << conn.error().text();
        EXPECT_NE(conn.error().text().find(c.text), std::string::npos) << conn.error().text();
      }
      // Exactly one request reached the relay: the client does not try again after a refusal.
      EXPECT_EQ(t->r->connects, 1);
      // A refused dial leaves nothing behind in A's list of connections.
      EXPECT_TRUE(t->a.host->connections_to(t->b.host->id()).empty());
      t->close();
      co_return Status{};
    }));
  }
}

TEST(RelayClient, ConnectToAPeerReachableOnlyThroughARelayKeepsTheCircuit) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    // B listens nowhere: the relay is its only way in.
    Triangle t{TestRelay::start(ex), Node::make(ex), Node::make(ex, {})};
    // Both nodes dial out to R. For B this connection is what the relay later uses to reach it.
    for (Node* n : {&t.a, &t.b}) {
      std::vector<Multiaddr> addrs{t.r->host->addresses().at(0)};
      auto c = co_await n->host->connect(core::Context::Background(), t.r->host->id(), addrs);
      if (!c) co_return c;
    }
    auto relayed = co_await t.dial();
    if (!relayed) co_return std::unexpected(relayed.error());
    // A direct address that does not answer: the direct dial fails, the circuit stays in use.
    std::vector<Multiaddr> dead{ma("/ip4/127.0.0.1/tcp/1")};
    // The relayed connection does not satisfy connect() by itself, so the dead address is tried.
    // Its failure is not reported as an error, because the circuit still links the two peers.
    auto kept = co_await t.a.host->connect(core::Context::Background(), t.b.host->id(), dead);
    if (!kept) co_return std::unexpected(kept.error().wrap("connect with a dead direct address"));
    EXPECT_EQ(t.a.host->connectedness(t.b.host->id()), host::Connectedness::kConnected);
    // Still one connection: the failed dial added none, and the circuit was not dropped to make
    // room for it.
    EXPECT_EQ(t.a.host->connections_to(t.b.host->id()).size(), 1u);
    // Being listed does not show that the circuit still carries data, so a ping is sent over it.
    auto rtt = co_await ping::ping(core::Context::Background(), t.a.host, t.b.host->id());
    if (!rtt) co_return std::unexpected(rtt.error());
    t.close();
    co_return Status{};
  }));
}

TEST(RelayClient, TheHostDialsACircuitAddressThroughTheCircuitTransport) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto t = co_await Triangle::make(ex);
    if (!t) co_return std::unexpected(t.error());
    // A fourth host that dials through its transports, the circuit one after TCP.
    auto circuit = std::make_shared<CircuitTransport>();
    host::HostOptions options;
    options.transports = {std::make_shared<transport::tcp::TcpTransport>(), circuit};
    auto c = libp2p::testing::make_host(ex, options);
    ClientOptions client_options;
    // The client gets the same object the host already has in its transport list, and that joins
    // the two. A second CircuitTransport made here would be one the host never dials with.
    client_options.transport = circuit;
    Client::install(c, client_options);
    // This host has never met the relay. All it knows is the circuit address, so the way to the
    // relay must be taken from there.
    std::vector<Multiaddr> addrs{t->r->circuit_to(t->b.host->id())};
    auto connected = co_await c->connect(core::Context::Background(), t->b.host->id(), addrs);
    if (!connected) co_return connected;
    auto conns = c->connections_to(t->b.host->id());
    EXPECT_EQ(conns.size(), 1u);
    if (!conns.empty()) {
      EXPECT_TRUE(conns[0]->relayed());
      // The connection reports the whole circuit address as it was dialled, not just the relay's
      // part.
      EXPECT_EQ(conns[0]->remote_address(), addrs[0]);
    }
    auto rtt = co_await ping::ping(core::Context::Background(), c, t->b.host->id());
    if (!rtt) co_return std::unexpected(rtt.error().wrap("ping over the dialled circuit"));
    EXPECT_FALSE(has_circuit(c->addresses()));  // the transport offers no address of its own
    c->close();
    t->close();
    co_return Status{};
  }));
}

TEST(RelayClient, BadCircuitAddressesAreRefusedBeforeAnyDial) {
  // In the addresses below the first id stands for the relay and the second for the target, except
  // where a bad address misplaces them on purpose.
  auto peer = PeerId::from_public_key(crypto::KeyPair::generate().public_key()).to_base58();
  auto other = PeerId::from_public_key(crypto::KeyPair::generate().public_key()).to_base58();
  auto good = parse_circuit_address(ma("/ip4/10.0.0.1/tcp/4001/p2p/" + peer + "/p2p-circuit/p2p/" + other));
  ASSERT_TRUE(good.has_value()) << good.error().text();
  // The relay's id is cut off the transport address and returned separately, so the address can be
  // dialled as it is.
  EXPECT_EQ(good->relay_address, ma("/ip4/10.0.0.1/tcp/4001"));
  EXPECT_EQ(good->relay.to_base58(), peer);
  EXPECT_EQ(good->target.to_base58(), other);
  // A relay named only by its id is accepted. The empty relay_address leaves it to the caller to
  // know how to reach that peer.
  auto bare = parse_circuit_address(ma("/p2p/" + peer + "/p2p-circuit/p2p/" + other));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->relay_address.empty());
  for (const std::string& bad : {
           "/ip4/10.0.0.1/tcp/4001/p2p/" + peer,                                       // no circuit
           "/ip4/10.0.0.1/tcp/4001/p2p-circuit/p2p/" + other,                          // no relay id
           "/p2p/" + peer + "/p2p-circuit",                                            // no target
           "/p2p/" + peer + "/p2p-circuit/p2p/" + other + "/p2p-circuit/p2p/" + peer,  // two hops
           "/p2p/" + peer + "/p2p-circuit/ip4/1.2.3.4/p2p/" + other,                   // junk after
       }) {
    // Each string first goes through ma(), so these are well-formed multiaddrs. The refusal comes
    // from the rules for circuits, not from the syntax.
    auto r = parse_circuit_address(ma(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
  }
}

TEST(RelayClient, ARelayNamingTheWrongInitiatorGetsNoConnection) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto t = co_await Triangle::make(ex);
    if (!t) co_return std::unexpected(t.error());
    // The relay tells B that a third peer is calling; the Noise handshake proves it is A.
    t->r->claimed_initiator = PeerId::from_public_key(crypto::KeyPair::generate().public_key());
    int b_connected = 0;
    host::Notifiee watch;
    // Counts relayed connections only, so B's direct connection to the relay cannot disturb the
    // result.
    watch.connected = [&](const std::shared_ptr<host::Connection>& c) {
      b_connected += c->relayed() ? 1 : 0;
    };
    // Subscribes before the dial, so that even a connection B announced and dropped at once would
    // be counted. Polling the list could miss it.
    t->b.host->subscribe(watch);
    auto conn = co_await t->dial();
    // A may finish its half of the handshake first; the connection must not last.
    PeerId b_id = t->b.host->id();
    EXPECT_TRUE(co_await eventually([&] { return t->a.host->connections_to(b_id).empty(); }));
    // Zero means that B found the mismatch before announcing the connection, instead of announcing
    // it and closing it afterwards.
    EXPECT_EQ(b_connected, 0);
    EXPECT_TRUE(t->b.host->connections_to(t->a.host->id()).empty());
    (void)conn;
    t->close();
    co_return Status{};
  }));
}

TEST(RelayClient, StopAnswersBadRequestsWithTheirStatus) {
  // Encodes a stop CONNECT for the given peer id. With nullopt the peer field is present but
  // carries no id.
  auto connect_from = [](std::optional<Bytes> id) {
    StopMessage m;
    m.type = StopMessage::Type::kConnect;
    m.peer = Peer{std::move(id), {}};
    return encode(m);
  };
  StopMessage status;
  status.type = StopMessage::Type::kStatus;
  status.status = StatusCode::kOk;
  struct Case {
    const char* what;
    Bytes body;
    StatusCode expected;
  };
  // A body that does not decode, a missing id and an unreadable id are all answered as malformed.
  // A message that decodes but has the wrong type gets a status of its own.
  const std::vector<Case> cases = {
      {"garbage", Bytes{std::byte{0x0b}}, StatusCode::kMalformedMessage},
      {"a status instead of connect", encode(status), StatusCode::kUnexpectedMessage},
      {"connect without a peer id", connect_from(std::nullopt), StatusCode::kMalformedMessage},
      {"connect with a bad peer id", connect_from(Bytes{std::byte{0x55}}), StatusCode::kMalformedMessage},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(run_ok([&c](asio::any_io_executor ex) -> asio::awaitable<Status> {
      // A hostile "relay": a plain host that opens stop on B and writes what it likes.
      auto evil = libp2p::testing::make_host(ex);
      Node b = Node::make(ex);
      std::vector<Multiaddr> addrs{b.address()};
      auto connected = co_await evil->connect(core::Context::Background(), b.host->id(), addrs);
      if (!connected) co_return connected;
      auto stop_ids = libp2p::testing::ids(kStopProtocolId);
      auto s = co_await evil->new_stream(core::Context::Background(), b.host->id(), stop_ids);
      if (!s) co_return std::unexpected(s.error());
      // The frame is built by hand so that bytes which are no message can be sent as well. The
      // length prefix is right in each case, which leaves the body as the only thing wrong.
      Bytes framed = multiformats::encode_uvarint(c.body.size());
      core::append(framed, c.body);
      auto w = co_await s->stream->write(framed);
      if (!w) co_return w;
      auto answer_body = co_await testing::receive(*s->stream);
      // B has to answer before it ends the stream; a bare reset fails here, with the name of the
      // case in the error.
      if (!answer_body) co_return std::unexpected(answer_body.error().wrap(c.what));
      auto answer = decode_stop(*answer_body);
      if (!answer) co_return std::unexpected(answer.error());
      EXPECT_EQ(answer->type, StopMessage::Type::kStatus) << c.what;
      EXPECT_EQ(answer->status, c.expected) << c.what;
      EXPECT_EQ(b.host->connections().size(), 1u) << c.what;  // only evil's own
      evil->close();
      b.host->close();
      co_return Status{};
    }));
  }
}

TEST(RelayClient, ARelayCannotHoldMoreHalfMadeConnectionsThanTheBound) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto evil = libp2p::testing::make_host(ex);
    auto b = libp2p::testing::make_host(ex);
    ClientOptions bound;
    // With a small bound, the third request is already one too many.
    bound.max_pending_inbound = 2;
    Client::install(b, bound);
    std::vector<Multiaddr> addrs{b->addresses().at(0)};
    auto connected = co_await evil->connect(core::Context::Background(), b->id(), addrs);
    if (!connected) co_return connected;
    // Each stop CONNECT is accepted, and then the "relay" never starts the handshake.
    auto open_one = [&]() -> asio::awaitable<Result<std::pair<std::shared_ptr<Stream>, StatusCode>>> {
      auto stop_ids = libp2p::testing::ids(kStopProtocolId);
      auto s = co_await evil->new_stream(core::Context::Background(), b->id(), stop_ids);
      if (!s) co_return std::unexpected(s.error());
      StopMessage connect;
      connect.type = StopMessage::Type::kConnect;
      // Each request names a new random peer. The bound must therefore hold across all the
      // initiators a relay claims, not for each of them apart.
      connect.peer = Peer{PeerId::from_public_key(crypto::KeyPair::generate().public_key()).bytes(), {}};
      auto w = co_await write_message(*s->stream, connect);
      if (!w) co_return std::unexpected(w.error());
      auto body = co_await read_message_body(*s->stream);
      if (!body) co_return std::unexpected(body.error());
      auto answer = decode_stop(*body);
      if (!answer) co_return std::unexpected(answer.error());
      // An answer without a status becomes kUnused, which matches none of the expected values.
      co_return std::pair{s->stream, answer->status.value_or(StatusCode::kUnused)};
    };
    // Keeps a reference to each stream so that none is released early and the accepted ones go on
    // holding their slots.
    std::vector<std::shared_ptr<Stream>> held;
    // With a bound of 2, the first two requests take the slots and the third is refused while both
    // are still waiting for a handshake.
    for (StatusCode expected : {StatusCode::kOk, StatusCode::kOk, StatusCode::kResourceLimitExceeded}) {
      auto one = co_await open_one();
      if (!one) co_return std::unexpected(one.error());
      EXPECT_EQ(one->second, expected);
      held.push_back(one->first);
    }
    // Giving one up frees its slot (once B has seen the reset: retried for a bounded time).
    held.front()->close();
    StatusCode later = StatusCode::kUnused;
    asio::steady_timer pause(ex);
    // Up to 100 tries with 10 ms between them, so at least a second for B to notice. The loop
    // stops at the first kOk, which takes the slot just freed.
    for (int i = 0; i < 100 && later != StatusCode::kOk; ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(core::use_tuple);
      auto one = co_await open_one();
      if (!one) co_return std::unexpected(one.error());
      later = one->second;
      held.push_back(one->first);
    }
    EXPECT_EQ(later, StatusCode::kOk);
    evil->close();
    b->close();
    co_return Status{};
  }));
}

TEST(RelayClient, HopIsNotServedAndStopIsRegistered) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    Node a = Node::make(ex), b = Node::make(ex);
    auto protocols = b.host->protocols();
    // Installing the client registers only the stop side, where a relay hands over incoming
    // circuits. The hop side, which would make this node a relay for others, stays out of the
    // list.
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), kStopProtocolId), protocols.end());
    EXPECT_EQ(std::find(protocols.begin(), protocols.end(), kHopProtocolId), protocols.end());
    std::vector<Multiaddr> addrs{b.address()};
    auto connected = co_await a.host->connect(core::Context::Background(), b.host->id(), addrs);
    if (!connected) co_return connected;
    auto hop_ids = libp2p::testing::ids(kHopProtocolId);
    auto s = co_await a.host->new_stream(core::Context::Background(), b.host->id(), hop_ids);
    // The list above is what B says of itself; this shows that a real request for the hop protocol
    // is turned down as well.
    EXPECT_FALSE(s.has_value());
    // And asking B to relay for us fails as a dial, not as something else.
    std::vector<Multiaddr> none;
    auto reserved = co_await a.relay->reserve(core::Context::Background(), b.host->id(), none);
    EXPECT_FALSE(reserved.has_value());
    a.host->close();
    b.host->close();
    co_return Status{};
  }));
}

// Bytes through the relayed connection until it ends; the limit shows on both sides.
asio::awaitable<Status> exceed_limit(Triangle& t) {
  auto ids = libp2p::testing::ids(echo::kProtocolId);
  auto s = co_await t.a.host->new_stream(core::Context::Background(), t.b.host->id(), ids);
  if (!s) co_return std::unexpected(s.error());
  EXPECT_TRUE(s->connection->relayed());
  // 256 KiB is eight times the 32 KiB limit used by the caller. In pieces of 4096 bytes, the limit
  // is passed by about the eighth piece.
  std::vector<std::byte> data(256 * 1024, std::byte{7});
  using namespace asio::experimental::awaitable_operators;
  // Writing and reading run at the same time. The echo sends everything back, so a writer with
  // nobody reading could stall once the buffers are full, before the limit is reached.
  auto both = co_await (vrek::testing::write_then_finish(s->stream, data, 4096) &&
                        vrek::testing::read_to_eof(s->stream, nullptr, data.size()));
  // At least one direction must fail. Which side notices the end first depends on timing, so the
  // test does not say which.
  EXPECT_FALSE(std::get<0>(both).has_value() && std::get<1>(both).has_value());
  co_return Status{};
}

TEST(RelayClient, LimitsAnnouncedByTheRelayEndTheConnection) {
  struct Case {
    const char* what;
    Limit limit;
    bool push_data;
  };
  // Each row sets one limit and leaves the other open, so it is clear which one ended the
  // connection. The duration row pushes no data: one second passing has to be enough.
  const std::vector<Case> cases = {
      {"data", Limit{std::nullopt, 32 * 1024}, true},
      {"duration", Limit{1, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(run_ok([&c](asio::any_io_executor ex) -> asio::awaitable<Status> {
      auto t = co_await Triangle::make(ex, c.limit);
      if (!t) co_return std::unexpected(t.error());
      auto conn = co_await t->dial();
      if (!conn) co_return std::unexpected(conn.error());
      PeerId a_id = t->a.host->id(), b_id = t->b.host->id();
      // Without this wait, the later check that B has no connection could pass before B ever had
      // one.
      EXPECT_TRUE(co_await eventually([&] { return !t->b.host->connections_to(a_id).empty(); })) << c.what;
      if (c.push_data) {
        auto pushed = co_await exceed_limit(*t);
        if (!pushed) co_return pushed;
      }
      // The test relay enforces nothing: both ends close on their own.
      EXPECT_TRUE(co_await eventually([&] { return t->a.host->connections_to(b_id).empty(); }, 5s)) << c.what;
      EXPECT_TRUE(co_await eventually([&] { return t->b.host->connections_to(a_id).empty(); }, 5s)) << c.what;
      // The connection object the dial returned is closed too, so a caller still holding it can
      // tell that it is over.
      EXPECT_TRUE((*conn)->is_closed()) << c.what;
      t->close();
      co_return Status{};
    }));
  }
}

}  // namespace
}  // namespace vrek::libp2p::protocol::relay

namespace vrek::libp2p::protocol::relay {
namespace {

// Our hop service on R; A and B connected to it directly.
struct OurRelay {
  Node r, a, b;
  std::shared_ptr<HopService> hop;

  static asio::awaitable<Result<OurRelay>> make(asio::any_io_executor ex, HopLimits limits = {}) {
    OurRelay t{Node::make(ex), Node::make(ex), Node::make(ex), nullptr};
    t.hop = HopService::install(t.r.host, limits);
    for (Node* n : {&t.a, &t.b}) {
      std::vector<Multiaddr> addrs{t.r.address()};
      auto c = co_await n->host->connect(core::Context::Background(), t.r.host->id(), addrs);
      if (!c) co_return std::unexpected(c.error());
    }
    co_return t;
  }
  Multiaddr circuit_to(const PeerId& target) const {
    return r.address().encapsulate(ma("/p2p/" + r.host->id().to_base58() + "/p2p-circuit/p2p/" + target.to_base58()));
  }
  asio::awaitable<Result<ReservationInfo>> reserve(Node& n) {
    std::vector<Multiaddr> none;
    co_return co_await n.relay->reserve(core::Context::Background(), r.host->id(), none);
  }
  void close() {
    for (auto& h : {r.host, a.host, b.host}) h->close();
  }
};

TEST(HopService, RelaysToAReservedPeerAndRefusesOneWithout) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto t = co_await OurRelay::make(ex);
    if (!t) co_return std::unexpected(t.error());
    // A is not reserved: B cannot reach it through R.
    auto refused = co_await t->b.relay->dial(core::Context::Background(), t->circuit_to(t->a.host->id()));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_NE(refused.error().text().find("relay answered NO_RESERVATION"), std::string::npos)
          << refused.error().text();
    }
    auto info = co_await t->reserve(t->b);
    if (!info) co_return std::unexpected(info.error());
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_NEAR(static_cast<double>(info->expire.value_or(0)), static_cast<double>(now.count() + 3600), 10.0);
    Multiaddr announced = t->r.address().encapsulate(ma("/p2p/" + t->r.host->id().to_base58()));
    EXPECT_NE(std::find(info->relay_addrs.begin(), info->relay_addrs.end(), announced), info->relay_addrs.end());
    EXPECT_EQ(info->limit, (Limit{120, 1u << 17}));

    auto conn = co_await t->a.relay->dial(core::Context::Background(), t->circuit_to(t->b.host->id()));
    if (!conn) co_return std::unexpected(conn.error());
    EXPECT_TRUE((*conn)->relayed());
    PeerId a_id = t->a.host->id();
    EXPECT_TRUE(co_await eventually([&] { return !t->b.host->connections_to(a_id).empty(); }));
    for (auto [from, to] : {std::pair{&t->a, &t->b}, std::pair{&t->b, &t->a}}) {
      auto rtt = co_await ping::ping(core::Context::Background(), from->host, to->host->id());
      if (!rtt) co_return std::unexpected(rtt.error().wrap("ping through our relay"));
    }
    EXPECT_EQ(t->hop->circuits(), 1u);
    EXPECT_EQ(t->hop->counters().circuits_relayed, 1u);
    // The circuit ends with the connection and is no longer counted.
    (*conn)->close();
    EXPECT_TRUE(co_await eventually([&] { return t->hop->circuits() == 0; }));
    t->close();
    co_return Status{};
  }));
}

// Each bound of the service at its value and one past it.
TEST(HopService, ReservationAndCircuitBoundsHoldAtTheBoundAndRefuseOnePast) {
  // Reservations from one address: all our nodes are on 127.0.0.1.
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    HopLimits limits;
    limits.max_reservations_per_address = 2;
    auto t = co_await OurRelay::make(ex, limits);
    if (!t) co_return std::unexpected(t.error());
    Node c = Node::make(ex);
    std::vector<Multiaddr> addrs{t->r.address()};
    auto joined = co_await c.host->connect(core::Context::Background(), t->r.host->id(), addrs);
    if (!joined) co_return joined;
    auto first = co_await t->reserve(t->a);
    auto second = co_await t->reserve(t->b);
    auto renewed = co_await t->reserve(t->a);  // a renewal takes no new slot
    auto third = co_await t->reserve(c);
    EXPECT_TRUE(first && second && renewed);
    EXPECT_FALSE(third.has_value());
    if (!third) {
      EXPECT_EQ(third.error().code(), ErrorCode::kResourceExhausted);
      EXPECT_NE(third.error().text().find("RESERVATION_REFUSED"), std::string::npos);
    }
    EXPECT_EQ(t->hop->reservations(), 2u);
    c.host->close();
    t->close();
    co_return Status{};
  }));
  // Circuits with one peer: a peer dialling in a loop holds at most its share.
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    HopLimits limits;
    limits.max_circuits_per_peer = 2;
    auto t = co_await OurRelay::make(ex, limits);
    if (!t) co_return std::unexpected(t.error());
    auto info = co_await t->reserve(t->b);
    if (!info) co_return std::unexpected(info.error());
    std::vector<bool> dialled;
    std::vector<std::shared_ptr<host::Connection>> held;
    for (int i = 0; i < 4; ++i) {
      auto conn = co_await t->a.relay->dial(core::Context::Background(), t->circuit_to(t->b.host->id()));
      dialled.push_back(conn.has_value());
      if (conn) held.push_back(*conn);
      if (!conn && i == 2) {
        EXPECT_NE(conn.error().text().find("RESOURCE_LIMIT_EXCEEDED"), std::string::npos) << conn.error().text();
      }
    }
    EXPECT_EQ(dialled, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(t->hop->circuits(), 2u);
    EXPECT_EQ(t->hop->counters().circuits_refused, 2u);
    // Giving one up frees its slot.
    held.front()->close();
    EXPECT_TRUE(co_await eventually([&] { return t->hop->circuits() == 1; }));
    auto again = co_await t->a.relay->dial(core::Context::Background(), t->circuit_to(t->b.host->id()));
    EXPECT_TRUE(again.has_value());
    t->close();
    co_return Status{};
  }));
}

}  // namespace
}  // namespace vrek::libp2p::protocol::relay

namespace vrek::libp2p::protocol::relay {
namespace {

// B keeps a reservation at our relay R: its circuit address is announced by identify (never
// in its own addresses), A reaches B at it, the reservation is renewed past its life, and a
// relay that dies and comes back (same identity and port) is reserved again.
TEST(Reservations, AnnounceRenewAndReserveAgainWhenTheRelayReturns) {
  EXPECT_TRUE(run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    HopLimits limits;
    limits.reservation_ttl = std::chrono::seconds(3);
    auto r_key = libp2p::testing::new_key();
    auto r = host::Host::create(ex, r_key, {ma("/ip4/127.0.0.1/tcp/0")});
    if (!r) co_return std::unexpected(r.error());
    auto hop = HopService::install(*r, limits);
    Multiaddr r_addr = (*r)->addresses().at(0);
    Node a = Node::make(ex), b = Node::make(ex);
    std::vector<std::string> lines;
    ReservationOptions options;
    options.retry = std::chrono::milliseconds(100);
    options.max_retry = std::chrono::milliseconds(400);
    options.print = [&lines](std::string l) { lines.push_back(std::move(l)); };
    std::vector<RelayTarget> relays{RelayTarget{(*r)->id(), {r_addr}}};
    auto keeper = Reservations::start(b.host, b.relay, relays, options);
    Multiaddr circuit = r_addr.encapsulate(ma("/p2p/" + (*r)->id().to_base58() + "/p2p-circuit"));
    EXPECT_TRUE(co_await eventually([&] { return b.host->relay_addresses() == std::vector<Multiaddr>{circuit}; }));
    EXPECT_TRUE(b.host->is_protected((*r)->id()));
    EXPECT_FALSE(has_circuit(b.host->addresses()));
    auto count = [&](std::string_view part) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
    };
    EXPECT_EQ(count("📌 Reserved a slot at relay " + (*r)->id().short_text() + ": reachable at " +
                    circuit.to_string() + "/p2p/" + b.host->id().to_base58()),
              1);

    // Past the first reservation's life, A reaches B through it: it was renewed.
    asio::steady_timer past(ex, std::chrono::milliseconds(3500));
    co_await past.async_wait(core::use_tuple);
    EXPECT_GE(keeper->granted(), 2u);
    std::vector<Multiaddr> to_relay{r_addr};
    auto joined = co_await a.host->connect(core::Context::Background(), (*r)->id(), to_relay);
    if (!joined) co_return joined;
    // What B announces is what A dials.
    auto announced = b.identify->local_message(*a.host->connections_to((*r)->id()).front());
    bool listed = std::any_of(announced.listen_addrs.begin(), announced.listen_addrs.end(),
                              [&](const Bytes& raw) { return raw == circuit.bytes(); });
    EXPECT_TRUE(listed);
    auto conn = co_await a.relay->dial(core::Context::Background(),
                                       circuit.encapsulate(ma("/p2p/" + b.host->id().to_base58())));
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text());

    // The relay dies: the address is withdrawn; it returns: reserved again.
    (*r)->close();
    EXPECT_TRUE(co_await eventually([&] { return b.host->relay_addresses().empty(); }));
    EXPECT_TRUE(co_await eventually([&] { return count("❌ Failed to reserve a slot at relay") >= 1; }));
    EXPECT_EQ(count("⚠️ Lost the reservation at relay"), 1);
    auto back = host::Host::create(ex, r_key, {r_addr});
    if (!back) co_return std::unexpected(back.error());
    HopService::install(*back, limits);
    EXPECT_TRUE(co_await eventually([&] { return b.host->relay_addresses() == std::vector<Multiaddr>{circuit}; }));
    EXPECT_EQ(count("📌 Reserved a slot"), 2);

    keeper->close();
    EXPECT_TRUE(b.host->relay_addresses().empty());
    EXPECT_FALSE(b.host->is_protected((*r)->id()));
    for (auto& h : {*back, a.host, b.host}) h->close();
    co_return Status{};
  }));
}

}  // namespace
}  // namespace vrek::libp2p::protocol::relay
