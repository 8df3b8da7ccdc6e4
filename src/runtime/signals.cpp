// runtime/signals.cpp: a self-pipe fed by the signal handlers.
#include "runtime/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/output.hpp"

namespace vrek::runtime {
namespace {

// The handler only writes the signal number into a non-blocking pipe; a full pipe drops it.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void subscribe_signals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    core::fatal("Failed to subscribe to signals: pipe: " + std::string(std::strerror(errno)));
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void wait_for_signal() {
  // poll() before read(): a sleep in poll is one that ThreadSanitizer's runtime delivers
  // deferred signals into, which a plain read() is not.
  pollfd pfd{g_signal_pipe[0], POLLIN, 0};
  unsigned char b = 0;
  for (;;) {
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
    if (::read(g_signal_pipe[0], &b, 1) == 1) return;
  }
}

}  // namespace vrek::runtime
