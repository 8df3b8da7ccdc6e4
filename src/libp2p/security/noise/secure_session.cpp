// libp2p/security/noise/secure_session.cpp: framing and encryption of transport messages.
#include "libp2p/security/noise/secure_session.hpp"

#include <algorithm>

namespace vrek::libp2p::security::noise {
namespace {

using core::ErrorCode;

// Frames are gathered into one write of the raw stream up to this many bytes, so that a
// large write costs few system calls while the buffer stays small.
constexpr std::size_t kWriteBatchLen = 4 * (kFrameHeaderLen + kMaxMessageLen);

}  // namespace

SecureSession::SecureSession(std::shared_ptr<Stream> raw, CipherState send, CipherState receive,
                             crypto::PeerId local_peer, crypto::PeerId remote_peer, Bytes remote_public_key)
    : raw_(std::move(raw)),
      send_(std::move(send)),
      receive_(std::move(receive)),
      local_peer_(std::move(local_peer)),
      remote_peer_(std::move(remote_peer)),
      remote_public_key_(std::move(remote_public_key)),
      frame_(kMaxMessageLen) {}

SecureSession::~SecureSession() = default;

Status SecureSession::fail_read(Error error) {
  raw_->close();
  read_error_ = error;
  return std::unexpected(std::move(error));
}

Status SecureSession::fail_write(Error error) {
  write_error_ = error;
  return std::unexpected(std::move(error));
}

asio::awaitable<Result<bool>> SecureSession::read_frame() {
  while (header_got_ < kFrameHeaderLen) {
    auto n = co_await raw_->read_some(std::span(header_).subspan(header_got_));
    if (!n) co_return std::unexpected(std::move(n).error().wrap("noise: read"));
    if (*n == 0) {
      if (header_got_ == 0) co_return false;
      co_return std::unexpected(
          fail_read(Error(ErrorCode::kProtocolViolation, "noise: read: unexpected EOF")).error());
    }
    header_got_ += *n;
    if (header_got_ == kFrameHeaderLen) {
      body_len_ = core::load_be16(header_.data());
      body_got_ = 0;
      if (body_len_ < kTagLen) {
        co_return std::unexpected(
            fail_read(Error(ErrorCode::kProtocolViolation, "noise: read: frame shorter than its tag"))
                .error());
      }
    }
  }
  while (body_got_ < body_len_) {
    auto n = co_await raw_->read_some(std::span(frame_).subspan(body_got_, body_len_ - body_got_));
    if (!n) co_return std::unexpected(std::move(n).error().wrap("noise: read"));
    if (*n == 0) {
      co_return std::unexpected(
          fail_read(Error(ErrorCode::kProtocolViolation, "noise: read: unexpected EOF")).error());
    }
    body_got_ += *n;
  }
  header_got_ = 0;
  std::span<std::byte> sealed(frame_.data(), body_len_);
  std::span<std::byte> plain = sealed.first(body_len_ - kTagLen);
  if (auto st = receive_.decrypt_with_ad({}, sealed, plain); !st) {
    co_return std::unexpected(fail_read(std::move(st).error().wrap("noise: read")).error());
  }
  plain_pos_ = 0;
  plain_end_ = plain.size();
  co_return true;
}

asio::awaitable<Result<std::size_t>> SecureSession::read_some(std::span<std::byte> buf) {
  if (read_error_) co_return std::unexpected(*read_error_);
  if (buf.empty()) co_return std::size_t{0};
  // Empty frames are legal; keep reading until there is plaintext or EOF.
  while (plain_pos_ == plain_end_) {
    if (eof_) co_return std::size_t{0};
    auto got = co_await read_frame();
    if (!got) co_return std::unexpected(std::move(got).error());
    if (!*got) {
      eof_ = true;
      co_return std::size_t{0};
    }
  }
  std::size_t n = std::min(buf.size(), plain_end_ - plain_pos_);
  std::copy_n(frame_.begin() + static_cast<std::ptrdiff_t>(plain_pos_), n, buf.begin());
  plain_pos_ += n;
  co_return n;
}

asio::awaitable<Status> SecureSession::write(ByteSpan data) {
  if (write_error_) co_return std::unexpected(*write_error_);
  while (!data.empty()) {
    // Seal as many frames as fit one batch.
    out_.clear();
    while (!data.empty() && out_.size() + kFrameHeaderLen + kMaxMessageLen <= kWriteBatchLen) {
      std::size_t chunk = std::min(data.size(), kMaxPlaintextLen);
      std::size_t at = out_.size();
      out_.resize(at + kFrameHeaderLen + chunk + kTagLen);
      core::store_be16(out_.data() + at, static_cast<std::uint16_t>(chunk + kTagLen));
      std::span<std::byte> sealed(out_.data() + at + kFrameHeaderLen, chunk + kTagLen);
      if (auto st = send_.encrypt_with_ad({}, data.first(chunk), sealed); !st) {
        raw_->close();
        co_return fail_write(std::move(st).error().wrap("noise: write"));
      }
      data = data.subspan(chunk);
    }
    auto st = co_await raw_->write(out_);
    if (!st) co_return fail_write(std::move(st).error().wrap("noise: write"));
  }
  co_return Status{};
}

asio::awaitable<Status> SecureSession::close_write() {
  auto st = co_await raw_->close_write();
  if (!st) co_return std::unexpected(std::move(st).error().wrap("noise: close write"));
  co_return Status{};
}

void SecureSession::close() { raw_->close(); }

}  // namespace vrek::libp2p::security::noise
