// bench/coordinator/coordinator_bench.cpp: figures for vrek-coordinator over loopback: claims
// per second from 20 concurrent agents using the node's own client (distinct tasks, and all
// agents racing for the same tasks), and the status page's render time with 10,000
// escalations in the database. The database lives in a temporary directory with the
// server's own durability settings (WAL, synchronous=FULL). Prints only.
#include <fmt/format.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "coordinator/page.hpp"
#include "coordinator/server.hpp"
#include "coordinator/store.hpp"
#include "core/context.hpp"
#include "core/time.hpp"
#include "tolm/client.hpp"

namespace {

using namespace vrek;
using namespace vrek::coordinator;
using Clock = std::chrono::steady_clock;

constexpr int kAgents = 20;
constexpr int kClaimsPerAgent = 250;
constexpr int kContendedTasks = 250;
constexpr int kEscalations = 10'000;
constexpr int kRenders = 50;
constexpr const char* kKey = "bench-key";

// Uses steady_clock, so a change of the wall clock during a run cannot bend a figure.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the samples by value because it sorts them, then converts seconds to milliseconds. The
// vector must not be empty. With an even count the upper of the two middle samples is used: for 50
// renders that is index 25, the 26th smallest.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2] * 1e3;
}

// One coordinator in this process, with its own database directory and a thread that serves
// requests. Each benchmark builds a fresh one, so claims from one do not reach the next.
struct Running {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Server> server;
  std::thread thread;

