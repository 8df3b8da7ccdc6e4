// bench/mdns/mdns_bench.cpp: mDNS discovery in lab namespaces on one bridge. Prints the time
// from start to a full mesh for 2 and 10 nodes, ours and js-libp2p (@libp2p/mdns, default 10 s
// query interval) side by side, and the packets and bytes per minute that one idle node sends
// once its start-up is over. Figures only; needs root (skips without).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "interop/mdns_js_peer.hpp"
#include "libp2p/discovery/mdns_node.hpp"
#include "peer_discovery/mdns.hpp"

using namespace std::chrono_literals;
using namespace vrek;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr auto kMeshLimit = 60s;

struct MeshTime {
  double from_first = -1;  // from the first node's start
  double from_last = -1;   // from the last node's start (as the js figure is taken)
};

// From the NewMDNSDiscovery calls to every host having n-1 peers; -1 on time-out.
MeshTime ours_to_mesh(int n) {
  testing::NetnsLab lab(n);
  if (!lab.ok()) return {};
  std::vector<std::unique_ptr<testing::NetnsHost>> hosts;
  for (int i = 0; i < n; ++i) hosts.push_back(std::make_unique<testing::NetnsHost>(lab.ns(i)));
  std::vector<std::shared_ptr<peer_discovery::MDNSDiscovery>> nodes;
  MeshTime took;
  {
    testing::StdoutCapture quiet;
    auto start = std::chrono::steady_clock::now();
    for (auto& h : hosts) {
      auto d = peer_discovery::NewMDNSDiscovery(core::Context::Background(), h->host(), "");
      if (!d) return {};
      nodes.push_back(*d);
    }
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kMeshLimit) {
      std::size_t least = static_cast<std::size_t>(n);
      for (auto& h : hosts) least = std::min(least, libp2p::host::blocking::peers(h->host()).size());
      if (least >= static_cast<std::size_t>(n - 1)) {
        took.from_first = Seconds(std::chrono::steady_clock::now() - start).count();
        took.from_last = Seconds(std::chrono::steady_clock::now() - last).count();
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    for (auto& d : nodes) (void)d->Close();
  }
  return took;
}

// Seconds from the last js peer's "started" to every js peer having connected to n-1 others.
double js_to_mesh(int n) {
  testing::NetnsLab lab(n, {.ip4 = true, .ip6 = false});
  if (!lab.ok()) return -1;
  std::vector<std::unique_ptr<testing::JsPeer>> peers;
  for (int i = 0; i < n; ++i) {
    peers.push_back(
        std::make_unique<testing::JsPeer>(VREK_INTEROP_DIR, lab.ns(i), "vrek-peer-discovery.local", "dial"));
  }
  for (auto& p : peers) {
    if (!p->id()) return -1;
  }
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kMeshLimit) {
    bool all = true;
    for (auto& p : peers)
      all = all && p->peers_in("connected", 5ms).size() >= static_cast<std::size_t>(n - 1);
    if (all) return Seconds(std::chrono::steady_clock::now() - start).count();
  }
  return -1;
}

struct Traffic {
  double packets_per_minute = 0;
  double bytes_per_minute = 0;
};

// What a sniffer in a second namespace hears from one node alone on the link, over `window`,
// after `warmup` (ours doubles its query interval up to one minute after start).
template <class Start>
Traffic idle_traffic(Start start_node, std::chrono::seconds warmup, std::chrono::seconds window, bool ip6) {
  testing::NetnsLab lab(2, {.ip4 = true, .ip6 = ip6});
  if (!lab.ok()) return {};
  auto node = start_node(lab.ns(0));
  std::this_thread::sleep_for(warmup);
  testing::RawMdns v4(lab.ns(1));
  std::optional<testing::RawMdns> v6;
  if (ip6) v6.emplace(lab.ns(1), true);
  testing::RawMdns::Received r6;
  std::thread t6([&] {
    if (v6) r6 = v6->receive_for(window);
  });
  auto r4 = v4.receive_for(window);
  t6.join();
  double minutes = Seconds(window).count() / 60.0;
  return {static_cast<double>(r4.packets + r6.packets) / minutes,
          static_cast<double>(r4.bytes + r6.bytes) / minutes};
}

