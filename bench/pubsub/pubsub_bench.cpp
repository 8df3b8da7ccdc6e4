// bench/pubsub/pubsub_bench.cpp: publish-to-deliver latency (p50/p99, one message at a time)
// and messages per second (all published at once) from one node to another over loopback:
// two routers of ours (each host on its own io thread) and two js-libp2p gossipsub nodes
// (test/interop/gossip_peer.mjs bench), with the same message count and size. Prints figures
// and the ratios; asserts nothing.
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/identify/service.hpp"
#include "libp2p/pubsub/gossipsub.hpp"
#include "resident.hpp"

using namespace std::chrono_literals;
using namespace vrek;
using libp2p::pubsub::GossipSub;
using libp2p::pubsub::GossipSubConfig;

namespace {

constexpr int kMessages = 2000;
constexpr int kLatencySamples = 500;
constexpr std::size_t kSize = 256;
constexpr const char* kTopic = "bench";

// Percentiles are in microseconds and stay 0 when no sample arrived; `delivered` counts throughput
// messages only.
struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double msgs_per_s = 0;
  int delivered = 0;
};

// One node: an io thread, a host on loopback with identify, a router.
class Node {
 public:
  // Members are built in declaration order: the context, the work guard, then the thread. The
  // guard has to exist before run() starts, or run() could find no work and return at once.
  explicit Node(GossipSubConfig config) : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    auto key = std::make_shared<const libp2p::crypto::KeyPair>(libp2p::crypto::KeyPair::generate());
    auto listen = libp2p::multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
    // The listen address has port 0, so the two nodes in this process cannot clash over a port.
    auto h = libp2p::host::Host::create(io_.get_executor(), key, {*listen});
    if (!h) throw std::runtime_error(h.error().text());
    host_ = *h;
    // The io thread is already running here, so the install goes through blocking::call instead of
    // touching the host from this thread. The returned 0 is not used.
    libp2p::host::blocking::call(host_, [](libp2p::host::Host& self) {
      libp2p::protocol::identify::Service::install(self.shared_from_this());
      return 0;
    });
    auto r = GossipSub::create(core::Context::Background(), host_, config);
    if (!r) throw std::runtime_error(r.error().text());
    router_ = *r;
  }
  ~Node() {
    // The router goes first because it works on the host, and the host closes while the io thread
    // still runs. Only then may the loop stop and the thread be joined; destroying a joinable
    // thread would end the program.
    router_.reset();
    libp2p::host::blocking::close(host_);
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::shared_ptr<libp2p::host::Host> host() { return host_; }
  GossipSub& router() { return *router_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<libp2p::host::Host> host_;
  std::shared_ptr<GossipSub> router_;
};

// Takes a copy, because it sorts. The index is p * n rounded down: for 500 samples p50 is index
// 250 and p99 index 495. The min() keeps p = 1 inside the array, at 499 instead of 500.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The size check keeps the four-byte load inside the message.
std::uint32_t tag_of(const core::Bytes& data) { return data.size() < 4 ? 0 : core::load_be32(data.data()); }

// The tag fills the first four bytes, big-endian as tag_of() reads it, so kSize must be at least
// 4.
core::Bytes payload(std::uint32_t tag) {
  core::Bytes data(kSize);
  core::store_be32(data.data(), tag);
  return data;
}

Figures run_ours() {
  GossipSubConfig config;
  // The throughput run publishes everything before reading: the reader's buffer holds it all
  // (js's message events are not bounded either).
  config.subscription_buffer = kMessages + kLatencySamples;
  Node a(config);
  Node b(config);
  auto ta = a.router().join(kTopic);
  auto tb = b.router().join(kTopic);
  auto sub = (*tb)->subscribe();
  auto own = (*ta)->subscribe();  // a subscribes too, as in the js run
  std::vector<libp2p::multiaddr::Multiaddr> addrs = libp2p::host::blocking::addresses(b.host());
  auto st = libp2p::host::blocking::connect(a.host(), core::Context::Background(), b.host()->id(), addrs);
  if (!st) throw std::runtime_error(st.error().text());
  auto until = std::chrono::steady_clock::now() + 10s;
  // Each router must see the other on the topic before anything is published, or the first
  // messages could go to nobody. The wait looks both ways, which is why a's own subscription is
  // cancelled only after it. It lasts 10 s at most.
  while ((a.router().topic_peers(kTopic).empty() || b.router().topic_peers(kTopic).empty()) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  (*own)->cancel();

  Figures f;
  std::vector<double> lat;
  for (int i = 0; i < kLatencySamples; ++i) {
    // Latency tags have the top bit set (sample 3 is 0x80000003), while throughput tags run from 0
    // to 1999. The two phases share a subscription and can still be told apart.
    std::uint32_t tag = 0x80000000u + static_cast<std::uint32_t>(i);
    core::Bytes data = payload(tag);
    // Both nodes live in this process, so one steady clock times both ends. The span includes the
    // publish call and the wake-up of this thread.
    auto t0 = std::chrono::steady_clock::now();
    if (!(*ta)->publish(core::Context::Background(), data)) break;
    // Messages with another tag, such as a late earlier sample, are read and passed over. If
    // nothing arrives for 5 s, this sample is left out and the next one starts.
    for (;;) {
      core::CancellableContext c = core::WithTimeout(core::Context::Background(), 5s);
      auto m = (*sub)->next(c.ctx);
      if (!m) break;
      if (tag_of(m->data) == tag) {
        lat.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        break;
      }
    }
  }
  f.p50_us = percentile(lat, 0.5);
  f.p99_us = percentile(lat, 0.99);

  auto start = std::chrono::steady_clock::now();
  // Publishing has its own thread so that receiving overlaps with it; `f` is touched by the
  // reading thread alone.
  std::thread publisher([&] {
    for (int i = 0; i < kMessages; ++i) {
      core::Bytes data = payload(static_cast<std::uint32_t>(i));
      if (!(*ta)->publish(core::Context::Background(), data)) return;
    }
  });
  while (f.delivered < kMessages) {
    core::CancellableContext c = core::WithTimeout(core::Context::Background(), 10s);
    auto m = (*sub)->next(c.ctx);
    if (!m) break;
    // A latency message that arrives late is not counted here.
    if (tag_of(m->data) < 0x80000000u) ++f.delivered;
  }
  f.msgs_per_s =
      f.delivered / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The publisher uses `ta` by reference, so it has to end before this function's locals go.
  publisher.join();
  // These drop counts help to explain a `delivered` below kMessages.
  auto sa = a.router().stats();
  auto sb = b.router().stats();
  std::printf(
      "  ours: sender dropped %llu outbound RPCs; receiver dropped %llu in validation, %llu in its buffer\n",
      static_cast<unsigned long long>(sa.outbound_dropped),
      static_cast<unsigned long long>(sb.validation_dropped),
      static_cast<unsigned long long>((*sub)->dropped()));
  return f;
}

// Gives nothing when the npm package is absent or no result line came; `rss` is written only on
// success.
std::optional<Figures> run_js(long* rss) {
  const std::string dir = VREK_INTEROP_DIR;
  if (::access((dir + "/node_modules/@libp2p/gossipsub/package.json").c_str(), R_OK) != 0)
    return std::nullopt;
  // Count and size go over in the environment, so both sides run the same load.
  vrek::test::Process js(
      {VREK_INTEROP_NODE, "gossip_peer.mjs", "bench"},
      {"BENCH_MESSAGES=" + std::to_string(kMessages), "BENCH_SIZE=" + std::to_string(kSize)}, false, dir);
  // The result is one JSON line, recognised by its quoted "bench"; the whole js run has 180 s to
  // print it.
  auto line =
      js.wait_line([](const std::string& l) { return l.find("\"bench\"") != std::string::npos; }, 180s);
  js.wait(10s);
  if (!line) return std::nullopt;
  auto j = nlohmann::json::parse(*line);
  Figures f;
  f.p50_us = j["p50_us"].get<double>();
  f.p99_us = j["p99_us"].get<double>();
  f.msgs_per_s = j["msgs_per_s"].get<double>();
  f.delivered = j["delivered"].get<int>();
  *rss = j["rss_bytes"].get<long>();
  return f;
}

}  // namespace

int main() {
  libp2p::crypto::ensure_sodium();
  Figures ours = run_ours();
  // Both of our nodes ran inside this process, so one reading covers the two.
  long ours_rss = vrek::bench::resident_bytes();
  std::printf("pubsub two nodes over loopback, %zu-byte messages, %d latency samples, %d for throughput\n",
              kSize, kLatencySamples, kMessages);
  std::printf(
      "  ours  (ours <-> ours): p50 %8.1f us  p99 %8.1f us  %9.0f msgs/s  (%d delivered)  rss %ld MiB (both "
      "nodes)\n",
      ours.p50_us, ours.p99_us, ours.msgs_per_s, ours.delivered, ours_rss >> 20);
  long js_rss = 0;
  // The variable only has to exist: any value, even an empty one, skips the js run.
  auto js = std::getenv("VREK_BENCH_NO_JS") ? std::nullopt : run_js(&js_rss);
  if (!js) {
    std::printf(
        "  js    (js <-> js):     skipped (npm packages of test/interop not installed, or js failed)\n");
    return 0;
  }
  std::printf(
      "  js    (js <-> js):     p50 %8.1f us  p99 %8.1f us  %9.0f msgs/s  (%d delivered)  rss %ld MiB (both "
      "nodes)\n",
      js->p50_us, js->p99_us, js->msgs_per_s, js->delivered, js_rss >> 20);
  // Below 1 is better for ours in latency and memory, above 1 in msgs/s: a p50 of 100 us against
  // 400 us prints 0.250.
  std::printf("  ratio ours/js: p50 %.3f  p99 %.3f  msgs/s %.2f  rss %.3f\n", ours.p50_us / js->p50_us,
              ours.p99_us / js->p99_us, ours.msgs_per_s / js->msgs_per_s,
              static_cast<double>(ours_rss) / static_cast<double>(js_rss));
  return 0;
}
