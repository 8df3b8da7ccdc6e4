// test/interop/relay_interop_test.cpp: circuit relay v2 against js-libp2p: a js relay server
// between our host and a js peer (both dial directions) and between two of ours, identify and
// ping over the relayed connection, the relay's limits, and its refusal of CONNECT.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "../e2e/process.hpp"
#include "core/async.hpp"
#include "js_events.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/echo/echo.hpp"
#include "libp2p/protocol/identify/service.hpp"
#include "libp2p/protocol/ping/service.hpp"
#include "libp2p/protocol/relay/client.hpp"
#include "libp2p/protocol/relay/hop.hpp"
#include "libp2p/protocol/relay/reservations.hpp"
#include "our_peer.hpp"
#include "support/stream_io.hpp"

namespace vrek::test {
namespace {

using namespace std::chrono_literals;
using libp2p::crypto::KeyPair;
using libp2p::crypto::PeerId;
using libp2p::host::Connection;
using libp2p::host::Host;
using libp2p::multiaddr::Multiaddr;
namespace relay = libp2p::protocol::relay;

constexpr std::chrono::milliseconds kWait = 60s;

// One of our hosts as the node runs it (identify, ping, the relay client), plus echo.
class RelayPeer : public OurPeer {
 public:
  // The OurPeer base is built before the members, so host() is already usable in this initialiser.
  // The client is installed through blocking::call, and the lambda carries its own shared pointer
  // because install is given that rather than the Host& it receives.
  RelayPeer()
      : relay_(libp2p::host::blocking::call(host(),
                                            [h = host()](Host&) { return relay::Client::install(h); })) {}

  core::Result<relay::ReservationInfo> reserve(const PeerId& relay_id, const Multiaddr& relay_addr) {
    // The coroutine lambda captures nothing and takes its inputs as by-value parameters, so they
    // live in the coroutine frame across every suspension. Captures would live only in the
    // temporary closure. dial() and ping() follow the same pattern.
    return run([](std::shared_ptr<relay::Client> c, PeerId r,
                  Multiaddr a) -> asio::awaitable<core::Result<relay::ReservationInfo>> {
      std::vector<Multiaddr> addrs{a};
      co_return co_await c->reserve(core::Context::Background(), r, addrs);
    }(relay_, relay_id, relay_addr));
  }

  core::Result<std::shared_ptr<Connection>> dial(const std::string& circuit) {
    // A malformed circuit address comes back as the parse error, and no coroutine is started for
    // it.
    auto addr = Multiaddr::parse(circuit);
    if (!addr) return std::unexpected(addr.error());
    return run([](std::shared_ptr<relay::Client> c,
                  Multiaddr a) -> asio::awaitable<core::Result<std::shared_ptr<Connection>>> {
      co_return co_await c->dial(core::Context::Background(), a);
    }(relay_, *addr));
  }

  // Keeps a reservation at the relay (and announces its circuit address) until the end.
  void keep_reservation(const PeerId& relay_id, const Multiaddr& relay_addr) {
    // The handle has to be stored, since it is what this class holds of the running keeper.
    // reserve(), by contrast, makes one request and hands its result to the caller. A second call
    // would replace the first keeper.
    keeper_ = libp2p::host::blocking::call(host(), [&](Host&) {
      std::vector<relay::RelayTarget> relays{relay::RelayTarget{relay_id, {relay_addr}}};
      return relay::Reservations::start(host(), relay_, relays, {});
    });
  }
  std::vector<Multiaddr> relay_addresses() {
    return libp2p::host::blocking::call(host(), [](Host& h) { return h.relay_addresses(); });
  }

  core::Status ping(const PeerId& peer) {
    return run([](std::shared_ptr<Host> h, PeerId p) -> asio::awaitable<core::Status> {
      // The measured round trip time is dropped; callers learn only whether the ping succeeded, or
      // its error.
      auto rtt = co_await libp2p::protocol::ping::ping(core::Context::Background(), h, p);
      if (!rtt) co_return std::unexpected(rtt.error());
      co_return core::Status{};
    }(host(), peer));
  }

