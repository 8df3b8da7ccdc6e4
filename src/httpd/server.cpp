// httpd/server.cpp: the accept loop with its bounds, one coroutine per connection (read under
// a deadline, handle on the pool, write under a deadline), and the orderly stop.
#include "httpd/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <exception>
#include <map>
#include <optional>
#include <set>

namespace vrek::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Answers HTTP/1.1 requests with the connection bookkeeping kept on one io thread and the handlers
// run on a separate pool. bind() opens the listening socket and queues accept_loop, which makes no
// progress until run() drives the io_context. accept_loop admits a socket against the total and
// per-address limits and spawns serve, which turns a parsed message into a Request, awaits the
// Response from the pool and writes it back on the io thread. The Server and its coroutines share
// one State by shared_ptr, and stop() posts its work to the io thread, so the connection tables
// need no lock.
struct Connection {
  Connection(tcp::socket socket, std::string from) : stream(std::move(socket)), address(std::move(from)) {}
  beast::tcp_stream stream;
  std::string address;
  bool handling = false;  // a handler runs for it: stop() lets it answer
};

}  // namespace

// Member order matters: the acceptor is built from `io`, and `io`, declared first, is destroyed
// last, after the sockets in `connections` that refer to it.
struct Server::State {
  State(Handler h, Limits l, ErrorPage e)
      : acceptor(io),
        handler(std::move(h)),
        error_page(std::move(e)),
        limits(l),
        pool(std::max<std::size_t>(1, l.handler_threads)) {}
  // The hint of 1 matches how the io_context is used: a single thread calls run(), which is what
  // lets the unlocked members below be touched without a mutex.
  asio::io_context io{1};
  tcp::acceptor acceptor;
  Handler handler;
  ErrorPage error_page;
  Limits limits;
  asio::thread_pool pool;
  std::string host;
  std::uint16_t port = 0;
  // io thread only.
  std::set<std::shared_ptr<Connection>> connections;
  // Open connections by the text from address_text; serve erases an entry that falls to zero.
  std::map<std::string, std::size_t, std::less<>> per_address;
  bool stopping = false;
  // Read from any thread.
  std::atomic<std::size_t> open{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> refused_per_address{0};
  std::atomic<std::uint64_t> timed_out{0};
  std::atomic<bool> stop_requested{false};
};

namespace {

using State = Server::State;
using BeastRequest = http::request<http::string_body>;

// An IPv4 client that arrives on an IPv6 socket is reported in plain IPv4 form, so both forms
// count as one address under the per-address limit.
std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// Splits the target at the first '?': "//a//b?x=1//2" gives path "/a/b" and query "x=1//2", while
// `target` keeps the raw text. Repeated header fields stay separate entries. The body is moved
// out, so `in` no longer holds it afterwards.
Request to_request(BeastRequest& in, const std::string& from) {
  Request out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  const std::string_view target = out.target;
  const auto q = target.find('?');
  out.path = collapse_slashes(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  for (const auto& field : in) {
    out.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  out.body = std::move(in.body());
  out.remote_address = from;
  return out;
}

// The answer to a request that could not be read whole, or nullopt to close without one.
std::optional<int> status_for_read_error(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  // Beast's HTTP errors share one category, so any parse error not picked out above becomes 400.
  // The specific cases must therefore come first. A timeout or a lost connection belongs to
  // another category and gets no answer.
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return std::nullopt;
}

// Always HTTP/1.1 in the status line (the server's version); Content-Type and Content-Length
// first, then the handler's headers, then Connection.
http::response<http::string_body> to_beast(Response&& res, bool head_only, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
  out.set(http::field::content_type, res.content_type);
  // Taken before the body is moved and regardless of `head_only`: a HEAD for a 120-byte page still
  // says Content-Length: 120 but carries no body.
  out.content_length(res.body.size());
  // insert() adds a field where set() would replace it, so a handler can send several fields of
  // one name, such as Set-Cookie.
  for (auto& h : res.headers) out.insert(h.name, h.value);
  out.keep_alive(keep_alive);
  if (!head_only) out.body() = std::move(res.body);
  return out;
}

// Runs on the io thread for read errors and on a pool thread when a handler throws, so
// `error_page` must tolerate calls from both. Without a page, 500 gives the text "500 Internal
// Server Error". `close` is set after either branch, so the page cannot keep the connection open.
Response error_response(const State& s, int status) {
  Response res;
  if (s.error_page) {
    res = s.error_page(status);
  } else {
    res.status = status;
    res.body = std::to_string(status) + " " + std::string(reason_phrase(status)) + "\n";
  }
  res.close = true;
  return res;
}

// After an answer to a refused request, what the client still sends (the rest of a body too
// large) is read and dropped for a bounded time and amount, so that closing with unread data
// does not reset the connection before the client has read the answer.
asio::awaitable<void> drain(Connection& c) {
  constexpr std::size_t kMaxDrainBytes = std::size_t{64} << 20;
  // Set once, outside the loop, so the two seconds cover all the reads together and a client
  // trickling bytes cannot extend them.
  c.stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> sink{};
  std::size_t total = 0;
  while (total < kMaxDrainBytes) {
    beast::error_code ec;
    const std::size_t n =
        co_await c.stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
}

// Gives the answer its own deadline, replacing whatever the stream had before. False means the
// answer did not go out whole, and the connection cannot be used for another request.
asio::awaitable<bool> write(Connection& c, http::response<http::string_body>& out, const Limits& limits) {
  c.stream.expires_after(limits.write_deadline);
  beast::error_code ec;
  co_await http::async_write(c.stream, out, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// `req` is a reference into serve's frame; that is sound because serve stays suspended until this
// coroutine finishes. An exception from the handler becomes a 500 page instead of ending the
// connection unanswered.
asio::awaitable<Response> handle(std::shared_ptr<State> s, const Request& req) {
  try {
    co_return s->handler(req);
  } catch (const std::exception&) {
    co_return error_response(*s, 500);
  }
}

asio::awaitable<void> serve(std::shared_ptr<State> s, std::shared_ptr<Connection> c) {
  // Lives across requests because a read may take in the start of the next pipelined request;
  // those bytes must be there for the next parser. The parser itself handles one message and is
  // made anew each round.
  beast::flat_buffer buffer;
  for (;;) {
    // cancel() reaches only a pending operation, so a stop that came while none was pending is
    // noticed here.
    if (s->stopping) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(s->limits.max_head_bytes, UINT32_MAX)));
    parser.body_limit(s->limits.max_body_bytes);
    // Covers the wait for the first byte as well as head and body, so an idle kept-alive
    // connection also ends here and is counted in `timed_out`.
    c->stream.expires_after(s->limits.request_deadline);
    beast::error_code ec;
    co_await http::async_read(c->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == beast::error::timeout) s->timed_out.fetch_add(1);
      if (const auto status = status_for_read_error(ec); status && !s->stopping) {
        auto out = to_beast(error_response(*s, *status), false, false);
        if (co_await write(*c, out, s->limits)) {
          beast::error_code ignored;
          // Ends the sending side only: the client sees that the answer is complete, while the
          // receiving side stays open for drain.
          c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
          co_await drain(*c);
        }
      }
      break;
    }
    BeastRequest& in = parser.get();
    const bool head_only = in.method() == http::verb::head;
    const bool client_keeps = in.keep_alive();
    const Request req = to_request(in, c->address);
    c->handling = true;
    c->stream.expires_never();
    // The handler runs on a pool thread, but serve resumes on the io thread, so `handling` and the
    // tables are still touched from that thread alone.
    Response res = co_await asio::co_spawn(s->pool, handle(s, req), asio::use_awaitable);
    c->handling = false;
    // Evaluated after the handler returns, so a stop() during its run is seen and the answer goes
    // out with the connection marked to close.
    const bool keep = client_keeps && !res.close && !s->stopping;
    auto out = to_beast(std::move(res), head_only, keep);
    if (!co_await write(*c, out, s->limits) || !keep) break;
  }
  // Counted out before the close, so that a client that sees the close sees the count too.
  s->connections.erase(c);
  // Undoes the increment made in accept_loop. A count of 3 drops to 2 and stays; a count of 1
  // drops to 0 and the entry goes, so the map does not keep addresses that have left.
  if (auto it = s->per_address.find(c->address); it != s->per_address.end() && --it->second == 0) {
    s->per_address.erase(it);
  }
  s->open.fetch_sub(1);
  beast::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c->stream.close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> s) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await s->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Tested before `ec`, because closing the acceptor in stop() also completes the accept with an
    // error, which would otherwise lead into the pause and another accept.
    if (s->stopping) co_return;
    if (ec) {
      // Out of descriptors and the like: pause, so that a full table does not spin the loop.
      asio::steady_timer pause(s->io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto remote = socket.remote_endpoint(ec);
    if (ec) continue;
    std::string from = address_text(remote.address());
    // The total is checked before the per-address table is touched, so a connection refused here
    // leaves no entry behind. Refused sockets are closed without an HTTP answer.
    if (s->connections.size() >= s->limits.max_connections) {
      s->refused.fetch_add(1);
      socket.close(ec);
      continue;
    }
    // A new address starts at 0. With a limit of 2, the third connection finds 2 and is refused.
    // Nothing is awaited between this check and the insertion below, so the counts cannot change
    // in between.
    std::size_t& from_there = s->per_address[from];
    if (from_there >= s->limits.max_connections_per_address) {
      s->refused_per_address.fetch_add(1);
      socket.close(ec);
      continue;
    }
    ++from_there;
    // Small answers go out at once rather than waiting for the client's delayed ACK.
    socket.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Connection>(std::move(socket), std::move(from));
    s->connections.insert(c);
    s->open.fetch_add(1);
    asio::co_spawn(s->io, serve(s, std::move(c)), asio::detached);
  }
}

}  // namespace

// Returns the first match, ignoring case. An absent header and one with an empty value both give
// an empty string.
std::string Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          // The casts are needed because tolower is undefined for negative values, which a plain
          // char above 127 can be.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return h.value;
    }
  }
  return {};
}

