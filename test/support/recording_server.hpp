// support/recording_server.hpp: a stand-in HTTP server for tests that records every request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace vrek::test {

struct RecordedHeader {
  std::string name;
  std::string value;
};

// One request as it reached the server. `path` and `query` are the raw target split at the
// first '?' (not percent-decoded), so tests can compare the exact URL the client formed.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // without the '?'; empty when there was none
  std::vector<RecordedHeader> headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;  // tells one client connection from another
  std::string local_addr;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// What a handler answers with.
struct Reply {
  int status = 200;
  std::vector<RecordedHeader> headers;
  std::string body;
  // Content-Type of `body`; when empty and a Content-Type header is in `headers`, that one.
  std::string content_type = "application/json";
};

// `reply` sent by a server that dies mid-answer: the head announces the whole body's length,
// only the first `bytes` of it are sent, then the connection is closed. (Carried to the
// server as a header of its own, which is never sent.)
Reply cut_after(Reply reply, std::size_t bytes);

using Handler = std::function<Reply(const RecordedRequest&)>;

// cpp-httplib on a loopback address with a system-chosen port, serving on its own thread
// until destruction. Requests of any method and path are recorded in arrival order, then
// answered by the first route whose method and path pattern match, else by the default
// handler (an empty 200 unless set). Thread-safe: tests may set handlers and read records
// while requests arrive. The destructor releases held handlers and stops the server.
class RecordingServer {
 public:
  // `host` is the address to listen on: "127.0.0.1" by default; any 127.x.y.z works on
  // Linux, which gives tests a second host name to redirect to. `port` 0: system-chosen.
  explicit RecordingServer(std::string host = "127.0.0.1", int port = 0);
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  const std::string& host() const noexcept { return host_; }
  int port() const noexcept { return port_; }
  // "http://<host>:<port>", no trailing slash.
  std::string base_url() const;

  // Answers every request that no route matches.
  void set_handler(Handler handler);
  // Answers requests whose method equals `method` ("*" for any) and whose raw path matches
  // the ECMAScript regular expression `path_pattern` as a whole. Earlier routes win.
  void route(std::string method, std::string path_pattern, Handler handler);
  // Shorthand for a handler that always gives `reply`.
  static Handler reply_with(Reply reply);
  // A handler that holds the request without answering until release_held() or the
  // server's destruction, then answers with `reply` (the client usually gave up by then).
  Handler hold(Reply reply = {});
  // Lets every held handler finish, now and from now on.
  void release_held();

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Blocks until at least `count` requests were recorded or `timeout` passes; true on
  // the former. For tests that must know a request arrived before acting.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  Reply dispatch(const RecordedRequest& request);

  std::string host_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::vector<Route> routes_;
  Handler default_handler_;
  bool released_ = false;
};

}  // namespace vrek::test