  // The live connections to `peer`, read on the io thread.
  std::vector<std::shared_ptr<Connection>> connections_to(const PeerId& peer) {
    return libp2p::host::blocking::call(host(), [&peer](Host& h) { return h.connections_to(peer); });
  }

  // Whether `pred()` (run on the io thread) holds within `limit`.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    // Polls about every 20 ms. Only the predicate runs on the io thread, while the sleep is on the
    // calling thread, so the host can make progress between checks. Predicates therefore use the
    // host directly instead of going through another blocking call. The deadline is tested before
    // each check, so a zero limit returns false without running the predicate.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (libp2p::host::blocking::call(host(), [&](Host&) { return pred(); })) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::shared_ptr<relay::Client> relay_;
  // Declared after relay_, so it is destroyed first: the keeper handle goes, then the client
  // reference, then the OurPeer base with the host.
  std::shared_ptr<relay::Reservations> keeper_;
};

// A js process started with its "started" line read.
struct JsPeer {
  // Null once the JsPeer has been moved from, which the destructor relies on.
  std::unique_ptr<Process> proc;
  PeerId id;
  std::string addr;  // first listen address, with /p2p/<id>

  // Runs relay_peer.mjs with `args` after the script name, so {"dial", addr} becomes "node
  // relay_peer.mjs dial addr". Returns only once the "started" line has been read, or nullopt if
  // it doesn't come or holds an unusable peer id. On those early returns the destructor of `p`
  // still closes the child's stdin and waits for it.
  static std::optional<JsPeer> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {VREK_INTEROP_NODE, "relay_peer.mjs"});
    JsPeer p{std::make_unique<Process>(args, env, false, VREK_INTEROP_DIR), PeerId{}, ""};
    nlohmann::json started = wait_event(*p.proc, "started");
    if (started.is_null()) {
      ADD_FAILURE() << "js peer did not start: " << p.proc->err();
      return std::nullopt;
    }
    auto id = PeerId::parse(started["peerId"].get<std::string>());
    if (!id) return std::nullopt;
    p.id = *id;
    // A peer that reports no listen address keeps an empty addr, so transport() and circuit_to()
    // are of use only for peers that listen.
    if (!started["addrs"].empty()) p.addr = started["addrs"][0].get<std::string>();
    return p;
  }
  // The transport part of the address (without /p2p/<id>).
  Multiaddr transport() const {
    return Multiaddr::parse(addr.substr(0, addr.find("/p2p/"))).value_or(Multiaddr{});
  }
  // Needs addr to keep its own /p2p/<id>, because that part names the relay:
  // "<transport>/p2p/<relay>/p2p-circuit/p2p/<target>".
  std::string circuit_to(const PeerId& target) const {
    return addr + "/p2p-circuit/p2p/" + target.to_base58();
  }
  ~JsPeer() {
    // A moved-from object owns no process, so there is nothing to stop. Without this check,
    // returning a JsPeer from start() could dereference null.
    if (!proc) return;
    proc->close_stdin();
    proc->wait(20s);
  }
  // Declaring the move constructor stops this struct from being an aggregate, so start() needs
  // this constructor to build it from three values.
  JsPeer(std::unique_ptr<Process> p, PeerId i, std::string a)
      : proc(std::move(p)), id(std::move(i)), addr(std::move(a)) {}
  // The user-declared destructor suppresses the implicit move constructor, and the unique_ptr
  // rules out copying, so start() could not return its local without this line.
  JsPeer(JsPeer&&) = default;
};

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// What js learnt of us by identify over the relayed connection: the stop protocol, and none
// of our addresses relayed.
// `js_pings`: the js peer pings us once identified (unless started with PING=0).
void check_js_identified_us(Process& js, const PeerId& us, bool js_pings = true) {
  // wait_event also looks through lines already printed, so it doesn't matter if identify finished
  // before this call. A failed ASSERT leaves only this helper; the calling test carries on.
  nlohmann::json id = wait_event(js, "identify", us.to_base58());
  ASSERT_FALSE(id.is_null()) << js.out() << js.err();
  EXPECT_EQ(id["agentVersion"], "vrek-node/0.2.0");
  auto protocols = id["protocols"].get<std::vector<std::string>>();
  EXPECT_TRUE(contains(protocols, relay::kStopProtocolId));
  // RelayPeer installs the relay client but no hop service, so it must offer the stop side and not
  // present itself as a relay.
  EXPECT_FALSE(contains(protocols, relay::kHopProtocolId));
  auto listen = id["listenAddrs"].get<std::vector<std::string>>();
  EXPECT_FALSE(listen.empty());
  for (const auto& a : listen) EXPECT_EQ(a.find("p2p-circuit"), std::string::npos) << a;
  // The address js saw us at must be a circuit, which shows that identify ran over the relayed
  // connection and not a direct one.
  EXPECT_NE(id.value("remoteAddr", "").find("/p2p-circuit"), std::string::npos) << id.dump();
  // A js peer started with PING=0 would leave the wait below running for its full 60 seconds, so
  // such tests pass false.
  if (!js_pings) return;
  nlohmann::json ping = wait_event(js, "ping", us.to_base58());
  ASSERT_FALSE(ping.is_null()) << js.out() << js.err();
  EXPECT_TRUE(ping.value("ok", false)) << ping.dump();
}

class RelayInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no js process is started without
    // its packages.
    if (::access(VREK_INTEROP_DIR "/node_modules/@libp2p/circuit-relay-v2/package.json", R_OK) != 0) {
      GTEST_SKIP() << "npm packages of test/interop are not installed (make test installs them)";
    }
  }
};

TEST_F(RelayInterop, JsDialsUsThroughAJsRelay) {
  // The relay is declared first in these tests and so is destroyed last, after the peers that use
  // it.
  auto relay_js = JsPeer::start({"relay"});
  ASSERT_TRUE(relay_js);
  RelayPeer us;
  // The reservation has to exist before js dials, as the relay answers NO_RESERVATION for a target
  // that holds none.
  auto reserved = us.reserve(relay_js->id, relay_js->transport());
  ASSERT_TRUE(reserved) << reserved.error().text();
  EXPECT_FALSE(reserved->relay_addrs.empty());
  auto js = JsPeer::start({"dial", relay_js->circuit_to(us.id())});
  ASSERT_TRUE(js);
  nlohmann::json conn = wait_event(*js->proc, "connected");
  ASSERT_FALSE(conn.is_null()) << js->proc->out() << js->proc->err();
  EXPECT_EQ(conn["peer"], us.id().to_base58());
  check_js_identified_us(*js->proc, us.id());
  // Our side: an inbound relayed connection that identify and ping use.
  auto conns = us.connections_to(js->id);
  // No polling is needed here: js has already reported identify and ping results with us, so our
  // side must have the connection. Exactly one also rules out a second, direct connection.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0]->relayed());
  EXPECT_EQ(conns[0]->direction(), libp2p::host::Direction::kInbound);
  // Our own identify of js finishes independently of what js printed, so the peer store record may
  // arrive a little later.
  EXPECT_TRUE(us.eventually([&] {
    auto rec = us.host()->peer_store().get(js->id);
    return rec && rec->agent_version.starts_with("js-libp2p/");
  }));
  auto pinged = us.ping(js->id);
  EXPECT_TRUE(pinged) << pinged.error().text();
  for (const auto& a : libp2p::host::blocking::addresses(us.host())) {
    EXPECT_FALSE(a.has(libp2p::multiaddr::kP2pCircuit)) << a.to_string();
  }
}

