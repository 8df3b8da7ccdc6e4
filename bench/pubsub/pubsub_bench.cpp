// bench/pubsub/pubsub_bench.cpp: publish-to-deliver latency and messages per second from one
// node to another over loopback. Like for like: each node a process of its own (pubsub_node
// for ours, test/interop/gossip_peer.mjs peer for js), both pairs pinned to the same two
// cores, the same commands, a warm-up, then a latency run (one message every 2 ms) and a burst
// of more messages than a peer's outbound bound holds. Before that, the older in-process
// figures (two routers of ours with an io thread each, two js nodes sharing one event loop;
// not like for like). Prints figures, ratios and one summary line per figure; asserts nothing.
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

// The burst of the in-process run. Its messages carry the tags 0 to 1999, below the range that the
// latency samples use.
constexpr int kMessages = 2000;
constexpr int kLatencySamples = 500;
constexpr std::size_t kSize = 256;
constexpr const char* kTopic = "bench";

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double msgs_per_s = 0;
  int delivered = 0;
};

// One node: an io thread, a host on loopback with identify, a router.
class Node {
 public:
  // The io thread starts in the initializer list, before the host exists, and the work guard keeps
  // its loop alive until there is something to run. A host or router that cannot be created is
  // reported by an exception.
  explicit Node(GossipSubConfig config) : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    auto key = std::make_shared<const libp2p::crypto::KeyPair>(libp2p::crypto::KeyPair::generate());
    auto listen = libp2p::multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
    auto h = libp2p::host::Host::create(io_.get_executor(), key, {*listen});
    if (!h) throw std::runtime_error(h.error().text());
    host_ = *h;
    // The loop is already running on its own thread here, so the service is installed through a
    // blocking call on the host instead of directly from this thread.
    libp2p::host::blocking::call(host_, [](libp2p::host::Host& self) {
      libp2p::protocol::identify::Service::install(self.shared_from_this());
      return 0;
    });
    auto r = GossipSub::create(core::Context::Background(), host_, config);
    if (!r) throw std::runtime_error(r.error().text());
    router_ = *r;
  }
  // The order matters: the router is released first, then the host is closed while the loop still
  // runs, and only then is the loop stopped. The join has to come before the members are
  // destroyed, because destroying a joinable std::thread ends the program.
  ~Node() {
    router_.reset();
    libp2p::host::blocking::close(host_);
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::shared_ptr<libp2p::host::Host> host() { return host_; }
  GossipSub& router() { return *router_; }

 private:
  // Members are initialized in this order, whatever the initializer list says: the guard needs
  // io_, and the thread must start after both.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<libp2p::host::Host> host_;
  std::shared_ptr<GossipSub> router_;
};

// Takes the vector by value because it sorts it. The index is p times the size, rounded down and
// capped at the last element: for 500 samples, p = 0.99 picks index 495 and p = 1 would give 500,
// capped to 499. An empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Reads back the big-endian tag that payload() stores in the first four bytes. Data shorter than
// that gives 0 instead of a read past the end.
std::uint32_t tag_of(const core::Bytes& data) { return data.size() < 4 ? 0 : core::load_be32(data.data()); }

core::Bytes payload(std::uint32_t tag) {
  core::Bytes data(kSize);
  core::store_be32(data.data(), tag);
  return data;
}

