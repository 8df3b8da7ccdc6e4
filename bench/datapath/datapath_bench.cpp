// bench/datapath/datapath_bench.cpp: the data path of two of our hosts beside two js-libp2p
// peers, over loopback TCP + Noise + yamux, in the same run: one-stream bulk, 64 streams x
// 4 MiB echo, connection set-ups per second, ping round trips, and CPU seconds per GiB on
// both sides; plus ChaCha20-Poly1305 sealing on one core as the ceiling. Each side is its own
// process (the server a child: ours is this binary with --serve, js is test/interop/bench.mjs),
// so that CPU time is counted per side. Prints figures only.
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../test/e2e/process.hpp"
#include "../../test/support/stream_io.hpp"
#include "core/async.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/protocol/echo/echo.hpp"
#include "libp2p/protocol/identify/service.hpp"
#include "libp2p/protocol/ping/handler.hpp"
#include "libp2p/protocol/ping/service.hpp"
#include "libp2p/protocol/ping/wire.hpp"
#include "libp2p/security/noise/cipher_state.hpp"
#include "libp2p/security/noise/secure_session.hpp"
#include "libp2p/security/noise/wire.hpp"

using namespace std::chrono_literals;
using namespace vrek;
using libp2p::crypto::KeyPair;
using libp2p::crypto::PeerId;
using libp2p::host::Host;
using libp2p::multiaddr::Multiaddr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSinkProtocol = "/vrek/bench/sink/1.0.0";
// Size of one write in the bulk test. 1 GiB takes 16,384 of them.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kEchoStreams = 64;
constexpr std::size_t kEchoBytes = 4 * 1024 * 1024;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Sizes per side: js is several times slower, so it moves less for a similar duration.
struct Sizes {
  std::size_t bulk_bytes;
  int setups;
  int pings;
};
// Not constexpr, unlike kJs, because main replaces bulk_bytes when DATAPATH_BULK_MIB is set. That
// has to happen before the first round and before the report uses the sizes.
Sizes kOurs{std::size_t{1} << 30, 300, 3000};
constexpr Sizes kJs{std::size_t{256} << 20, 60, 3000};

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Counts the whole process, so a second sealing thread's work is included. Callers take a reading
// before and after and subtract, since the value runs from process start.
double self_cpu(bool sys_only = false) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  double sys = static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
  if (sys_only) return sys;
  return sys + static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

// User + system CPU seconds of another process, from /proc/<pid>/stat.
double proc_cpu(pid_t pid, bool sys_only = false) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain spaces or parentheses, so
  // splitting starts after the last closing one.
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping the parenthesis and the space makes fields[0] field 3 of the line, so field n sits at
  // index n - 3: user time (14) at 11 and system time (15) at 12.
  std::istringstream rest(all.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string x; rest >> x;) fields.push_back(x);
  // Fields 14 and 15 of the line; field 3 (state) is the first after the name.
  if (fields.size() < 13) return 0;
  // The kernel reports these times in clock ticks. At 100 ticks per second the resolution is 10
  // ms, so very short runs give coarse figures.
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (sys_only) return std::stod(fields[12]) / ticks;
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Plaintext GB/s of sealing largest Noise frames on this thread.
double cipher_gbps() {
  using namespace libp2p::security::noise;
  CipherState cs;
  cs.initialize_key(libp2p::crypto::Secret(std::vector<std::byte>(32, std::byte{7})));
  std::vector<std::byte> plain(kMaxPlaintextLen, std::byte{0x5a});
  std::vector<std::byte> sealed(kMaxMessageLen);
  std::size_t bytes = 0;
  auto start = Clock::now();
  // The clock is read once per 64 seals to keep its cost out of the figure. The loop therefore
  // overshoots 0.4 s a little, and the rate is taken over the time that really passed.
  while (secs_since(start) < 0.4) {
    for (int i = 0; i < 64; ++i) {
      // A failed seal makes the whole figure 0 instead of a rate over fewer bytes.
      if (!cs.encrypt_with_ad({}, plain, sealed)) return 0;
      bytes += plain.size();
    }
  }
  return static_cast<double>(bytes) / secs_since(start) / 1e9;
}