std::string_view reason_phrase(int status) {
  const std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string_view("Unknown") : r;
}

// Turns "/a//b///" into "/a/b/": a trailing slash survives, and dot segments and percent escapes
// are left as they are.
std::string collapse_slashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    if (ch == '/' && !out.empty() && out.back() == '/') continue;
    out += ch;
  }
  return out;
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  stop();
  // A server never run has coroutines parked on its io_context; they go with it.
}

core::Result<std::unique_ptr<Server>> Server::bind(const std::string& host, std::uint16_t port, Handler handler,
                                                   Limits limits, ErrorPage error_page) {
  auto state = std::make_shared<State>(std::move(handler), limits, std::move(error_page));
  beast::error_code ec;
  tcp::resolver resolver(state->io);
  const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    return core::fail(core::ErrorCode::kInvalidArgument, "cannot listen on " + host + ": " + ec.message());
  }
  // Only the first resolved address is used, even when the name has several.
  const tcp::endpoint at = found.begin()->endpoint();
  state->acceptor.open(at.protocol(), ec);
  // Each step runs only if the previous one succeeded, so `ec` still holds the first failure for
  // the message below. reuse_address has to be set before bind to have effect.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(at, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return core::fail(core::ErrorCode::kUnavailable,
                      "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  }
  state->host = host;
  // Read back from the socket because port 0 lets the system choose one; port() then reports the
  // real number.
  state->port = state->acceptor.local_endpoint(ec).port();
  asio::co_spawn(state->io, accept_loop(state), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::uint16_t Server::port() const noexcept { return state_->port; }
const std::string& Server::host() const noexcept { return state_->host; }

// Blocks until the io_context has no work left, which after stop() means the connections have
// ended, then waits for the pool's threads.
void Server::run() {
  state_->io.run();
  state_->pool.join();
}

// May be called from any thread and more than once; later calls do nothing. It returns before the
// stop is complete: run() returning marks the end. The posted lambda holds its own reference to
// the State, so it does not depend on the Server living on.
void Server::stop() {
  if (state_->stop_requested.exchange(true)) return;
  asio::post(state_->io, [s = state_] {
    // Set before anything is closed or cancelled, so that the coroutines woken by it find the flag
    // already true.
    s->stopping = true;
    beast::error_code ec;
    s->acceptor.close(ec);
    for (const auto& c : s->connections) {
      if (!c->handling) c->stream.cancel();
    }
  });
}

// Each counter is loaded on its own, so the four values may come from slightly different moments.
Counters Server::counters() const {
  return Counters{state_->open.load(), state_->refused.load(), state_->refused_per_address.load(),
                  state_->timed_out.load()};
}

}  // namespace vrek::httpd