// Runs two nodes in this process, first one message at a time for latency, then a burst for
// throughput. Both phases share one subscription, so tags tell their messages apart. The reader's
// buffer is set to 2000 + 500 = 2500 messages, enough for both phases together.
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
  // Publishing before the routers know each other's subscription could lose the first messages.
  // The wait ends when both sides list a topic peer, or after 10 s, in which case the run goes on
  // anyway.
  while ((a.router().topic_peers(kTopic).empty() || b.router().topic_peers(kTopic).empty()) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  (*own)->cancel();

  Figures f;
  std::vector<double> lat;
  for (int i = 0; i < kLatencySamples; ++i) {
    // The top bit marks a latency sample: sample 3 has tag 0x80000003, while burst tags stay below
    // 0x80000000.
    std::uint32_t tag = 0x80000000u + static_cast<std::uint32_t>(i);
    core::Bytes data = payload(tag);
    auto t0 = std::chrono::steady_clock::now();
    if (!(*ta)->publish(core::Context::Background(), data)) break;
    // Reads until this sample's own tag comes back, so a late message from an earlier sample is
    // dropped and not timed as this one. If nothing arrives for 5 s, the sample is left out and
    // the next one starts.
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
  // Publishing has its own thread so that this one can drain the subscription at the same time.
  // The clock is already running, so the rate covers publishing as well as delivery.
  std::thread publisher([&] {
    for (int i = 0; i < kMessages; ++i) {
      core::Bytes data = payload(static_cast<std::uint32_t>(i));
      if (!(*ta)->publish(core::Context::Background(), data)) return;
    }
  });
  while (f.delivered < kMessages) {
    // The time limit is made anew for each message: it bounds a gap of 10 s between messages, not
    // the whole burst.
    core::CancellableContext c = core::WithTimeout(core::Context::Background(), 10s);
    auto m = (*sub)->next(c.ctx);
    if (!m) break;
    // Latency samples that arrive late have the top bit set and are not counted as part of the
    // burst.
    if (tag_of(m->data) < 0x80000000u) ++f.delivered;
  }
  f.msgs_per_s =
      f.delivered / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The publisher is joined before the counters are read, so they cover every publish call of the
  // burst.
  publisher.join();
  auto sa = a.router().stats();
  auto sb = b.router().stats();
  std::printf(
      "  ours: sender dropped %llu outbound RPCs; receiver dropped %llu in validation, %llu in its buffer\n",
      static_cast<unsigned long long>(sa.outbound_dropped),
      static_cast<unsigned long long>(sb.validation_dropped),
      static_cast<unsigned long long>((*sub)->dropped()));
  return f;
}

// Runs both js nodes in one child process, which prints its figures as a single JSON line. Gives
// nullopt if the package is missing or no such line comes within 180 s; *rss is written only when
// there is a result.
std::optional<Figures> run_js(long* rss) {
  const std::string dir = VREK_INTEROP_DIR;
  if (::access((dir + "/node_modules/@libp2p/gossipsub/package.json").c_str(), R_OK) != 0)
    return std::nullopt;
  vrek::test::Process js(
      {VREK_INTEROP_NODE, "gossip_peer.mjs", "bench"},
      {"BENCH_MESSAGES=" + std::to_string(kMessages), "BENCH_SIZE=" + std::to_string(kSize)}, false, dir);
  auto line =
      js.wait_line([](const std::string& l) { return l.find("\"bench\"") != std::string::npos; }, 180s);
  // Comes before the check of the line, so the child is given time to exit whether or not it
  // produced a result.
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


// --- like for like: one process per node ----------------------------------------------

constexpr int kWarmup = 500;
// At 2 ms apart, 1000 messages spread over about 2 s, so the latency run measures a lightly loaded
// link and not a queue.
constexpr int kPaced = 1000;        // one every kPacedIntervalMs
constexpr int kPacedIntervalMs = 2;
// 64-byte stamped messages, about 190 bytes framed: 2 MiB of outbound queue holds about
// 11,000; the burst is twice that.
constexpr int kBurst = 24000;
// A CPU list in the form that taskset -c takes.
constexpr const char* kCores = "0,1";

// The numbers count only if ok is true. It is set at the end of a complete run, so an early return
// leaves it false, possibly with some fields already filled.
struct ProcessFigures {
  double p50_us = 0;
  double p99_us = 0;
  double msgs_per_s = 0;
  int burst_delivered = 0;
  long rss = 0;  // both nodes
  bool ok = false;
};

// Waits for the next output line whose "event" field matches and returns it parsed. A time-out
// gives a null JSON value, which callers must test with is_null() before they read fields.
nlohmann::json wait_event(vrek::test::Process& p, const std::string& event, std::chrono::milliseconds limit) {
  auto line = p.wait_line(
      [&](const std::string& l) {
        // With exceptions turned off, text that is not JSON parses to a discarded value, so
        // ordinary log lines are passed over.
        auto j = nlohmann::json::parse(l, nullptr, false);
        return !j.is_discarded() && j.value("event", "") == event;
      },
      limit);
  if (!line) return nullptr;
  return nlohmann::json::parse(*line);
}

// Starts a node: ours (pubsub_node) or js (gossip_peer.mjs peer), pinned to kCores.
std::unique_ptr<vrek::test::Process> start_node(bool js) {
  // taskset sets the affinity and then runs the node's command, so the node's threads inherit the
  // same cores.
  std::vector<std::string> argv{"taskset", "-c", kCores};
  std::vector<std::string> env{"LISTEN_IP=127.0.0.1", "TOPIC=bench", "TOPICS=bench"};
  if (js) {
    argv.insert(argv.end(), {VREK_INTEROP_NODE, "gossip_peer.mjs", "peer"});
  } else {
    argv.push_back(VREK_PUBSUB_NODE);
  }
  // The js script is named by a relative path, so its process has to start in the interop
  // directory.
  return std::make_unique<vrek::test::Process>(argv, env, false, js ? VREK_INTEROP_DIR : ".");
}

// The two kinds of node announce themselves differently. A js node lists full addresses and the
// first is used; ours gives a port and a peer id, both as strings, from which the loopback address
// is put together.
std::string dial_address(const nlohmann::json& started) {
  if (started.contains("addrs")) return started["addrs"][0].get<std::string>();
  return "/ip4/127.0.0.1/tcp/" + started["port"].get<std::string>() + "/p2p/" +
         started["peerId"].get<std::string>();
}

// Latencies of the receiver's report from index `from` on.
std::vector<double> latencies_since(const nlohmann::json& report, std::size_t from) {
  // The reported list covers the receiver's whole life, so the index is what cuts off earlier
  // phases. An index at or past the end gives an empty vector, for which percentile() returns 0.
  std::vector<double> v;
  const auto& all = report["latencies_us"];
  for (std::size_t i = from; i < all.size(); ++i) v.push_back(all[i].get<double>());
  return v;
}

// Drives a sender and a receiver through their stdin and reads JSON events from their output. The
// phases run in order: dial, warm-up, paced latency run, burst, then memory. A missing event ends
// the run early with ok still false.
ProcessFigures run_processes(bool js) {
  ProcessFigures f;
  auto receiver = start_node(js);
  auto sender = start_node(js);
  auto rs = wait_event(*receiver, "started", 60s);
  auto ss = wait_event(*sender, "started", 60s);
  if (rs.is_null() || ss.is_null()) return f;
  sender->write_stdin(nlohmann::json({{"cmd", "dial"}, {"addr", dial_address(rs)}}).dump() + "\n");
  if (wait_event(*sender, "connected", 30s).is_null()) return f;
  std::this_thread::sleep_for(3s);  // subscriptions exchanged, meshes grafted
  auto report = [&] {
    receiver->write_stdin(nlohmann::json({{"cmd", "report"}}).dump() + "\n");
    return wait_event(*receiver, "report", 60s);
  };
  // Tells the sender to publish count messages and waits for it to say it is done. That covers
  // sending only; arrival is checked separately by delivered_until.
  auto stamped = [&](int count, int interval_ms) {
    sender->write_stdin(
        nlohmann::json({{"cmd", "stamped"}, {"topic", "bench"}, {"count", count}, {"interval_ms", interval_ms}})
            .dump() +
        "\n");
    return !wait_event(*sender, "stamped-done", 300s).is_null();
  };
  // The receiver counts every stamped message; wait until `n` arrived (or 20 s pass).
  auto delivered_until = [&](std::size_t n) {
    nlohmann::json r;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      r = report();
      if (r.is_null() || r["delivered"].get<std::size_t>() >= n) break;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  };
  if (!stamped(kWarmup, 0)) return f;
  auto warm = delivered_until(kWarmup);
  if (warm.is_null()) return f;
  // The receiver's count runs on across phases, so each phase is measured from a base. With a full
  // warm-up the base is 500, the paced run waits for 1500 and reads latencies from index 500 on.
  std::size_t base = warm["delivered"].get<std::size_t>();
  if (!stamped(kPaced, kPacedIntervalMs)) return f;
  auto paced = delivered_until(base + kPaced);
  if (paced.is_null()) return f;
  std::vector<double> lat = latencies_since(paced, base);
  f.p50_us = percentile(lat, 0.5);
  f.p99_us = percentile(lat, 0.99);
  // The base moves on to the paced run's end: from 1500, the burst waits for a total of 25,500.
  base = paced["delivered"].get<std::size_t>();
  // Taken before the command is written, so the span includes passing the command to the sender.
  // It uses the system clock because it is compared with a time stamped in another process, and
  // the epoch of a steady clock is unspecified.
  const double t0_ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  if (!stamped(kBurst, 0)) return f;
  auto burst = delivered_until(base + kBurst);
  if (burst.is_null()) return f;
  f.burst_delivered = static_cast<int>(burst["delivered"].get<std::size_t>() - base);
  // The burst's span: from the command to the receiver's last delivery (wall clock, one machine).
  double seconds = (burst["last_delivery_ns"].get<double>() - t0_ns) / 1e9;
  // If nothing of the burst arrived, the last delivery is older than the start and the span is
  // negative; the rate is then 0.
  f.msgs_per_s = seconds > 0 ? f.burst_delivered / seconds : 0;
  f.rss = burst["rss_bytes"].get<long>();
  sender->write_stdin(nlohmann::json({{"cmd", "report"}}).dump() + "\n");
  auto sr = wait_event(*sender, "report", 30s);
  if (!sr.is_null()) f.rss += sr["rss_bytes"].get<long>();
  f.ok = true;
  // Both inputs are closed before either wait, so the two processes can shut down at the same
  // time.
  sender->close_stdin();
  receiver->close_stdin();
  sender->wait(10s);
  receiver->wait(10s);
  return f;
}

// Prints one line with fields split by "|". The ratio is ours over js, so its meaning depends on
// the measure: 100 against 200 prints 0.500, which is good for a latency and bad for a rate.
void summary(const char* measure, double ours, double js, bool lower_better) {
  std::printf("summary: %s | %.1f | %.1f | %.3f | better: %s | -\n", measure, ours, js, ours / js,
              lower_better ? "lower" : "higher");
}

void like_for_like() {
  const std::string dir = VREK_INTEROP_DIR;
  if (std::getenv("VREK_BENCH_NO_JS") != nullptr ||
      ::access((dir + "/node_modules/@libp2p/gossipsub/package.json").c_str(), R_OK) != 0) {
    std::printf("like for like: skipped (npm packages of test/interop not installed)\n");
    return;
  }
  // The pairs run one after the other. They are pinned to the same two cores, so running them
  // together would make each slow the other down.
  ProcessFigures ours = run_processes(false);
  ProcessFigures js = run_processes(true);
  std::printf(
      "like for like: one process per node, both pairs on cores %s; warm-up %d, latency %d at one per %d ms, "
      "burst %d of 64 bytes\n",
      kCores, kWarmup, kPaced, kPacedIntervalMs, kBurst);
  auto line = [](const char* who, const ProcessFigures& f) {
    if (!f.ok) {
      std::printf("  %-5s failed\n", who);
      return;
    }
    std::printf("  %-5s p50 %8.1f us  p99 %8.1f us  burst %6d/%d delivered  %9.0f msgs/s  rss %ld MiB (both)\n",
                who, f.p50_us, f.p99_us, f.burst_delivered, kBurst, f.msgs_per_s, f.rss >> 20);
  };
  line("ours", ours);
  line("js", js);
  // A failed side has no usable figures to divide by, so no summary lines are printed unless both
  // runs completed.
  if (!ours.ok || !js.ok) return;
  summary("pubsub p50 publish-to-deliver us", ours.p50_us, js.p50_us, true);
  summary("pubsub p99 publish-to-deliver us", ours.p99_us, js.p99_us, true);
  summary("pubsub burst msgs/s", ours.msgs_per_s, js.msgs_per_s, false);
  summary("pubsub burst delivered", ours.burst_delivered, js.burst_delivered, false);
  // The shift drops fractions of a MiB before the ratio is taken, so the ratio is one of whole
  // MiB.
  summary("pubsub rss MiB (two nodes)", static_cast<double>(ours.rss >> 20), static_cast<double>(js.rss >> 20),
          true);
}

}  // namespace

int main() {
  // Runs before the first node is made, since each node generates a key pair as it starts.
  libp2p::crypto::ensure_sodium();
  Figures ours = run_ours();
  long ours_rss = vrek::bench::resident_bytes();
  std::printf("pubsub two nodes over loopback, %zu-byte messages, %d latency samples, %d for throughput\n",
              kSize, kLatencySamples, kMessages);
  std::printf(
      "  ours  (ours <-> ours): p50 %8.1f us  p99 %8.1f us  %9.0f msgs/s  (%d delivered)  rss %ld MiB (both "
      "nodes)\n",
      ours.p50_us, ours.p99_us, ours.msgs_per_s, ours.delivered, ours_rss >> 20);
  long js_rss = 0;
  // The variable only has to be set; its value is not looked at. like_for_like() tests the same
  // variable.
  auto js = std::getenv("VREK_BENCH_NO_JS") ? std::nullopt : run_js(&js_rss);
  if (!js) {
    std::printf(
        "  js    (js <-> js):     skipped (npm packages of test/interop not installed, or js failed)\n");
    // The run with one process per node does its own checks, so it is called on this path as well.
    like_for_like();
    return 0;
  }
  std::printf(
      "  js    (js <-> js):     p50 %8.1f us  p99 %8.1f us  %9.0f msgs/s  (%d delivered)  rss %ld MiB (both "
      "nodes)\n",
      js->p50_us, js->p99_us, js->msgs_per_s, js->delivered, js_rss >> 20);
  // Below 1 is better for ours in the latencies and memory, above 1 in the message rate.
  std::printf("  ratio ours/js: p50 %.3f  p99 %.3f  msgs/s %.2f  rss %.3f (in one process each: not like for like)\n",
              ours.p50_us / js->p50_us, ours.p99_us / js->p99_us, ours.msgs_per_s / js->msgs_per_s,
              static_cast<double>(ours_rss) / static_cast<double>(js_rss));
  like_for_like();
  return 0;
}
