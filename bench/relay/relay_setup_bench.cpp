// bench/relay/relay_setup_bench.cpp: how long a new connection through a circuit relay takes
// to set up (hop CONNECT, stop, then Noise and yamux over the circuit), with the connections to
// the relay already open. One js-libp2p relay serves both pairs in the same run: two of our
// hosts, and two js-libp2p peers. Prints figures only.
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>

#include "../../test/e2e/process.hpp"
#include "core/async.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/identify/service.hpp"
#include "libp2p/protocol/ping/service.hpp"
#include "libp2p/protocol/relay/client.hpp"

using namespace std::chrono_literals;
using namespace vrek;
using libp2p::crypto::KeyPair;
using libp2p::crypto::PeerId;
using libp2p::host::Host;
using libp2p::multiaddr::Multiaddr;
namespace relay = libp2p::protocol::relay;

namespace {

// Times relayed dials for our hosts and then for js peers through one js relay process, and
// compares the medians. main starts the relay, runs the coroutine ours on an io thread and waits
// for its result before launching the js listener and dialer, so the two measurements do not
// compete. In both halves the listening side must hold a reservation before anyone dials it, and
// the first dial is left out of the figures. The js side reports through JSON events read by
// wait_event, and either half failing makes the exit code 1.
constexpr int kRounds = 50;

struct Figures {
  double median_ms = 0;
  double mean_ms = 0;
  double p90_ms = 0;
};

// Takes a copy because it sorts, and needs at least one sample. With 50 samples the median is
// index 25, the upper of the two middle ones, and p90 is index 45.
Figures summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.median_ms = ms[ms.size() / 2];
  f.p90_ms = ms[ms.size() * 9 / 10];
  f.mean_ms = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  return f;
}

// Listens on loopback at a port the system picks. Returns null when the host cannot be created,
// which main checks before using either host.
std::shared_ptr<Host> make_host(asio::io_context& io) {
  auto key = std::make_shared<const KeyPair>(KeyPair::generate());
  auto listen = Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  auto h = Host::create(io.get_executor(), key, {*listen});
  if (!h) return nullptr;
  libp2p::protocol::identify::Service::install(*h);
  libp2p::protocol::ping::install(**h);
  return *h;
}

// `rounds` relayed connections from `a` to `b`, one after the other; each is closed once up.
asio::awaitable<core::Result<std::vector<double>>> ours(std::shared_ptr<relay::Client> a_relay,
                                                        std::shared_ptr<relay::Client> b_relay,
                                                        std::shared_ptr<Host> b, PeerId relay_id,
                                                        Multiaddr relay_addr, int rounds) {
  std::vector<Multiaddr> addrs{relay_addr};
  // A relay refuses circuits to a peer that holds no reservation, so b reserves before a dials.
  auto reserved = co_await b_relay->reserve(core::Context::Background(), relay_id, addrs);
  if (!reserved) co_return std::unexpected(reserved.error());
  auto circuit = Multiaddr::parse(relay_addr.to_string() + "/p2p/" + relay_id.to_base58() +
                                  "/p2p-circuit/p2p/" + b->id().to_base58());
  if (!circuit) co_return std::unexpected(circuit.error());
  // The first dial also opens the TCP connection to the relay: not counted.
  auto warm = co_await a_relay->dial(core::Context::Background(), *circuit);
  if (!warm) co_return std::unexpected(warm.error());
  (*warm)->close();
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto conn = co_await a_relay->dial(core::Context::Background(), *circuit);
    // One failed round discards the samples so far and returns the error, so a result always holds
    // all the rounds.
    if (!conn) co_return std::unexpected(conn.error());
    // The clock is read before the connection is closed, so teardown stays out of the sample.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    (*conn)->close();
  }
  co_return ms;
}

// Skips lines that do not parse as JSON, and returns nullopt when no matching event arrives within
// the limit.
std::optional<nlohmann::json> wait_event(test::Process& p, const std::string& event,
                                         std::chrono::seconds limit) {
  auto line = p.wait_line(
      [&](const std::string& l) {
        auto j = nlohmann::json::parse(l, nullptr, false);
        return !j.is_discarded() && j.value("event", "") == event;
      },
      limit);
  if (!line) return std::nullopt;
  return nlohmann::json::parse(*line);
}

}  // namespace

