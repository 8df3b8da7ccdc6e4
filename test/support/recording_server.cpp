// support/recording_server.cpp: cpp-httplib stand-in server that records requests.
#include "support/recording_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

namespace vrek::test {
namespace {

// Runs a cpp-httplib server in which one lambda answers six HTTP methods. The lambda copies the
// request into requests_, wakes waiters, gets a Reply from dispatch() and translates it into
// httplib's response. mutex_ guards the records, routes, default handler and released_, while
// changed_ serves both wait_for_requests() and held handlers, hence notify_all. Handlers run on
// httplib's threads with the mutex free, so several may run at once and must guard what they
// share.
constexpr std::string_view kCutHeader = "X-Recording-Server-Cut-Body-At";

bool equal_fold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

RecordedRequest record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  auto q = req.target.find('?');
  // For "/a?b=c?d" the path is "/a" and the query "b=c?d". Without a '?', q is npos and substr
  // returns the whole target.
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    // cpp-httplib adds these itself; they did not come from the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    r.headers.push_back({name, value});
  }
  r.body = req.body;
  r.remote_addr = req.remote_addr;
  r.remote_port = req.remote_port;
  r.local_addr = req.local_addr;
  return r;
}

}  // namespace

Reply cut_after(Reply reply, std::size_t bytes) {
  // The count travels as decimal text, which the serving lambda parses back and strips from the
  // answer.
  reply.headers.push_back({std::string(kCutHeader), std::to_string(bytes)});
  return reply;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equal_fold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const RecordedHeader& h) { return equal_fold(h.name, name); }));
}

RecordingServer::RecordingServer(std::string host, int port)
    : host_(std::move(host)), server_(std::make_unique<httplib::Server>()) {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded = record(req);
    {
      // Recorded before dispatch, so a test can wait for a request whose handler is still holding
      // it.
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
    }
    changed_.notify_all();
    Reply reply = dispatch(recorded);
    res.status = reply.status;
    std::string content_type = reply.content_type;
    std::optional<std::size_t> cut;
    for (const auto& h : reply.headers) {
      if (h.name == kCutHeader) {
        cut = static_cast<std::size_t>(std::stoull(h.value));
        continue;
      }
      if (equal_fold(h.name, "Content-Type")) {
        // Reply::content_type defaults to JSON, so a Content-Type header counts only when the test
        // empties that field. It is not copied as a header, which would send it twice.
        if (content_type.empty()) content_type = h.value;
        continue;
      }
      res.set_header(h.name, h.value);
    }
    if (cut) {
      // A cut beyond the body is clamped to its size. With a 10-byte body and a cut of 4, the head
      // announces 10, the first call writes 4 bytes, and the next call, at offset 4, returns
      // false.
      cut = std::min(*cut, reply.body.size());
      res.set_content_provider(
          reply.body.size(), content_type,
          [body = reply.body, cut = *cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset >= cut) return false;  // breaks the connection off
            return sink.write(body.data() + offset, cut - offset);
          });
      return;
    }
    // An empty body with a content type still goes through set_content, so the type reaches the
    // client.
    if (!reply.body.empty() || !content_type.empty()) res.set_content(reply.body, content_type);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Patch(".*", serve);
  server_->Delete(".*", serve);
  server_->Options(".*", serve);
  server_->set_keep_alive_timeout(1);
  int listen_fd = -1;
  // httplib calls this while binding below, so the captured local is still alive when it is
  // written.
  server_->set_socket_options([&listen_fd](int sock) {
    listen_fd = sock;
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted connections inherit it: cpp-httplib writes head and body apart, and on a
    // kept-alive connection Nagle would hold the body for the client's delayed ACK (40 ms).
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port(host_);
  } else {
    // A failed bind becomes -1, so both branches share the check below.
    port_ = server_->bind_to_port(host_, port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("recording server: cannot listen on " + host_);
  // cpp-httplib listens with a backlog of 5: a burst of concurrent connects would lose SYNs
  // and stall for the kernel's 1 s retransmission. Listening again only widens the queue.
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  // Shared ownership, because the thread sets the flag after listening ends, normally long after
  // this constructor and its locals are gone.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, stopped] {
    server_->listen_after_bind();
    *stopped = true;
  });
  // httplib's stop() does nothing until the accept loop runs, so a server destroyed at once
  // would never stop: wait for the loop to start (or to have ended already).
  while (!server_->is_running() && !*stopped) std::this_thread::yield();
}

// Held handlers are released first: each one occupies an httplib worker, and the join would wait
// for it forever.
RecordingServer::~RecordingServer() {
  release_held();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string RecordingServer::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

void RecordingServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  default_handler_ = std::move(handler);
}

// An invalid pattern throws std::regex_error before the route is added.
void RecordingServer::route(std::string method, std::string path_pattern, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back(
      {std::move(method), std::regex(path_pattern, std::regex::ECMAScript), std::move(handler)});
}

Handler RecordingServer::reply_with(Reply reply) {
  return [reply = std::move(reply)](const RecordedRequest&) { return reply; };
}

Handler RecordingServer::hold(Reply reply) {
  // The handler captures this, so it must not be called after the server is destroyed. Waiting
  // gives up mutex_, so other requests can still be recorded meanwhile.
  return [this, reply = std::move(reply)](const RecordedRequest&) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
    return reply;
  };
}

void RecordingServer::release_held() {
  {
    // Setting the flag under the mutex keeps a handler that has just tested it from missing the
    // wake-up. Nothing sets it back, so later holds answer at once.
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

Reply RecordingServer::dispatch(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : routes_) {
      if ((r.method == "*" || r.method == request.method) && std::regex_match(request.path, r.pattern)) {
        // Copied out so that the call below needs no lock and a concurrent route() or
        // set_handler() cannot change the handler while it runs.
        handler = r.handler;
        break;
      }
    }
    if (!handler) handler = default_handler_;
  }
  // Handlers run unlocked: they may block (hold) or take their time.
  if (!handler) return Reply{200, {}, "", ""};
  return handler(request);
}

// Returns a snapshot by value; requests arriving later do not alter it.
std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RecordingServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool RecordingServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so requests already recorded count. After
  // clear_requests() the count starts again from zero.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Routes, the default handler and the released state stay as they were.
void RecordingServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace vrek::test