TEST_F(RelayInterop, WeDialJsThroughAJsRelay) {
  auto relay_js = JsPeer::start({"relay"});
  ASSERT_TRUE(relay_js);
  auto js = JsPeer::start({"listen", relay_js->addr});
  ASSERT_TRUE(js);
  // Dialling waits for "reserved", not just "started": js can be reached through the relay only
  // once it holds its reservation, and this event carries the circuit address to dial.
  nlohmann::json reserved = wait_event(*js->proc, "reserved");
  ASSERT_FALSE(reserved.is_null()) << js->proc->out() << js->proc->err();
  RelayPeer us;
  auto conn = us.dial(reserved["addrs"][0].get<std::string>());
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_TRUE((*conn)->relayed());
  EXPECT_EQ((*conn)->remote_peer(), js->id);
  check_js_identified_us(*js->proc, us.id());
  auto pinged = us.ping(js->id);
  EXPECT_TRUE(pinged) << pinged.error().text();
}

// Our hop service as the relay: a js peer reserves on it and we reach it through it; and a js
// peer reaches one of ours that reserved on it.
struct OurRelay : OurPeer {
  // The hop service is handed to OurPeer as a setup function. The relay host is a plain OurPeer
  // without the relay client that RelayPeer adds.
  OurRelay() : OurPeer([](const std::shared_ptr<Host>& h) { relay::HopService::install(h); }) {}
  std::string address() const { return dial_address(); }
  Multiaddr transport() const {
    return Multiaddr::parse(address().substr(0, address().find("/p2p/"))).value_or(Multiaddr{});
  }
};

TEST_F(RelayInterop, AJsPeerReservesOnOurRelayAndWeDialItThroughIt) {
  OurRelay ours;
  // PING=0 turns off js's own ping, so the identify check below passes false and only our ping is
  // tested.
  auto js = JsPeer::start({"listen", ours.address()}, {"PING=0"});
  ASSERT_TRUE(js);
  nlohmann::json reserved = wait_event(*js->proc, "reserved");
  ASSERT_FALSE(reserved.is_null()) << js->proc->out() << js->proc->err();
  const std::string circuit = reserved["addrs"][0].get<std::string>();
  // The circuit address must name our host as the relay, with its id directly before
  // "/p2p-circuit".
  EXPECT_NE(circuit.find(ours.id().to_base58() + "/p2p-circuit"), std::string::npos) << circuit;
  RelayPeer us;
  auto conn = us.dial(circuit);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_TRUE((*conn)->relayed());
  EXPECT_EQ((*conn)->remote_peer(), js->id);
  check_js_identified_us(*js->proc, us.id(), false);
  auto pinged = us.ping(js->id);
  EXPECT_TRUE(pinged) << pinged.error().text();
}

TEST_F(RelayInterop, AJsPeerDialsOneOfOursThroughOurRelay) {
  OurRelay ours;
  RelayPeer us;
  auto reserved = us.reserve(ours.id(), ours.transport());
  ASSERT_TRUE(reserved) << reserved.error().text();
  // Same shape as JsPeer::circuit_to(), built by hand because the relay here is one of our hosts.
  auto js = JsPeer::start({"dial", ours.address() + "/p2p-circuit/p2p/" + us.id().to_base58()}, {"PING=0"});
  ASSERT_TRUE(js);
  nlohmann::json conn = wait_event(*js->proc, "connected");
  ASSERT_FALSE(conn.is_null()) << js->proc->out() << js->proc->err();
  EXPECT_EQ(conn["peer"], us.id().to_base58());
  check_js_identified_us(*js->proc, us.id(), false);
  auto pinged = us.ping(js->id);
  EXPECT_TRUE(pinged) << pinged.error().text();
}

