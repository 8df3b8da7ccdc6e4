// libp2p/security/noise/handshake_state.hpp: Noise's SymmetricState and the XX HandshakeState,
// as pure code over byte spans (no I/O), so the rules can be tested against known vectors.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "libp2p/security/noise/cipher_state.hpp"
#include "libp2p/security/noise/primitives.hpp"

namespace vrek::libp2p::security::noise {

// The chaining key, the handshake hash and the handshake's cipher. Move-only.
class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(ByteSpan input_key_material);
  void mix_hash(ByteSpan data);
  Result<Bytes> encrypt_and_hash(ByteSpan plaintext);
  Result<Bytes> decrypt_and_hash(ByteSpan ciphertext);

  struct CipherPair {
    CipherState initiator_to_responder;
    CipherState responder_to_initiator;
  };
  CipherPair split() const;

  const Hash& handshake_hash() const noexcept { return h_; }

 private:
  Secret chaining_key_;
  Hash h_{};
  CipherState cipher_;
};

// The two transport ciphers of one side.
struct TransportCiphers {
  CipherState send;
  CipherState receive;
};

// One side of Noise_XX_25519_ChaChaPoly_SHA256:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// Messages are written and read in turn, starting with the initiator's write. Any failure
// ends the handshake: later calls fail too (Noise's rule after a decryption error). A wrong
// call order is our own fault (Internal); a bad message is the peer's (ProtocolViolation).
class HandshakeState {
 public:
  static constexpr std::size_t kMessageCount = 3;
  // The pattern tokens of XX (no ss, no psk).
  enum class Token { kE, kS, kEE, kES, kSE };

  // `local_ephemeral` is for known-answer tests only; left empty, a fresh one is drawn.
  HandshakeState(bool is_initiator, ByteSpan prologue, DhKeyPair local_static,
                 std::optional<DhKeyPair> local_ephemeral = std::nullopt);

  // The next message, carrying `payload` (encrypted once a key exists). At most 65535 bytes
  // in all, else InvalidArgument.
  Result<Bytes> write_message(ByteSpan payload);
  // Consumes the remote's next message; returns its payload.
  Result<Bytes> read_message(ByteSpan message);

  bool is_initiator() const noexcept { return is_initiator_; }
  // True when the next message is ours to write.
  bool is_write_turn() const noexcept;
  bool is_complete() const noexcept { return step_ == kMessageCount && !failed_; }
  // Index (0-based) of the next message to be written or read.
  std::size_t step() const noexcept { return step_; }

  const DhPublicKey& local_static_public_key() const noexcept { return s_.public_key; }
  // The remote's static key; set once the message that carries it has been read.
  const std::optional<DhPublicKey>& remote_static_public_key() const noexcept { return rs_; }
  const Hash& handshake_hash() const noexcept { return symmetric_.handshake_hash(); }

  // The transport ciphers, once complete. Call once.
  Result<TransportCiphers> split();

 private:
  Status mix_dh(const Secret& local_private, const std::optional<DhPublicKey>& remote);
  Status process_dh(Token token);

  bool is_initiator_;
  SymmetricState symmetric_;
  DhKeyPair s_;
  DhKeyPair e_;
  std::optional<DhPublicKey> re_;
  std::optional<DhPublicKey> rs_;
  std::size_t step_ = 0;
  bool failed_ = false;
  bool split_done_ = false;
};

}  // namespace vrek::libp2p::security::noise
