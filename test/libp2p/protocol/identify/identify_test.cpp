// test/libp2p/protocol/identify/identify_test.cpp: framing over a pipe, and identify between
// two hosts over loopback TCP (both directions, key check, push).
#include "libp2p/protocol/identify/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "libp2p/host/host_fixture.hpp"
#include "libp2p/io/memory_pipe.hpp"
#include "libp2p/multiformats/varint.hpp"
#include "libp2p/protocol/echo/echo.hpp"
#include "libp2p/protocol/identify/handler.hpp"
#include "libp2p/protocol/ping/service.hpp"

namespace vrek::libp2p::protocol::identify {
namespace {

using core::ErrorCode;
using testing::Event;
using testing::make_host;
using vrek::testing::run_async;
using vrek::testing::run_ok;

TEST(IdentifyHandler, MergesMessagesUntilEof) {
  auto r = run_async([](asio::any_io_executor ex) -> asio::awaitable<Result<Message>> {
    auto [a, b] = make_memory_pipe(ex);
    Message first;
    first.agent_version = "one";
    first.protocols = {"/a"};
    Message second;
    second.protocols = {"/b"};
    Bytes wire;
    // Each body gets its length as a varint prefix. Both frames go out in one write, so the reader
    // has to split them by the prefixes and not by write boundaries.
    for (const Message* m : {&first, &second}) {
      Bytes body = encode(*m);
      multiformats::append_uvarint(wire, body.size());
      core::append(wire, body);
    }
    auto w = co_await a->write(wire);
    if (!w) co_return std::unexpected(w.error());
    // End of stream is what finishes read_message; with the writer left open it would go on
    // waiting for another frame.
    auto c = co_await a->close_write();
    if (!c) co_return std::unexpected(c.error());
    co_return co_await read_message(*b);
  });
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().text();
  // The second message has no agent version, so the first one's value stays, while the protocol
  // lists are joined in arrival order.
  EXPECT_EQ((*r)->agent_version, "one");
  EXPECT_EQ((*r)->protocols, (std::vector<std::string>{"/a", "/b"}));
}

TEST(IdentifyHandler, RefusesBadFraming) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  Bytes too_long;
  multiformats::append_uvarint(too_long, kMaxMessageSize + 1);  // no body follows: refused before reading it
  // Each row breaks at a different stage. 80 has its continuation bit set with no byte after it.
  // 050a03 promises five body bytes and brings two. 0102 is a complete one-byte frame, but its
  // body 02 is a key with field number 0, so the failure comes from the decoder.
  const Case cases[] = {
      {"no message", {}},
      {"over the size bound", too_long},
      {"eof inside the prefix", core::from_hex("80")},
      {"eof inside the body", core::from_hex("050a03")},
      {"malformed body", core::from_hex("0102")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_async([&c](asio::any_io_executor ex) -> asio::awaitable<Result<Message>> {
      auto [a, b] = make_memory_pipe(ex);
      auto w = co_await a->write(c.wire);
      if (!w) co_return std::unexpected(w.error());
      // Closing the writer turns the short inputs into an end of stream; otherwise the reader
      // would wait for the rest.
      auto cw = co_await a->close_write();
      if (!cw) co_return std::unexpected(cw.error());
      co_return co_await read_message(*b);
    });
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().code(), ErrorCode::kProtocolViolation) << r->error().text();
  }
}

TEST(IdentifyHandler, OversizeLengthFailsWithoutWaitingForTheBody) {
  auto r = run_async([](asio::any_io_executor ex) -> asio::awaitable<Result<std::optional<Bytes>>> {
    auto [a, b] = make_memory_pipe(ex);
    Bytes prefix;
    // 2^40 needs more than 32 bits, so the length has to be compared with the bound before it is
    // narrowed or used to size a buffer.
    multiformats::append_uvarint(prefix, std::uint64_t{1} << 40);
    auto w = co_await a->write(prefix);  // the writer stays open: a reader that waited would hang
    if (!w) co_return std::unexpected(w.error());
    co_return co_await read_delimited(*b, kMaxMessageSize);
  });
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code(), ErrorCode::kProtocolViolation);
}

// Two hosts with the standard services; waits until each has identified the other.
struct Pair {
  std::shared_ptr<host::Host> a;
  std::shared_ptr<host::Host> b;
  std::shared_ptr<Service> a_id;
  std::shared_ptr<Service> b_id;
};

// The returned callback keeps a reference to the event, so the event must outlive the service that
// holds these options. It ignores which connection was identified, which is enough with two hosts.
ServiceOptions notify_on(Event& identified) {
  ServiceOptions o;
  o.on_identified = [&identified](const std::shared_ptr<host::Connection>&) { identified.set(); };
  return o;
}