int main() {
  const std::string dir = VREK_INTEROP_DIR;
  // Missing packages count as a skip with exit code 0, not as a failure.
  if (::access((dir + "/node_modules/@libp2p/circuit-relay-v2/package.json").c_str(), R_OK) != 0) {
    std::printf("relay_setup: skipped (npm packages of test/interop not installed)\n");
    return 0;
  }
  libp2p::crypto::ensure_sodium();
  test::Process relay_js({VREK_INTEROP_NODE, "relay_peer.mjs", "relay"}, {}, false, dir);
  auto started = wait_event(relay_js, "started", 30s);
  if (!started) {
    std::printf("relay_setup: js relay did not start: %s\n", relay_js.err().c_str());
    return 1;
  }
  std::string relay_text = (*started)["addrs"][0].get<std::string>();
  auto relay_id = PeerId::parse((*started)["peerId"].get<std::string>());
  // Drops the "/p2p/" suffix, because the relay's id is passed separately and ours appends it
  // again when it builds the circuit address.
  auto relay_addr = Multiaddr::parse(relay_text.substr(0, relay_text.find("/p2p/")));

  // Ours: two hosts on one io thread, as a node runs them.
  asio::io_context io{1};
  // Keeps io.run() going between operations, when nothing is queued.
  auto work = asio::make_work_guard(io);
  auto a = make_host(io), b = make_host(io);
  // Checked before the io thread exists: returning with a joinable std::thread would terminate the
  // program.
  if (!a || !b || !relay_id || !relay_addr) {
    std::printf("relay_setup: set-up failed\n");
    return 1;
  }
  // Installed before the io thread starts, so no handler runs at the same time as this set-up.
  auto a_relay = relay::Client::install(a), b_relay = relay::Client::install(b);
  std::thread t([&] { io.run(); });
  // use_future hands the coroutine's result to this thread; get() blocks until all rounds are done
  // and rethrows an exception that escaped the coroutine.
  auto fut = asio::co_spawn(io, ours(a_relay, b_relay, b, *relay_id, *relay_addr, kRounds), asio::use_future);
  auto ours_ms = fut.get();

  // js: a listener that reserves at the same relay, and a dialer that measures the same thing.
  test::Process listener({VREK_INTEROP_NODE, "relay_peer.mjs", "listen", relay_text}, {"PING=0"}, false, dir);
  // The event carries the listener's circuit address, which the dialer needs, so the dialer cannot
  // start earlier.
  auto reserved = wait_event(listener, "reserved", 30s);
  std::optional<nlohmann::json> js_result;
  // Without a reservation js_result stays empty, which is reported below as a failed js run.
  if (reserved) {
    std::string circuit = (*reserved)["addrs"][0].get<std::string>();
    test::Process dialer({VREK_INTEROP_NODE, "relay_peer.mjs", "bench", circuit, std::to_string(kRounds)}, {}, false,
                         dir);
    // One limit for the whole run of kRounds dials, not for each dial.
    js_result = wait_event(dialer, "bench", 120s);
    if (!js_result) std::printf("relay_setup: js dialer: %s\n", dialer.err().c_str());
    dialer.close_stdin();
    dialer.wait(10s);
  }
  // The listener outlives the dialer, since it is the far end of every circuit the dialer opens.
  listener.close_stdin();
  listener.wait(10s);

  int rc = 0;
  // Each is filled only when its half succeeded, and the ratio needs both.
  std::optional<Figures> ours_fig, js_fig;
  if (ours_ms) {
    ours_fig = summarize(*ours_ms);
    std::printf(
        "relay_setup: ours -> ours through a js relay, %d connections: median %.2f ms, mean %.2f ms, p90 "
        "%.2f ms\n",
        kRounds, ours_fig->median_ms, ours_fig->mean_ms, ours_fig->p90_ms);
  } else {
    std::printf("relay_setup: ours failed: %s\n", ours_ms.error().text().c_str());
    rc = 1;
  }
  if (js_result) {
    auto ms = (*js_result)["ms"].get<std::vector<double>>();
    ms.erase(ms.begin());  // the first dial also opens the TCP connection to the relay
    js_fig = summarize(ms);
    std::printf(
        "relay_setup: js -> js through the same relay, %zu connections: median %.2f ms, mean %.2f ms, p90 "
        "%.2f ms\n",
        ms.size(), js_fig->median_ms, js_fig->mean_ms, js_fig->p90_ms);
  } else {
    std::printf("relay_setup: js run failed\n");
    rc = 1;
  }
  // Below 1 means ours set up faster: 5 ms against 10 ms prints 0.50.
  if (ours_fig && js_fig) {
    std::printf("relay_setup: median set-up time ours / js = %.2f\n",
                ours_fig->median_ms / js_fig->median_ms);
  }
  relay_js.close_stdin();
  relay_js.wait(10s);
  // The hosts are closed while the io thread still runs; then the guard is released, the loop
  // stopped and the thread joined.
  libp2p::host::blocking::close(a);
  libp2p::host::blocking::close(b);
  work.reset();
  io.stop();
  t.join();
  return rc;
}
