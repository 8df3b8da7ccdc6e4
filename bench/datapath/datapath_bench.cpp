// bench/datapath/datapath_bench.cpp: the data path of two of our hosts beside two js-libp2p
// peers, over loopback TCP + Noise + yamux, in the same run: one-stream bulk, 64 streams x
// 4 MiB echo, connection set-ups per second, ping round trips, and CPU seconds per GiB on
// both sides. Beside them, measured in the same run on the same cores, the limits: plain
// loopback TCP (bulk, 32-byte round trips, CPU per GiB), ChaCha20-Poly1305 sealing on one
// core, and Noise handshakes on one thread with no network. Each side is its own process (the
// server a child: ours is this binary with --serve, js is test/interop/bench.mjs, plain TCP
// this binary with --serve-tcp), so that CPU time is counted per side.
//
// Like for like: both sides do the same work, each test first warms up with an eighth of it
// in the same processes, the servers' CPU is counted over the measured part only, and with
// BENCH_CORES=2,3 every process of the run (this one, its servers, the js peers) is pinned to
// those cores. Prints figures and `summary:` lines; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include "libp2p/io/memory_pipe.hpp"
#include "libp2p/security/noise/cipher_state.hpp"
#include "libp2p/security/noise/noise.hpp"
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
// The bulk loops send whole chunks, so totals must be multiples of this. They are: even the
// smallest setting, 1 MiB, warms up with 128 KiB, which is two chunks.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kBulkBuffer = 256 * 1024;  // plain TCP's reads
constexpr std::size_t kEchoStreams = 64;
constexpr std::size_t kEchoBytes = 4 * 1024 * 1024;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The work of each test, the same for every side; each warms up first with an eighth of it.
struct Sizes {
  std::size_t bulk_bytes;
  int setups;
  int pings;
};
// Not constant, because main may replace bulk_bytes from the environment before any test runs.
Sizes kWork{std::size_t{512} << 20, 200, 2000};
constexpr int kWarmUpShare = 8;
constexpr std::size_t kPingLen = 32;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// RUSAGE_SELF sums all threads of the process, so the io thread's and the sealing threads' work is
// counted whichever thread asks. The totals grow from process start; callers subtract two
// readings.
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
  // The process name stands in parentheses and may itself hold spaces or parentheses, so splitting
  // starts after the last one. A process that is gone gives an empty string here and a result of
  // 0.
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string x; rest >> x;) fields.push_back(x);
  // Fields 14 and 15 of the line; field 3 (state) is the first after the name.
  if (fields.size() < 13) return 0;
  // The kernel counts in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s. Short tests
  // therefore see the server's CPU in coarse steps.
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
  // Larger than the plaintext buffer because each sealed frame also carries its authentication
  // tag.
  std::vector<std::byte> sealed(kMaxMessageLen);
  std::size_t bytes = 0;
  auto start = Clock::now();
  // The clock is read once per 64 seals, so its cost hardly shows in the figure.
  while (secs_since(start) < 0.4) {
    for (int i = 0; i < 64; ++i) {
      if (!cs.encrypt_with_ad({}, plain, sealed)) return 0;
      bytes += plain.size();
    }
  }
  return static_cast<double>(bytes) / secs_since(start) / 1e9;
}

// Noise handshakes per second, both sides on this thread over an in-memory pipe: what
// connection set-ups would reach with no network, no muxer and no protocol negotiation.
double handshakes_per_sec() {
  using namespace libp2p::security::noise;
  asio::io_context io{1};
  auto ki = std::make_shared<const KeyPair>(KeyPair::generate());
  auto kr = std::make_shared<const KeyPair>(KeyPair::generate());
  auto one = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = libp2p::make_memory_pipe(io.get_executor());
    // The two sides must run at once, since each waits for messages from the other. Awaiting one
    // before starting the other would never finish.
    auto [ri, rr] = co_await (secure_outbound(core::Context::Background(), a, ki, std::nullopt) &&
                              secure_inbound(core::Context::Background(), b, kr));
    co_return ri.has_value() && rr.has_value();
  };
  int n = 0;
  auto start = Clock::now();
  while (secs_since(start) < 0.4) {
    bool ok = false;
    asio::co_spawn(io, one(), [&](std::exception_ptr e, bool r) { ok = !e && r; });
    // run() returns when it is out of work and leaves the context stopped, so without restart()
    // the next handshake's run() would return at once and leave ok false.
    io.restart();
    io.run();
    if (!ok) return 0;
    ++n;
  }
  return n / secs_since(start);
}

// ---- plain loopback TCP (this binary with --serve-tcp): the floor under every figure ----

