// bench/pubsub/pubsub_cluster_bench.cpp: clusters of 10 and 50 nodes, one process per node
// and each in a network namespace of its own on one bridge: ours (pubsub_node) and js-libp2p
// (test/interop/gossip_peer.mjs) side by side. Every node dials up to three earlier ones;
// after the meshes settle each node publishes stamped messages. Prints delivery latency
// (p50/p99 over every delivery), duplicate copies per message and node, resident memory per
// node, and the ratios. Needs root (skips without); asserts nothing.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.hpp"
#include "libp2p/discovery/netns_lab.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Starts a cluster of node processes for each size, drives them through JSON lines on stdin and
// turns their reports into figures. run does this for one implementation: it launches the nodes,
// collects their addresses from the "started" events, then sends dial, "stamped" and "report"
// commands in that order. Each stage relies on the one before: dialing needs the addresses, and
// publishing needs the connections. main calls run for ours and, when the js packages are present,
// for js, and prints ratios only when both results have ok set.
constexpr int kPerNode = 10;
constexpr int kIntervalMs = 100;
constexpr const char* kTopic = "vrek/coordination/v1";

// An early return from run leaves ok false, so the zeros here are not taken for measurements.
struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double duplicates_per_message = 0;
  double rss_mib = 0;
  // A fraction, where 1 means each message reached every node except its publisher; print scales
  // it to percent.
  double delivered_share = 0;
  double dropped = 0;  // ours: RPCs and messages dropped by the queue bounds, all nodes
  bool ok = false;
};

// Parses without exceptions, so log lines that are not JSON are passed over. The is_object test
// comes before value(), which throws on arrays and numbers. A timeout gives a null json, which
// callers test with is_null().
json wait_event(vrek::test::Process& p, const std::string& event, std::chrono::milliseconds limit) {
  auto line = p.wait_line(
      [&](const std::string& l) {
        auto j = json::parse(l, nullptr, false);
        return !j.is_discarded() && j.is_object() && j.value("event", "") == event;
      },
      limit);
  return line ? json::parse(*line) : json();
}

