// metrics/server.cpp: accept loop, the bounded read of one request head, the answer.
#include "metrics/server.hpp"

#include <fmt/format.h>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include "core/async.hpp"
#include "metrics/exposition.hpp"

namespace vrek::metrics {

using asio::ip::tcp;

// Runs a small HTTP responder on an io_context driven by one thread, so its coroutines share the
// open-socket set and the stopping flag without a lock. accept_loop admits or turns away each new
// socket and spawns serve for it; serve reads a head, gets a complete reply string from answer,
// and writes it under a time limit. The coroutines hold the state by shared_ptr, and the counters
// are atomic because callers on other threads read them. Shutdown is posted to the same thread and
// then waited for, so it never interrupts a coroutine between two suspension points.
struct Server::State {
  explicit State(Render r, ServerLimits l) : acceptor(io), render(std::move(r)), limits(l) {}
  // Must stay declared before acceptor: members are constructed in declaration order, and the
  // acceptor is built from io.
  asio::io_context io{1};
  tcp::acceptor acceptor;
  Render render;
  ServerLimits limits;
  // io thread only.
  std::set<std::shared_ptr<tcp::socket>> open;
  bool stopping = false;
  std::atomic<std::size_t> serving{0};
  std::atomic<std::size_t> refused{0};
  std::thread thread;
  std::atomic<bool> stopped{false};
};

namespace {

using core::Result;
using State = Server::State;

std::string response(std::string_view status, std::string_view content_type, const std::string& body,
                     bool with_body, std::string_view extra_headers = {}) {
  // Content-Length is the body's size even when the body is left out, so a HEAD reply announces
  // what GET would send. extra_headers goes in verbatim, so a non-empty value must end with its
  // own CRLF.
  std::string out =
      fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                  status, content_type, body.size(), extra_headers);
  if (with_body) out += body;
  return out;
}

std::string plain(std::string_view status, std::string_view extra_headers = {}) {
  return response(status, "text/plain; charset=utf-8", std::string(status) + "\n", true, extra_headers);
}

// Where the head ends (just past its blank line), if it has arrived.
std::optional<std::size_t> head_end(std::string_view buf) {
  // For "GET /metrics HTTP/1.1" and a blank line, the match is at 21 and the head ends at 25. Bare
  // line feeds are accepted too, but only when no CRLF pair is found.
  if (auto at = buf.find("\r\n\r\n"); at != std::string_view::npos) return at + 4;
  if (auto at = buf.find("\n\n"); at != std::string_view::npos) return at + 2;
  return std::nullopt;
}

asio::awaitable<Result<std::size_t>> read_some(tcp::socket& socket, std::span<char> into) {
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(into.data(), into.size()), core::use_tuple);
  if (ec) co_return core::fail(core::ErrorCode::kUnavailable, "metrics: read: " + ec.message());
  co_return n;
}

asio::awaitable<Result<std::size_t>> write_all(tcp::socket& socket, const std::string& data) {
  // async_write continues until the whole string is sent. It only borrows data, which therefore
  // has to outlive the operation; serve keeps the reply in its own frame.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), core::use_tuple);
  if (ec) co_return core::fail(core::ErrorCode::kUnavailable, "metrics: write: " + ec.message());
  co_return n;
}

// Reads one head within the limits; nullopt when the client went away or ran out of time,
// the head otherwise (a head that outgrew the bound comes back as it is, over the bound).
asio::awaitable<std::optional<std::string>> read_head(tcp::socket& socket, const ServerLimits& limits) {
  std::string buf;
  // Fixed once before the loop: a timeout per read would start again with every byte a slow client
  // sends.
  const auto deadline = core::Clock::now() + limits.read_timeout;
  std::array<char, 2048> chunk{};
  for (;;) {
    if (auto end = head_end(buf)) {
      buf.resize(*end);
      co_return buf;
    }
    // Exactly max_request_bytes still allows another read, so with the default 8192 the buffer can
    // reach 10240 bytes, one chunk more. serve recognises the oversize by the returned length.
    if (buf.size() > limits.max_request_bytes) co_return buf;
    auto reading = read_some(socket, chunk);
    core::Context ctx = core::Context::Background();
    std::optional<core::Clock::time_point> until = deadline;
    auto got = co_await core::race(std::move(ctx), until, std::move(reading));
    if (!got || *got == 0) co_return std::nullopt;
    buf.append(chunk.data(), *got);
  }
}

asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<tcp::socket> socket) {
  // Runs on every way out of the coroutine. The socket parameter still owns the socket after the
  // erase, so closing it afterwards is valid.
  core::ScopeExit done([&] {
    // Counted out before the close, so that a client that sees the close sees the count too.
    state->open.erase(socket);
    state->serving.fetch_sub(1);
    std::error_code ec;
    socket->close(ec);
  });
  auto head = co_await read_head(*socket, state->limits);
  if (!head) co_return;
  std::string reply = head->size() > state->limits.max_request_bytes
                          ? plain("431 Request Header Fields Too Large")
                          : answer(*head, state->render);
  // The handler posted by stop() may have run while this coroutine was suspended, in which case
  // the socket is already closed.
  if (state->stopping) co_return;
  auto writing = write_all(*socket, reply);
  core::Context ctx = core::Context::Background();
  const core::Clock::duration limit = state->limits.write_timeout;
  auto written = co_await core::with_timeout(std::move(ctx), limit, std::move(writing));
  // Only a fully written reply gets the orderly end of stream; after an error or timeout the exit
  // handler just closes the socket.
  if (written) {
    std::error_code ec;
    socket->shutdown(tcp::socket::shutdown_send, ec);
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(state->io);
    auto [ec] = co_await state->acceptor.async_accept(*socket, core::use_tuple);
    // Tested before ec because closing the acceptor also completes the accept with an error. Taken
    // as an ordinary failure, that would pause and retry for ever, and run() would not return.
    if (state->stopping) co_return;
    if (ec) {
      // Out of descriptors and the like: pause, so that a full table does not spin the loop.
      asio::steady_timer pause(state->io, std::chrono::milliseconds(100));
      co_await pause.async_wait(core::use_tuple);
      continue;
    }
    if (state->serving.load() >= state->limits.max_connections) {
      state->refused.fetch_add(1);
      std::error_code ignored;
      socket->close(ignored);
      continue;
    }
    // Counted here rather than inside serve, so the next pass of the loop sees the slot taken even
    // if serve has not begun. serve's exit handler gives it back.
    state->serving.fetch_add(1);
    state->open.insert(socket);
    core::spawn(state->io.get_executor(), "metrics connection", serve(state, socket));
  }
}

}  // namespace

std::string answer(std::string_view head, const Server::Render& render) {
  const std::string_view line = head.substr(0, head.find('\n'));
  const auto sp1 = line.find(' ');
  // Without the npos case, sp1 + 1 would wrap to 0 and the search would start again at the
  // beginning of the line.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return plain("400 Bad Request");
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!version.empty() && version.back() == '\r') version.remove_suffix(1);
  // Eight characters means "HTTP/1." plus one more, so "HTTP/1.1" passes while "HTTP/1.10" or a
  // fourth word on the line gives 400.
  if (!version.starts_with("HTTP/1.") || version.size() != 8 || target.empty())
    return plain("400 Bad Request");
  if (method != "GET" && method != "HEAD") return plain("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
  // "/metrics?x=1" becomes "/metrics"; without a question mark, find returns npos and the target
  // stays whole.
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") return plain("404 Not Found");
  // HEAD renders as well, since the length header needs the real body.
  return response("200 OK", kContentType, render(), method == "GET");
}

Server::Server(Private, std::shared_ptr<State> state) : state_(std::move(state)) {}

core::Result<std::unique_ptr<Server>> Server::start(const tcp::endpoint& at, Render render,
                                                    ServerLimits limits) {
  auto state = std::make_shared<State>(std::move(render), limits);
  std::error_code ec;
  state->acceptor.open(at.protocol(), ec);
  // Has to precede bind to have effect; it lets a restarted process bind while old connections
  // linger in TIME_WAIT.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(at, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return core::fail(core::ErrorCode::kUnavailable,
                      fmt::format("listen on {}:{}: {}", at.address().to_string(), at.port(), ec.message()));
  }
  auto server = std::make_unique<Server>(Private{}, state);
  // Read back from the socket, because a requested port 0 is replaced by the one the system chose.
  server->local_ = state->acceptor.local_endpoint(ec);
  // Queued before the thread starts, as run() returns immediately when there is no work.
  core::spawn(state->io.get_executor(), "metrics accept", accept_loop(state));
  // A raw pointer is enough: stop() joins the thread while state_ still holds the state.
  state->thread = std::thread([s = state.get()] { s->io.run(); });
  return server;
}

Server::~Server() { stop(); }

void Server::stop() {
  if (state_->stopped.exchange(true)) return;
  // Closing the acceptor and every socket ends each coroutine at its next step; run() then
  // returns for want of work. A scrape being rendered finishes first.
  asio::post(state_->io, [s = state_] {
    s->stopping = true;
    std::error_code ec;
    s->acceptor.close(ec);
    // Closing only queues the completions, so no serve erases from the set while it is being
    // iterated.
    for (const auto& socket : s->open) socket->close(ec);
  });
  if (state_->thread.joinable()) state_->thread.join();
}

std::size_t Server::open_connections() const { return state_->serving.load(); }
std::size_t Server::refused_connections() const { return state_->refused.load(); }

}  // namespace vrek::metrics
