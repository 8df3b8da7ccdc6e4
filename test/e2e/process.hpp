// test/e2e/process.hpp: a child process with piped standard output and error, for tests that
// run real binaries (the node, the js interop peer).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vrek::test {

class Process {
 public:
  // Starts `argv` with the current environment plus `env` (NAME=value entries; a value of an
  // entry "NAME" alone unsets it). With `in_netns`, the child runs in a network namespace of
  // its own with only loopback up (needs root; the caller checks can_make_netns()). The child
  // is killed when the thread that started it ends (so also when the test process dies).
  Process(std::vector<std::string> argv, std::vector<std::string> env = {}, bool in_netns = false,
          std::optional<std::string> cwd = std::nullopt);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const noexcept { return pid_; }
  void signal(int signo) const;
  // Waits until the child marks `signo` caught (SigCgt in /proc/<pid>/status), so that a
  // signal sent next is taken by its subscription rather than fatal.
  bool wait_signal_caught(int signo, std::chrono::milliseconds limit) const;

  // Reads standard output until a line for which `pred` is true, or the time runs out;
  // returns that line. Everything read is kept in out().
  template <class Pred>
  std::optional<std::string> wait_line(Pred pred, std::chrono::milliseconds limit);
  // Writes to the child's standard input; close_stdin() gives it EOF.
  void write_stdin(const std::string& text);
  void close_stdin();

  // Waits for the exit (killing the child after `limit`); returns the exit status, or 128+N
  // for a signal N. Reads the remaining output.
  int wait(std::chrono::milliseconds limit);

  const std::string& out() const noexcept { return out_; }
  const std::string& err() const noexcept { return err_; }
  // The complete lines of out() in order.
  std::vector<std::string> out_lines() const;

 private:
  bool pump(std::chrono::milliseconds limit);  // one poll round; false when both pipes closed
  std::optional<std::string> next_line();
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::size_t consumed_ = 0;  // of out_, by wait_line
  std::optional<int> status_;
};

bool can_make_netns();

// `argv` run inside the named network namespace `ns` (`ip netns exec` keeps the pid).
std::vector<std::string> netns_exec(const std::string& ns, std::vector<std::string> argv);

template <class Pred>
std::optional<std::string> Process::wait_line(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (auto line = next_line()) {
      if (pred(*line)) return line;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    if (!pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))) {
      while (auto line = next_line()) {
        if (pred(*line)) return line;
      }
      return std::nullopt;
    }
  }
}

}  // namespace vrek::test
