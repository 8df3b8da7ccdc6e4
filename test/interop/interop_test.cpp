// test/interop/interop_test.cpp: our host against a real js-libp2p peer (tcp, noise, yamux,
// identify, ping, echo), both as dialer and as listener, over loopback.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <future>
#include <optional>
#include <thread>

#include "../e2e/process.hpp"
#include "core/async.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/echo/echo.hpp"
#include "libp2p/protocol/identify/service.hpp"
#include "libp2p/protocol/ping/keepalive.hpp"
#include "libp2p/protocol/ping/service.hpp"
#include "libp2p/security/noise/secure_session.hpp"
#include "our_peer.hpp"
#include "support/stream_io.hpp"

namespace vrek::test {
namespace {

using namespace std::chrono_literals;
using libp2p::crypto::KeyPair;
using libp2p::crypto::PeerId;
using libp2p::host::Host;
using libp2p::multiaddr::Multiaddr;

// Both sides must agree on these two sizes, since check_js_side compares js's totals with them: 16
// streams of 1048576 bytes make 16777216 bytes.
constexpr int kStreams = 16;
constexpr std::size_t kBytesPerStream = 1 << 20;
// Default limit of wait_event. It has to cover js's start as well as its whole run of pings and
// echo streams.
constexpr auto kJsTimeout = 60s;

// The same byte pattern the js peer sends, so each side checks what comes back.
std::vector<std::byte> pattern(std::uint32_t seed, std::size_t n) {
  // A linear congruential generator modulo 2^32; the unsigned arithmetic wraps by definition, so
  // the bytes are the same on every platform. The top byte of the state is taken because the low
  // bits repeat after short periods. With seed 0 the states are 12345 and 3554416254, which give
  // the bytes 0 and 211.
  std::vector<std::byte> out(n);
  std::uint32_t x = seed * 2654435761u;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::byte>(x >> 24);
  }
  return out;
}

// What our side does once connected: wait for identify, ping, then echo streams to js.
struct OurSideResult {
  // Stays empty when identify doesn't finish in time, which then fails the comparison in
  // check_our_side.
  std::string agent_version;
  std::vector<std::string> protocols;
  int pings_ok = 0;
  int echo_ok = 0;
  // Holds one failure text, the last one stored, for the test's output. The counters above decide
  // whether the test passes.
  std::string error;
};

// Opens one stream, sends the pattern for its seed and checks that the same bytes return. The host
// and the peer are taken by value, so the coroutine frame keeps them; error is a plain pointer,
// and its target must outlive the coroutine.
asio::awaitable<bool> echo_once(std::shared_ptr<Host> host, PeerId peer, std::uint32_t seed,
                                std::string* error) {
  // (A braced list straight in the co_await trips g++ 12.)
  std::vector<std::string> protocols = {"/echo/1.0.0"};
  auto ns = co_await host->new_stream(core::Context::Background(), peer, protocols);
  if (!ns) {
    *error = "new_stream: " + ns.error().text();
    co_return false;
  }
  auto stream = ns->stream;
  std::vector<std::byte> data = pattern(seed, kBytesPerStream);
  std::vector<std::byte> back;
  back.reserve(data.size());
  // The echo answers while we send, so read and write at once.
  using namespace asio::experimental::awaitable_operators;
  // The && operator finishes when both halves have finished and yields their results as a tuple. A
  // failed Status is a value and not an exception, so it does not cancel the other half. Sending
  // everything before reading could stall: 1 MiB is more than yamux's initial 256 KiB window, so
  // progress needs a reader on both ends.
  auto both = co_await (vrek::testing::write_then_finish(stream, data, 50000) &&
                        vrek::testing::read_to_eof(stream, &back, kBytesPerStream));
  core::Status w = std::get<0>(both);
  core::Result<std::size_t> r = std::get<1>(both);
  stream->close();
  // If both halves failed, the read error replaces the write error.
  if (!w) *error = "echo write: " + w.error().text();
  if (!r) *error = "echo read: " + r.error().text();
  if (!w || !r) co_return false;
  // Vector comparison covers the length as well as the content, so a stream that ended early fails
  // here even if all its bytes were right.
  if (back != data) {
    *error = "echo: " + std::to_string(back.size()) + " bytes came back, content differs or is short";
    co_return false;
  }
  co_return true;
}

// Runs our half of the exchange in order: identify, pings, echo streams. It doesn't stop at a
// failure but counts successes, and check_our_side judges the result afterwards.
asio::awaitable<OurSideResult> exercise(std::shared_ptr<Host> host, PeerId peer) {
  OurSideResult res;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // identify runs on every new connection; wait for its answer to land in the peer store.
  for (int i = 0; i < 200; ++i) {
    auto rec = host->peer_store().get(peer);
    if (rec && !rec->agent_version.empty()) {
      res.agent_version = rec->agent_version;
      res.protocols = rec->protocols;
      break;
    }
    timer.expires_after(50ms);
    co_await timer.async_wait(core::use_tuple);
  }
  // The pings run one after another, and a failed one doesn't stop the rest, so pings_ok can be
  // anything from 0 to 3.
  for (int i = 0; i < 3; ++i) {
    auto rtt = co_await libp2p::protocol::ping::ping(core::Context::Background(), host, peer);
    if (rtt) {
      ++res.pings_ok;
    } else {
      res.error = "ping: " + rtt.error().text();
    }
  }
  // Concurrent echo streams: spawn all, then collect.
  std::vector<std::future<bool>> results;
  // Sized once and never resized, because each coroutine holds a pointer to its own element. The
  // vector lives in this frame, which stays until all futures have been collected.
  std::vector<std::string> errors(kStreams);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < kStreams; ++i) {
    // The seeds run from 100 to 115, so every stream carries different data and bytes that strayed
    // into another stream would be noticed.
    results.push_back(asio::co_spawn(
        ex, echo_once(host, peer, static_cast<std::uint32_t>(100 + i), &errors[static_cast<std::size_t>(i)]),
        asio::use_future));
  }
  // Futures can't be awaited on the io thread; poll them with the timer instead.
  for (auto& f : results) {
    // A zero wait asks for the state without blocking. Calling get() early would block the thread
    // that has to run the echo coroutines, and they would never finish.
    while (f.wait_for(0s) != std::future_status::ready) {
      timer.expires_after(10ms);
      co_await timer.async_wait(core::use_tuple);
    }
    if (f.get()) ++res.echo_ok;
  }
  // Read after every future is ready, so no coroutine still writes here. The last non-empty text
  // wins and also replaces an earlier ping error.
  for (const auto& e : errors) {
    if (!e.empty()) res.error = e;
  }
  co_return res;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class JsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needs both the installed libp2p package and an executable Node.js; if either is missing, the
    // skip in SetUp keeps the test body from running.
    if (::access(VREK_INTEROP_DIR "/node_modules/libp2p/package.json", R_OK) != 0 ||
        ::access(VREK_INTEROP_NODE, X_OK) != 0) {
      GTEST_SKIP() << "Node.js or the npm packages of test/interop are not installed (make test, "
                      "or scripts/npm-deps test/interop, installs them)";
    }
  }

  // The first line of `event`, whether it came already or comes within `limit`.
  static nlohmann::json wait_event(Process& js, const std::string& event,
                                   std::chrono::milliseconds limit = kJsTimeout) {
    // Parsing with exceptions off turns a line that isn't JSON into a discarded value. The
    // is_object test has to come before value(), which throws on arrays, numbers and strings.
    auto is_event = [&](const std::string& l) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      return !j.is_discarded() && j.is_object() && j.value("event", "") == event;
    };
    // Looks through the lines already received first, so callers may ask for events in a different
    // order than js printed them. Asking twice for the same event gives the same first line.
    for (const auto& l : js.out_lines()) {
      if (is_event(l)) return nlohmann::json::parse(l);
    }
    auto line = js.wait_line(is_event, limit);
    // A null json stands for a timeout; callers test is_null() before they use any field.
    if (!line) return nlohmann::json();
    return nlohmann::json::parse(*line);
  }

  // js's identity and first address from its "started" event (empty when it is missing).
  struct Listening {
    nlohmann::json started;
    std::optional<PeerId> peer;
    std::optional<Multiaddr> addr;
  };
  static Listening listening(Process& js) {
    Listening l;
    l.started = wait_event(js, "started");
    if (l.started.is_null()) return l;
    auto peer = PeerId::parse(l.started["peerId"].get<std::string>());
    std::string addr_text = l.started["addrs"][0].get<std::string>();
    auto addr = Multiaddr::parse(addr_text.substr(0, addr_text.find("/p2p/")));
    if (peer) l.peer = *peer;
    if (addr) l.addr = *addr;
    return l;
  }

  static core::Status connect(OurPeer& us, const PeerId& peer, const Multiaddr& addr) {
    return us.run([](std::shared_ptr<Host> h, PeerId p, Multiaddr a) -> asio::awaitable<core::Status> {
      std::vector<Multiaddr> addrs = {a};
      co_return co_await h->connect(core::Context::Background(), p, addrs);
    }(us.host(), peer, addr));
  }

  // Checks js's view of us: what it learned through identify, then the totals of its own exercise.
  // Both waits end the helper on a timeout, so the fields are not read from a null value.
  static void check_js_side(Process& js, const PeerId& us) {
    nlohmann::json id = wait_event(js, "identify");
    ASSERT_FALSE(id.is_null()) << js.out() << js.err();
    EXPECT_EQ(id["peer"], us.to_base58());
    EXPECT_EQ(id["agentVersion"], "vrek-node/0.2.0");
    EXPECT_EQ(id["protocolVersion"], "ipfs/0.1.0");
    auto protocols = id["protocols"].get<std::vector<std::string>>();
    for (const char* p : {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0", "/echo/1.0.0"}) {
      EXPECT_TRUE(contains(protocols, p)) << p;
    }
    nlohmann::json ex = wait_event(js, "exercised");
    ASSERT_FALSE(ex.is_null()) << js.out() << js.err();
    EXPECT_TRUE(ex["ok"].get<bool>()) << ex.dump();
    // A missing counter reads as 0 and so fails the comparison.
    EXPECT_EQ(ex.value("echoStreams", 0), kStreams) << ex.dump();
    EXPECT_EQ(ex.value("echoBytes", 0), kStreams * static_cast<long>(kBytesPerStream));
  }

  // `started` is js's first event; it names the runtime that js-libp2p puts into its agent
  // version next to its own (pinned) version.
  static void check_our_side(const OurSideResult& r, const nlohmann::json& started) {
    // The version literal must follow the js-libp2p package when that is upgraded. If js didn't
    // name its runtime, the "?" makes the comparison fail with a readable message.
    EXPECT_EQ(r.agent_version, "js-libp2p/3.5.2 node/" + started.value("node", std::string("?")));
    EXPECT_TRUE(contains(r.protocols, "/echo/1.0.0"));
    EXPECT_TRUE(contains(r.protocols, "/ipfs/ping/1.0.0"));
    EXPECT_EQ(r.pings_ok, 3) << r.error;
    EXPECT_EQ(r.echo_ok, kStreams) << r.error;
  }

  // We dial a listening js peer; both sides identify, ping and echo.
  static void we_dial_js_and_exercise() {
  OurPeer us;
  Process js({VREK_INTEROP_NODE, "peer.mjs", "listen"}, {}, false, VREK_INTEROP_DIR);
  const Listening l = listening(js);
  ASSERT_TRUE(l.peer && l.addr) << js.err();
  auto connected = connect(us, *l.peer, *l.addr);
  ASSERT_TRUE(connected.has_value()) << connected.error().text();

  OurSideResult ours = us.run(exercise(us.host(), *l.peer));
  check_our_side(ours, l.started);
  check_js_side(js, us.host()->id());
  js.close_stdin();
  EXPECT_EQ(js.wait(20s), 0) << js.err();
  }
};

