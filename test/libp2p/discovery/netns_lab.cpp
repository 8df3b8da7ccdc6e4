// test/libp2p/discovery/netns_lab.cpp: namespaces, veths and routes through ip(8); a host
// thread inside a namespace; the standard output capture.
#include "libp2p/discovery/netns_lab.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libp2p/protocol/identify/service.hpp"
#include "libp2p/protocol/ping/service.hpp"

namespace vrek::testing {
namespace {

// Builds a virtual LAN by running ip(8) commands, runs a libp2p host on a thread inside one
// namespace, and captures standard output through a pipe. The lab's steps share a sticky error:
// after the first failure sh() runs nothing more, so callers can chain steps and check ok() once.
// The host's constructor blocks until its thread has either made the host or recorded an error.
// Namespace names start with this prefix and the process id, by which a later lab finds leftovers
// to delete.
constexpr const char* kPrefix = "vmd";  // vrek mdns test

// Gives the exit status, or -1 when a signal ended the shell or system() itself failed.
int run_quiet(const std::string& command) {
  std::string c = command + " >/dev/null 2>&1";
  int rc = std::system(c.c_str());  // NOLINT: fixed commands built by the tests themselves
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Namespaces "vmd<pid>..." whose test process is gone, left by a run that was killed.
void remove_stale_namespaces() {
  DIR* dir = ::opendir("/run/netns");
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    // atol stops at the first non-digit, so "vmd1234x0n1" gives 1234; a name without digits gives
    // 0 and is passed over below.
    pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kPrefix)));
    // Signal 0 just tests for existence. Only ESRCH means the process is gone; EPERM would mean it
    // lives under another user.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  for (const auto& n : stale) run_quiet("ip netns del " + n);
}

}  // namespace

bool can_make_lab() { return ::geteuid() == 0 && ::access("/usr/sbin/ip", X_OK) == 0; }

NetnsLab::NetnsLab(int nodes, Options options) : options_(options) {
  static int serial = 0;
  remove_stale_namespaces();
  // The serial keeps several labs of one process apart: in process 1234 the second lab is
  // "vmd1234x1", with hub "vmd1234x1h" and first node "vmd1234x1n0".
  prefix_ = std::string(kPrefix) + std::to_string(::getpid()) + "x" + std::to_string(serial++);
  hub_ = prefix_ + "h";
  // With snooping off the bridge floods multicast to its ports instead of following learnt
  // memberships.
  if (!sh("ip netns add " + hub_) || !sh("ip -n " + hub_ + " link set lo up") ||
      !sh("ip -n " + hub_ + " link add br0 type bridge mcast_snooping 0") ||
      !sh("ip -n " + hub_ + " link set br0 up")) {
    return;
  }
  for (int i = 0; i < nodes; ++i) {
    int n = add_unwired_node();
    if (!ok() || !wire(n)) return;
  }
}

NetnsLab::~NetnsLab() {
  // Uses run_quiet because sh() refuses to run after an error, and a half-built lab must be
  // removed too.
  for (int i = 0; i < nodes_; ++i) run_quiet("ip netns del " + ns(i));
  run_quiet("ip netns del " + hub_);
}

std::string NetnsLab::ns(int i) const { return prefix_ + "n" + std::to_string(i); }
std::string NetnsLab::ip4(int i) const { return "10.77.0." + std::to_string(i + 1); }

bool NetnsLab::sh(const std::string& command) {
  if (!error_.empty()) return false;
  if (run_quiet(command) != 0) {
    error_ = "failed: " + command;
    return false;
  }
  return true;
}

