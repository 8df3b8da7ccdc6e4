// coordinator/server.cpp: routes, the bearer key, the page's access rule and its login.
#include "coordinator/server.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <span>
#include <thread>
#include <utility>

#include "coordinator/page.hpp"
#include "core/output.hpp"
#include "core/time.hpp"

namespace vrek::coordinator {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::size_t kWorkerThreads = 64;
constexpr std::string_view kSessionCookie = "vrek_session";
// Nothing on the page runs script or loads anything; the policy makes injected markup inert
// even if escaping were ever missed.
constexpr std::string_view kPagePolicy = "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'";

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

void send(httplib::Response& res, const ApiReply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, std::string(kJson));
}

void send_page(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_header("Content-Security-Policy", std::string(kPagePolicy));
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Cache-Control", "no-store");
  res.set_content(html, "text/html; charset=utf-8");
}

std::string login_form(std::string_view notice) {
  std::string html =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vrek coordinator: sign "
      "in</title>"
      "</head><body><h1>Vrek coordinator</h1>";
  if (!notice.empty()) html += "<p>" + html_escape(notice) + "</p>";
  html +=
      "<form method=\"post\" action=\"/login\"><label>API key <input type=\"password\" name=\"key\" "
      "autocomplete=\"current-password\"></label> <button type=\"submit\">Sign "
      "in</button></form></body></html>\n";
  return html;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or empty.
std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto end = header.find(';');
    std::string_view part = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return {};
}

std::string bearer_token(const httplib::Request& req) {
  constexpr std::string_view kPrefix = "Bearer ";
  const std::string value = req.get_header_value("Authorization");
  if (value.size() < kPrefix.size() || value.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  return value.substr(kPrefix.size());
}

// cpp-httplib 0.11 listens with a backlog of 5: a burst of more simultaneous connections
// overflows it and the surplus clients wait a whole SYN retransmission (one second). Listening
// again on the bound socket, found among our descriptors by its port, raises the backlog.
void widen_backlog(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
      continue;
    sockaddr_storage addr{};
    socklen_t addr_len = sizeof addr;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) continue;
    int bound = -1;
    if (addr.ss_family == AF_INET) bound = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    if (bound == port) ::listen(static_cast<int>(fd), SOMAXCONN);
  }
  ::closedir(dir);
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

