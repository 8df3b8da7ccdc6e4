// support/http_probe.hpp: a blocking TCP client for tests that talk raw HTTP to a server:
// connect, send what the test scripts, read until the server closes; every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vrek::test {

class Probe {
 public:
  // Connects to `ip4`:`port`; ok() tells whether it worked.
  Probe(const std::string& ip4, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || ::inet_pton(AF_INET, ip4.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
    }
  }
  ~Probe() { close(); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool ok() const noexcept { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // False once the server has closed (a reset or a broken pipe).
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Reading {
    std::string data;
    bool closed = false;  // the server closed (EOF or reset) within the limit
  };
  // Reads until the server closes or `limit` passes.
  Reading read_until_close(std::chrono::milliseconds limit) {
    Reading r;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return r;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        r.closed = true;
        return r;
      }
      r.data.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// One request written whole, and everything the server answered before closing; nullopt when
// it could not connect or did not close within `limit`.
inline std::optional<std::string> http_exchange(const std::string& ip4, int port, std::string_view request,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Probe p(ip4, port);
  if (!p.ok() || !p.send(request)) return std::nullopt;
  auto r = p.read_until_close(limit);
  if (!r.closed) return std::nullopt;
  return r.data;
}

}  // namespace vrek::test
