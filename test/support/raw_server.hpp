// support/raw_server.hpp: a scripted TCP server for tests of broken HTTP peers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrek::test {

// Listens on 127.0.0.1 with a system-chosen port and serves connections one after another
// on its own thread: it reads the request head (up to the blank line), writes `reply` as
// given, byte for byte, and then closes the connection, or keeps it open until destruction
// when `close_after_reply` is false. A server that answers nothing and holds the connection
// is RawServer("", false). The destructor closes every connection and joins the thread.
class RawServer {
 public:
  explicit RawServer(std::string reply, bool close_after_reply = true);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const noexcept { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int connections() const noexcept { return connections_.load(); }

 private:
  void serve();
  // Reads until the end of a request head, the peer's close or the stop signal; false when
  // the server is stopping.
  bool read_head(int fd);

  std::string reply_;
  bool close_after_reply_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// A loopback port that nothing listens on (bound, then released), for refused connections.
int unused_port();

}  // namespace vrek::test