int NetnsLab::add_unwired_node() {
  int i = nodes_++;
  std::string n = ns(i);
  sh("ip netns add " + n);
  sh("ip -n " + n + " link set lo up");
  // Addresses usable at once: no duplicate address detection in the lab.
  sh("ip netns exec " + n + " sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
  if (options_.loopback_multicast) {
    sh("ip -n " + n + " link set lo multicast on");
    if (options_.ip4) sh("ip -n " + n + " route add 224.0.0.0/4 dev lo");
    // Goes around sh(), so a failure to add this route does not mark the lab as broken.
    if (options_.ip6) run_quiet("ip -n " + n + " -6 route add ff02::/16 dev lo");
  }
  return i;
}

bool NetnsLab::wire(int i) {
  std::string n = ns(i);
  std::string port = "p" + std::to_string(i);
  sh("ip -n " + hub_ + " link add " + port + " type veth peer name eth0 netns " + n);
  sh("ip -n " + hub_ + " link set " + port + " master br0 up");
  // Done before the link comes up, so that no link-local IPv6 address appears.
  if (!options_.ip6) sh("ip netns exec " + n + " sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1");
  if (options_.ip4) sh("ip -n " + n + " addr add " + ip4(i) + "/24 dev eth0");
  if (options_.ip6) sh("ip -n " + n + " addr add fd00:77::" + std::to_string(i + 1) + "/64 dev eth0 nodad");
  sh("ip -n " + n + " link set eth0 up");
  // Without a route, multicast send() fails in a fresh namespace.
  if (options_.ip4) sh("ip -n " + n + " route add 224.0.0.0/4 dev eth0");
  if (options_.ip6) run_quiet("ip -n " + n + " -6 route add ff02::/16 dev eth0");
  return ok();
}

bool NetnsLab::set_link(int i, bool up) {
  // Taking a link down drops its routes, so the IPv4 multicast route is put back after it comes
  // up.
  return sh("ip -n " + ns(i) + " link set eth0 " + (up ? "up" : "down")) &&
         (!up || !options_.ip4 || run_quiet("ip -n " + ns(i) + " route replace 224.0.0.0/4 dev eth0") == 0);
}

NetnsHost::NetnsHost(const std::string& ns, std::vector<std::string> listen)
    : work_(asio::make_work_guard(io_)) {
  std::promise<void> ready;
  auto ready_future = ready.get_future();
  thread_ = std::thread([&, ns, listen] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves just the calling thread, so sockets opened here land in the namespace while the
    // rest of the process stays outside.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error_ = "cannot enter namespace " + ns;
      if (fd >= 0) ::close(fd);
      // The failure path must fulfil the promise too, or the constructor would wait forever.
      ready.set_value();
      return;
    }
    ::close(fd);
    libp2p::crypto::ensure_sodium();
    auto key = std::make_shared<const libp2p::crypto::KeyPair>(libp2p::crypto::KeyPair::generate());
    std::vector<libp2p::multiaddr::Multiaddr> addrs;
    for (const auto& l : listen) {
      if (auto a = libp2p::multiaddr::Multiaddr::parse(l)) addrs.push_back(*a);
    }
    auto h = libp2p::host::Host::create(io_.get_executor(), key, addrs);
    if (!h) {
      error_ = h.error().text();
    } else {
      host_ = *h;
      libp2p::protocol::identify::Service::install(host_);
      libp2p::protocol::ping::install(*host_);
    }
    ready.set_value();
    io_.run();
  });
  ready_future.wait();
}

NetnsHost::~NetnsHost() {
  // Closing is done while the io thread still runs, hence before the work guard is released.
  if (host_) libp2p::host::blocking::close(host_);
  work_.reset();
  // Let the host's closing handlers run, then stop.
  asio::post(io_, [this] { io_.stop(); });
  if (thread_.joinable()) thread_.join();
}

StdoutCapture::StdoutCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // Keeps the real output for the destructor, which also takes a negative value as the sign that
  // nothing was redirected.
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  read_fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
}

StdoutCapture::~StdoutCapture() {
  if (saved_ < 0) return;
  ::dup2(saved_, STDOUT_FILENO);  // closes the pipe's last write end: the reader sees EOF
  ::close(saved_);
  reader_.join();
  ::close(read_fd_);
  // Show what was captured, for the test log.
  std::string t = text();
  ssize_t ignored = ::write(STDOUT_FILENO, t.data(), t.size());
  (void)ignored;
}

std::string StdoutCapture::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

// An unfinished last line is left out: "a\nb\nc" gives "a" and "b".
std::vector<std::string> StdoutCapture::lines() const {
  std::string t = text();
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(t.substr(start, nl - start));
  }
  return out;
}

std::size_t StdoutCapture::count(const std::function<bool(const std::string&)>& pred) const {
  std::size_t n = 0;
  for (const auto& l : lines()) n += pred(l) ? 1 : 0;
  return n;
}

bool StdoutCapture::wait_line(const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  for (;;) {
    // count() locks mu_ through text(), and the mutex is not recursive, so it must be free here.
    // The last look after a time-out catches a line that arrived while it was released.
    lock.unlock();
    bool found = count(pred) > 0;
    lock.lock();
    if (found) return true;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return count(pred) > 0;
    }
  }
}

}  // namespace vrek::testing