// Here js is the dialer, so its identity is not known beforehand and has to be read from its
// output before our side can address it.
TEST_F(JsInterop, JsDialsUsAndBothSidesIdentifyPingAndEcho) {
  OurPeer us;
  Process js({VREK_INTEROP_NODE, "peer.mjs", "dial", us.dial_address()}, {}, false, VREK_INTEROP_DIR);
  nlohmann::json conn = wait_event(js, "connected");
  ASSERT_FALSE(conn.is_null()) << js.out() << js.err();
  ASSERT_EQ(conn["peer"], us.host()->id().to_base58());
  // js's identity comes from its first line.
  auto lines = js.out_lines();
  auto started = nlohmann::json::parse(lines.at(0));
  auto peer = PeerId::parse(started["peerId"].get<std::string>());
  ASSERT_TRUE(peer.has_value());

  OurSideResult ours = us.run(exercise(us.host(), *peer));
  check_our_side(ours, started);
  check_js_side(js, us.host()->id());
  // Closing stdin is the signal for js to end, so it comes after the last check that waits for
  // js's output. Exit status 0 shows that js also shut down without an error.
  js.close_stdin();
  EXPECT_EQ(js.wait(20s), 0) << js.err();
}

TEST_F(JsInterop, WeDialJsAndBothSidesIdentifyPingAndEcho) { we_dial_js_and_exercise(); }