// Our reservation keeper at a js relay: the circuit address it announces is what js learns by
// identify, and a js peer reaches us at it.
TEST_F(RelayInterop, OurReservationAtAJsRelayIsAnnouncedAndReachable) {
  auto relay_js = JsPeer::start({"relay"});
  ASSERT_TRUE(relay_js);
  RelayPeer us;
  us.keep_reservation(relay_js->id, relay_js->transport());
  // An announced circuit address stops at "/p2p-circuit" without our own id; the dialling peer
  // gets "/p2p/<our id>" added further down.
  const std::string circuit = relay_js->addr + "/p2p-circuit";
  // The keeper gives no result to wait on, so the test polls until a circuit address shows up.
  ASSERT_TRUE(us.eventually([&] { return !us.host()->relay_addresses().empty(); }));
  auto announced = us.relay_addresses();
  EXPECT_NE(std::find_if(announced.begin(), announced.end(), [&](const Multiaddr& a) { return a.to_string() == circuit; }),
            announced.end());
  // Circuit addresses are kept in relay_addresses() and stay out of the host's ordinary address
  // list, even while a reservation is held.
  for (const auto& a : libp2p::host::blocking::addresses(us.host())) EXPECT_FALSE(a.has(libp2p::multiaddr::kP2pCircuit));
  auto js = JsPeer::start({"dial", circuit + "/p2p/" + us.id().to_base58()});
  ASSERT_TRUE(js);
  nlohmann::json conn = wait_event(*js->proc, "connected");
  ASSERT_FALSE(conn.is_null()) << js->proc->out() << js->proc->err();
  nlohmann::json id = wait_event(*js->proc, "identify", us.id().to_base58());
  ASSERT_FALSE(id.is_null()) << js->proc->out();
  auto listen = id["listenAddrs"].get<std::vector<std::string>>();
  // Here js must see the circuit address among our listen addresses. check_js_identified_us()
  // demands the opposite, so it can't be used in this test.
  EXPECT_TRUE(contains(listen, circuit)) << id.dump();
}

TEST_F(RelayInterop, TwoOfOursThroughAJsRelayInBothDirections) {
  auto relay_js = JsPeer::start({"relay"});
  ASSERT_TRUE(relay_js);
  RelayPeer a, b;
  // Both reserve, because each is the dialled target in one of the two passes below.
  for (RelayPeer* p : {&a, &b}) {
    auto r = p->reserve(relay_js->id, relay_js->transport());
    ASSERT_TRUE(r) << r.error().text();
  }
  // The first pass has a dial b, the second b dial a.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto conn = from->dial(relay_js->circuit_to(to->id()));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE((*conn)->relayed());
    // A successful dial speaks only for the dialler; the other side may register the connection
    // slightly later, and it pings back below.
    ASSERT_TRUE(to->eventually([&] { return !to->host()->connections_to(from->id()).empty(); }));
    for (auto [x, y] : {std::pair{from, to}, std::pair{to, from}}) {
      auto pinged = x->ping(y->id());
      EXPECT_TRUE(pinged) << pinged.error().text();
    }
    // Each side identified the other over the circuit: the stop protocol is listed.
    EXPECT_TRUE(from->eventually([&] {
      auto rec = from->host()->peer_store().get(to->id());
      return rec && contains(rec->protocols, relay::kStopProtocolId);
    }));
    libp2p::host::blocking::call(from->host(), [&](Host& h) { h.disconnect(to->id()); });
    // Waiting until the far side has dropped the connection makes the next pass start clean, so
    // its checks can't be met by the old circuit.
    ASSERT_TRUE(to->eventually([&] { return to->host()->connections_to(from->id()).empty(); }));
  }
}