// ---- our server (this binary with --serve) ----

asio::awaitable<void> serve_sink(libp2p::host::IncomingStream in) {
  // Swallows what the client sends until it finishes its side, then answers with the byte count.
  // The answer cannot come before the last byte was read, which is what lets our_bulk time
  // delivery and not just its own writes.
  auto s = in.stream;
  auto got = co_await vrek::testing::read_to_eof(s, nullptr, SIZE_MAX);
  std::array<std::byte, 8> reply{};
  std::uint64_t n = got ? *got : 0;
  // Writes the count big-endian, with the lowest byte last. For 1 GiB (0x40000000) the only
  // non-zero byte comes at i = 3 and lands in reply[4].
  for (int i = 0; i < 8; ++i) reply[7 - i] = static_cast<std::byte>(n >> (8 * i));
  auto w = co_await s->write(reply);
  if (w) (void)co_await s->close_write();
  auto drained = co_await libp2p::drain(*s);
  (void)drained;
  s->close();
}

int serve() {
  asio::io_context io{1};
  // Keeps io.run() from returning while the host has nothing to do. It is released at shutdown.
  auto work = asio::make_work_guard(io);
  auto key = std::make_shared<const KeyPair>(KeyPair::generate());
  std::vector<Multiaddr> listen{*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto host = Host::create(io.get_executor(), key, listen);
  if (!host) {
    std::printf("serve: %s\n", host.error().text().c_str());
    return 1;
  }
  // The protocols are installed before the started line is printed, because the parent may connect
  // and open streams as soon as it reads that line.
  libp2p::protocol::identify::Service::install(*host);
  libp2p::protocol::echo::install(**host);
  libp2p::protocol::ping::install(**host);
  (*host)->set_stream_handler(std::string(kSinkProtocol), serve_sink);
  // The addrs entry does not exist yet. The first push_back turns the null value into an array.
  // The listed addresses carry the real port, since the host listens on port 0.
  nlohmann::json started{{"event", "started"}, {"peerId", (*host)->id().to_base58()}};
  for (auto& a : (*host)->listen_addresses()) started["addrs"].push_back(a.to_string());
  std::printf("%s\n", started.dump().c_str());
  // Standard output is a pipe here and so fully buffered. Without the flush the parent would wait
  // for the line until its timeout.
  std::fflush(stdout);
  std::thread t([&] { io.run(); });
  // Blocks the main thread until standard input ends. The parent closes the pipe to ask for
  // shutdown, and the pipe also ends if the parent dies, so the child does not linger.
  for (std::string line; std::getline(std::cin, line);) {
  }
  // A blocking call from this thread, made while t still runs the loop. Only afterwards are the
  // guard released, the loop stopped and the thread joined.
  libp2p::host::blocking::close(*host);
  work.reset();
  io.stop();
  t.join();
  return 0;
}

// ---- our client ----

struct Figure {
  // One measurement of one test. Fields a test does not fill stay 0: ping sets no bytes or CPU
  // times, and set-ups keep only the time and the CPU, with the count taken from Sizes in the
  // report.
  double secs = 0;
  double client_cpu = 0;
  double server_cpu = 0;
  double client_sys = 0;  // the kernel's part of the CPU times (bulk only)
  double server_sys = 0;
  std::size_t bytes = 0;
  double p50_us = 0;
  double p99_us = 0;
};

struct OurClient {
  // The tests of one run share this host and its connection to the server. The peer and addresses
  // are needed again when our_setups dials anew, and the pid is where the server's CPU time is
  // read.
  std::shared_ptr<Host> host;
  PeerId peer;
  std::vector<Multiaddr> addrs;
  pid_t server = 0;
};

asio::awaitable<core::Result<std::shared_ptr<libp2p::Stream>>> open(OurClient& c, std::string_view protocol) {
  std::vector<std::string> ids{std::string(protocol)};
  auto ns = co_await c.host->new_stream(core::Context::Background(), c.peer, ids);
  if (!ns) co_return std::unexpected(ns.error());
  co_return ns->stream;
}

// Sends total bytes on one stream in whole chunks. Sizes are whole MiB, each 16 chunks, so the
// bytes sent equal the bytes reported. Opening the stream falls outside the timed part.
asio::awaitable<core::Result<Figure>> our_bulk(OurClient& c, std::size_t total) {
  auto s = co_await open(c, kSinkProtocol);
  if (!s) co_return std::unexpected(s.error());
  std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
  Figure f;
  double cpu0 = self_cpu(), scpu0 = proc_cpu(c.server);
  double sys0 = self_cpu(true), ssys0 = proc_cpu(c.server, true);
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += kChunk) {
    auto w = co_await (*s)->write(chunk);
    if (!w) co_return std::unexpected(w.error());
  }
  if (auto w = co_await (*s)->close_write(); !w) co_return std::unexpected(w.error());
  // Waits for the sink's 8-byte count, which it sends only after reading to the end. Stopping the
  // clock after the last write would leave out data still in buffers or on its way.
  auto r = co_await vrek::testing::read_to_eof(*s, nullptr, 8);
  if (!r) co_return std::unexpected(r.error());
  f.secs = secs_since(start);
  f.client_cpu = self_cpu() - cpu0;
  f.server_cpu = proc_cpu(c.server) - scpu0;
  f.client_sys = self_cpu(true) - sys0;
  f.server_sys = proc_cpu(c.server, true) - ssys0;
  f.bytes = total;
  (*s)->close();
  co_return f;
}

