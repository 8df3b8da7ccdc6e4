// metrics/server.cpp: the scrape endpoint's answers, and its httpd server on a thread of its own.
#include "metrics/server.hpp"

#include <fmt/format.h>

#include <utility>

#include "metrics/exposition.hpp"

namespace vrek::metrics {

namespace {

// Serves the rendered metrics text over HTTP. Server::start() binds a listener whose handler
// passes each request to answer(), the constructor runs that listener on its own thread, and
// stop() ends the run and joins the thread. Each response built here asks for the connection to be
// closed.
httpd::Response plain(int status) {
  httpd::Response res;
  res.status = status;
  res.body = fmt::format("{} {}\n", status, httpd::reason_phrase(status));
  res.close = true;
  return res;
}

}  // namespace

httpd::Response answer(const httpd::Request& request, const Server::Render& render) {
  // The method is checked before the path, so a POST to an unknown path gets 405, not 404.
  if (request.method != "GET" && request.method != "HEAD") {
    httpd::Response res = plain(405);
    res.headers.push_back({"Allow", "GET, HEAD"});
    return res;
  }
  if (request.path != "/metrics") return plain(404);
  httpd::Response res;
  res.content_type = std::string(kContentType);
  res.body = render();
  res.close = true;
  return res;
}

Server::Server(Private, std::unique_ptr<httpd::Server> http, asio::ip::tcp::endpoint local)
    : http_(std::move(http)), local_(std::move(local)) {
  // The thread uses the httpd server through a raw pointer, so http_ must outlive it; the
  // destructor's stop() joins before the members are destroyed.
  thread_ = std::thread([h = http_.get()] { h->run(); });
}

core::Result<std::unique_ptr<Server>> Server::start(const asio::ip::tcp::endpoint& at, Render render,
                                                    ServerLimits limits) {
  httpd::Limits l;
  l.max_head_bytes = limits.max_request_bytes;
  l.max_body_bytes = 64 * 1024;
  l.request_deadline = limits.read_timeout;
  l.write_deadline = limits.write_timeout;
  l.max_connections = limits.max_connections;
  // Equal to the total, so one address may hold every slot.
  l.max_connections_per_address = limits.max_connections;
  l.handler_threads = 1;
  auto http = httpd::Server::bind(
      at.address().to_string(), at.port(),
      [render = std::move(render)](const httpd::Request& request) { return answer(request, render); }, l);
  if (!http) {
    return core::fail(core::ErrorCode::kUnavailable,
                      fmt::format("listen on {}:{}: {}", at.address().to_string(), at.port(), http.error().text()));
  }
  // The port is asked of the bound server, because at.port() is still 0 when the system chose one.
  const asio::ip::tcp::endpoint local(at.address(), (*http)->port());
  return std::make_unique<Server>(Private{}, std::move(*http), local);
}

Server::~Server() { stop(); }

void Server::stop() {
  // Only the first caller goes on, so the destructor may follow an explicit stop().
  if (stopped_.exchange(true)) return;
  // Must precede the join, which waits for run() to return.
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

std::size_t Server::open_connections() const { return http_->counters().open; }
std::size_t Server::refused_connections() const {
  const auto c = http_->counters();
  return static_cast<std::size_t>(c.refused + c.refused_per_address);
}

}  // namespace vrek::metrics
