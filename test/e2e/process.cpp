// test/e2e/process.cpp: fork/exec with pipes.
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vrek::test {

// Runs a child with its three standard streams on pipes and collects what it prints. After the
// constructor's fork and exec, pump is the one reader of the output pipes; wait keeps calling it,
// so that a child with much to say cannot stall on a full pipe. Line reading moves a cursor
// through out_ and removes nothing, so the whole output stays available. status_ is set once the
// child is reaped, and the destructor goes by it to tell whether a process is left to kill.
bool can_make_netns() { return ::geteuid() == 0 && ::access("/usr/sbin/ip", X_OK) == 0; }

std::vector<std::string> netns_exec(const std::string& ns, std::vector<std::string> argv) {
  std::vector<std::string> wrapped = {"/usr/sbin/ip", "netns", "exec", ns};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

Process::Process(std::vector<std::string> argv, std::vector<std::string> env, bool in_netns,
                 std::optional<std::string> cwd) {
  if (in_netns) {
    // unshare runs the command in a fresh network namespace; sh brings loopback up and then
    // becomes the command, so the pid stays the command's.
    std::vector<std::string> wrapped = {
        "/usr/bin/unshare", "--net", "--",
        "/bin/sh",          "-c",    "/usr/sbin/ip link set lo up && exec \"$0\" \"$@\""};
    // sh takes the first word after the script as $0 and the rest as $@, so {"node", "-v"} becomes
    // exec "node" "-v" with its words intact.
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv = std::move(wrapped);
  }
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child with just the copies that dup2 puts on 0, 1 and 2. If it
  // inherited in[1], it would hold its own standard input open and never see its end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test killed by its time limit runs no destructor: its children go with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; the changed parent
    // pid shows it.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setpgid(0, 0);
    // Entries apply in order, so a later one wins, and the first '=' splits: "A=b=c" sets A to
    // "b=c".
    for (const auto& e : env) {
      auto eq = e.find('=');
      if (eq == std::string::npos) {
        ::unsetenv(e.c_str());
      } else {
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(126);
    // Signals blocked or ignored by the test runner must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  // An empty status_ means the child is not reaped, so its pid cannot have passed to another
  // process. The group kill reaches descendants; the plain one covers a child that has not yet
  // called setpgid.
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::signal(int signo) const { ::kill(pid_, signo); }

bool Process::wait_signal_caught(int signo, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  do {
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      // Signal N is bit N-1 of the hex mask: SIGTERM is 15, so its bit is 0x4000.
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if ((mask >> (signo - 1)) & 1ULL) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling /proc, nothing to wait on
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void Process::write_stdin(const std::string& text) {
  if (in_fd_ < 0) return;
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(in_fd_, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void Process::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

bool Process::pump(std::chrono::milliseconds limit) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(limit.count()));
  // A timeout or a poll error counts as still open, so false means just that both pipes have
  // closed.
  if (r <= 0) return true;
  for (int i = 0; i < n; ++i) {
    // A hang-up can come with output still buffered, so it is read like data until read returns
    // nothing more.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[65536];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == out_fd_;
    if (got <= 0) {
      ::close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    } else {
      (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

std::optional<std::string> Process::next_line() {
  auto nl = out_.find('\n', consumed_);
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out_.substr(consumed_, nl - consumed_);
  consumed_ = nl + 1;
  return line;
}

int Process::wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    pump(std::chrono::milliseconds(20));
  }
  while (pump(std::chrono::milliseconds(200))) {
  }
  // A child killed at the deadline gives 128 + 9 = 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

std::vector<std::string> Process::out_lines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto nl = out_.find('\n'); nl != std::string::npos; nl = out_.find('\n', start)) {
    lines.push_back(out_.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace vrek::test