TEST(Identify, BothSidesStoreTheOtherPeersAnswer) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    Event a_knows_b(ex);
    Event b_knows_a(ex);
    Service::install(a, notify_on(a_knows_b));
    Service::install(b, notify_on(b_knows_a));
    ping::install(*a);
    ping::install(*b);
    echo::install(*b);
    // Only a dials. Waiting for both events below therefore also proves that b identifies a peer
    // whose connection came in.
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    if (!st) co_return st;
    // Both events must fire before the peer stores are read; a successful connect does not tell
    // that the identify answers have been stored.
    co_await a_knows_b.wait();
    co_await b_knows_a.wait();

    auto rec_b = a->peer_store().get(b->id());
    EXPECT_TRUE(rec_b.has_value());
    if (rec_b) {
      EXPECT_EQ(rec_b->agent_version, "vrek-node/0.2.0");
      EXPECT_EQ(rec_b->protocol_version, "ipfs/0.1.0");
      // The comparison is exact, order included. The services were installed as identify, ping,
      // echo, yet the list is expected in sorted order, so adding a service here means placing its
      // name by sort order.
      EXPECT_EQ(rec_b->protocols, (std::vector<std::string>{"/echo/1.0.0", "/ipfs/id/1.0.0",
                                                            "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0"}));
      EXPECT_EQ(rec_b->public_key, b->key().public_key().marshal());
      auto listen = b->listen_addresses();
      // Looks for one listen address among those stored, so further addresses in the record do not
      // fail the test.
      EXPECT_NE(std::find(rec_b->addresses.begin(), rec_b->addresses.end(), listen[0]),
                rec_b->addresses.end());
    }
    auto rec_a = b->peer_store().get(a->id());
    EXPECT_TRUE(rec_a.has_value());
    if (rec_a) {
      EXPECT_EQ(rec_a->agent_version, "vrek-node/0.2.0");
      EXPECT_TRUE(std::find(rec_a->protocols.begin(), rec_a->protocols.end(), "/ipfs/ping/1.0.0") !=
                  rec_a->protocols.end());
      // Echo was installed on b alone. Its absence here shows that each side reports its own
      // handlers and does not return the other's list.
      EXPECT_EQ(std::find(rec_a->protocols.begin(), rec_a->protocols.end(), "/echo/1.0.0"),
                rec_a->protocols.end());
    }
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Identify, AnswerCarriesTheObservedAddress) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    // The service goes on b only, so a sends no identify request of its own and the stream opened
    // below is the one that asks.
    auto b_id = Service::install(b);
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    if (!st) co_return st;
    // Ask by hand on a's connection, reading the raw answer.
    auto conn = a->connections_to(b->id()).at(0);
    // The stream is opened on this very connection and not just to the peer, because the observed
    // address is compared with this connection's local end.
    auto s = co_await a->new_stream_on(core::Context::Background(), conn, testing::ids(kProtocolId));
    if (!s) co_return std::unexpected(s.error());
    auto m = co_await read_message(*s->stream);
    if (!m) co_return std::unexpected(m.error());
    s->stream->close();
    // What b sees as the remote address is a's local address, since nothing translates addresses
    // between two hosts on loopback. The message carries it in binary form, hence bytes().
    EXPECT_EQ(m->observed_addr, conn->local_address().bytes());
    EXPECT_EQ(m->public_key, b->key().public_key().marshal());
    EXPECT_EQ(m->agent_version, "vrek-node/0.2.0");
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Identify, RefusesAKeyThatIsNotThePeers) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    auto a_id = Service::install(a);
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    if (!st) co_return st;
    auto conn = a->connections_to(b->id()).at(0);
    Message forged;
    // A freshly generated key is well formed but belongs to neither host, so the refusal must come
    // from comparing it with the connection's peer.
    forged.public_key = testing::new_key()->public_key().marshal();
    forged.agent_version = "liar/1.0";
    // Calling consume directly hands over a message that b's host would not send, with no network
    // exchange in between.
    auto consumed = a_id->consume(*conn, forged, false);
    EXPECT_FALSE(consumed.has_value());
    if (!consumed) {
      EXPECT_EQ(consumed.error().code(), ErrorCode::kProtocolViolation);
    }
    // A missing record is fine too. What matters is that nothing of the refused message was
    // stored, so the key has to be checked before the store is written.
    auto rec = a->peer_store().get(b->id());
    EXPECT_TRUE(!rec || rec->agent_version != "liar/1.0");
    // The counterpart: same connection and same kind of message, but with b's real key. It shows
    // that the key caused the refusal and that a refused message does not block a later valid one.
    Message honest;
    honest.public_key = b->key().public_key().marshal();
    honest.agent_version = "honest/1.0";
    EXPECT_TRUE(a_id->consume(*conn, honest, false).has_value());
    EXPECT_EQ(a->peer_store().get(b->id())->agent_version, "honest/1.0");
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

