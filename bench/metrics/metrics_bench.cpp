// bench/metrics/metrics_bench.cpp: the cost of a counter increment and a histogram
// observation on the counting thread (one thread, and four threads on one counter), the
// rendering of a whole scrape, and scrapes per second over loopback. Prints figures only.
#include <benchmark/benchmark.h>

#include <chrono>

#include "metrics/instruments.hpp"
#include "metrics/server.hpp"
#include "support/http_probe.hpp"

namespace {

using namespace vrek::metrics;

// The static counter is shared by the benchmark's threads, so the four-thread run measures
// increments that contend for one object.
void BM_CounterAdd(benchmark::State& state) {
  static Counter shared;
  for (auto _ : state) shared.add(1460);
  benchmark::DoNotOptimize(shared.value());
}
BENCHMARK(BM_CounterAdd)->Threads(1)->Threads(4)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  static DurationHistogram h;
  // Each thread keeps its own duration and moves it by 7,919 ns per pass, so successive
  // observations differ: 123,456 ns, then 131,375 ns, then 139,294 ns.
  std::chrono::nanoseconds d{123456};
  for (auto _ : state) {
    h.observe(d);
    d += std::chrono::nanoseconds(7919);
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(4)->UseRealTime();

MeshReading sample_mesh() {
  MeshReading m;
  m.connected_peers = 5;
  m.connections = 5;
  m.streams = 15;
  m.mesh_peers = {{"vrek/coordination/v1", 5}, {"corvelle/meta-discussion/v1", 5}};
  m.topic_peers = m.mesh_peers;
  m.router_dropped = {{"duplicate", 10}, {"invalid", 0}};
  return m;
}

const std::array<std::string, kChannels> kTopics = {"vrek/coordination/v1", "corvelle/meta-discussion/v1"};

// Building the families and rendering them are both timed; the mesh reading is made once, outside
// the loop. The size of the last text is reported as the "bytes" counter.
void BM_RenderScrape(benchmark::State& state) {
  const auto mesh = sample_mesh();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = render(node_families(kTopics, mesh, {}));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderScrape);

void BM_ScrapeOverLoopback(benchmark::State& state) {
  const auto mesh = sample_mesh();
  // Port 0 lets the system pick a free port, which is read back below. The handler holds mesh by
  // reference, so mesh must be declared before the server in order to outlive it.
  auto server = Server::start(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                              [&mesh] { return render(node_families(kTopics, mesh, {})); });
  if (!server) {
    state.SkipWithError(server.error().text().c_str());
    return;
  }
  const int port = (*server)->local_endpoint().port();
  for (auto _ : state) {
    auto answer = vrek::test::http_exchange("127.0.0.1", port, "GET /metrics HTTP/1.1\r\n\r\n");
    if (!answer) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("no answer");
      break;
    }
  }
}
// Real time is used because the calling thread spends part of each exchange waiting for the
// server's answer.
BENCHMARK(BM_ScrapeOverLoopback)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
