// httpd/server.hpp: a small event-driven HTTP/1.1 server (Boost.Beast on one io thread) with
// a whole-request deadline, a bound on connections per source address and in all, and the
// handlers on a bounded pool of their own, for the coordinator's API and the metrics scrape.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vrek::httpd {

struct Limits {
  // Connections open at once, and from one source address; one more is closed when accepted.
  std::size_t max_connections = 512;
  std::size_t max_connections_per_address = 32;
  // From the accept (or the previous answer on a kept-alive connection) to the request's last
  // byte, however the client spaces its bytes; then the connection is closed unanswered.
  std::chrono::milliseconds request_deadline{10000};
  // Writing one answer; a client that does not read is dropped.
  std::chrono::milliseconds write_deadline{10000};
  // The request line and headers; more is answered 431. A longer body is answered 413.
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_body_bytes = std::size_t{1} << 20;
  // Threads that run the handler; requests wait for one when all are busy.
  std::size_t handler_threads = 2;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as sent
  // The target's path with each run of '/' made one (a client with a base URL that ends in '/'
  // asks for "//health"), and its query without the '?'.
  std::string path;
  std::string query;
  std::vector<Header> headers;
  std::string body;
  std::string remote_address;  // "127.0.0.5", "::1"; an IPv4-mapped address in its IPv4 form

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<Header> headers;
  bool close = false;  // end the connection after this answer
};

// Pure: runs on a handler thread, may block for a bounded time, and may be called on several
// handler threads at once. An exception it throws is answered 500.
using Handler = std::function<Response(const Request&)>;
// The answer to a request refused before the handler saw it (400, 413, 431, 500), in the
// server's own format; a plain text answer when empty.
using ErrorPage = std::function<Response(int status)>;

struct Counters {
  std::size_t open = 0;                 // connections open now
  std::uint64_t refused = 0;            // closed at accept: the bound in all
  std::uint64_t refused_per_address = 0;  // closed at accept: the bound per source address
  std::uint64_t timed_out = 0;          // closed for the request deadline
};

// Binds at construction; run() serves on the calling thread until stop(). stop() may be called
// from any thread, before run() too; idle connections are closed at once, and requests whose
// handler runs are answered (within the write deadline) before run() returns. Every answer
// carries Content-Length; TCP_NODELAY is set on every connection.
class Server {
 public:
  static core::Result<std::unique_ptr<Server>> bind(const std::string& host, std::uint16_t port, Handler handler,
                                                    Limits limits = {}, ErrorPage error_page = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const noexcept;
  const std::string& host() const noexcept;
  void run();
  void stop();
  Counters counters() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The reason phrase of a status code this server sends ("Not Found"), or "Unknown".
std::string_view reason_phrase(int status);

// "/a//b///c" -> "/a/b/c"; a path that is not absolute comes back as it is.
std::string collapse_slashes(std::string_view path);

}  // namespace vrek::httpd
