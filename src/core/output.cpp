// core/output.cpp: line writer and fatal logger.
#include "core/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vrek::core {
namespace {

// Outgoing text is masked against one process-wide list of secrets, then written straight to a
// file descriptor. print() masks before it takes the stdout mutex, so that lock covers only the
// write. exit_now() takes the same mutex and keeps it, while fatal() writes to standard error
// without it.
std::mutex& stdout_mutex() {
  static std::mutex mu;
  return mu;
}

void write_all(int fd, std::string_view text) {
  // write() may accept only part of the text, so the loop drops what was taken and offers the
  // rest.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken standard stream
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct SecretList {
  std::shared_mutex mutex;
  std::vector<std::string> longest_first;
};

SecretList& secrets() {
  static SecretList list;
  return list;
}

}  // namespace

void add_secret(std::string_view secret) {
  if (secret.empty()) return;
  SecretList& list = secrets();
  std::unique_lock lock(list.mutex);
  auto& all = list.longest_first;
  if (std::find(all.begin(), all.end(), secret) != all.end()) return;
  all.emplace_back(secret);
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  SecretList& list = secrets();
  std::shared_lock lock(list.mutex);
  for (const std::string& secret : list.longest_first) {
    // The search resumes after the inserted "***", so a registered secret of "*" cannot match its
    // own replacement forever. With "abc" and "abcdef" registered, "xabcdefx" becomes "x***x", not
    // "x***defx".
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

void print(std::string_view text) {
  const std::string masked = mask_secrets(text);
  std::lock_guard lock(stdout_mutex());
  write_all(STDOUT_FILENO, masked);
}

std::string fatal_line(std::string_view message, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char prefix[32];
  // The prefix takes 20 characters for a four-digit year, which fits the buffer with its
  // terminating null.
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line += mask_secrets(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void fatal(std::string_view message) {
  std::string line = fatal_line(message, std::time(nullptr));
  write_all(STDERR_FILENO, line);
  std::_Exit(1);
}

void exit_now(int status) {
  std::fflush(stdout);
  {
    // Wait for a line being written to finish, and keep others from starting.
    stdout_mutex().lock();
  }
  std::_Exit(status);
}

}  // namespace vrek::core
