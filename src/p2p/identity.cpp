// p2p/identity.cpp: reading, checking and creating the identity file.
#include "p2p/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vrek::p2p {
namespace {

using core::ErrorCode;

// Loads the node's private key from a file, or generates and stores one when nothing exists at the
// path. load_or_create_identity() hands over to create() only on ENOENT; any other failure is
// returned and leaves the existing file as it was. System call failures go through os_error(),
// which takes the error number as an argument so that callers can save errno before a later call
// changes it.
core::Error os_error(const std::string& what, const std::string& path, int err) {
  return core::Error(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kInvalidArgument,
                     "identity file " + path + ": " + what + ": " + std::strerror(err));
}

// Closes the descriptor on every path out.
struct Descriptor {
  // Negative means nothing to close. Keep it a local and do not copy it: each copy would close the
  // same descriptor.
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

core::Result<libp2p::crypto::KeyPair> create(const std::string& path) {
  libp2p::crypto::KeyPair key = libp2p::crypto::KeyPair::generate();
  const libp2p::crypto::Secret encoded = key.marshal_private_key();
  // O_EXCL: a file that appeared meanwhile is never overwritten.
  Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (file.fd < 0) return core::fail(os_error("create", path, errno));
  auto bytes = encoded.span();
  // write() may take fewer bytes than offered, so the loop goes on with the rest until the span is
  // empty.
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before unlink(), which may overwrite errno. A write of 0 bytes sets no errno, hence
      // EIO.
      const int err = n < 0 ? errno : EIO;
      ::unlink(path.c_str());
      return core::fail(os_error("write", path, err));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  // The key is returned only after its bytes are flushed. On failure the file is removed, so that
  // the next start does not find a doubtful key.
  if (::fsync(file.fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return core::fail(os_error("sync", path, err));
  }
  return key;
}

}  // namespace

core::Result<libp2p::crypto::KeyPair> load_or_create_identity(const std::string& path) {
  // With O_NOFOLLOW a symbolic link as the last path component makes the open fail instead of
  // being followed.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) {
    if (errno == ENOENT) return create(path);
    return core::fail(os_error("open", path, errno));
  }
  struct stat st {};
  // Checks the open descriptor, not the path, so the results hold for the very file that is read
  // below.
  if (::fstat(file.fd, &st) != 0) return core::fail(os_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return core::fail(ErrorCode::kInvalidArgument, "identity file " + path + ": not a regular file");
  }
  // 077 covers the group and other bits: 0640 leaves 040 and is refused, while 0600 and 0400 leave
  // 0 and pass.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
    return core::fail(
        ErrorCode::kInvalidArgument,
        "identity file " + path + ": readable or writable by others (mode " + mode + "); make it 0600");
  }
  // Bounds the allocation below; a file of exactly the maximum size is accepted.
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxIdentityFileBytes) {
    return core::fail(ErrorCode::kInvalidArgument, "identity file " + path + ": larger than " +
                                                       std::to_string(kMaxIdentityFileBytes) + " bytes");
  }
  libp2p::crypto::Secret bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.span().size()) {
    const ssize_t n = ::read(file.fd, bytes.span().data() + got, bytes.span().size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(os_error("read", path, errno));
    // The file ended before its recorded size; only the bytes got so far are parsed.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  auto key = libp2p::crypto::KeyPair::unmarshal_private_key(bytes.span().first(got));
  if (!key)
    return core::fail(core::Error::wrap("identity file " + path + ": not a libp2p Ed25519 private key",
                                        std::move(key).error()));
  return std::move(*key);
}

}  // namespace vrek::p2p
