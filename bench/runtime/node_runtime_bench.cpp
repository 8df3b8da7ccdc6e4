// bench/runtime/node_runtime_bench.cpp: how long the vrek-node binary takes from exec to its
// third ready line, and its resident memory when idle with 5 peers, beside a js-libp2p node
// (tcp, noise, yamux, identify, ping, mdns, gossipsub) in the same mesh. Everything runs in
// network namespaces of its own. Prints figures only.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/node_env.hpp"
#include "e2e/process.hpp"
#include "libp2p/discovery/netns_lab.hpp"

using namespace std::chrono_literals;
using vrek::test::netns_exec;
using vrek::test::node_env;
using vrek::test::Process;
using vrek::testing::NetnsLab;
namespace fs = std::filesystem;

namespace {

constexpr int kStartRuns = 20;
constexpr const char* kThirdReadyLine = "🎯 Corvelle collaborative reasoning enabled";

// Resident set size in KiB, from /proc.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// Exec to the third ready line, the node alone in a namespace with multicast on loopback.
// The bench enters the namespace itself so that nothing but the binary runs between fork
// and the line.
void startup_time(const fs::path& dir) {
  NetnsLab lab(0, NetnsLab::Options{.loopback_multicast = true});
  const int n = lab.add_unwired_node();
  int fd = ::open(("/run/netns/" + lab.ns(n)).c_str(), O_RDONLY | O_CLOEXEC);
  if (!lab.ok() || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::printf("startup: skipped (%s)\n", lab.ok() ? "cannot enter the namespace" : lab.error().c_str());
    return;
  }
  ::close(fd);
  std::vector<double> ms;
  for (int i = 0; i < kStartRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Process p({VREK_NODE_BINARY}, node_env(dir));
    auto line = p.wait_line([](const std::string& l) { return l == kThirdReadyLine; }, 10s);
    const auto end = std::chrono::steady_clock::now();
    p.signal(SIGKILL);
    p.wait(5s);
    if (!line) {
      std::printf("startup: run %d did not reach the ready lines:\n%s%s\n", i, p.out().c_str(),
                  p.err().c_str());
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::printf("startup (exec to third ready line, %d runs): p50 %.1f ms, p90 %.1f ms, max %.1f ms\n",
              kStartRuns, percentile(ms, 0.5), percentile(ms, 0.9), *std::max_element(ms.begin(), ms.end()));
}

// Five of our nodes and one js node on one bridge; every node ends up with 5 peers.
void idle_memory(const fs::path& dir) {
  const fs::path interop = VREK_INTEROP_DIR;
  const bool with_js = fs::exists(interop / "node_modules");
  NetnsLab lab(6);
  if (!lab.ok()) {
    std::printf("idle memory: skipped (%s)\n", lab.error().c_str());
    return;
  }
  std::vector<std::unique_ptr<Process>> ours;
  std::unique_ptr<Process> js;
  for (int i = 0; i < 6; ++i) {
    if (i == 1 && with_js) {
      js = std::make_unique<Process>(
          netns_exec(lab.ns(i), {VREK_INTEROP_NODE, (interop / "mesh_peer.mjs").string(), "vrek-peer-discovery.local"}),
          std::vector<std::string>{}, false, interop.string());
      continue;
    }
    ours.push_back(std::make_unique<Process>(netns_exec(lab.ns(i), {VREK_NODE_BINARY}), node_env(dir)));
  }
  const int peers = static_cast<int>(ours.size()) + (js ? 1 : 0) - 1;
  const std::string want = "📊 Status: " + std::to_string(peers) + " connected peers";
  // The status line comes every 30 s; the mesh has settled by the one that counts everyone.
  auto seen = ours[0]->wait_line([&](const std::string& l) { return l == want; }, 75s);
  if (!seen) {
    std::printf("idle memory: node 0 never reported %d peers\n", peers);
    return;
  }
  std::this_thread::sleep_for(5s);  // idle: a few heartbeats after the mesh formed
  std::vector<long> rss;
  for (auto& p : ours) rss.push_back(rss_kib(p->pid()));
  std::sort(rss.begin(), rss.end());
  std::printf("idle memory with %d peers: ours median %.1f MiB (min %.1f, max %.1f)", peers,
              static_cast<double>(rss[rss.size() / 2]) / 1024, static_cast<double>(rss.front()) / 1024,
              static_cast<double>(rss.back()) / 1024);
  if (js) {
    const long js_rss = rss_kib(js->pid());
    std::printf(", js-libp2p %.1f MiB, ratio ours/js %.3f\n", static_cast<double>(js_rss) / 1024,
                static_cast<double>(rss[rss.size() / 2]) / static_cast<double>(js_rss));
    js->close_stdin();
    js->wait(10s);
  } else {
    std::printf(" (js-libp2p skipped: npm packages of test/interop not installed)\n");
  }
}

}  // namespace

int main() {
  if (!vrek::testing::can_make_lab()) {
    std::printf("node_runtime: skipped (needs root for network namespaces)\n");
    return 0;
  }
  char tmpl[] = "/tmp/vrek-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  std::ofstream(dir / "gh-token") << "\n";
  idle_memory(dir);
  startup_time(dir);  // last: it moves this process into a namespace of its own
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
