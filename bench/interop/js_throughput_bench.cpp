// bench/interop/js_throughput_bench.cpp: one echo stream's throughput between our host and a
// js-libp2p peer over loopback TCP (Noise + yamux on both ends). Prints figures only.
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "../../test/e2e/process.hpp"
#include "../../test/support/stream_io.hpp"
#include "core/async.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/identify/service.hpp"

using namespace std::chrono_literals;
using namespace vrek;
using libp2p::crypto::KeyPair;
using libp2p::crypto::PeerId;
using libp2p::host::Host;
using libp2p::multiaddr::Multiaddr;

namespace {

// 64 << 20 is 67,108,864 bytes. The report shifts it back by 20 bits to print 64 MiB, so a size
// that is not a whole number of MiB would print rounded down.
constexpr std::size_t kTotal = std::size_t{64} << 20;  // bytes sent through the echo

// Opens a connection and one echo stream, pushes kTotal bytes through it and returns the rate in
// units of 10^6 bytes per second. The bytes count once although they travel both ways: 67.1 MB
// echoed in 0.5 s gives about 134.2.
asio::awaitable<core::Result<double>> run_echo(std::shared_ptr<Host> host, PeerId peer, Multiaddr addr) {
  std::vector<Multiaddr> addrs = {addr};
  auto c = co_await host->connect(core::Context::Background(), peer, addrs);
  if (!c) co_return std::unexpected(c.error());
  // (A braced list straight in the co_await trips g++ 12.)
  std::vector<std::string> protocols = {"/echo/1.0.0"};
  auto ns = co_await host->new_stream(core::Context::Background(), peer, protocols);
  if (!ns) co_return std::unexpected(ns.error());
  auto stream = ns->stream;
  // The clock starts once the stream is open, so dialing, the handshakes and protocol negotiation
  // stay out of the figure.
  auto start = std::chrono::steady_clock::now();
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::byte> data(kTotal, std::byte{0x5a});
  // Writing and reading must overlap. The peer returns bytes while we still send, and if nobody
  // read them the flow-control windows would fill and the write would stall.
  auto both = co_await (vrek::testing::write_then_finish(stream, data) &&
                        vrek::testing::read_to_eof(stream, nullptr, kTotal));
  core::Status w = std::get<0>(both);
  core::Result<std::size_t> r = std::get<1>(both);
  if (!w) co_return std::unexpected(w.error());
  if (!r) co_return std::unexpected(r.error());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A stream can end early without a read error, so the count is checked before it is turned into
  // a rate.
  if (*r != kTotal) co_return core::fail(core::ErrorCode::kInternal, "short echo");
  co_return static_cast<double>(kTotal) / secs / 1e6;
}

}  // namespace

int main() {
  const std::string dir = VREK_INTEROP_DIR;
  if (::access((dir + "/node_modules/libp2p/package.json").c_str(), R_OK) != 0 ||
      ::access(VREK_INTEROP_NODE, X_OK) != 0) {
    std::printf("js_throughput: skipped (Node.js or the npm packages of test/interop not installed)\n");
    return 0;
  }
  libp2p::crypto::ensure_sodium();
  asio::io_context io{1};
  // Keeps io.run() from returning while the loop has nothing to do, such as during the wait for
  // the js peer to start.
  auto work = asio::make_work_guard(io);
  auto key = std::make_shared<const KeyPair>(KeyPair::generate());
  auto host = Host::create(io.get_executor(), key, {});
  if (!host) {
    std::printf("js_throughput: %s\n", host.error().text().c_str());
    return 1;
  }
  libp2p::protocol::identify::Service::install(*host);
  std::thread t([&] { io.run(); });

  vrek::test::Process js({VREK_INTEROP_NODE, "peer.mjs", "listen"}, {"EXERCISE=0"}, false, dir);
  auto line =
      js.wait_line([](const std::string& l) { return l.find("\"started\"") != std::string::npos; }, 30s);
  int rc = 0;
  if (!line) {
    std::printf("js_throughput: js peer did not start\n");
    rc = 1;
  } else {
    auto j = nlohmann::json::parse(*line);
    std::string a = j["addrs"][0].get<std::string>();
    auto peer = PeerId::parse(j["peerId"].get<std::string>());
    auto addr = Multiaddr::parse(a.substr(0, a.find("/p2p/")));
    auto fut = asio::co_spawn(io, run_echo(*host, *peer, *addr), asio::use_future);
    // Blocks the main thread while the coroutine runs on thread t, so t has to be running the loop
    // by now.
    auto mbps = fut.get();
    if (mbps) {
      std::printf(
          "js_throughput: one echo stream, %zu MiB each way: %.1f MB/s each way (ours <-> js-libp2p)\n",
          kTotal >> 20, *mbps);
      std::printf("summary: js_throughput one echo stream, ours <-> js-libp2p (MB/s) | %.4g | - | - | higher | -\n",
                  *mbps);
    } else {
      std::printf("js_throughput: failed: %s\n", mbps.error().text().c_str());
      rc = 1;
    }
  }
  js.close_stdin();
  js.wait(10s);
  // The host is closed while thread t still runs the loop. Only then is the loop stopped and the
  // thread joined.
  libp2p::host::blocking::close(*host);
  work.reset();
  io.stop();
  t.join();
  return rc;
}