Figures run(int nodes, bool js) {
  Figures f;
  vrek::testing::NetnsLab lab(nodes, vrek::testing::NetnsLab::Options{.ip4 = true, .ip6 = false});
  if (!lab.ok()) {
    std::printf("  lab: %s\n", lab.error().c_str());
    return f;
  }
  std::vector<std::unique_ptr<vrek::test::Process>> procs;
  std::vector<std::string> addrs;
  // All processes are launched before any is waited for, so their start-up times overlap.
  for (int i = 0; i < nodes; ++i) {
    std::vector<std::string> argv = {"ip", "netns", "exec", lab.ns(i)};
    if (js) {
      argv.insert(argv.end(), {VREK_INTEROP_NODE, "gossip_peer.mjs", "peer"});
    } else {
      argv.push_back(VREK_PUBSUB_NODE);
    }
    std::vector<std::string> env = {"LISTEN_IP=" + lab.ip4(i), "TOPICS=" + std::string(kTopic),
                                    "TOPIC=" + std::string(kTopic)};
    procs.push_back(std::make_unique<vrek::test::Process>(argv, env, false, VREK_INTEROP_DIR));
  }
  for (int i = 0; i < nodes; ++i) {
    json started = wait_event(*procs[static_cast<std::size_t>(i)], "started", 60s);
    if (started.is_null()) {
      std::printf("  node %d did not start: %s\n", i, procs[static_cast<std::size_t>(i)]->err().c_str());
      return f;
    }
    std::string port;
    if (js) {
      std::string a = started["addrs"][0].get<std::string>();
      port = a.substr(a.find("/tcp/") + 5);
      port = port.substr(0, port.find('/'));
    } else {
      port = started["port"].get<std::string>();
    }
    addrs.push_back("/ip4/" + lab.ip4(i) + "/tcp/" + port + "/p2p/" + started["peerId"].get<std::string>());
  }
  // The fixed seed gives ours and js the same dial graph at the same cluster size.
  std::mt19937 rng(7);
  // Node 0 dials nobody, node 1 dials node 0, node 2 dials both earlier ones, and from node 3 on
  // each picks three distinct earlier nodes. Since each later node links back to an earlier one,
  // the graph is connected once the dials succeed.
  for (int i = 1; i < nodes; ++i) {
    std::vector<int> earlier(static_cast<std::size_t>(i));
    for (int k = 0; k < i; ++k) earlier[static_cast<std::size_t>(k)] = k;
    std::shuffle(earlier.begin(), earlier.end(), rng);
    for (std::size_t k = 0; k < std::min<std::size_t>(3, earlier.size()); ++k)
      procs[static_cast<std::size_t>(i)]->write_stdin(
          json({{"cmd", "dial"}, {"addr", addrs[static_cast<std::size_t>(earlier[k])]}}).dump() + "\n");
  }
  std::this_thread::sleep_for(5s);  // connections, subscriptions and a few heartbeats of mesh upkeep
  for (auto& p : procs)
    p->write_stdin(
        json({{"cmd", "stamped"}, {"topic", kTopic}, {"count", kPerNode}, {"interval_ms", kIntervalMs}})
            .dump() +
        "\n");
  for (auto& p : procs) wait_event(*p, "stamped-done", 60s);
  // Gives messages still in flight time to arrive before the counts are read.
  std::this_thread::sleep_for(2s);
  std::vector<double> latencies;
  double duplicates = 0;
  double rss = 0;
  std::size_t delivered = 0;
  double dropped = 0;
  for (auto& p : procs) {
    p->write_stdin(json({{"cmd", "report"}}).dump() + "\n");
    json r = wait_event(*p, "report", 30s);
    // A node without a report adds no deliveries, which lowers delivered_share.
    if (r.is_null()) continue;
    auto l = r["latencies_us"].get<std::vector<double>>();
    latencies.insert(latencies.end(), l.begin(), l.end());
    delivered += l.size();
    // The js report counts all copies received, so the first deliveries are subtracted; ours
    // reports the duplicates directly.
    duplicates +=
        js ? r["copies"].get<double>() - static_cast<double>(l.size()) : r["duplicates"].get<double>();
    rss += r["rss_bytes"].get<double>();
    dropped += r.value("dropped", 0.0);
    if (r.value("dropped", 0.0) > 0)
      std::printf("    node dropped: %s outbound, %s in validation, %s in its subscription\n",
                  r["dropped_outbound"].dump().c_str(), r["dropped_validation"].dump().c_str(),
                  r["dropped_subscription"].dump().c_str());
  }
  // Every stdin is closed before the first wait, so the nodes shut down side by side.
  for (auto& p : procs) p->close_stdin();
  for (auto& p : procs) p->wait(10s);
  if (latencies.empty()) return f;
  std::sort(latencies.begin(), latencies.end());
  // Takes the sample at index q * n, rounded down and capped at the last one. With 900 samples p50
  // is index 450 and p99 index 891.
  auto pct = [&](double q) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
  };
  double messages = static_cast<double>(nodes) * kPerNode;
  f.p50_us = pct(0.5);
  f.p99_us = pct(0.99);
  // 10 nodes publish 100 messages, so the divisor is 100 * 10 = 1000, and 2000 duplicates give
  // 2.0.
  f.duplicates_per_message = duplicates / (messages * nodes);
  f.rss_mib = rss / nodes / (1 << 20);
  // A publisher does not count its own messages: for 10 nodes full delivery is 100 * 9 = 900.
  f.delivered_share = static_cast<double>(delivered) / (messages * (nodes - 1));
  f.dropped = dropped;
  f.ok = true;
  return f;
}

void print(const char* who, int nodes, const Figures& f) {
  if (!f.ok) {
    std::printf("  %-4s %2d nodes: failed\n", who, nodes);
    return;
  }
  std::printf(
      "  %-4s %2d nodes: delivered %5.1f%%  latency p50 %8.1f us  p99 %9.1f us  duplicates/msg/node %5.2f  "
      "rss/node %6.1f MiB  dropped %.0f\n",
      who, nodes, 100 * f.delivered_share, f.p50_us, f.p99_us, f.duplicates_per_message, f.rss_mib,
      f.dropped);
}

}  // namespace

int main(int argc, char** argv) {
  if (!vrek::testing::can_make_lab()) {
    std::printf("pubsub_cluster: skipped (needs root and ip(8) for namespaces)\n");
    return 0;
  }
  bool have_js = ::access(VREK_INTEROP_DIR "/node_modules/@libp2p/gossipsub/package.json", R_OK) == 0;
  std::vector<int> sizes = {10, 50};
  // An argument replaces both default sizes with a single one.
  if (argc > 1) sizes = {std::atoi(argv[1])};
  std::printf(
      "pubsub cluster, one process per node in namespaces on a bridge, %d messages per node every %d ms "
      "(D 6: aim duplicates/msg/node <= %.1f)\n",
      kPerNode, kIntervalMs, (6 - 2) / 2.0 + 1);
  for (int n : sizes) {
    Figures ours = run(n, false);
    print("ours", n, ours);
    if (!have_js) {
      std::printf("  js   skipped (npm packages of test/interop not installed)\n");
      continue;
    }
    Figures js = run(n, true);
    print("js", n, js);
    if (ours.ok && js.ok)
      std::printf("  ratio ours/js, %d nodes: p50 %.3f  p99 %.3f  duplicates %.2f  rss %.3f\n", n,
                  ours.p50_us / js.p50_us, ours.p99_us / js.p99_us,
                  ours.duplicates_per_message / js.duplicates_per_message, ours.rss_mib / js.rss_mib);
  }
  return 0;
}