std::chrono::seconds env_seconds(const char* name, std::chrono::seconds fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::chrono::seconds(std::atoi(v)) : fallback;
}

}  // namespace

int main() {
  if (!testing::can_make_lab()) {
    std::printf("mdns_bench: skipped (needs root and ip(8) for namespaces)\n");
    return 0;
  }
  bool js = ::access(VREK_INTEROP_DIR "/node_modules/@libp2p/mdns/package.json", R_OK) == 0;
  if (!js) std::printf("mdns_bench: js side skipped (npm packages of test/interop not installed)\n");
  for (int n : {2, 10}) {
    std::vector<MeshTime> ours;
    for (int run = 0; run < 3; ++run) ours.push_back(ours_to_mesh(n));
    std::sort(ours.begin(), ours.end(),
              [](const MeshTime& a, const MeshTime& b) { return a.from_last < b.from_last; });
    double theirs = js ? js_to_mesh(n) : -1;
    std::printf(
        "mdns_bench: %2d nodes, last start to full mesh: ours %.3f s (median of 3; min %.3f, max %.3f; %.3f "
        "s "
        "from the first start)",
        n, ours[1].from_last, ours[0].from_last, ours[2].from_last, ours[1].from_first);
    if (theirs > 0) {
      std::printf(", js %.3f s, js/ours %.2fx\n", theirs, theirs / ours[1].from_last);
    } else {
      std::printf(", js %s\n", js ? "did not finish" : "skipped");
    }
    std::fflush(stdout);
  }
  // VREK_MDNS_BENCH_WARMUP / _WINDOW (seconds) shorten the idle run for a quick look.
  auto warmup = env_seconds("VREK_MDNS_BENCH_WARMUP", 65s);
  auto window = env_seconds("VREK_MDNS_BENCH_WINDOW", 60s);
  Traffic theirs;
  std::thread js_idle([&] {
    if (!js) return;
    theirs = idle_traffic(
        [](const std::string& ns) {
          return std::make_unique<testing::JsPeer>(VREK_INTEROP_DIR, ns, "vrek-peer-discovery.local", "dial");
        },
        warmup, window, false);
  });
  Traffic ours4 = idle_traffic(
      [](const std::string& ns) {
        auto n = std::make_unique<testing::MdnsNode>(ns, "vrek-peer-discovery.local",
                                                     libp2p::discovery::mdns::ServiceOptions{},
                                                     std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"});
        (void)n->start();
        return n;
      },
      warmup, window, false);
  Traffic ours46 = idle_traffic(
      [](const std::string& ns) {
        auto n = std::make_unique<testing::MdnsNode>(ns);
        (void)n->start();
        return n;
      },
      warmup, window, true);
  js_idle.join();
  std::printf("mdns_bench: idle node alone on the link, after %llds, over %llds:\n",
              static_cast<long long>(warmup.count()), static_cast<long long>(window.count()));
  std::printf("mdns_bench:   ours IPv4 only      %6.1f packets/min %8.0f bytes/min\n",
              ours4.packets_per_minute, ours4.bytes_per_minute);
  std::printf("mdns_bench:   ours IPv4 and IPv6  %6.1f packets/min %8.0f bytes/min\n",
              ours46.packets_per_minute, ours46.bytes_per_minute);
  if (js) {
    std::printf(
        "mdns_bench:   js IPv4             %6.1f packets/min %8.0f bytes/min (js/ours IPv4 %.1fx packets)\n",
        theirs.packets_per_minute, theirs.bytes_per_minute,
        ours4.packets_per_minute > 0 ? theirs.packets_per_minute / ours4.packets_per_minute : 0.0);
  }
  return 0;
}
