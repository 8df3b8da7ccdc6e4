// libp2p/security/noise/secure_session.hpp: the SecureConn that a finished Noise handshake
// yields: transport messages in 2-byte-length frames over the raw stream.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/security/noise/cipher_state.hpp"
#include "libp2p/security/noise/wire.hpp"

namespace vrek::libp2p::security::noise {

// Runs on the raw stream's executor; owned by whoever holds the SecureConn (the upgrader,
// then the muxer). One reader and one writer at a time, as Stream says: the two directions
// have separate ciphers and buffers, so a read and a write may be in flight together, but
// two concurrent writes would interleave frames. There is no write queue because the muxer
// above has a single writer coroutine.
//
// read_some() reads one frame at a time into a buffer of at most 65535 bytes and hands out
// its plaintext. A read cancelled halfway keeps the partial frame, so the next read resumes.
// A frame that fails to decrypt, a frame shorter than its tag or EOF inside a frame closes
// the raw stream and fails every later read (ProtocolViolation). write() splits data into
// messages of at most 65519 plaintext bytes. A failed or cancelled write may leave a frame
// half sent, so it fails every later write. When either nonce counter reaches 2^64-1 the
// connection is closed (ResourceExhausted).
class SecureSession final : public SecureConn {
 public:
  SecureSession(std::shared_ptr<Stream> raw, CipherState send, CipherState receive, crypto::PeerId local_peer,
                crypto::PeerId remote_peer, Bytes remote_public_key);
  ~SecureSession() override;

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override;
  asio::awaitable<Status> write(ByteSpan data) override;
  asio::awaitable<Status> close_write() override;
  void close() override;
  asio::any_io_executor get_executor() override { return raw_->get_executor(); }

  const crypto::PeerId& local_peer() const override { return local_peer_; }
  const crypto::PeerId& remote_peer() const override { return remote_peer_; }
  const Bytes& remote_public_key() const override { return remote_public_key_; }

  // Test access to the counters (nonce-limit tests).
  CipherState& send_cipher_for_test() noexcept { return send_; }

 private:
  // Reads until a whole frame is decrypted into `frame_`; false on a clean EOF between frames.
  asio::awaitable<Result<bool>> read_frame();
  Status fail_read(Error error);
  Status fail_write(Error error);

  std::shared_ptr<Stream> raw_;
  CipherState send_;
  CipherState receive_;
  crypto::PeerId local_peer_;
  crypto::PeerId remote_peer_;
  Bytes remote_public_key_;

  // Read side: the frame being assembled, then its plaintext [plain_pos_, plain_end_).
  std::array<std::byte, kFrameHeaderLen> header_{};
  std::size_t header_got_ = 0;
  std::size_t body_len_ = 0;
  std::size_t body_got_ = 0;
  Bytes frame_;  // kMaxMessageLen bytes, allocated with the session
  std::size_t plain_pos_ = 0;
  std::size_t plain_end_ = 0;
  bool eof_ = false;
  std::optional<Error> read_error_;

  // Write side: frames are built here and sent a batch at a time.
  Bytes out_;
  std::optional<Error> write_error_;
};

}  // namespace vrek::libp2p::security::noise