TEST(Identify, PushesANewProtocolToConnectedPeers) {
  auto r = run_ok([](asio::any_io_executor ex) -> asio::awaitable<Status> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    Event a_knows_b(ex);
    Event b_knows_a(ex);
    Service::install(a, notify_on(a_knows_b));
    Service::install(b, notify_on(b_knows_a));
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    if (!st) co_return st;
    // Both first exchanges must be over before the handler is added; otherwise the new protocol
    // could arrive in the ordinary answer and the push would go untested.
    co_await a_knows_b.wait();
    co_await b_knows_a.wait();
    EXPECT_FALSE(a->peer_store().supports(b->id(), "/late/1.0.0"));
    // b pushes its new protocol set; a stores it (bounded wait: the push is a few frames away).
    b->set_stream_handler("/late/1.0.0", [](host::IncomingStream in) { return echo::serve(std::move(in)); });
    // Polls because no event marks a stored push. The loop stops as soon as the protocol appears,
    // and after 2000 rounds the expectation below fails instead of the test hanging.
    for (int i = 0; i < 2000 && !a->peer_store().supports(b->id(), "/late/1.0.0"); ++i) {
      co_await testing::yield_turns(5);
    }
    EXPECT_TRUE(a->peer_store().supports(b->id(), "/late/1.0.0"));
    // Changes in quick succession, one push each: the few pushes of a connection read at once
    // are enough for an honest sender, and the last change arrives.
    const std::string last = "/change/" + std::to_string(kMaxPushesPerConnection * 4);
    // The bound is inclusive so that the final pass registers the name held in last. With a limit
    // of 2, i would run from 0 to 8: nine changes, ending in /change/8.
    for (std::size_t i = 0; i <= kMaxPushesPerConnection * 4; ++i) {
      b->set_stream_handler("/change/" + std::to_string(i),
                            [](host::IncomingStream in) { return echo::serve(std::move(in)); });
      // Gives the pending push coroutines some turns between changes, so the changes do not all
      // happen before the first push can start.
      co_await testing::yield_turns(5);
    }
    // Checks the last name only. A push carries the current protocol set, so a receiver that
    // misses one in between still ends up with the right state.
    for (int i = 0; i < 2000 && !a->peer_store().supports(b->id(), last); ++i) {
      co_await testing::yield_turns(5);
    }
    EXPECT_TRUE(a->peer_store().supports(b->id(), last));
    a->close();
    b->close();
    co_return Status{};
  });
  EXPECT_TRUE(r);
}

}  // namespace
}  // namespace vrek::libp2p::protocol::identify

namespace vrek::libp2p::protocol::identify {
namespace {

// After close() nothing of the hosts and their services is left to run: the io_context runs
// dry by itself (no timer, socket or coroutine still pending, no cycle keeping one alive).
TEST(Identify, IoRunsDryAfterBothHostsClose) {
  // The test owns its io_context instead of using run_ok, because it has to inspect the context
  // and the hosts after the body has ended.
  asio::io_context io{1};
  // Weak pointers watch the hosts without keeping them alive; a shared pointer here would hide the
  // very leak being looked for.
  std::weak_ptr<host::Host> weak_a;
  std::weak_ptr<host::Host> weak_b;
  bool body_done = false;
  // A coroutine lambda reaches its captures through the lambda object, so body must be a named
  // local that outlives the run. A temporary would be gone at the first resumption and leave the
  // references dangling.
  auto body = [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = make_host(ex);
    auto b = make_host(ex);
    weak_a = a;
    weak_b = b;
    Event a_knows_b(ex);
    Service::install(a, notify_on(a_knows_b));
    Service::install(b);
    ping::install(*a);
    ping::install(*b);
    echo::install(*b);
    auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
    EXPECT_TRUE(st.has_value());
    // Waits until identify has done its work, so close() is tested on hosts whose services have
    // really run and not on idle ones.
    co_await a_knows_b.wait();
    auto rtt = co_await ping::ping(core::Context::Background(), a, b->id());
    EXPECT_TRUE(rtt.has_value());
    auto open = co_await a->new_stream(core::Context::Background(), b->id(), testing::ids(echo::kProtocolId));
    EXPECT_TRUE(open.has_value());  // left open on purpose: close() must end it
    a->close();
    b->close();
    // Set as the last step, so a body stuck in one of the waits shows up as false after the run
    // times out.
    body_done = true;
  };
  asio::co_spawn(io, body(io.get_executor()), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  // Returns early when no work is left, and the context then counts as stopped. If the time limit
  // ends the run instead, stopped() stays false, which is how leftover work is detected.
  io.run_for(vrek::testing::kMaxTestWait);
  EXPECT_TRUE(body_done);
  EXPECT_TRUE(io.stopped()) << "work still pending after close";
  // Checked while io still exists: destroying the context would also destroy suspended coroutines
  // and release hosts they held. The body's own pointers went when its coroutine ended, so a live
  // host here means another owner remains.
  EXPECT_TRUE(weak_a.expired());
  EXPECT_TRUE(weak_b.expired());
}

}  // namespace
}  // namespace vrek::libp2p::protocol::identify
