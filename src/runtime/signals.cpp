// runtime/signals.cpp: SIGINT, SIGTERM and SIGUSR1 taken by one thread from a signalfd.
//
// No handler-based wait: ThreadSanitizer's runtime defers handlers and lost signals that came
// right after sigaction(), so a node under it could run on after SIGTERM. With the signals
// blocked everywhere and read from a signalfd, no handler is involved.
#include "runtime/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/output.hpp"
#include "core/threading.hpp"

namespace vrek::runtime {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_subscribed = false;
std::optional<int> g_queue;  // capacity one

// The summary: its function once installed, where it runs, and whether a run is under way
// (then `again` folds further requests into one more run).
struct Summary {
  std::function<void()> fn;
  core::WorkerPool* workers = nullptr;
  asio::any_io_executor io;
  bool running = false;
  bool again = false;
};
std::optional<Summary> g_summary;  // guarded by g_mu

// The reader thread; stop_signals() sets g_stopping and wakes it with a SIGUSR1 of its own.
std::thread g_reader;
bool g_stopping = false;  // guarded by g_mu

sigset_t taken_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

// The default effect, as if no subscription existed: this thread alone unblocks the signal,
// so raising it here ends the process.
[[noreturn]] void default_effect(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signo);
  std::_Exit(128 + signo);  // not reached: the default effect of both signals ends the process
}

// On a worker: the summary, then once more for each run asked for meanwhile (folded).
void run_summaries() {
  std::function<void()> fn;
  {
    std::lock_guard lock(g_mu);
    fn = g_summary->fn;
  }
  for (;;) {
    fn();
    std::lock_guard lock(g_mu);
    if (!g_summary->again) {
      g_summary->running = false;
      return;
    }
    g_summary->again = false;
  }
}

// Under g_mu: a SIGUSR1. Only handed on: the summary asks the host and the integration, which
// may take a while, and the reader must stay free for the shutdown signals.
void request_summary() {
  if (!g_summary) return;
  if (g_summary->running) {
    g_summary->again = true;
    return;
  }
  g_summary->running = true;
  core::WorkerPool& workers = *g_summary->workers;
  core::start_service(g_summary->io, core::Context::Background(), "summary",
                      workers.run(core::Context::Background(), [](const core::Context&) { run_summaries(); }),
                      nullptr);
}

void watch(int fd) {
  for (;;) {
    signalfd_siginfo info{};
    ssize_t n = ::read(fd, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return;
    const int signo = static_cast<int>(info.ssi_signo);
    std::lock_guard lock(g_mu);
    if (g_stopping) return;
    if (signo == SIGUSR1) {
      request_summary();
      continue;
    }
    if (!g_subscribed) default_effect(signo);
    if (!g_queue) {
      g_queue = signo;
      g_cv.notify_all();
    }
  }
}

extern "C" void never_runs(int) {}

void mark_caught(int signo) {
  struct sigaction sa {};
  sa.sa_handler = never_runs;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signo, &sa, nullptr);
}

}  // namespace

void block_signals() {
  sigset_t set = taken_signals();
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    core::fatal("Failed to subscribe to signals: " + std::string(std::strerror(err)));
  }
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) core::fatal("Failed to subscribe to signals: signalfd: " + std::string(std::strerror(errno)));
  g_reader = std::thread(watch, fd);
}

void stop_signals() {
  if (!g_reader.joinable()) return;
  {
    std::lock_guard lock(g_mu);
    g_stopping = true;
  }
  // Blocked in that thread like everywhere, so it arrives through the signalfd.
  ::pthread_kill(g_reader.native_handle(), SIGUSR1);
  g_reader.join();
}

void subscribe_signals() {
  {
    std::lock_guard lock(g_mu);
    g_subscribed = true;
  }
  mark_caught(SIGINT);
  mark_caught(SIGTERM);
}

void wait_for_signal() {
  std::unique_lock lock(g_mu);
  g_cv.wait(lock, [] { return g_queue.has_value(); });
}

void on_summary_request(core::WorkerPool& workers, asio::any_io_executor io, std::function<void()> summary) {
  {
    std::lock_guard lock(g_mu);
    g_summary = Summary{std::move(summary), &workers, std::move(io)};
  }
  mark_caught(SIGUSR1);
}

}  // namespace vrek::runtime