// Writes and reads at the same time: the server echoes while data still arrives, so writing all 4
// MiB before reading could stall both sides once the flow-control windows fill. The plain shared
// counter needs no lock because the coroutines run on one io thread. The last stream to finish,
// failed or not, cancels the timer to wake our_echo.
asio::awaitable<void> one_echo(std::shared_ptr<libp2p::Stream> s,
                               std::shared_ptr<std::vector<std::byte>> data,
                               std::shared_ptr<std::size_t> left, std::shared_ptr<asio::steady_timer> done,
                               std::shared_ptr<bool> failed) {
  using namespace asio::experimental::awaitable_operators;
  auto both = co_await (vrek::testing::write_then_finish(s, *data) &&
                        vrek::testing::read_to_eof(s, nullptr, data->size()));
  const core::Result<std::size_t>& r = std::get<1>(both);
  if (!std::get<0>(both) || !r || *r != data->size()) *failed = true;
  s->close();
  if (--*left == 0) done->cancel();
}

asio::awaitable<core::Result<Figure>> our_echo(OurClient& c) {
  // The 64 streams are opened one after another before the clock starts, so the figure holds data
  // transfer and not stream negotiation.
  std::vector<std::shared_ptr<libp2p::Stream>> streams;
  for (std::size_t i = 0; i < kEchoStreams; ++i) {
    auto s = co_await open(c, libp2p::protocol::echo::kProtocolId);
    if (!s) co_return std::unexpected(s.error());
    streams.push_back(*s);
  }
  auto data = std::make_shared<std::vector<std::byte>>(kEchoBytes, std::byte{0x33});
  auto left = std::make_shared<std::size_t>(kEchoStreams);
  auto ex = co_await asio::this_coro::executor;
  // Used as a signal, not as a clock: it never expires, and one_echo cancels it. The waiting loop
  // checks the counter again after waking, so a wake-up for another reason does no harm.
  auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto failed = std::make_shared<bool>(false);
  Figure f;
  double cpu0 = self_cpu(), scpu0 = proc_cpu(c.server);
  auto start = Clock::now();
  for (auto& s : streams) core::spawn(ex, "bench: echo", one_echo(s, data, left, done, failed));
  while (*left > 0) co_await core::wait_notified(*done);
  f.secs = secs_since(start);
  f.client_cpu = self_cpu() - cpu0;
  f.server_cpu = proc_cpu(c.server) - scpu0;
  // Counts one direction only: 64 * 4 MiB = 256 MiB sent, and as much again comes back.
  f.bytes = kEchoStreams * kEchoBytes;
  if (*failed) co_return core::fail(core::ErrorCode::kInternal, "an echo stream failed");
  co_return f;
}

