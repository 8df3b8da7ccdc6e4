// coordinator/server.hpp: the coordinator's HTTP server (the JSON API, the status page and
// its login), over cpp-httplib.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "coordinator/api.hpp"
#include "coordinator/store.hpp"
#include "core/error.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vrek::coordinator {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;      // 0 lets the system choose
  std::string api_key;  // required: every API call but the health check must present it
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  int refresh_seconds = 10;             // the page's reload period
  std::function<std::int64_t()> clock;  // Unix seconds; core::unix_now when empty
  bool log_requests = true;             // a line per claim and status update on standard output

  static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{1} << 20;  // 1 MiB
};

// How long a page login lasts.
inline constexpr std::int64_t kSessionSeconds = 12 * 3600;

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8: the callers that see the page without
// the key.
bool is_loopback_address(std::string_view address);
// Compares `presented` with `expected` in time that depends on neither's contents.
bool keys_equal(std::string_view presented, std::string_view expected);

// Binds at construction; serve() runs the accept loop on the calling thread and the requests
// on the server's worker threads until stop(). stop() may be called from any thread (a signal
// waiter); requests in flight are answered before serve() returns. `store` outlives the
// server.
class Server {
 public:
  static core::Result<std::unique_ptr<Server>> Bind(Store& store, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const noexcept { return port_; }
  const ServerOptions& options() const noexcept { return options_; }
  core::Status serve();
  void stop();

 private:
  Server(Store& store, ServerOptions options);
  void install_routes();
  bool authorized(const httplib::Request& req, httplib::Response& res) const;
  bool page_allowed(const httplib::Request& req);
  std::string new_session();
  std::int64_t now() const { return options_.clock(); }

  Store& store_;
  ServerOptions options_;
  Api api_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  std::atomic<bool> serving_{false};
  std::atomic<bool> serve_ended_{false};
  std::atomic<bool> stop_requested_{false};

  std::mutex sessions_mutex_;
  std::map<std::string, std::int64_t> sessions_;  // login token -> expiry (Unix seconds)
};

}  // namespace vrek::coordinator