// The first byte of a connection says what it is: 'S' a sink (read to EOF, answer the count
// as 8 bytes), 'P' round trips (echo 32-byte messages until EOF).
bool read_full(int fd, std::byte* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The counterpart of read_full: a write may take just part of the buffer, so the rest is offered
// again until all of it is accepted.
bool write_full(int fd, const std::byte* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Handles one connection to its end; the caller closes the descriptor. A connection that closes
// before sending its mode byte is dropped without an answer.
void tcp_serve_one(int fd) {
  std::byte mode{};
  if (!read_full(fd, &mode, 1)) return;
  if (mode == std::byte{'S'}) {
    std::vector<std::byte> buf(kBulkBuffer);
    std::uint64_t n = 0;
    // The read returns 0 once the client has shut down its writing side, and that is what releases
    // the reply.
    for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) n += static_cast<std::uint64_t>(r);
    std::array<std::byte, 8> reply{};
    // Big-endian: the lowest byte goes last. A count of 65536 is sent as 00 00 00 00 00 01 00 00.
    for (int i = 0; i < 8; ++i) reply[7 - i] = static_cast<std::byte>(n >> (8 * i));
    write_full(fd, reply.data(), reply.size());
  } else {
    std::array<std::byte, kPingLen> msg{};
    // The loop ends when the client closes its socket and read_full reports the end of the stream.
    while (read_full(fd, msg.data(), msg.size()) && write_full(fd, msg.data(), msg.size())) {
    }
  }
}

// Binds to port 0 on loopback, since the address struct is zeroed, then reads the chosen port back
// with getsockname and announces it as a JSON line that run_tcp waits for.
int serve_tcp() {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::printf("serve-tcp: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("{\"event\":\"started\",\"port\":%u}\n", ntohs(a.sin_port));
  // Standard output is a pipe to the parent and so is fully buffered; without the flush the parent
  // would wait for a line still held here.
  std::fflush(stdout);
  // One connection at a time, until standard input closes.
  for (;;) {
    // Rebuilt on each turn with revents at 0, so after an interrupted poll neither branch below
    // runs and the loop simply polls again.
    std::array<pollfd, 2> fds{{{lfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 1;
    // Covers a hang-up as well as input. Stray bytes are swallowed one at a time; end of file is
    // the parent's signal to exit.
    if (fds[1].revents != 0) {
      char c;
      if (::read(STDIN_FILENO, &c, 1) <= 0) return 0;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      // Without TCP_NODELAY, small replies could be held back to be merged with later data, which
      // would distort the round trips.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      tcp_serve_one(fd);
      ::close(fd);
    }
  }
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. The
// mode byte is sent here, before the callers start their clocks.
int tcp_connect(std::uint16_t port, char mode) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int one = 1;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      !write_full(fd, reinterpret_cast<const std::byte*>(&mode), 1)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// ---- our server (this binary with --serve) ----

asio::awaitable<void> serve_sink(libp2p::host::IncomingStream in) {
  auto s = in.stream;
  auto got = co_await vrek::testing::read_to_eof(s, nullptr, SIZE_MAX);
  std::array<std::byte, 8> reply{};
  std::uint64_t n = got ? *got : 0;
  for (int i = 0; i < 8; ++i) reply[7 - i] = static_cast<std::byte>(n >> (8 * i));
  auto w = co_await s->write(reply);
  if (w) (void)co_await s->close_write();
  auto drained = co_await libp2p::drain(*s);
  (void)drained;
  s->close();
}

int serve() {
  asio::io_context io{1};
  // Keeps run() from returning while the host has nothing to do between tests.
  auto work = asio::make_work_guard(io);
  auto key = std::make_shared<const KeyPair>(KeyPair::generate());
  std::vector<Multiaddr> listen{*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto host = Host::create(io.get_executor(), key, listen);
  if (!host) {
    std::printf("serve: %s\n", host.error().text().c_str());
    return 1;
  }
  libp2p::protocol::identify::Service::install(*host);
  libp2p::protocol::echo::install(**host);
  libp2p::protocol::ping::install(**host);
  (*host)->set_stream_handler(std::string(kSinkProtocol), serve_sink);
  nlohmann::json started{{"event", "started"}, {"peerId", (*host)->id().to_base58()}};
  // The parent takes the first address, in started(), and uses the peer id from the same line.
  for (auto& a : (*host)->listen_addresses()) started["addrs"].push_back(a.to_string());
  std::printf("%s\n", started.dump().c_str());
  std::fflush(stdout);
  std::thread t([&] { io.run(); });
  // The main thread just waits here while the io thread serves; closing our standard input is how
  // the parent ends the process.
  for (std::string line; std::getline(std::cin, line);) {
  }
  // The host is closed while the io thread is still running. After that the guard is dropped and
  // the loop stopped, because join() returns only once run() has.
  libp2p::host::blocking::close(*host);
  work.reset();
  io.stop();
  t.join();
  return 0;
}

// ---- our client ----

struct Figure {
  double secs = 0;
  double client_cpu = 0;
  double server_cpu = 0;
  double client_sys = 0;  // the kernel's part of the CPU times (bulk only)
  double server_sys = 0;
  std::size_t bytes = 0;
  double p50_us = 0;
  double p99_us = 0;
};

std::optional<Figure> tcp_bulk(std::uint16_t port, pid_t server, std::size_t total) {
  int fd = tcp_connect(port, 'S');
  if (fd < 0) return std::nullopt;
  std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
  Figure f;
  // CPU counters are cumulative, so both processes are read just before and just after the
  // transfer. The connection and its mode byte are already behind us.
  double cpu0 = self_cpu(), scpu0 = proc_cpu(server);
  double sys0 = self_cpu(true), ssys0 = proc_cpu(server, true);
  auto start = Clock::now();
  bool ok = true;
  for (std::size_t sent = 0; ok && sent < total; sent += kChunk) ok = write_full(fd, chunk.data(), chunk.size());
  std::array<std::byte, 8> reply{};
  // Shutting down the writing side gives the server its end of stream; waiting for its count then
  // keeps the clock running until the last byte has been read, not merely handed to the kernel.
  ok = ok && ::shutdown(fd, SHUT_WR) == 0 && read_full(fd, reply.data(), reply.size());
  f.secs = secs_since(start);
  f.client_cpu = self_cpu() - cpu0;
  f.server_cpu = proc_cpu(server) - scpu0;
  f.client_sys = self_cpu(true) - sys0;
  f.server_sys = proc_cpu(server, true) - ssys0;
  f.bytes = total;
  ::close(fd);
  // Checked after the descriptor is closed, so a failed transfer leaks nothing and its timings are
  // thrown away.
  if (!ok) return std::nullopt;
  return f;
}

std::optional<Figure> tcp_ping(std::uint16_t port, int n) {
  int fd = tcp_connect(port, 'P');
  if (fd < 0) return std::nullopt;
  std::array<std::byte, kPingLen> msg{};
  std::vector<double> rtts;
  bool ok = true;
  for (int i = 0; ok && i < n; ++i) {
    msg[0] = static_cast<std::byte>(i);
    auto s0 = Clock::now();
    ok = write_full(fd, msg.data(), msg.size()) && read_full(fd, msg.data(), msg.size());
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  std::sort(rtts.begin(), rtts.end());
  Figure f;
  // Nearest-rank picks from the sorted times. With 2000 pings these are indexes 1000 and 1980; in
  // the warm-up of 250 they are 125 and 247. n must be at least 1.
  f.p50_us = rtts[rtts.size() / 2];
  f.p99_us = rtts[rtts.size() * 99 / 100];
  return f;
}

// What the tests share: our host, the address and identity of the server, and the server's process
// id, which is needed to read its CPU time.
struct OurClient {
  std::shared_ptr<Host> host;
  PeerId peer;
  std::vector<Multiaddr> addrs;
  pid_t server = 0;
};

// Opens a stream to the server, offering a single protocol. It passes no address, so the tests
// that call it rely on the connection that run_ours made first.
asio::awaitable<core::Result<std::shared_ptr<libp2p::Stream>>> open(OurClient& c, std::string_view protocol) {
  std::vector<std::string> ids{std::string(protocol)};
  auto ns = co_await c.host->new_stream(core::Context::Background(), c.peer, ids);
  if (!ns) co_return std::unexpected(ns.error());
  co_return ns->stream;
}

// The same steps as tcp_bulk over our own stack, so the two can be compared: 64 KiB writes, end of
// stream, then a wait for the 8-byte count. The stream is opened before the counters are read.
asio::awaitable<core::Result<Figure>> our_bulk(OurClient& c, std::size_t total) {
  auto s = co_await open(c, kSinkProtocol);
  if (!s) co_return std::unexpected(s.error());
  std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
  Figure f;
  double cpu0 = self_cpu(), scpu0 = proc_cpu(c.server);
  double sys0 = self_cpu(true), ssys0 = proc_cpu(c.server, true);
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < total; sent += kChunk) {
    // Each write is awaited before the next begins, so the sender has one chunk in hand at a time.
    auto w = co_await (*s)->write(chunk);
    if (!w) co_return std::unexpected(w.error());
  }
  if (auto w = co_await (*s)->close_write(); !w) co_return std::unexpected(w.error());
  // 8 is the size of the count that serve_sink sends after reading everything.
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

// Runs one echo stream and reports through shared state. The counter and the flag need no lock
// because a single thread runs the io context. The stream that brings the counter to 0 wakes
// our_echo.
asio::awaitable<void> one_echo(std::shared_ptr<libp2p::Stream> s,
                               std::shared_ptr<std::vector<std::byte>> data,
                               std::shared_ptr<std::size_t> left, std::shared_ptr<asio::steady_timer> done,
                               std::shared_ptr<bool> failed) {
  using namespace asio::experimental::awaitable_operators;
  // Writing and reading must overlap. If all 4 MiB were written first, the echoed bytes would pile
  // up unread until flow control stopped both sides.
  auto both = co_await (vrek::testing::write_then_finish(s, *data) &&
                        vrek::testing::read_to_eof(s, nullptr, data->size()));
  const core::Result<std::size_t>& r = std::get<1>(both);
  // Fails when either direction reports an error or the byte count differs; the contents are not
  // compared.
  if (!std::get<0>(both) || !r || *r != data->size()) *failed = true;
  s->close();
  if (--*left == 0) done->cancel();
}

asio::awaitable<core::Result<Figure>> our_echo(OurClient& c, std::size_t n) {
  std::vector<std::shared_ptr<libp2p::Stream>> streams;
  // All streams are opened before the clock starts, so opening them costs the figure nothing.
  for (std::size_t i = 0; i < n; ++i) {
    auto s = co_await open(c, libp2p::protocol::echo::kProtocolId);
    if (!s) co_return std::unexpected(s.error());
    streams.push_back(*s);
  }
  auto data = std::make_shared<std::vector<std::byte>>(kEchoBytes, std::byte{0x33});
  auto left = std::make_shared<std::size_t>(n);
  auto ex = co_await asio::this_coro::executor;
  // A timer that never expires, used as a wake-up signal: cancelling it ends the wait. The loop
  // below tests the counter before it waits, so it does not matter if the streams finish first.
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
  // Counts one direction, though each byte travels both ways: 64 streams x 4 MiB = 256 MiB.
  f.bytes = n * kEchoBytes;
  if (*failed) co_return core::fail(core::ErrorCode::kInternal, "an echo stream failed");
  co_return f;
}

asio::awaitable<core::Result<Figure>> our_setups(OurClient& c, int n) {
  auto ex = co_await asio::this_coro::executor;
  // Drops the connection left from before and yields to the executor until the host lists none, so
  // the first timed connect really sets up a new one.
  c.host->disconnect(c.peer);
  while (!c.host->connections().empty()) co_await asio::post(ex, asio::use_awaitable);
  Figure f;
  double cpu0 = self_cpu(), scpu0 = proc_cpu(c.server);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto st = co_await c.host->connect(core::Context::Background(), c.peer, c.addrs);
    if (!st) co_return std::unexpected(st.error());
    // Closing is part of each timed cycle. The wait that follows makes sure the next connect
    // cannot find this connection still open.
    c.host->disconnect(c.peer);
    while (!c.host->connections().empty()) co_await asio::post(ex, asio::use_awaitable);
  }
  f.secs = secs_since(start);
  f.client_cpu = self_cpu() - cpu0;
  f.server_cpu = proc_cpu(c.server) - scpu0;
  co_return f;
}

// All round trips use one stream, so its opening and negotiation are not in the samples, which
// come from ping_once itself.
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

// DATAPATH_ONLY=bulk (or echo, ping, setups): that test of ours only, with no js, plain TCP
// or limits (for profiles).
bool only_one() { return std::getenv("DATAPATH_ONLY") != nullptr; }
bool wanted(std::string_view test) {
  const char* only = std::getenv("DATAPATH_ONLY");
  return only == nullptr || test == only;
}

std::optional<std::pair<PeerId, Multiaddr>> started(vrek::test::Process& p, std::string* full_addr) {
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

// Runs op(n / kWarmUpShare) unrecorded, then op(n) into out[name].
template <class Op>
bool record(asio::io_context& io, Results& out, const std::string& name, std::size_t n, Op op) {
  // For the 64 echo streams this gives 8 and then 64; for 2000 pings, 250 and then 2000. A warm-up
  // that fails ends the test before the measured pass.
  for (std::size_t size : {std::max<std::size_t>(1, n / kWarmUpShare), n}) {
    auto fut = asio::co_spawn(io, op(size), asio::use_future);
    // The work runs on the io thread while this thread waits, so the io context must already be
    // running.
    if (fut.wait_for(300s) != std::future_status::ready) {
      std::printf("  ours %s: no result in 300 s\n", name.c_str());
      return false;
    }
    auto r = fut.get();
    if (!r) {
      std::printf("  ours %s: %s\n", name.c_str(), r.error().text().c_str());
      return false;
    }
    if (size == n) out[name].push_back(*r);
  }
  return true;
}

// How our sides seal and open large batches: on the io thread, with the sealing thread
// beside it, or in two halves on two threads (parallel frames).
enum class Mode { kInline, kSealThread, kParallel };
constexpr std::string_view kModeFlags[] = {"--inline", "--seal-thread", "--parallel-frames"};

// Sets both switches each time, so choosing one mode also turns the other off. The setting belongs
// to the process, which is why the server is told its mode by a flag.
void set_mode(Mode m) {
  libp2p::security::noise::enable_seal_thread(m == Mode::kSealThread);
  libp2p::security::noise::enable_parallel_frames(m == Mode::kParallel);
}

// In a mode other than inline, only the bulk and echo figures are taken.
// figures are taken.
void run_ours(const std::string& self, Results& out, Mode mode) {
  std::vector<std::string> argv{self, "--serve", std::string(kModeFlags[static_cast<int>(mode)])};
  // This process is the sending side and takes the same mode as its server, before any connection
  // exists.
  set_mode(mode);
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
  OurClient c{*host, who->first, {who->second}, server.pid()};
  auto connected = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<core::Status> {
        co_return co_await c.host->connect(core::Context::Background(), c.peer, c.addrs);
      },
      asio::use_future);
  // The timed wait comes first because get() on its own would block without a limit.
  if (connected.wait_for(30s) == std::future_status::ready && connected.get()) {
    if (wanted("bulk")) record(io, out, "bulk", kWork.bulk_bytes, [&](std::size_t n) { return our_bulk(c, n); });
    if (wanted("echo"))
      record(io, out, "echo", kEchoStreams, [&](std::size_t n) { return our_echo(c, n); });
    // A 32-byte ping gives the other modes no large batch to work on, so it is measured inline
    // alone.
    if (mode == Mode::kInline && wanted("ping"))
      record(io, out, "ping", kWork.pings, [&](std::size_t n) { return our_ping(c, static_cast<int>(n)); });
    // Runs last because it leaves the host without a connection, while the tests above open their
    // streams on the existing one.
    if (mode == Mode::kInline && wanted("setups")) {
      record(io, out, "setups", kWork.setups,
             [&](std::size_t n) { return our_setups(c, static_cast<int>(n)); });
    }
  } else {
    std::printf("  ours: connect failed\n");
  }
  // The same shutdown order as in serve(): close the host while its io thread still runs, then
  // release and stop the loop so that join() returns.
  libp2p::host::blocking::close(c.host);
  work.reset();
  io.stop();
  t.join();
  // End of input is what makes the server leave its loop. It gets 10 s to do so.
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
  // One server process handles all the js tests, but each test has a client process of its own.
  // Results go in under the same test names as ours, which is how the report pairs them.
  auto run = [&](const std::string& test, std::size_t n) {
    vrek::test::Process client({VREK_INTEROP_NODE, "bench.mjs", "run", addr, test, std::to_string(n)}, {},
                               false, dir);
    // The client has warmed up when it is ready; the server's CPU is counted from "go" to
    // the figures, the same interval as the client's own.
    auto ready = client.wait_line([](const std::string& l) { return l.find("\"ready\"") != std::string::npos; },
                                  300s);
    // Read before "go" is sent, so none of the measured work can slip in ahead of this reading.
    double scpu0 = proc_cpu(server.pid());
    if (ready) client.write_stdin("go\n");
    auto figures = ready ? client.wait_line([](const std::string& l) { return l.find("\"secs\"") != std::string::npos; },
                                            300s)
                         : std::nullopt;
    // Taken as soon as the figures arrive, before the client is told to exit, so that closing down
    // is not counted.
    double scpu = proc_cpu(server.pid()) - scpu0;
    client.close_stdin();
    int rc = client.wait(30s);
    if (!figures) {
      std::printf("  js %s: failed (exit %d): %s\n", test.c_str(), rc, client.err().substr(0, 400).c_str());
      return;
    }
    auto j = nlohmann::json::parse(*figures);
    Figure f;
    f.secs = j["secs"].get<double>();
    f.client_cpu = j["cpuUser"].get<double>() + j["cpuSys"].get<double>();
    f.client_sys = j["cpuSys"].get<double>();
    f.server_cpu = scpu;
    // Fields that a test does not report keep their 0.
    if (j.contains("bytes")) f.bytes = j["bytes"].get<std::size_t>();
    if (j.contains("p50us")) f.p50_us = j["p50us"].get<double>();
    if (j.contains("p99us")) f.p99_us = j["p99us"].get<double>();
    out[test].push_back(f);
  };
  run("bulk", kWork.bulk_bytes);
  run("echo", kEchoStreams);
  run("ping", static_cast<std::size_t>(kWork.pings));
  run("setups", static_cast<std::size_t>(kWork.setups));
  server.close_stdin();
  server.wait(10s);
}

// ---- plain TCP ----

void run_tcp(const std::string& self, Results& out) {
  vrek::test::Process server({self, "--serve-tcp"});
  auto line =
      server.wait_line([](const std::string& l) { return l.find("\"started\"") != std::string::npos; }, 30s);
  if (!line) {
    std::printf("  plain TCP: server did not start\n");
    return;
  }
  auto port = nlohmann::json::parse(*line)["port"].get<std::uint16_t>();
  // The first pass moves an eighth of the work and is dropped; the second is recorded. The server
  // takes one connection at a time, so the bulk socket is closed before the ping one is opened.
  for (bool warm : {true, false}) {
    std::size_t share = warm ? kWarmUpShare : 1;
    auto bulk = tcp_bulk(port, server.pid(), kWork.bulk_bytes / share);
    auto ping = tcp_ping(port, kWork.pings / static_cast<int>(share));
    if (!bulk || !ping) {
      std::printf("  plain TCP: a connection failed\n");
      // Leaves the loop rather than the function, so the server is still shut down. Neither figure
      // of this pass is kept.
      break;
    }
    if (warm) continue;
    out["bulk"].push_back(*bulk);
    out["ping"].push_back(*ping);
  }
  server.close_stdin();
  server.wait(10s);
}
// ---- report ----

struct Spread {
  double median = 0, lo = 0, hi = 0;
  bool ok = false;
};

// With three rounds the median is the middle one; with an even number it is the upper of the two
// middle ones.
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back(), true};
}

// Gathers one value per round for a test, as chosen by the callable. A test with no entry, such as
// one that was skipped or failed, gives a spread that is not ok.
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
  // Four significant digits: a median of 812.34 within 790 to 830 prints as "812.3 MB/s
  // [790-830]".
  std::snprintf(buf, sizeof buf, "%.4g %s [%.4g-%.4g]", s.median, unit, s.lo, s.hi);
  return buf;
}

std::string num(const Spread& s) {
  if (!s.ok) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", s.median);
  return buf;
}

// One figure: a line with the spread over the rounds now, its summary line at the end.
struct Report {
  std::vector<std::string> summary;

  void line(const std::string& what, const char* unit, const Spread& ours, const Spread& js, bool higher,
            const Spread& limit = {}, const char* limit_name = "") {
    // 0 stands for no ratio. The line then shows 0.00, while the summary shows a dash.
    double ratio = ours.ok && js.ok && js.median > 0 ? ours.median / js.median : 0;
    std::string tail;
    if (limit.ok && ours.ok && limit.median > 0) {
      char buf[96];
      // Turned round for figures where lower is better, so 1.00 means at the limit either way. 400
      // MB/s of a possible 1600 gives 0.25, and so does 40 us where plain TCP needs 10.
      double fraction = higher ? ours.median / limit.median : limit.median / ours.median;
      std::snprintf(buf, sizeof buf, "   %s %.4g, fraction %.2f", limit_name, limit.median, fraction);
      tail = buf;
    }
    std::printf("  %-36s ours %-30s js %-30s ours/js %.2f%s\n", what.c_str(), show(ours, unit).c_str(),
                show(js, unit).c_str(), ratio, tail.c_str());
    char r[32] = "-";
    if (ratio > 0) std::snprintf(r, sizeof r, "%.3g", ratio);
    // The columns are ours, js, their ratio, which direction is better, and the limit, separated
    // by bars. They are collected here and printed together at the end.
    summary.push_back("summary: datapath " + what + " (" + unit + ") | " + num(ours) + " | " + num(js) + " | " +
                      r + " | " + (higher ? "higher" : "lower") + " | " + num(limit));
  }
};

// BENCH_CORES=2,3 (or 2-3): this process and every child it starts run on those cores only.
std::string pin_to_cores() {
  const char* env = std::getenv("BENCH_CORES");
  if (env == nullptr || *env == 0) return "unpinned";
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(env);
  for (std::string part; std::getline(in, part, ',');) {
    int lo = 0, hi = 0;
    // "2-3" yields both numbers. A plain "2" yields one and falls to the next test, which makes it
    // a range of a single core. Anything else returns before the process has been pinned.
    if (std::sscanf(part.c_str(), "%d-%d", &lo, &hi) == 2) {
    } else if (std::sscanf(part.c_str(), "%d", &lo) == 1) {
      hi = lo;
    } else {
      return "unpinned (BENCH_CORES not a list of cores)";
    }
    // The upper bound keeps a large core number from writing past the end of the set.
    for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  // Pid 0 means the calling thread. Threads and child processes inherit its mask when they are
  // created, so this has to happen before any of them starts.
  if (CPU_COUNT(&set) == 0 || ::sched_setaffinity(0, sizeof set, &set) != 0)
    return std::string("unpinned (") + std::strerror(errno) + ")";
  return std::string("pinned to cores ") + env;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the server modes are chosen, because serve() generates a key as well.
  if (!libp2p::crypto::ensure_sodium()) return 1;
  if (argc > 1 && std::string(argv[1]) == "--serve-tcp") return serve_tcp();
  if (argc > 1 && std::string(argv[1]) == "--serve") {
    // Without a mode flag set_mode is not called, and the server keeps the library's own setting.
    for (int m = 0; argc > 2 && m < 3; ++m)
      if (argv[2] == kModeFlags[m]) set_mode(static_cast<Mode>(m));
    return serve();
  }
  int rounds = 3;
  // atoi gives 0 for text that is not a number, and max turns that, like a negative value, into
  // one round.
  if (const char* r = std::getenv("DATAPATH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  // DATAPATH_BULK_MIB: what every one-stream bulk moves (512 MiB unless set).
  if (const char* m = std::getenv("DATAPATH_BULK_MIB"))
    kWork.bulk_bytes = std::size_t(std::max(1, std::atoi(m))) << 20;
  // DATAPATH_MODES=0: skip the rounds with the sealing thread and with parallel frames.
  const char* modes_env = std::getenv("DATAPATH_MODES");
  const bool with_modes = modes_env == nullptr || std::string(modes_env) != "0";
  const char* js_env = std::getenv("DATAPATH_JS");  // "0": our figures only
  const bool with_js = ::access(VREK_INTEROP_DIR "/node_modules/libp2p/package.json", R_OK) == 0 &&
                       (js_env == nullptr || std::string(js_env) != "0");
  // The servers are this same binary started again. The link gives its full path, whatever
  // directory or name it was run with.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string pinned = pin_to_cores();
  std::printf("datapath: %d rounds, %s; load average at start %s (%u cores; a shared machine: figures vary)\n",
              rounds, pinned.c_str(), load_average().c_str(), std::thread::hardware_concurrency());
  if (!with_js)
    std::printf("datapath: js-libp2p figures skipped (%s)\n",
                js_env != nullptr ? "DATAPATH_JS=0" : "npm packages of test/interop not installed");
  std::vector<double> cipher, handshakes;
  Results ours, sealed, parallel, js, tcp;
  // Each round runs the sides one after another instead of finishing one side first, so a change
  // in the machine's load is spread over all of them. The spread shown is across these rounds.
  for (int i = 0; i < rounds; ++i) {
    // From GB/s to the MB/s used by the bulk lines, which are set against this limit.
    if (!only_one()) cipher.push_back(cipher_gbps() * 1000);
    if (!only_one()) handshakes.push_back(handshakes_per_sec());
    if (!only_one()) run_tcp(self, tcp);
    run_ours(self, ours, Mode::kInline);
    if (with_modes) run_ours(self, sealed, Mode::kSealThread);
    if (with_modes) run_ours(self, parallel, Mode::kParallel);
    if (with_js && !only_one()) run_js(js);
  }
  std::printf("datapath: load average at end %s\n", load_average().c_str());
  Report rep;
  Spread c = spread(cipher);
  // Decimal megabytes: 512 MiB is 536,870,912 bytes, so half a second gives about 1074 MB/s.
  auto mbps = [](const Figure& f) { return static_cast<double>(f.bytes) / f.secs / 1e6; };
  Spread tcp_bulk = of(tcp, "bulk", mbps);
  // The limits themselves go in the first column with an empty js spread, so no ratio is worked
  // out for them.
  rep.line("cipher, one core, 65519-byte seals", "MB/s", c, {}, true);
  rep.line("plain TCP bulk, 64 KiB writes", "MB/s", tcp_bulk, {}, true);
  Spread ob = of(ours, "bulk", mbps), jb = of(js, "bulk", mbps);
  rep.line("bulk, one stream", "MB/s", ob, jb, true, tcp_bulk, "plain TCP");
  // The same bulk figures as the line above, this time set against sealing alone.
  rep.line("bulk, one stream, against the cipher", "MB/s", ob, jb, true, c, "cipher");
  // js has no such modes, so its one set of bulk figures serves for all three of ours.
  rep.line("bulk, one stream, sealing thread", "MB/s", of(sealed, "bulk", mbps), jb, true, tcp_bulk, "plain TCP");
  rep.line("bulk, one stream, parallel frames", "MB/s", of(parallel, "bulk", mbps), jb, true, tcp_bulk,
           "plain TCP");
  Spread je = of(js, "echo", mbps);
  rep.line("echo, 64 streams x 4 MiB each way", "MB/s", of(ours, "echo", mbps), je, true);
  rep.line("echo, 64 streams, sealing thread", "MB/s", of(sealed, "echo", mbps), je, true);
  rep.line("echo, 64 streams, parallel frames", "MB/s", of(parallel, "echo", mbps), je, true);
  // A Figure does not hold the number of set-ups, so it comes from kWork: 200 in 0.4 s is 500 per
  // second.
  auto per_sec = [](const Figure& f) { return kWork.setups / f.secs; };
  rep.line("connection set-ups", "/s", of(ours, "setups", per_sec), of(js, "setups", per_sec), true,
           spread(handshakes), "handshakes alone");
  auto p50 = [](const Figure& f) { return f.p50_us; };
  auto p99 = [](const Figure& f) { return f.p99_us; };
  rep.line("ping round trip p50", "us", of(ours, "ping", p50), of(js, "ping", p50), false, of(tcp, "ping", p50),
           "plain TCP");
  rep.line("ping round trip p99", "us", of(ours, "ping", p99), of(js, "ping", p99), false, of(tcp, "ping", p99),
           "plain TCP");
  // Returns a function for the chosen side. 1.5 CPU seconds over 512 MiB, half a GiB, is 3 s per
  // GiB. In a bulk test the client is the sender and the server the receiver.
  auto per_gib = [](bool client) {
    return [client](const Figure& f) {
      return (client ? f.client_cpu : f.server_cpu) / (static_cast<double>(f.bytes) / kGiB);
    };
  };
  rep.line("CPU per GiB bulk, sender", "s", of(ours, "bulk", per_gib(true)), of(js, "bulk", per_gib(true)), false,
           of(tcp, "bulk", per_gib(true)), "plain TCP");
  rep.line("CPU per GiB bulk, receiver", "s", of(ours, "bulk", per_gib(false)), of(js, "bulk", per_gib(false)),
           false, of(tcp, "bulk", per_gib(false)), "plain TCP");
  rep.line("CPU per GiB, sender, sealing thread", "s", of(sealed, "bulk", per_gib(true)),
           of(js, "bulk", per_gib(true)), false, of(tcp, "bulk", per_gib(true)), "plain TCP");
  rep.line("CPU per GiB, receiver, sealing thread", "s", of(sealed, "bulk", per_gib(false)),
           of(js, "bulk", per_gib(false)), false, of(tcp, "bulk", per_gib(false)), "plain TCP");
  rep.line("CPU per GiB, sender, parallel frames", "s", of(parallel, "bulk", per_gib(true)),
           of(js, "bulk", per_gib(true)), false, of(tcp, "bulk", per_gib(true)), "plain TCP");
  rep.line("CPU per GiB, receiver, parallel frames", "s", of(parallel, "bulk", per_gib(false)),
           of(js, "bulk", per_gib(false)), false, of(tcp, "bulk", per_gib(false)), "plain TCP");
  auto sys_share = [](bool client) {
    return [client](const Figure& f) {
      double all = client ? f.client_cpu : f.server_cpu;
      // 0.3 s in the kernel out of 1.2 s is 25 percent. The test avoids dividing by zero when a
      // short transfer shows no CPU time at all.
      return all > 0 ? 100.0 * (client ? f.client_sys : f.server_sys) / all : 0.0;
    };
  };
  std::printf("  %-36s sender %s, receiver %s\n", "kernel's share of our bulk CPU",
              show(of(ours, "bulk", sys_share(true)), "%").c_str(),
              show(of(ours, "bulk", sys_share(false)), "%").c_str());
  for (auto& l : rep.summary) std::printf("%s\n", l.c_str());
  return 0;
}