  Running() {
    // mkdtemp writes the unique suffix over the X's in place, so it needs a mutable string, and
    // that same string is then the directory's path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrek-coordinator-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    store = std::move(Store::Open(dir / "c.db").value());
    RepositoryRecord r;
    // The claims and status updates below all name project 1, this record's id.
    r.project_id = 1;
    r.owner = "acme";
    r.repository = "widgets";
    r.name = "acme/widgets";
    r.git_url = "https://github.com/acme/widgets.git";
    r.branch = "main";
    r.ready_to_claim = true;
    (void)store->add_repository(r);
    ServerOptions options;
    // Port 0 lets the system pick a free port; url() and the raw HTTP client ask the server which
    // one it got.
    options.port = 0;
    options.api_key = kKey;
    options.log_requests = false;
    server = std::move(Server::Bind(*store, options).value());
    thread = std::thread([this] { (void)server->serve(); });
  }
  ~Running() {
    // The order matters. serve() has to return before join() can, the server goes before the store
    // it was bound to, and the directory is removed last, once the store no longer uses the
    // database file.
    server->stop();
    thread.join();
    server.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

// Every agent claims tasks of its own: each request commits one claim.
void bench_distinct_claims() {
  Running c;
  const auto client = tolm::NewTolmClient(c.url(), kKey);
  const auto ctx = core::Context::Background();
  // One count for each agent and one for this thread, so no agent sends a request until all the
  // threads exist and thread creation stays out of the timing.
  std::latch start(kAgents + 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> agents;
  for (int a = 0; a < kAgents; ++a) {
    agents.emplace_back([&, a] {
      start.arrive_and_wait();
      for (int i = 0; i < kClaimsPerAgent; ++i) {
        // The ids do not overlap: agent 0 claims tasks 1 to 250, agent 1 claims 251 to 500, and
        // agent 19 ends at 5000. A failed claim still counts in the rate's total, which is why
        // failures are printed beside it.
        if (!client.ClaimTask(ctx, 1, a * kClaimsPerAgent + i + 1, "agent-" + std::to_string(a))) ++failures;
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  for (auto& t : agents) t.join();
  const double s = seconds_since(t0);
  const int total = kAgents * kClaimsPerAgent;
  fmt::print("claims, {} agents, distinct tasks: {} claims in {:.2f} s = {:.0f} claims/s ({} failed)\n",
             kAgents, total, s, total / s, failures.load());
}

// All agents race for the same tasks: one wins each, the others get 409.
void bench_contended_claims() {
  Running c;
  const auto client = tolm::NewTolmClient(c.url(), kKey);
  const auto ctx = core::Context::Background();
  std::latch start(kAgents + 1);
  std::atomic<int> won{0};
  std::vector<std::thread> agents;
  for (int a = 0; a < kAgents; ++a) {
    agents.emplace_back([&, a] {
      start.arrive_and_wait();
      // The agents walk the same ids in the same order, which keeps them colliding. That makes 20
      // x 250 = 5000 requests, of which 250 should win.
      for (int task = 1; task <= kContendedTasks; ++task) {
        if (client.ClaimTask(ctx, 1, task, "agent-" + std::to_string(a))) ++won;
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  for (auto& t : agents) t.join();
  const double s = seconds_since(t0);
  const int total = kAgents * kContendedTasks;
  fmt::print("claims, {} agents, same tasks: {} requests in {:.2f} s = {:.0f} requests/s, {} won (want {})\n",
             kAgents, total, s, total / s, won.load(), kContendedTasks);
}

void bench_page() {
  Running c;
  const auto t0 = Clock::now();
  const std::int64_t now = core::unix_now();
  for (int i = 0; i < kEscalations; ++i) {
    StatusRecord u;
    u.project_id = 1;
    // Tasks 1 to 500 get 20 escalations each. As 500 is a multiple of 20, a task keeps the same
    // agent throughout: task 1 comes from i = 0, 500, 1000 and so on, each time agent-0.
    u.task_id = i % 500 + 1;
    u.agent_id = "agent-" + std::to_string(i % 20);
    u.status = "escalated";
    u.updated_at = now;
    // Receipt times are one second apart, from now - 10000 for the first to now - 1 for the last,
    // so no two rows tie when sorted by age.
    u.received_at = now - (kEscalations - i);
    // The angle brackets and the ampersand are characters that HTML text has to escape.
    u.escalation_reason =
        "I am stuck on <step " + std::to_string(i) + ">: the tests need a human to look & decide.";
    u.conversation_length = i % 10 + 1;
    u.results_json = "{}";
    (void)c.store->record_status(std::move(u));
  }
  const double seed_s = seconds_since(t0);
  fmt::print("seeding: {} status updates in {:.2f} s = {:.0f} updates/s (store only, one commit each)\n",
             kEscalations, seed_s, kEscalations / seed_s);

  std::vector<double> render, http;
  std::size_t bytes = 0;
  for (int i = 0; i < kRenders; ++i) {
    // The time covers the database queries as well as building the HTML.
    const auto r0 = Clock::now();
    auto data = load_page_data(*c.store);
    const std::string html = render_page(data.value(), core::unix_now(), 10);
    render.push_back(seconds_since(r0));
    bytes = html.size();
  }
  // For comparison: one page that listed every escalation.
  std::vector<double> whole;
  std::size_t whole_bytes = 0;
  for (int i = 0; i < 5; ++i) {
    const auto r0 = Clock::now();
    auto data = load_page_data(*c.store).value();
    // Replaces the list that load_page_data filled with one fetched at a limit of 10,000, so the
    // extra query is part of this time too.
    data.escalations = c.store->escalations(kEscalations).value();
    const std::string html = render_page(data, core::unix_now(), 10);
    whole.push_back(seconds_since(r0));
    whole_bytes = html.size();
  }
  httplib::Client raw("127.0.0.1", c.server->port());
  for (int i = 0; i < kRenders; ++i) {
    const auto r0 = Clock::now();
    auto res = raw.Get("/");
    http.push_back(seconds_since(r0));
    if (!res || res->status != 200) fmt::print("page request failed\n");
  }
  fmt::print(
      "page with {} escalations (newest {} shown): query + render median {:.2f} ms, GET / median {:.2f} ms, "
      "{} bytes\n",
      kEscalations, kPageRowLimit, median_ms(render), median_ms(http), bytes);
  fmt::print("page listing all {} escalations: query + render median {:.2f} ms, {} bytes\n", kEscalations,
             median_ms(whole), whole_bytes);
}

}  // namespace

int main() {
  bench_distinct_claims();
  bench_contended_claims();
  bench_page();
  return 0;
}
