// test/metrics/server_test.cpp: the scrape responder against polite and hostile clients: the
// answers, a head past the bound, clients that send slowly or not at all, more connections
// than slots, and a stop with connections still open.
#include "metrics/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/http_probe.hpp"

namespace vrek::metrics {
namespace {

using namespace std::chrono_literals;
using test::http_exchange;
using test::Probe;

// Starts a real scrape server on a loopback port and talks to it over sockets, with whole requests
// through http_exchange() and with partial or silent ones through Probe. Running owns the server
// and counts how often the page is rendered, so a test can tell a refused request from a served
// one. Limits are lowered where a test needs to reach them quickly. Where the outcome depends on
// how many connections the server holds, the test first polls open_connections(), because a
// client's connect can finish before the server has taken the connection up. The bound here is
// generous: it turns a hang into a failure and is not a measure of speed.
constexpr auto kBound = 10s;  // every wait of these tests

// The default renderer captures this, so the object must stay where it was built; the atomic
// member rules out copying and moving. Members are destroyed in reverse order, so the server goes
// before the counter that its renderer uses. A failed start leaves server null, which is why the
// tests assert it before calling port().
struct Running {
  explicit Running(ServerLimits limits = {}, Server::Render render = nullptr) {
    if (!render)
      render = [this] {
        scrapes.fetch_add(1);
        return std::string("up 1\n");
      };
    // Port 0 lets the system choose a free port, so test runs do not collide; port() reads back
    // the one chosen.
    auto s = Server::start(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), std::move(render),
                           limits);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    if (s) server = std::move(*s);
  }
  int port() const { return server->local_endpoint().port(); }
  std::atomic<int> scrapes{0};
  std::unique_ptr<Server> server;
};

// rfind() with position 0 can only match at the very start, so the rest of the string is not
// searched.
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

TEST(MetricsServer, AnswersEachKindOfRequest) {
  Running r;
  ASSERT_TRUE(r.server);
  struct Case {
    std::string request;
    std::string want;  // the whole answer
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nup 1\n"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nup 1\n"},
      // Lines end in CRLF: a bare LF is refused as HTTP/1.1 asks of a server.
      {"GET /metrics HTTP/1.1\n\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n400 Bad Request\n"},
      {"GET //metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nup 1\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\n"},
      {"GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n"
       "Connection: close\r\n\r\n404 Not Found\n"},
      {"GET /metricsx HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n"
       "Connection: close\r\n\r\n404 Not Found\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 23\r\n"
       "Allow: GET, HEAD\r\nConnection: close\r\n\r\n405 Method Not Allowed\n"},
      {"GET /metrics\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n400 Bad Request\n"},
      {"GET /metrics SPDY/3\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n400 Bad Request\n"},
      {"\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(http_exchange("127.0.0.1", r.port(), c.request, kBound), c.want);
  }
  // Only the four scrapes rendered.
  EXPECT_EQ(r.scrapes.load(), 4);
}

TEST(MetricsServer, HeadPastTheBoundIsRefusedWithoutReadingOn) {
  ServerLimits limits;
  limits.max_request_bytes = 1024;
  Running r(limits);
  ASSERT_TRUE(r.server);
  // A request line far longer than the bound, with no end in sight: the answer comes while
  // the client is still sending, and the connection closes.
  Probe p("127.0.0.1", r.port());
  ASSERT_TRUE(p.ok());
  // Only the first 64 KiB of this line are sent, already 64 times the bound and without a line
  // end. A server that waited for the end of the line would give no answer.
  const std::string line = "GET /" + std::string(1024 * 1024, 'a');
  (void)p.send(line.substr(0, 64 * 1024));
  auto reply = p.read_until_close(kBound);
  EXPECT_TRUE(reply.closed);
  EXPECT_TRUE(starts_with(reply.data, "HTTP/1.1 431 Request Header Fields Too Large\r\n")) << reply.data;
  // Many header lines add up the same way.
  std::string headers = "GET /metrics HTTP/1.1\r\n";
  while (headers.size() < 2048) headers += "X-Filler: 0123456789\r\n";
  auto answer = http_exchange("127.0.0.1", r.port(), headers + "\r\n", kBound);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(starts_with(*answer, "HTTP/1.1 431 ")) << *answer;
  // Neither request reached the renderer, though the second one asked for /metrics.
  EXPECT_EQ(r.scrapes.load(), 0);
}

TEST(MetricsServer, SlowOrSilentClientsAreCutAtTheReadTimeout) {
  ServerLimits limits;
  limits.read_timeout = 300ms;
  Running r(limits);
  ASSERT_TRUE(r.server);
  // Silent after connecting, and half a request then silence.
  Probe silent("127.0.0.1", r.port());
  Probe half("127.0.0.1", r.port());
  ASSERT_TRUE(silent.ok() && half.ok());
  ASSERT_TRUE(half.send("GET /metr"));
  EXPECT_TRUE(silent.read_until_close(kBound).closed);
  auto cut = half.read_until_close(kBound);
  EXPECT_TRUE(cut.closed);
  // A client that is cut gets no bytes at all, not even an error answer.
  EXPECT_EQ(cut.data, "");
  // A byte every 50 ms never completes its head: the limit is on the whole head, not per read.
  Probe drip("127.0.0.1", r.port());
  ASSERT_TRUE(drip.ok());
  // The request has 60 bytes. At 50 ms each it would take about 3 s, ten times the read timeout,
  // so the cut has to come well before the last byte.
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: drip\r\n\r\n";
  bool closed_early = false;
  for (char c : request) {
    // The close can show up in two places: as a failed send here, or as an end of stream in the
    // read below.
    if (!drip.send(std::string_view(&c, 1))) {
      closed_early = true;
      break;
    }
    // This read both sets the pace of one byte per 50 ms and watches for the close.
    auto r50 = drip.read_until_close(50ms);
    if (r50.closed) {
      closed_early = true;
      break;
    }
  }
  EXPECT_TRUE(closed_early);
  EXPECT_EQ(r.scrapes.load(), 0);
  // Cut connections must give their slots back, or slow clients would use them up over time.
  EXPECT_EQ(r.server->open_connections(), 0u);
}

TEST(MetricsServer, ConnectionsBeyondTheSlotsAreClosedAndServingGoesOn) {
  ServerLimits limits;
  limits.max_connections = 4;
  // Long enough for the four idle clients to keep their slots while the crowd connects.
  limits.read_timeout = 2s;
  Running r(limits);
  ASSERT_TRUE(r.server);
  std::vector<std::unique_ptr<Probe>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Probe>("127.0.0.1", r.port()));
    ASSERT_TRUE(idle.back()->ok());
  }
  // Until the four are being served, a fifth might still find a slot.
  for (int i = 0; i < 200 && r.server->open_connections() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.server->open_connections(), 4u);
  // A crowd more: each is closed at once, and the slots never grow.
  std::vector<std::unique_ptr<Probe>> crowd;
  for (int i = 0; i < 100; ++i) crowd.push_back(std::make_unique<Probe>("127.0.0.1", r.port()));
  for (auto& p : crowd) {
    // A probe that could not connect at all has nothing to read, so it is passed over.
    if (!p->ok()) continue;
    auto reply = p->read_until_close(kBound);
    EXPECT_TRUE(reply.closed);
    // Refused connections get no answer, only the close.
    EXPECT_EQ(reply.data, "");
  }
  EXPECT_LE(r.server->open_connections(), 4u);
  // The floor of 90 out of 100 leaves room for a few probes that are not counted as refused, such
  // as ones that never connected.
  EXPECT_GE(r.server->refused_connections(), 90u);
  // Freed slots serve again.
  idle.clear();
  std::optional<std::string> answer;
  // The server notices the closed clients only after a while, so early attempts may still be
  // refused; the loop repeats until one gets a 200.
  for (int i = 0; i < 100 && !(answer && starts_with(*answer, "HTTP/1.1 200 ")); ++i) {
    answer = http_exchange("127.0.0.1", r.port(), "GET /metrics HTTP/1.1\r\n\r\n", kBound);
  }
  ASSERT_TRUE(answer);
  EXPECT_TRUE(starts_with(*answer, "HTTP/1.1 200 OK\r\n")) << *answer;
}

