// libp2p/security/noise/secure_session.hpp: the SecureConn that a finished Noise handshake
// yields: transport messages in 2-byte-length frames over the raw stream.
#pragma once

#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/io/bulk.hpp"
#include "libp2p/io/stream.hpp"
#include "libp2p/security/noise/cipher_state.hpp"
#include "libp2p/security/noise/wire.hpp"

namespace vrek::libp2p::security::noise {

// The bytes one socket read may fill once a connection reads in bulk: every whole frame in
// it is decrypted at once. A connection starts with room for one largest frame.
inline constexpr std::size_t kBulkReadLen = 256 * 1024 + kFrameHeaderLen + kMaxMessageLen;
// Frames sealed into one write of the raw stream at most. Writes are cut on frame
// boundaries only, so a muxer batch of up to this much plaintext costs one write.
inline constexpr std::size_t kFramesPerBatch = 8;
// With the sealing thread on, a batch at least this large, sealed while the previous one is
// being sent, is sealed on that thread, so that the cipher and the kernel's send run on two
// cores. Smaller or isolated writes are always sealed inline.
inline constexpr std::size_t kOffloadMinLen = 128 * 1024;

// With parallel frames on, a batch of at least this many frames to seal, or a read with at
// least this many whole frames to open, is split in two: the session's helper thread does
// the second half with the nonces that follow the first half's, while the io thread does the
// first; the frames keep their order on the wire. Fewer frames stay on the io thread with no
// hand-off.
inline constexpr std::size_t kParallelMinFrames = 4;

// Parallel frames are off by default, like the sealing thread: they pay only where a second
// core is free. Process-wide; sessions read it per batch and per read. A session starts its
// helper thread with its first split and joins it when it is destroyed.
void enable_parallel_frames(bool on) noexcept;
bool parallel_frames_enabled() noexcept;
// Batches sealed and reads opened in two halves by all sessions of the process so far.
std::uint64_t parallel_splits() noexcept;

// The sealing thread is off by default: it pays only where a second core is free (on a
// loaded machine the hand-off costs more than it saves; see bench/datapath). Process-wide;
// sessions read it per batch.
void enable_seal_thread(bool on) noexcept;
bool seal_thread_enabled() noexcept;

// An uninitialised byte buffer that only grows; growth keeps a prefix.
class RawBuffer {
 public:
  std::byte* data() noexcept { return data_.get(); }
  std::size_t capacity() const noexcept { return capacity_; }
  void grow(std::size_t n, std::size_t keep);

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t capacity_ = 0;
};

// Runs on the raw stream's executor; owned by whoever holds the SecureConn (the upgrader,
// then the muxer). One reader and one writer at a time, as Stream says: the two directions
// have separate ciphers and buffers, so a read and a write may be in flight together, but
// two concurrent writes would interleave frames.
//
// Reads fill one buffer (up to kBulkReadLen) and decrypt every whole frame in it in place;
// read_view() lends the plaintext of one frame, read_some() copies from it. A read cancelled
// halfway keeps the partial frame, so the next read resumes. A frame that fails to decrypt,
// a frame shorter than its tag or EOF inside a frame closes the raw stream and fails every
// later read (ProtocolViolation).
//
// Writes seal straight from the caller's pieces into frames of at most 65519 plaintext
// bytes, at most kFramesPerBatch frames to one write of the raw stream. Two batch buffers:
// a send loop hands sealed batches to the raw stream in order while the next one is sealed.
// write_pieces() returns once its pieces are sealed (it waits only for a free buffer, before
// touching a batch); write() and close_write() also wait for the send. A cancellation cuts
// only those waits, never a batch half sealed or half sent, so the session stays usable; a
// failed send fails every later write. When either nonce counter reaches 2^64-1 the
// connection is closed (ResourceExhausted).
class SecureSession final : public SecureConn, public BulkConn {
 public:
  SecureSession(std::shared_ptr<Stream> raw, CipherState send, CipherState receive, crypto::PeerId local_peer,
                crypto::PeerId remote_peer, Bytes remote_public_key);
  ~SecureSession() override;

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override;
  asio::awaitable<Status> write(ByteSpan data) override;
  asio::awaitable<Status> close_write() override;
  void close() override;
  asio::any_io_executor get_executor() override { return raw_->get_executor(); }

