// bench/http/http_bench.cpp: what keeping connections saves: sequential calls to a loopback
// stand-in through one client (connections reused) and through a new client per call (a new
// connection each time), and a JSON answer whose body the server holds open.
#include <benchmark/benchmark.h>

#include "core/context.hpp"
#include "http/client.hpp"
#include "support/raw_server.hpp"
#include "support/recording_server.hpp"

namespace {

using vrek::core::Context;
using vrek::http::BodyReading;
using vrek::http::Client;
using vrek::http::Request;

vrek::test::RecordingServer& server() {
  static vrek::test::RecordingServer s;
  static const bool configured = [] {
    s.set_handler(vrek::test::RecordingServer::reply_with(
        vrek::test::Reply{200, {}, R"({"repositories":[]})", "application/json"}));
    return true;
  }();
  (void)configured;
  return s;
}

void check(benchmark::State& state, const vrek::core::Result<vrek::http::Response>& r) {
  if (!r || r->status != 200) state.SkipWithError("call failed");
}

void BM_OneClientKeepsItsConnection(benchmark::State& state) {
  const Client client;
  const Request req{"GET", server().base_url() + "/api/vrek/active-repos", {}, ""};
  for (auto _ : state) check(state, client.Do(Context::Background(), req));
  server().clear_requests();
}
BENCHMARK(BM_OneClientKeepsItsConnection)->UseRealTime();

void BM_NewClientPerCall(benchmark::State& state) {
  const Request req{"GET", server().base_url() + "/api/vrek/active-repos", {}, ""};
  for (auto _ : state) {
    const Client client;
    check(state, client.Do(Context::Background(), req));
  }
  server().clear_requests();
}
BENCHMARK(BM_NewClientPerCall)->UseRealTime();

// The server sends the JSON value and keeps the body open: the call ends with the value.
void BM_FirstJsonValueOfAHeldOpenBody(benchmark::State& state) {
  vrek::test::RawServer held("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"response\":\"plan\"}",
                             false);
  const Client client;
  Request req{"POST", held.base_url() + "/api/generate", {{"Content-Type", "application/json"}}, "{}"};
  req.reading = [](int) { return BodyReading::kFirstJsonValue; };
  for (auto _ : state) check(state, client.Do(Context::Background(), req));
}
BENCHMARK(BM_FirstJsonValueOfAHeldOpenBody)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