bool keys_equal(std::string_view presented, std::string_view expected) {
  // Digests have one length whatever the keys' lengths, so the comparison leaks neither.
  const auto a = sha256(presented);
  const auto b = sha256(expected);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Server::Server(Store& store, ServerOptions options)
    : store_(store),
      options_(std::move(options)),
      api_(store_, options_.clock),
      http_(std::make_unique<httplib::Server>()) {}

Server::~Server() { stop(); }

core::Result<std::unique_ptr<Server>> Server::Bind(Store& store, ServerOptions options) {
  if (options.api_key.empty()) {
    return core::fail(core::ErrorCode::kInvalidArgument,
                      "an API key is required (VREK_COORDINATOR_API_KEY_FILE)");
  }
  if (!options.clock) options.clock = [] { return core::unix_now(); };
  std::unique_ptr<Server> server(new Server(store, std::move(options)));
  server->install_routes();
  const auto& o = server->options_;
  const int port = o.port == 0 ? server->http_->bind_to_any_port(o.host)
                               : (server->http_->bind_to_port(o.host, o.port) ? o.port : -1);
  if (port < 0) {
    return core::fail(core::ErrorCode::kUnavailable, "cannot listen on " + o.host + ":" +
                                                         std::to_string(o.port) +
                                                         " (address in use, not local, or not permitted)");
  }
  server->port_ = port;
  widen_backlog(port);
  return server;
}

core::Status Server::serve() {
  serving_ = true;
  if (stop_requested_) {
    serve_ended_ = true;
    return {};
  }
  const bool ok = http_->listen_after_bind();
  serve_ended_ = true;
  if (!ok && !stop_requested_) {
    return core::fail(core::ErrorCode::kUnavailable, "the listening socket failed");
  }
  return {};
}

void Server::stop() {
  stop_requested_ = true;
  // cpp-httplib ignores a stop() that comes before its accept loop runs, which would lose a
  // SIGTERM that arrives during start-up: wait the few instructions until it runs.
  while (serving_ && !serve_ended_ && !http_->is_running()) std::this_thread::yield();
  http_->stop();
}

bool Server::authorized(const httplib::Request& req, httplib::Response& res) const {
  const std::string token = bearer_token(req);
  if (token.empty()) {
    res.set_header("WWW-Authenticate", "Bearer");
    send(res, error_reply(401, "missing bearer key (Authorization: Bearer <key>)"));
    return false;
  }
  if (!keys_equal(token, options_.api_key)) {
    res.set_header("WWW-Authenticate", "Bearer");
    send(res, error_reply(401, "wrong bearer key"));
    return false;
  }
  return true;
}

bool Server::page_allowed(const httplib::Request& req) {
  if (is_loopback_address(req.remote_addr)) return true;
  if (const std::string token = bearer_token(req); !token.empty() && keys_equal(token, options_.api_key)) {
    return true;
  }
  const std::string session = cookie_value(req.get_header_value("Cookie"), kSessionCookie);
  if (session.empty()) return false;
  // Sessions are kept by their digest, so the lookup's timing says nothing about the token.
  const std::string digest = to_hex(sha256(session));
  std::lock_guard lock(sessions_mutex_);
  const auto it = sessions_.find(digest);
  if (it == sessions_.end()) return false;
  if (it->second <= now()) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

std::string Server::new_session() {
  std::array<unsigned char, 32> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return {};
  std::string token = to_hex(random);
  const std::int64_t t = now();
  std::lock_guard lock(sessions_mutex_);
  std::erase_if(sessions_, [t](const auto& entry) { return entry.second <= t; });
  sessions_[to_hex(sha256(token))] = t + kSessionSeconds;
  return token;
}

void Server::install_routes() {
  http_->set_payload_max_length(options_.max_body_bytes);
  // cpp-httplib's default adds SO_REUSEPORT, with which a second coordinator on the same port
  // would start without error and take half of the requests to its own database.
  http_->set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Each connection holds a worker thread while it waits, so idle and slow clients are cut
  // short (a kept-alive connection gets two seconds for its next request, any read three),
  // and there are enough workers that a burst of idle connections leaves some free.
  // cpp-httplib takes ownership of the queue it is handed.
  http_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  http_->set_keep_alive_timeout(2);
  http_->set_read_timeout(std::chrono::seconds(3));
  http_->set_write_timeout(std::chrono::seconds(5));

  http_->Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", std::string(kJson));
  });
  http_->Get("/api/vrek/active-repos", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    send(res, api_.active_repositories());
  });
  http_->Post(R"(/api/vrek/projects/([^/]+)/claim)",
              [this](const httplib::Request& req, httplib::Response& res) {
                if (!authorized(req, res)) return;
                const ApiReply reply = api_.claim(req.matches[1].str(), req.body);
                if (options_.log_requests && (reply.status == 201 || reply.status == 409)) {
                  core::printf("{} claim of project {}: {} {}\n", reply.status == 201 ? "📌" : "🚫",
                               req.matches[1].str(), reply.status, reply.body);
                }
                send(res, reply);
              });
  http_->Put(R"(/api/vrek/projects/([^/]+)/status)",
             [this](const httplib::Request& req, httplib::Response& res) {
               if (!authorized(req, res)) return;
               const ApiReply reply = api_.status(req.matches[1].str(), req.body);
               if (options_.log_requests && reply.status == 200)
                 core::printf("📝 status update for project {}: {}\n", req.matches[1].str(), reply.body);
               send(res, reply);
             });

  http_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    if (!page_allowed(req)) {
      send_page(res, 401, login_form("Sign in with the coordinator's API key to see this page."));
      return;
    }
    auto data = load_page_data(store_);
    if (!data) {
      core::printf("⚠️ coordinator: {}\n", data.error().text());
      send_page(res, 500,
                "<!DOCTYPE html><p>The database could not be read; see the coordinator's log.</p>\n");
      return;
    }
    send_page(res, 200, render_page(*data, now(), options_.refresh_seconds));
  });
  http_->Get("/login",
             [](const httplib::Request&, httplib::Response& res) { send_page(res, 200, login_form({})); });
  http_->Post("/login", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string key = req.get_param_value("key");
    if (key.empty() || !keys_equal(key, options_.api_key)) {
      send_page(res, 401, login_form("Wrong key."));
      return;
    }
    const std::string token = new_session();
    if (token.empty()) {
      send_page(res, 500, login_form("No session could be made; try again."));
      return;
    }
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=" + token +
                       "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(kSessionSeconds));
    res.set_redirect("/", 303);
  });

  // Unknown paths, wrong methods and oversized bodies get a JSON error of their own.
  http_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const char* message = res.status == 404   ? "no such endpoint"
                          : res.status == 413 ? "request body too large"
                          : res.status == 400 ? "malformed request"
                                              : "request refused";
    send(res, error_reply(res.status, message));
  });
  http_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send(res, error_reply(500, "internal error"));
  });
}

}  // namespace vrek::coordinator