// The same with parallel frames: our batches are sealed, and our bulk reads opened, in two
// halves on two threads, and js reads and writes every byte as before.
TEST_F(JsInterop, WithParallelFramesWeDialJsAndBothSidesIdentifyPingAndEcho) {
  libp2p::security::noise::enable_parallel_frames(true);
  core::ScopeExit off([] { libp2p::security::noise::enable_parallel_frames(false); });
  std::uint64_t before = libp2p::security::noise::parallel_splits();
  we_dial_js_and_exercise();
  EXPECT_GT(libp2p::security::noise::parallel_splits(), before);
}

// The address is right but the expected peer id belongs to a freshly generated key. The Noise
// handshake proves which key js really holds, so the mismatch has to make connect fail.
TEST_F(JsInterop, DialingJsUnderAWrongIdentityIsRefused) {
  OurPeer us;
  Process js({VREK_INTEROP_NODE, "peer.mjs", "listen"}, {"EXERCISE=0"}, false, VREK_INTEROP_DIR);
  nlohmann::json started = wait_event(js, "started");
  ASSERT_FALSE(started.is_null()) << js.err();
  std::string addr_text = started["addrs"][0].get<std::string>();
  auto addr = Multiaddr::parse(addr_text.substr(0, addr_text.find("/p2p/")));
  ASSERT_TRUE(addr.has_value());
  PeerId someone_else = PeerId::from_public_key(KeyPair::generate().public_key());

  auto connected =
      us.run([](std::shared_ptr<Host> h, PeerId p, Multiaddr a) -> asio::awaitable<core::Status> {
        std::vector<Multiaddr> addrs = {a};
        co_return co_await h->connect(core::Context::Background(), p, addrs);
      }(us.host(), someone_else, *addr));
  EXPECT_FALSE(connected.has_value());
  // The refused connection must not linger as a connected peer, neither under the wrong identity
  // nor under js's real one.
  EXPECT_TRUE(libp2p::host::blocking::peers(us.host()).empty());
  js.close_stdin();
  // js has to survive the refused dial: it still ends with status 0 once its stdin closes.
  EXPECT_EQ(js.wait(20s), 0) << js.err();
}