asio::awaitable<core::Result<Figure>> our_setups(OurClient& c, int n) {
  auto ex = co_await asio::this_coro::executor;
  // Drops the connection left by the earlier tests and yields until it is gone from the list. With
  // a connection still open, the first connect would have nothing to set up.
  c.host->disconnect(c.peer);
  while (!c.host->connections().empty()) co_await asio::post(ex, asio::use_awaitable);
  Figure f;
  double cpu0 = self_cpu(), scpu0 = proc_cpu(c.server);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto st = co_await c.host->connect(core::Context::Background(), c.peer, c.addrs);
    if (!st) co_return std::unexpected(st.error());
    // Tearing down and waiting for the list to empty are part of each timed cycle, since the next
    // connect must dial again. The result is full cycles per second.
    c.host->disconnect(c.peer);
    while (!c.host->connections().empty()) co_await asio::post(ex, asio::use_awaitable);
  }
  f.secs = secs_since(start);
  f.client_cpu = self_cpu() - cpu0;
  f.server_cpu = proc_cpu(c.server) - scpu0;
  co_return f;
}

// Sends the pings one after another on a single stream, so each round trip is measured without
// others queued beside it. n must be above 0, as the percentiles index the sorted list: 3000 pings
// give index 1500 for p50 and 2970 for p99.
asio::awaitable<core::Result<Figure>> our_ping(OurClient& c, int n) {
  auto s = co_await open(c, libp2p::protocol::ping::kProtocolId);
  if (!s) co_return std::unexpected(s.error());
  std::vector<double> rtts;
  Figure f;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto rtt = co_await libp2p::protocol::ping::ping_once(core::Context::Background(), **s);
    if (!rtt) co_return std::unexpected(rtt.error());
    rtts.push_back(std::chrono::duration<double, std::micro>(*rtt).count());
  }
  f.secs = secs_since(start);
  std::sort(rtts.begin(), rtts.end());
  f.p50_us = rtts[rtts.size() / 2];
  f.p99_us = rtts[rtts.size() * 99 / 100];
  (*s)->close();
  co_return f;
}

using Results = std::map<std::string, std::vector<Figure>>;

// DATAPATH_ONLY=bulk: the one-stream bulk figures only (for profiles).
bool bulk_only() {
  const char* only = std::getenv("DATAPATH_ONLY");
  return only != nullptr && std::string(only) == "bulk";
}

std::optional<std::pair<PeerId, Multiaddr>> started(vrek::test::Process& p, std::string* full_addr) {
  // Skips other output until the JSON line appears, for at most 30 s. Our server and the js one
  // announce themselves in the same form, so both are read here.
  auto line =
      p.wait_line([](const std::string& l) { return l.find("\"started\"") != std::string::npos; }, 30s);
  if (!line) return std::nullopt;
  auto j = nlohmann::json::parse(*line);
  std::string a = j["addrs"][0].get<std::string>();
  if (full_addr != nullptr) *full_addr = a;
  auto peer = PeerId::parse(j["peerId"].get<std::string>());
  auto addr = Multiaddr::parse(a.substr(0, a.find("/p2p/")));
  if (!peer || !addr) return std::nullopt;
  return std::pair{*peer, *addr};
}

template <class Op>
bool record(asio::io_context& io, Results& out, const std::string& name, Op op) {
  // The coroutine runs on the thread that drives io while this one blocks on the future, so record
  // must not be called from the io thread. A timeout or an error prints a line and adds no figure.
  auto fut = asio::co_spawn(io, op(), asio::use_future);
  if (fut.wait_for(300s) != std::future_status::ready) {
    std::printf("  ours %s: no result in 300 s\n", name.c_str());
    return false;
  }
  auto r = fut.get();
  if (!r) {
    std::printf("  ours %s: %s\n", name.c_str(), r.error().text().c_str());
    return false;
  }
  out[name].push_back(*r);
  return true;
}

