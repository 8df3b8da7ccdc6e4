// config/file.cpp: bounded whole-file reads over POSIX calls.
#include "config/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vrek::config {
namespace {

// The errno text as Go's syscall package spells it: glibc's message with a lower-case
// first letter ("No such file or directory" -> "no such file or directory").
std::string errno_text(int err) {
  char buf[256];
  const char* msg = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  std::string text = msg != nullptr ? msg : "unknown error";
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

core::ErrorCode code_for(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return core::ErrorCode::kNotFound;
    case EISDIR: return core::ErrorCode::kInvalidArgument;
    default: return core::ErrorCode::kUnavailable;
  }
}

core::Error os_error(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errno_text(err);
  return core::Error(code_for(err), std::move(text));
}

// Owns one file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

core::Result<std::string> read_whole_file(std::string_view path, std::size_t max_bytes) {
  const std::string c_path(path);
  if (c_path.find('\0') != std::string::npos) {
    return core::fail(core::ErrorCode::kInvalidArgument, "open " + c_path + ": invalid argument");
  }
  // O_NONBLOCK keeps open() from waiting for a writer on a FIFO; it is cleared again so that
  // reads behave as ordinary blocking reads.
  int raw = -1;
  do {
    raw = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return core::fail(os_error("open", path, errno));
  FileDescriptor fd(raw);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(os_error("read", path, errno));
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (got > max_bytes - content.size()) {
      return core::fail(core::ErrorCode::kResourceExhausted,
                        "read " + c_path + ": file larger than " + std::to_string(max_bytes) + " bytes");
    }
    content.append(chunk, got);
  }
  return content;
}

}  // namespace vrek::config
