// metrics/server.hpp: the scrape endpoint: a small HTTP/1.1 responder for GET /metrics on a
// thread and io_context of its own, so that no scraper, polite or not, takes time from the
// node's io thread.
#pragma once

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"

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
// connection (Connection: close). `render` runs on the server's thread, one scrape at a time,
// and may block for a bounded time. Owned by whoever starts it; stop() and the destructor
// close every connection and join the thread.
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

  struct State;
  // Construction token: use start().
  struct Private {
    explicit Private() = default;
  };
  Server(Private, std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
  asio::ip::tcp::endpoint local_;
};

// The answer to one request head (the bytes up to and including the blank line): status line,
// headers and body, as written to the connection. Pure; `render` is called only for a scrape.
std::string answer(std::string_view head, const Server::Render& render);

}  // namespace vrek::metrics