// With `seal_thread`, both sides seal bulk batches on the second thread, and only the bulk
// figures are taken.
void run_ours(const std::string& self, Results& out, bool seal_thread) {
  // Starts this same binary as the server, so that its CPU time is counted apart from the
  // client's.
  std::vector<std::string> argv{self, "--serve"};
  if (seal_thread) argv.push_back("--seal-thread");
  // Set on each call, off as well as on, because the setting belongs to the process and the rounds
  // alternate. The child has its own copy and learns of it from the argument.
  libp2p::security::noise::enable_seal_thread(seal_thread);
  vrek::test::Process server(argv);
  auto who = started(server, nullptr);
  if (!who) {
    std::printf("  ours: server did not start\n");
    return;
  }
  asio::io_context io{1};
  auto work = asio::make_work_guard(io);
  auto key = std::make_shared<const KeyPair>(KeyPair::generate());
  auto host = Host::create(io.get_executor(), key, {});
  if (!host) return;
  std::thread t([&] { io.run(); });
  // The tests below take c by reference and run on the io thread, so it has to outlive them.
  OurClient c{*host, who->first, {who->second}, server.pid()};
  auto connected = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<core::Status> {
        co_return co_await c.host->connect(core::Context::Background(), c.peer, c.addrs);
      },
      asio::use_future);
  if (connected.wait_for(30s) == std::future_status::ready && connected.get()) {
    record(io, out, "bulk", [&] { return our_bulk(c, kOurs.bulk_bytes); });
    if (!bulk_only()) record(io, out, "echo", [&] { return our_echo(c); });
    // Ping and set-ups are taken only without the sealing thread, while echo runs in both modes.
    // Set-ups come last because they drop the connection that the other tests use.
    if (!seal_thread && !bulk_only()) {
      record(io, out, "ping", [&] { return our_ping(c, kOurs.pings); });
      record(io, out, "setups", [&] { return our_setups(c, kOurs.setups); });
    }
  } else {
    std::printf("  ours: connect failed\n");
  }
  libp2p::host::blocking::close(c.host);
  work.reset();
  io.stop();
  t.join();
  // End of input is the server's signal to shut down.
  server.close_stdin();
  server.wait(10s);
}

// ---- js ----

void run_js(Results& out) {
  const std::string dir = VREK_INTEROP_DIR;
  vrek::test::Process server({VREK_INTEROP_NODE, "bench.mjs", "serve"}, {}, false, dir);
  std::string addr;
  if (!started(server, &addr)) {
    std::printf("  js: server did not start\n");
    return;
  }
  // Runs one test in a client process of its own. What n means depends on the test: bytes for
  // bulk, streams for echo, repetitions for ping and set-ups.
  auto run = [&](const std::string& test, std::size_t n) {
    // The server's CPU time is taken around the client's whole life, so it includes connecting and
    // closing as well as the timed part.
    double scpu0 = proc_cpu(server.pid());
    vrek::test::Process client({VREK_INTEROP_NODE, "bench.mjs", "run", addr, test, std::to_string(n)}, {},
                               false, dir);
    int rc = client.wait(300s);
    double scpu = proc_cpu(server.pid()) - scpu0;
    for (auto& line : client.out_lines()) {
      // The first line that starts with a brace is the result, and other output is passed over. If
      // none appears, the exit code and the start of the error output are printed instead.
      if (line.empty() || line[0] != '{') continue;
      auto j = nlohmann::json::parse(line);
      Figure f;
      f.secs = j["secs"].get<double>();
      f.client_cpu = j["cpuUser"].get<double>() + j["cpuSys"].get<double>();
      f.server_cpu = scpu;
      if (j.contains("bytes")) f.bytes = j["bytes"].get<std::size_t>();
      if (j.contains("p50us")) f.p50_us = j["p50us"].get<double>();
      if (j.contains("p99us")) f.p99_us = j["p99us"].get<double>();
      // The key is the test name that record also uses, which is how the report pairs the two
      // sides.
      out[test].push_back(f);
      return;
    }
    std::printf("  js %s: failed (exit %d): %s\n", test.c_str(), rc, client.err().substr(0, 400).c_str());
  };
  run("bulk", kJs.bulk_bytes);
  run("echo", kEchoStreams);
  run("ping", static_cast<std::size_t>(kJs.pings));
  run("setups", static_cast<std::size_t>(kJs.setups));
  server.close_stdin();
  server.wait(10s);
}