// Our keepalive against js's ping responder: a live js peer is kept through many rounds; once
// the js process is frozen (SIGSTOP: no FIN, no reset, its sockets still open), we drop it
// within interval + timeout.
TEST_F(JsInterop, KeepaliveKeepsALiveJsPeerAndDropsAFrozenOne) {
  const libp2p::protocol::ping::KeepAliveOptions quick{.interval = 300ms, .timeout = 1s};
  std::shared_ptr<libp2p::protocol::ping::KeepAlive> alive;
  OurPeer us([&](const std::shared_ptr<Host>& h) { alive = libp2p::protocol::ping::KeepAlive::start(h, quick); });
  Process js({VREK_INTEROP_NODE, "peer.mjs", "listen"}, {"EXERCISE=0"}, false, VREK_INTEROP_DIR);
  const Listening l = listening(js);
  ASSERT_TRUE(l.peer && l.addr) << js.err();
  auto connected = connect(us, *l.peer, *l.addr);
  ASSERT_TRUE(connected.has_value()) << connected.error().text();
  const PeerId* peer = &*l.peer;
  auto is_connected = [&] {
    return libp2p::host::blocking::connectedness(us.host(), *peer) == libp2p::host::Connectedness::kConnected;
  };
  auto dead_closed = [&] {
    return libp2p::host::blocking::run(us.host(), [&](Host&) { return alive->closed_dead(); }).value_or(99);
  };
  std::this_thread::sleep_for(8 * quick.interval);
  EXPECT_TRUE(is_connected());
  EXPECT_EQ(dead_closed(), 0u);

  js.signal(SIGSTOP);
  const auto frozen = std::chrono::steady_clock::now();
  while (is_connected() && std::chrono::steady_clock::now() - frozen < 10s) std::this_thread::sleep_for(20ms);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen).count();
  js.signal(SIGCONT);
  EXPECT_FALSE(is_connected()) << "still connected " << took << " s after js froze";
  std::cerr << "[ figures  ] frozen js peer dropped after " << took << " s\n";
  EXPECT_EQ(dead_closed(), 1u);
  js.close_stdin();
  (void)js.wait(20s);
}

}  // namespace
}  // namespace vrek::test
