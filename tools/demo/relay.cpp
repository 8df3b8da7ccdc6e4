// tools/demo/relay.cpp: one thread per relayed connection, copying both ways with poll(2).
#include "relay.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vrek::demo {
namespace {

// Returns a listening or a connected socket that the caller must close, or -1 with nothing left
// open.
int open_socket(const Endpoint& e, bool listening) {
  if (e.unix_socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, which the copy below includes: with the 108
    // bytes of Linux, 107 characters fit.
    if (e.path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, e.path.c_str(), e.path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    // bind() fails on a path that already exists, so the socket file of an earlier run has to go
    // first. When connecting, that file is the way to the peer and stays.
    if (listening) ::unlink(e.path.c_str());
    int rc = listening ? ::bind(fd, sa, sizeof addr) : ::connect(fd, sa, sizeof addr);
    if (rc != 0 || (listening && ::listen(fd, 64) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = listening ? AI_PASSIVE : 0;
  addrinfo* found = nullptr;
  // An empty host is passed as null: "tcp::8080" then listens on all interfaces, or as a target
  // means the loopback address.
  if (::getaddrinfo(e.host.empty() ? nullptr : e.host.c_str(), e.port.c_str(), &hints, &found) != 0)
    return -1;
  int fd = -1;
  // A name can resolve to several addresses; they are tried in order until one works.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    // Lets a restarted relay bind its port while old connections are still in TIME_WAIT.
    if (listening) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = listening ? ::bind(fd, a->ai_addr, a->ai_addrlen) : ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 || (listening && ::listen(fd, 64) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

bool copy_some(int from, int to) {
  char buf[16384];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  // write() may take only part: if 10000 of 16384 bytes go out, the next round sends the other
  // 6384.
  for (ssize_t off = 0; off < n;) {
    ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

// Takes over both sockets and closes them when either side ends or fails.
void pump(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A hangup or error is also answered with a read, which first delivers data still waiting and
    // then returns false. Ignoring those flags would make poll() return at once, forever.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !copy_some(a, b)) break;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !copy_some(b, a)) break;
  }
  ::close(a);
  ::close(b);
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  Endpoint e;
  if (text.starts_with("unix:")) {
    e.unix_socket = true;
    e.path = std::string(text.substr(5));
    if (e.path.empty()) return std::nullopt;
    return e;
  }
  if (!text.starts_with("tcp:")) return std::nullopt;
  std::string_view rest = text.substr(4);
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" splits
  // at index 5 into "::1", its brackets removed, and "80".
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return std::nullopt;
  std::string_view host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  e.host = std::string(host);
  e.port = std::string(rest.substr(colon + 1));
  return e;
}

std::string run_relay(const Endpoint& listen, const Endpoint& target) {
  int server = open_socket(listen, true);
  if (server < 0) return std::string("cannot listen: ") + std::strerror(errno);
  for (;;) {
    int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // Neither a signal nor a client that gave up before being accepted says anything about the
      // listener, so the loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::string("accept: ") + std::strerror(errno);
    }
    // Connecting happens in the new thread, so a slow target does not hold up other clients. The
    // captures are copies because the detached thread outlives this iteration.
    std::thread([client, target] {
      int upstream = open_socket(target, false);
      if (upstream < 0) {
        ::close(client);
        return;
      }
      pump(client, upstream);
    }).detach();
  }
}

}  // namespace vrek::demo