TEST(MetricsServer, StopClosesOpenConnectionsAndReturns) {
  Running r;
  ASSERT_TRUE(r.server);
  Probe idle("127.0.0.1", r.port());
  Probe half("127.0.0.1", r.port());
  // The second client has sent a complete line but not the blank line that ends the head, so its
  // connection is still in the reading state when stop() comes.
  ASSERT_TRUE(idle.ok() && half.ok() && half.send("GET /metrics HTTP/1.1\r\n"));
  for (int i = 0; i < 200 && r.server->open_connections() < 2; ++i) std::this_thread::sleep_for(10ms);
  // stop() runs on another thread so that the wait for its return can have a time limit.
  auto stopped = std::async(std::launch::async, [&] { r.server->stop(); });
  ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(idle.read_until_close(kBound).closed);
  EXPECT_TRUE(half.read_until_close(kBound).closed);
  // After the stop either outcome will do: the connect fails, or it succeeds and no answer comes.
  EXPECT_FALSE(Probe("127.0.0.1", r.port()).ok() &&
               http_exchange("127.0.0.1", r.port(), "GET /metrics HTTP/1.1\r\n\r\n", 1s).has_value());
  r.server->stop();  // again: nothing more
}

TEST(MetricsServer, PortInUseIsAStartError) {
  Running first;
  ASSERT_TRUE(first.server);
  // The first server's real endpoint is used, so the port is known to be taken. The error text
  // must name address and port, which tells an operator what is in the way.
  auto second = Server::start(first.server->local_endpoint(), [] { return std::string(); });
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().text().find("listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << second.error().text();
}

}  // namespace
}  // namespace vrek::metrics