  asio::awaitable<Result<ByteSpan>> read_view() override;
  asio::awaitable<Status> write_pieces(std::span<const ByteSpan> pieces) override;
  asio::awaitable<Status> flush() override;
  asio::awaitable<Status> ready() override;
  std::size_t batch_limit() const noexcept override { return kFramesPerBatch * kMaxPlaintextLen; }

  const crypto::PeerId& local_peer() const override { return local_peer_; }
  const crypto::PeerId& remote_peer() const override { return remote_peer_; }
  const Bytes& remote_public_key() const override { return remote_public_key_; }

  // Test access to the counters (nonce-limit tests).
  CipherState& send_cipher_for_test() noexcept { return send_; }
  // Batches sealed on the sealing thread so far (tests of the pipeline).
  std::uint64_t offloaded_batches() const noexcept { return offloaded_; }
  // Batches sealed and reads opened in two halves so far (tests of parallel frames).
  std::uint64_t split_seals() const noexcept { return split_seals_; }
  std::uint64_t split_opens() const noexcept { return split_opens_; }

 private:
  struct Sender;
  class Helper;
  // Hands the sealed batches to the raw stream in order until none is left.
  static asio::awaitable<void> send_loop(std::shared_ptr<Sender> s, std::shared_ptr<Stream> raw);

  // Reads until at least one frame with plaintext is decrypted; false on a clean EOF
  // between frames.
  asio::awaitable<Result<bool>> fill();
  // Seals `len` plaintext bytes from the pieces at the cursor into `out` as whole frames.
  Status seal_batch(std::span<const ByteSpan>& pieces, std::size_t& offset, std::size_t len, std::byte* out) {
    return seal_frames(send_, slices_, pieces, offset, len, out);
  }
  static Status seal_frames(CipherState& cipher, std::vector<ByteSpan>& slices, std::span<const ByteSpan>& pieces,
                            std::size_t& offset, std::size_t len, std::byte* out);
  // seal_batch() in two halves, the second on the helper thread.
  Status seal_split(std::span<const ByteSpan>& pieces, std::size_t& offset, std::size_t len, std::byte* out);
  // Opens the frames listed in frames_ (offset of the sealed body, its length) in place, in
  // two halves when there are enough of them; lists their plaintexts in plain_.
  Status open_frames();
  Helper& helper();
  // The same as a job for the sealing thread.
  std::function<void()> seal_job(std::span<const ByteSpan>* pieces, std::size_t* offset, std::size_t len,
                                 std::byte* out, Status* result);
  Status fail_read(Error error);
  Status fail_write(Error error);

  std::shared_ptr<Stream> raw_;
  CipherState send_;
  CipherState receive_;
  crypto::PeerId local_peer_;
  crypto::PeerId remote_peer_;
  Bytes remote_public_key_;

  // Read side: received bytes in in_[0, in_end_); frames before in_begin_ are decrypted,
  // their plaintexts listed in plain_ (offset, size), handed out from plain_next_; `lent_`
  // is what is left of the frame read_some() copies from.
  RawBuffer in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  bool bulk_reads_ = false;
  std::vector<std::pair<std::size_t, std::size_t>> plain_;
  std::vector<std::pair<std::size_t, std::size_t>> frames_;  // whole frames not yet opened
  std::size_t plain_next_ = 0;
  ByteSpan lent_;
  bool eof_ = false;
  std::optional<Error> read_error_;

  // Write side.
  std::shared_ptr<Sender> sender_;
  std::vector<ByteSpan> slices_;  // one frame's plaintext pieces
  std::uint64_t offloaded_ = 0;
  std::optional<Error> write_error_;

  // Parallel frames: the helper thread and the ciphers' twins it uses, made with the first
  // split; the helper is joined before the twins and buffers it works on are freed.
  std::uint64_t split_seals_ = 0;
  std::uint64_t split_opens_ = 0;
  CipherState send_twin_;
  CipherState receive_twin_;
  std::vector<ByteSpan> twin_slices_;
  std::unique_ptr<Helper> helper_;  // last: destroyed (joined) first
};

}  // namespace vrek::libp2p::security::noise