TEST_F(RelayInterop, ARelayLimitEndsTheConnection) {
  // One relay limit per case: `env` sets it on a fresh js relay, and `push_data` tells whether
  // traffic must be sent to reach it or waiting is enough.
  struct Case {
    const char* what;
    std::string env;
    bool push_data;
  };
  const std::vector<Case> cases = {
      {"duration", "RELAY_DURATION=3", false},
      {"data", "RELAY_DATA=16384", true},
  };
  for (const auto& c : cases) {
    auto relay_js = JsPeer::start({"relay"}, {c.env});
    ASSERT_TRUE(relay_js);
    RelayPeer a, b;
    auto r = b.reserve(relay_js->id, relay_js->transport());
    ASSERT_TRUE(r) << r.error().text();
    // The reservation must state a limit; otherwise a connection that ended later would say
    // nothing about limits.
    ASSERT_TRUE(r->limit.has_value()) << c.what;
    auto conn = a.dial(relay_js->circuit_to(b.id()));
    ASSERT_TRUE(conn) << c.what << ": " << conn.error().text();
    ASSERT_TRUE(b.eventually([&] { return !b.host()->connections_to(a.id()).empty(); })) << c.what;
    // Taken after the circuit is up on both sides, so part of the 3 seconds may already be gone.
    // That is why the lower bound checked at the end is only 1 second.
    auto started = std::chrono::steady_clock::now();
    if (c.push_data) {
      auto pushed = a.run([](std::shared_ptr<Host> h, PeerId p) -> asio::awaitable<bool> {
        auto ids = std::vector<std::string>{std::string(libp2p::protocol::echo::kProtocolId)};
        // Failing to open the stream also counts as "not pushed", which is the result the caller
        // expects.
        auto s = co_await h->new_stream(core::Context::Background(), p, ids);
        if (!s) co_return false;
        std::vector<std::byte> data(256 * 1024, std::byte{1});
        using namespace asio::experimental::awaitable_operators;
        // Writing and reading run side by side because the echo sends data back while we are still
        // writing; writing all 256 KiB first could stall on full stream windows. Errors come back
        // as values, so both results are checked, and true means the full exchange succeeded. With
        // a 16384-byte limit, 16 times less than the data, it must not.
        auto both = co_await (vrek::testing::write_then_finish(s->stream, data, 4096) &&
                              vrek::testing::read_to_eof(s->stream, nullptr, data.size()));
        co_return std::get<0>(both).has_value() && std::get<1>(both).has_value();
      }(a.host(), b.id()));
      EXPECT_FALSE(pushed) << c.what << ": 256 KiB went through a 16 KiB relay";
    }
    // Both ends must notice the end of the circuit. The default 10 second limit of eventually()
    // leaves room for the 3 second duration case.
    EXPECT_TRUE(a.eventually([&] { return a.host()->connections_to(b.id()).empty(); })) << c.what;
    EXPECT_TRUE(b.eventually([&] { return b.host()->connections_to(a.id()).empty(); })) << c.what;
    // Only the duration case has a minimum lifetime; the data case may end as soon as its bytes
    // are used up.
    if (!c.push_data) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << "ended long before the 3 s limit";
    }
  }
}

TEST_F(RelayInterop, ARelayRefusingConnectGivesAClearDialError) {
  auto relay_js = JsPeer::start({"relay"});
  ASSERT_TRUE(relay_js);
  RelayPeer us;
  // A freshly generated identity that has never contacted the relay, so it can't hold a
  // reservation there.
  PeerId nobody = PeerId::from_public_key(KeyPair::generate().public_key());
  auto conn = us.dial(relay_js->circuit_to(nobody));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code(), core::ErrorCode::kUnavailable);
  // The whole message is compared, so rewording the dial error or the relay status name in the
  // client means changing this test too.
  EXPECT_EQ(conn.error().text(), "failed to dial " + nobody.to_base58() + " through relay " +
                                     relay_js->id.to_base58() + ": relay answered NO_RESERVATION");
  // A refused dial must leave no connection to the target registered on the host.
  EXPECT_TRUE(us.connections_to(nobody).empty());
}

}  // namespace
}  // namespace vrek::test
