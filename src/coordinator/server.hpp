// coordinator/server.hpp: the coordinator's HTTP server (the JSON API, the status page and
// its sign-in), on the event-driven server of httpd.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/api.hpp"
#include "coordinator/store.hpp"
#include "core/error.hpp"

namespace vrek::httpd {
class Server;
struct Request;
struct Response;
}  // namespace vrek::httpd

namespace vrek::coordinator {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;      // 0 lets the system choose
  std::string api_key;  // required: every API call but the health check must present it
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  int refresh_seconds = 10;             // the page's reload period
  // A claim neither made nor renewed for this long is shown stale (0: never), and one for this
  // long expires (0: never): another agent's claim then takes the task.
  std::int64_t claim_stale_seconds = 0;
  std::int64_t claim_expire_seconds = 0;
  std::function<std::int64_t()> clock;  // Unix seconds; core::unix_now when empty
  bool log_requests = true;             // a line per claim and status update on standard output
  // Connections open at once, and from one source address.
  std::size_t max_connections = 512;
  std::size_t max_connections_per_address = 32;
  // From a connection's accept (or its previous answer) to its request's last byte.
  int request_deadline_ms = 10000;
  // Failed sign-ins (a wrong key at the page or the API) allowed per source address in a
  // window of kFailedSignInWindowSeconds; more are answered 429 until the window ends.
  int max_failed_sign_ins = 10;

  static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{1} << 20;  // 1 MiB
};

// How long a page sign-in lasts.
inline constexpr std::int64_t kSessionSeconds = 12 * 3600;
// The shortest key accepted on an address beyond loopback.
inline constexpr std::size_t kMinRemoteKeyBytes = 16;
inline constexpr std::int64_t kFailedSignInWindowSeconds = 60;
// Source addresses whose failures are remembered; the oldest window is forgotten first.
inline constexpr std::size_t kMaxTrackedAddresses = 4096;

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8: the callers that see the page without
// the key.
bool is_loopback_address(std::string_view address);
// Compares `presented` with `expected` in time that depends on neither's contents.
bool keys_equal(std::string_view presented, std::string_view expected);

// The first value of `name` in a form body ("a=1&b=2"), decoded; nullopt when absent.
std::optional<std::string> form_value(std::string_view form, std::string_view name);

// True for a Host header that names loopback ("127.0.0.1:8080", "localhost", "[::1]:80").
bool is_loopback_host(std::string_view host_header);

// Binds at construction; serve() runs the event loop on the calling thread and the requests on
// the server's handler threads until stop(). stop() may be called from any thread (a signal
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
  httpd::Response handle(const httpd::Request& req);
  httpd::Response handle_api(const httpd::Request& req);
  httpd::Response handle_page(const httpd::Request& req);
  httpd::Response metrics();
  httpd::Response confirm_page(const httpd::Request& req);
  httpd::Response act(const httpd::Request& req);
  std::string csrf_token(const httpd::Request& req) const;
  std::string actor(const httpd::Request& req) const;
  // Empty when the request carries the key; the refusal otherwise.
  std::optional<httpd::Response> refuse_unauthorized(const httpd::Request& req);
  bool page_allowed(const httpd::Request& req);
  // True while `address` may try a key; counts a failure when `failed`.
  bool sign_in_allowed(const std::string& address);
  void count_failed_sign_in(const std::string& address, std::string_view where);
  std::string new_session();
  void end_session(const httpd::Request& req);
  std::int64_t now() const { return options_.clock(); }

  Store& store_;
  ServerOptions options_;
  Api api_;
  std::unique_ptr<httpd::Server> http_;
  int port_ = 0;

  std::string csrf_secret_;  // random per run; empty only when the system had no randomness
  std::mutex sessions_mutex_;
  std::map<std::string, std::int64_t> sessions_;  // digest of a sign-in token -> expiry (Unix seconds)

  struct FailedSignIns {
    std::int64_t window_start = 0;
    int count = 0;
  };
  std::mutex failures_mutex_;
  std::map<std::string, FailedSignIns, std::less<>> failures_;  // by source address
  std::atomic<std::uint64_t> failed_sign_ins_{0};
};

}  // namespace vrek::coordinator
