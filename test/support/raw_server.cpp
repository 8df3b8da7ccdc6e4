// support/raw_server.cpp: scripted TCP server over POSIX sockets.
#include "support/raw_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vrek::test {
namespace {

// Plays a scripted TCP peer on one background thread, handling one connection at a time: accept,
// read a request head, send the reply, then close the socket or park it in held_. Both blocking
// polls also watch the read end of stop_pipe_, so a single byte from the destructor ends the
// thread wherever it waits. listen_loopback binds port 0 and reads the kernel's choice back with
// getsockname; unused_port borrows it to find a free number.
int listen_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("raw server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

RawServer::RawServer(std::string reply, bool close_after_reply)
    : reply_(std::move(reply)), close_after_reply_(close_after_reply) {
  listen_fd_ = listen_loopback(&port_);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("raw server: pipe failed");
  // Started last, because serve() uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

// The join comes before the closes: the serving thread appends to held_ without a lock and polls
// these descriptors until it returns.
RawServer::~RawServer() {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(stop_pipe_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

bool RawServer::read_head(int fd) {
  std::string head;
  char buf[4096];
  // Searches all the bytes gathered so far, so a blank line split across two reads is still found.
  // Reading also ends once the head reaches 1 MiB.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return false;
    // The stop byte is never read out of the pipe, so later polls would see it too.
    if (fds[1].revents != 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    head.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void RawServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    if (!read_head(fd)) {
      ::close(fd);
      return;
    }
    size_t sent = 0;
    while (sent < reply_.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the test process.
      const ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (close_after_reply_) {
      ::close(fd);
    } else {
      held_.push_back(fd);
    }
  }
}

int unused_port() {
  int port = 0;
  const int fd = listen_loopback(&port);
  ::close(fd);
  return port;
}

}  // namespace vrek::test
