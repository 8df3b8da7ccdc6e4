// metrics/server.hpp: the scrape endpoint: GET /metrics on the event-driven server of httpd,
// on a thread of its own, so that no scraper, polite or not, takes time from the node's io
// thread.
#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "httpd/server.hpp"

namespace vrek::metrics {

struct ServerLimits {
  // The request line and headers together; a longer head is answered 431 and closed.
  std::size_t max_request_bytes = 8192;
  // The whole head must arrive within this time, however the client spaces its bytes.
  std::chrono::milliseconds read_timeout{5000};
  // Writing the answer must finish within this time, or the connection is dropped.
  std::chrono::milliseconds write_timeout{10000};
  // Connections served at once; one more is closed as soon as it is accepted.
  std::size_t max_connections = 16;
};

// Answers GET (and HEAD) /metrics with the text `render()` returns, in the exposition format's
// content type; other paths 404, other methods 405, malformed requests 400. One request per
// connection (Connection: close). `render` runs on the server's one handler thread, one scrape
// at a time, and may block for a bounded time. Owned by whoever starts it; stop() and the
// destructor close every connection and join the thread.
class Server {
 public:
  using Render = std::function<std::string()>;

  // Binds `at` (port 0: a free one) and starts serving. Errors: the bind's or listen's.
  static core::Result<std::unique_ptr<Server>> start(const asio::ip::tcp::endpoint& at, Render render,
                                                     ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const { return local_; }
  // Idempotent; from any thread but the server's own.
  void stop();

  // For tests: connections being served now, and those closed at once for lack of a slot.
  std::size_t open_connections() const;
  std::size_t refused_connections() const;

  // Construction token: use start().
  struct Private {
    explicit Private() = default;
  };
  Server(Private, std::unique_ptr<httpd::Server> http, asio::ip::tcp::endpoint local);

 private:
  std::unique_ptr<httpd::Server> http_;
  asio::ip::tcp::endpoint local_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

// The answer to one request; `render` is called only for a scrape.
httpd::Response answer(const httpd::Request& request, const Server::Render& render);

}  // namespace vrek::metrics
