// test/libp2p/discovery/netns_lab.hpp: a LAN of network namespaces for multicast tests: one
// hub namespace with a bridge and one namespace per node, joined by veth pairs, with the
// multicast routes that sending needs. Names carry the test's pid; everything is removed on
// destruction (and namespaces of test processes that died are removed on the next start).
// Also: a host running on a thread inside one namespace, and a capture of standard output.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libp2p/host/host.hpp"

namespace vrek::testing {

// Root, and /usr/sbin/ip: the lab tests skip without them.
bool can_make_lab();

class NetnsLab {
 public:
  struct Options {
    bool ip4 = true;
    bool ip6 = true;
    // Multicast on the nodes' loopback, with the routes (for a node alone in its namespace).
    bool loopback_multicast = false;
  };
  // `nodes` namespaces on one bridge. ok() tells whether every step worked.
  NetnsLab(int nodes, Options options);
  explicit NetnsLab(int nodes) : NetnsLab(nodes, Options{}) {}
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  bool ok() const noexcept { return error_.empty(); }
  const std::string& error() const noexcept { return error_; }
  int size() const noexcept { return nodes_; }
  // The node's namespace name, for `ip netns exec`.
  std::string ns(int i) const;
  std::string ip4(int i) const;
  // Brings the node's link (its veth end) down or up.
  bool set_link(int i, bool up);
  // Adds a node namespace that is not wired to the bridge yet; wire(i) connects it later.
  int add_unwired_node();
  bool wire(int i);

 private:
  bool sh(const std::string& command);
  bool wire_node(int i);
  std::string prefix_;
  std::string hub_;
  int nodes_ = 0;
  Options options_;
  std::string error_;
};

// An io thread inside a namespace, and a host created on it (listening on `listen`, with
// identify and ping). Every member is called from the test's thread.
class NetnsHost {
 public:
  NetnsHost(const std::string& ns, std::vector<std::string> listen = {"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"});
  ~NetnsHost();
  NetnsHost(const NetnsHost&) = delete;
  NetnsHost& operator=(const NetnsHost&) = delete;

  bool ok() const noexcept { return host_ != nullptr; }
  const std::string& error() const noexcept { return error_; }
  std::shared_ptr<libp2p::host::Host> host() const { return host_; }
  // Runs `fn` on the io thread (inside the namespace) and returns its result.
  template <class F>
  auto run(F fn) {
    return libp2p::host::blocking::call(host_, [&](libp2p::host::Host&) { return fn(); });
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<libp2p::host::Host> host_;
  std::string error_;
};

// Redirects standard output (file descriptor 1) into a buffer for its lifetime.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const;
  // The complete lines so far.
  std::vector<std::string> lines() const;
  // Waits until some line satisfies `pred`, at most `limit`.
  bool wait_line(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) const;
  std::size_t count(const std::function<bool(const std::string&)>& pred) const;

 private:
  int saved_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
};

}  // namespace vrek::testing
