// bench/host/host_bench.cpp: figures for the host over loopback TCP: Noise + yamux connection
// setups per second, one echo stream's throughput, and the resident memory of an idle host.
// Both hosts share one io thread, so a setup pays for both sides' handshakes. Prints only.
#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "../../test/support/stream_io.hpp"
#include "core/output.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/echo/echo.hpp"
#include "libp2p/protocol/identify/service.hpp"
#include "libp2p/protocol/ping/service.hpp"

namespace {

using namespace vrek;
using namespace vrek::libp2p;
using Clock = std::chrono::steady_clock;

constexpr int kSetups = 300;
constexpr std::size_t kEchoBytes = 128 * 1024 * 1024;

// Finds the VmRSS line and reads the number after its six-character label. stol skips the blanks
// before the digits and stops at the unit. Gives -1 when there is no such line.
long vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Makes a host with a fresh key, listening on a free loopback port. A failure ends the program, so
// callers never see a null host.
std::shared_ptr<host::Host> make_host(asio::any_io_executor ex) {
  auto key = std::make_shared<const crypto::KeyPair>(crypto::KeyPair::generate());
  std::vector<multiaddr::Multiaddr> listen{*multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto h = host::Host::create(ex, key, listen);
  if (!h) {
    core::printf("host: {}\n", h.error().text());
    std::exit(1);
  }
  return *h;
}

// Each post puts this coroutine behind the handlers already queued, so others get their turn. It
// counts turns of the loop, not time, and does not wait for anything in particular.
asio::awaitable<void> settle(asio::any_io_executor ex, int turns) {
  for (int i = 0; i < turns; ++i) co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<void> bench_setups(asio::any_io_executor ex) {
  auto a = make_host(ex);
  auto b = make_host(ex);
  auto addrs = b->listen_addresses();
  auto start = Clock::now();
  int done = 0;
  for (int i = 0; i < kSetups; ++i) {
    auto st = co_await a->connect(core::Context::Background(), b->id(), addrs);
    if (!st) {
      core::printf("connect: {}\n", st.error().text());
      // Leaves the loop but not the function: the rate is worked out from the set-ups that
      // succeeded, and both hosts are still closed.
      break;
    }
    ++done;
    a->disconnect(b->id());
    // The next connect dials anew once the closed connection has left the swarm.
    while (!a->connections().empty()) co_await asio::post(ex, asio::use_awaitable);
  }
  // The time covers disconnecting and waiting for the connection to go as well as dialling.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  core::printf(
      "connection setups (tcp + noise + yamux, both sides on one thread): {} in {:.3f} s = {:.0f}/s\n", done,
      secs, done / secs);
  a->close();
  b->close();
  // Gives the closing hosts' pending work a chance to run while a and b still exist.
  co_await settle(ex, 100);
}

asio::awaitable<void> bench_echo(asio::any_io_executor ex) {
  using namespace asio::experimental::awaitable_operators;
  auto a = make_host(ex);
  auto b = make_host(ex);
  protocol::echo::install(*b);
  auto st = co_await a->connect(core::Context::Background(), b->id(), b->listen_addresses());
  if (!st) {
    core::printf("connect: {}\n", st.error().text());
    co_return;
  }
  std::vector<std::string> ids{std::string(protocol::echo::kProtocolId)};
  auto s = co_await a->new_stream(core::Context::Background(), b->id(), ids);
  if (!s) {
    core::printf("stream: {}\n", s.error().text());
    co_return;
  }
  std::vector<std::byte> data(kEchoBytes, std::byte{0x5a});
  auto start = Clock::now();
  // Sending and receiving overlap on the one thread. Writing all 128 MiB before reading could
  // stall once the echoed data fills the flow-control window. The results come back in the order
  // of the operands, the write first.
  auto both = co_await (vrek::testing::write_then_finish(s->stream, data) &&
                        vrek::testing::read_to_eof(s->stream, nullptr, kEchoBytes));
  const Status& w = std::get<0>(both);
  const Result<std::size_t>& r = std::get<1>(both);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!w || !r) {
    core::printf("echo failed: {}\n", !w ? w.error().text() : r.error().text());
  } else {
    core::printf(
        "echo stream (one stream, sent and echoed back): {} MiB in {:.3f} s = {:.1f} MiB/s each way\n",
        *r / (1024 * 1024), secs, static_cast<double>(*r) / (1024 * 1024) / secs);
  }
  a->close();
  b->close();
  co_await settle(ex, 100);
}

// Measures the growth in resident memory from one host with identify and ping installed and no
// connections. The settling turns let start-up work run before the second reading.
asio::awaitable<void> bench_idle_rss(asio::any_io_executor ex) {
  long before = vm_rss_kib();
  auto h = make_host(ex);
  protocol::identify::Service::install(h);
  protocol::ping::install(*h);
  co_await settle(ex, 100);
  long after = vm_rss_kib();
  core::printf("idle host: VmRSS {} KiB after start-up ({} KiB before creating it, +{} KiB)\n", after, before,
               after - before);
  h->close();
  co_await settle(ex, 100);
}

asio::awaitable<void> run_all(asio::any_io_executor ex) {
  // Goes first because memory freed by the other benchmarks may stay with the process and would
  // blur the before and after readings.
  co_await bench_idle_rss(ex);
  co_await bench_setups(ex);
  co_await bench_echo(ex);
}

}  // namespace

int main() {
  if (!crypto::ensure_sodium()) return 1;
  asio::io_context io{1};
  asio::co_spawn(io, run_all(io.get_executor()), [](std::exception_ptr e) {
    if (e) std::fputs("bench: exception\n", stderr);
  });
  // Returns once no work is left, so the benchmarks close their hosts when done. Listeners still
  // waiting for connections would keep it running.
  io.run();
  return 0;
}