// ---- report ----

struct Spread {
  double median = 0, lo = 0, hi = 0;
  // False when no round gave a figure, so that missing data shows as n/a and not as 0.
  bool ok = false;
};

// Three rounds give the middle value. With two, index 1 is the larger one.
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back(), true};
}

// Turns the figures of one test into numbers through value and sums them up. A test that never
// succeeded has no entry and yields an empty Spread.
template <class F>
Spread of(const Results& r, const std::string& test, F value) {
  std::vector<double> v;
  if (auto it = r.find(test); it != r.end())
    for (auto& f : it->second) v.push_back(value(f));
  return spread(v);
}

std::string show(const Spread& s, const char* unit) {
  if (!s.ok) return "n/a";
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.3g %s [%.3g-%.3g]", s.median, unit, s.lo, s.hi);
  return buf;
}

void line(const char* what, const Spread& ours, const Spread& js, const char* unit, const char* note = "") {
  // Stays 0 when either side has no figure, so a row with n/a ends in 0.00.
  double ratio = ours.ok && js.ok && js.median > 0 ? ours.median / js.median : 0;
  std::printf("  %-34s ours %-28s js %-28s ours/js %.2f%s\n", what, show(ours, unit).c_str(),
              show(js, unit).c_str(), ratio, note);
}

}  // namespace

int main(int argc, char** argv) {
  if (!libp2p::crypto::ensure_sodium()) return 1;
  // The child role is settled before any environment variable is read. The sealing flag counts
  // only as the second argument, where run_ours puts it.
  if (argc > 1 && std::string(argv[1]) == "--serve") {
    libp2p::security::noise::enable_seal_thread(argc > 2 && std::string(argv[2]) == "--seal-thread");
    return serve();
  }
  int rounds = 3;
  // atoi gives 0 for text that is not a number, and max raises that to one round, so the report
  // has something to work on.
  if (const char* r = std::getenv("DATAPATH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  // DATAPATH_BULK_MIB: what our one-stream bulk moves (1024 MiB unless set).
  if (const char* m = std::getenv("DATAPATH_BULK_MIB"))
    kOurs.bulk_bytes = std::size_t(std::max(1, std::atoi(m))) << 20;
  // DATAPATH_SEAL_THREAD=0: skip the rounds with the sealing thread.
  const char* seal_env = std::getenv("DATAPATH_SEAL_THREAD");
  const bool with_seal_thread = seal_env == nullptr || std::string(seal_env) != "0";
  const char* js_env = std::getenv("DATAPATH_JS");  // "0": our figures only
  const bool with_js = ::access(VREK_INTEROP_DIR "/node_modules/libp2p/package.json", R_OK) == 0 &&
                       (js_env == nullptr || std::string(js_env) != "0");
  // The resolved path of the running binary, which starts the child correctly whatever argv[0] or
  // the working directory is.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::printf("datapath: %d rounds; load average at start %s on %u cores (a shared machine: figures vary)\n",
              rounds, load_average().c_str(), std::thread::hardware_concurrency());
  if (!with_js)
    std::printf("datapath: js-libp2p figures skipped (npm packages of test/interop not installed)\n");
  std::vector<double> cipher;
  Results ours, sealed, js;
  // Each round takes every enabled measurement once instead of repeating one test in a row, so a
  // change in machine load is spread over both sides.
  for (int i = 0; i < rounds; ++i) {
    cipher.push_back(cipher_gbps());
    run_ours(self, ours, false);
    if (with_seal_thread) run_ours(self, sealed, true);
    if (with_js && !bulk_only()) run_js(js);
  }
  std::printf("datapath: load average at end %s\n", load_average().c_str());
  Spread c = spread(cipher);
  std::printf("  %-34s %s\n", "cipher, one core (65519-byte seal)", show(c, "GB/s").c_str());
  // Decimal gigabytes per second in one direction: 1 GiB in one second shows as 1.07.
  auto gbps = [](const Figure& f) { return static_cast<double>(f.bytes) / f.secs / 1e9; };
  Spread ob = of(ours, "bulk", gbps);
  char note[96] = "";
  if (ob.ok && c.ok) std::snprintf(note, sizeof note, "   ours/cipher %.2f", ob.median / c.median);
  line("one stream bulk, 64 KiB writes", ob, of(js, "bulk", gbps), "GB/s", note);
  Spread sb = of(sealed, "bulk", gbps);
  // The buffer is used again, so it is emptied first. Otherwise the ratio of the row above would
  // appear here when the sealing rounds were skipped.
  note[0] = 0;
  if (sb.ok && c.ok) std::snprintf(note, sizeof note, "   ours/cipher %.2f", sb.median / c.median);
  line("  same, sealing on a second thread", sb, of(js, "bulk", gbps), "GB/s", note);
  line("64 streams x 4 MiB echo (each way)", of(ours, "echo", gbps), of(js, "echo", gbps), "GB/s");
  line("  same, sealing on a second thread", of(sealed, "echo", gbps), of(js, "echo", gbps), "GB/s");
  // The returned lambda copies n, because the parameter is gone when of() calls it. 300 set-ups in
  // 0.6 s give 500 per second.
  auto per_sec = [&](int n) { return [n](const Figure& f) { return n / f.secs; }; };
  line("connection set-ups", of(ours, "setups", per_sec(kOurs.setups)), of(js, "setups", per_sec(kJs.setups)),
       "/s");
  line("ping round trip p50", of(ours, "ping", [](const Figure& f) { return f.p50_us; }),
       of(js, "ping", [](const Figure& f) { return f.p50_us; }), "us");
  line("ping round trip p99", of(ours, "ping", [](const Figure& f) { return f.p99_us; }),
       of(js, "ping", [](const Figure& f) { return f.p99_us; }), "us");
  // Scales to one GiB so that the different bulk sizes compare: 0.5 s of CPU for 256 MiB counts as
  // 2 s per GiB.
  auto per_gib = [](bool client) {
    return [client](const Figure& f) {
      return (client ? f.client_cpu : f.server_cpu) / (static_cast<double>(f.bytes) / kGiB);
    };
  };
  line("CPU per GiB bulk, sender", of(ours, "bulk", per_gib(true)), of(js, "bulk", per_gib(true)), "s");
  line("CPU per GiB bulk, receiver", of(ours, "bulk", per_gib(false)), of(js, "bulk", per_gib(false)), "s");
  line("  sender, sealing on a second thread", of(sealed, "bulk", per_gib(true)),
       of(js, "bulk", per_gib(true)), "s");
  line("  receiver, sealing on a second thread", of(sealed, "bulk", per_gib(false)),
       of(js, "bulk", per_gib(false)), "s");
  // Printed for our side alone, as run_js does not fill the kernel times. 0.6 s of 1.2 s gives 50
  // percent, and a total of 0 gives 0 instead of a division by zero.
  auto sys_share = [](bool client) {
    return [client](const Figure& f) {
      double all = client ? f.client_cpu : f.server_cpu;
      return all > 0 ? 100.0 * (client ? f.client_sys : f.server_sys) / all : 0.0;
    };
  };
  std::printf("  %-34s sender %s, receiver %s\n", "kernel's share of our bulk CPU",
              show(of(ours, "bulk", sys_share(true)), "%").c_str(),
              show(of(ours, "bulk", sys_share(false)), "%").c_str());
  return 0;
}
