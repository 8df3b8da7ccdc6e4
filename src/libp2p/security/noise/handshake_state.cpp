// libp2p/security/noise/handshake_state.cpp: the XX message patterns and Noise's
// SymmetricState rules.
#include "libp2p/security/noise/handshake_state.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "libp2p/security/noise/wire.hpp"

namespace vrek::libp2p::security::noise {
namespace {

using core::ErrorCode;

}  // namespace

// --- SymmetricState ---

SymmetricState::SymmetricState(std::string_view protocol_name) {
  ByteSpan name = core::as_bytes(protocol_name);
  // Noise: a name of at most HASHLEN bytes is zero-padded; a longer one is hashed.
  if (name.size() <= kHashLen) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = sha256({name});
  }
  // Hash and chaining key start out equal, then part: mix_hash changes only the hash, mix_key only
  // the chaining key and the cipher.
  chaining_key_ = Secret(ByteSpan(h_));
}

// Each DH result is folded into the old chaining key, so later keys depend on all earlier DH
// results. Loading the new cipher key also restarts its counter at 0.
void SymmetricState::mix_key(ByteSpan input_key_material) {
  HkdfOutputs out = hkdf(chaining_key_.span(), input_key_material, 2);
  chaining_key_ = std::move(out.first);
  cipher_.initialize_key(std::move(out.second));  // HASHLEN equals the key length: no truncation
}

// Hashes the old hash followed by `data`, so the result depends on the order of calls. Both sides
// must mix the same bytes in the same order.
void SymmetricState::mix_hash(ByteSpan data) { h_ = sha256({ByteSpan(h_), data}); }

Result<Bytes> SymmetricState::encrypt_and_hash(ByteSpan plaintext) {
  // The hash so far is the associated data, so the ciphertext opens only for a peer with an
  // identical transcript. Before the first mix_key there is no key, and the plaintext comes back
  // unchanged.
  auto ciphertext = cipher_.encrypt_with_ad(h_, plaintext);
  if (!ciphertext) return ciphertext;
  mix_hash(*ciphertext);
  return ciphertext;
}

Result<Bytes> SymmetricState::decrypt_and_hash(ByteSpan ciphertext) {
  auto plaintext = cipher_.decrypt_with_ad(h_, ciphertext);
  if (!plaintext) return plaintext;
  // Mixes the ciphertext, as the writer did, and only after it has been authenticated. Doing this
  // before decryption would change the associated data and make the tag fail.
  mix_hash(ciphertext);
  return plaintext;
}

// Derives two keys from the final chaining key and empty input, one per direction, each with its
// counter at 0. The state itself is left unchanged.
SymmetricState::CipherPair SymmetricState::split() const {
  HkdfOutputs out = hkdf(chaining_key_.span(), {}, 2);
  CipherPair pair;
  pair.initiator_to_responder.initialize_key(std::move(out.first));
  pair.responder_to_initiator.initialize_key(std::move(out.second));
  return pair;
}

// --- HandshakeState ---

namespace {

// XX, message by message (the initiator writes messages 0 and 2).
using Token = HandshakeState::Token;
using TokenList = std::span<const Token>;
// There is no DH in this message, hence no key yet: its payload travels in the clear.
constexpr std::array kMessage1 = {Token::kE};
// kEE comes before kS so that a key exists when the responder's static key is sent. kES then
// changes the key again before the payload.
constexpr std::array kMessage2 = {Token::kE, Token::kEE, Token::kS, Token::kES};
constexpr std::array kMessage3 = {Token::kS, Token::kSE};

}  // namespace

HandshakeState::HandshakeState(bool is_initiator, ByteSpan prologue, DhKeyPair local_static,
                               std::optional<DhKeyPair> local_ephemeral)
    : is_initiator_(is_initiator), symmetric_(kProtocolName), s_(std::move(local_static)) {
  e_ = local_ephemeral ? std::move(*local_ephemeral) : generate_dh_keypair();
  // Mixed even when empty, which still changes the hash. If the two sides pass different
  // prologues, the first encrypted field, in message 2, fails to authenticate.
  symmetric_.mix_hash(prologue);  // XX has no pre-messages
}

bool HandshakeState::is_write_turn() const noexcept {
  if (step_ >= kMessageCount) return false;
  // Even steps belong to the initiator: at step 1 the left side is false, so only the responder
  // may write. Once all messages are done, neither side has a turn.
  return (step_ % 2 == 0) == is_initiator_;
}

Status HandshakeState::mix_dh(const Secret& local_private, const std::optional<DhPublicKey>& remote) {
  // The key patterns deliver each remote key before the token that needs it, so this guards
  // against a changed token order.
  if (!remote) return core::fail(ErrorCode::kInternal, "handshake: remote key not known yet");
  auto shared = dh(local_private, *remote);
  if (!shared) return std::unexpected(std::move(shared).error());
  symmetric_.mix_key(shared->span());
  return {};
}

// Each side combines its own private key with the other's public key, so both reach the same
// secret. For kES the initiator uses e_ with rs_ and the responder s_ with re_.
Status HandshakeState::process_dh(Token token) {
  switch (token) {
    case Token::kEE: return mix_dh(e_.private_key, re_);
    case Token::kES:
      // The initiator's ephemeral with the responder's static.
      return is_initiator_ ? mix_dh(e_.private_key, rs_) : mix_dh(s_.private_key, re_);
    case Token::kSE:
      // The initiator's static with the responder's ephemeral.
      return is_initiator_ ? mix_dh(s_.private_key, re_) : mix_dh(e_.private_key, rs_);
    case Token::kE:
    case Token::kS: break;
  }
  return core::fail(ErrorCode::kInternal, "handshake: not a DH token");
}

namespace {

// Callers check that the handshake is unfinished first, so the default case stands for step 2.
TokenList tokens_of(std::size_t step) {
  switch (step) {
    case 0: return kMessage1;
    case 1: return kMessage2;
    default: return kMessage3;
  }
}

}  // namespace

Result<Bytes> HandshakeState::write_message(ByteSpan payload) {
  if (failed_) return core::fail(ErrorCode::kInternal, "handshake: already failed");
  if (!is_write_turn()) return core::fail(ErrorCode::kInternal, "handshake: not our turn to write");
  // The tokens below change the hash and keys as they go, and that cannot be undone. Any early
  // return therefore leaves the handshake unusable, whereas a call out of turn returned above
  // without harm.
  failed_ = true;  // until this message is complete
  Bytes out;
  for (Token token : tokens_of(step_)) {
    switch (token) {
      case Token::kE:
        core::append(out, e_.public_key);
        // read_message must mix the same key at the same point, or the two hashes part.
        symmetric_.mix_hash(e_.public_key);
        break;
      case Token::kS: {
        auto sealed = symmetric_.encrypt_and_hash(s_.public_key);
        if (!sealed) return std::unexpected(std::move(sealed).error());
        core::append(out, *sealed);
        break;
      }
      case Token::kEE:
      case Token::kES:
      case Token::kSE:
        if (auto st = process_dh(token); !st) return std::unexpected(std::move(st).error());
        break;
    }
  }
  // Done even for an empty payload: once a key is set this adds a 16-byte tag that authenticates
  // the transcript so far.
  auto sealed = symmetric_.encrypt_and_hash(payload);
  if (!sealed) return std::unexpected(std::move(sealed).error());
  core::append(out, *sealed);
  if (out.size() > kMaxMessageLen) {
    return core::fail(ErrorCode::kInvalidArgument, "handshake: message longer than 65535 bytes");
  }
  failed_ = false;
  ++step_;
  return out;
}

Result<Bytes> HandshakeState::read_message(ByteSpan message) {
  if (failed_) return core::fail(ErrorCode::kInternal, "handshake: already failed");
  // is_write_turn() is also false after the last message, so completion needs its own test.
  if (step_ >= kMessageCount || is_write_turn()) {
    return core::fail(ErrorCode::kInternal, "handshake: not our turn to read");
  }
  failed_ = true;
  if (message.size() > kMaxMessageLen) {
    return core::fail(ErrorCode::kProtocolViolation, "handshake: message longer than 65535 bytes");
  }
  ByteSpan rest = message;
  // Cuts `n` bytes off the front of `rest`, or leaves it untouched if too few remain. What is left
  // after the tokens is the payload.
  auto take = [&rest](std::size_t n) -> std::optional<ByteSpan> {
    if (rest.size() < n) return std::nullopt;
    ByteSpan head = rest.first(n);
    rest = rest.subspan(n);
    return head;
  };
  for (Token token : tokens_of(step_)) {
    switch (token) {
      case Token::kE: {
        auto key = take(kDhLen);
        if (!key)
          return core::fail(ErrorCode::kProtocolViolation,
                            "handshake: message too short for an ephemeral key");
        DhPublicKey re{};
        std::copy(key->begin(), key->end(), re.begin());
        re_ = re;
        symmetric_.mix_hash(*key);
        break;
      }
      case Token::kS: {
        // Encrypted here: every XX message that carries s follows a DH.
        auto sealed = take(kDhLen + kTagLen);
        if (!sealed)
          return core::fail(ErrorCode::kProtocolViolation, "handshake: message too short for a static key");
        auto key = symmetric_.decrypt_and_hash(*sealed);
        if (!key) return std::unexpected(std::move(key).error().wrap("handshake: static key"));
        DhPublicKey rs{};
        std::copy(key->begin(), key->end(), rs.begin());
        // Stored before the DH token that follows, which needs it. The peer has not yet shown that
        // it holds the matching private key.
        rs_ = rs;
        break;
      }
      case Token::kEE:
      case Token::kES:
      case Token::kSE:
        if (auto st = process_dh(token); !st) return std::unexpected(std::move(st).error());
        break;
    }
  }
  // In messages 2 and 3 the key now includes a DH with the sender's static key, so a valid tag
  // shows that the sender holds its private half. Message 1 has no key, so its payload is accepted
  // unauthenticated.
  auto payload = symmetric_.decrypt_and_hash(rest);
  if (!payload) return std::unexpected(std::move(payload).error().wrap("handshake: payload"));
  failed_ = false;
  ++step_;
  return payload;
}

Result<TransportCiphers> HandshakeState::split() {
  if (!is_complete())
    return core::fail(ErrorCode::kInternal, "handshake: split before the handshake is complete");
  // A second split would return the same keys with counters back at 0, and so repeat nonces.
  if (split_done_) return core::fail(ErrorCode::kInternal, "handshake: split twice");
  split_done_ = true;
  auto pair = symmetric_.split();
  TransportCiphers out;
  // The pair is named by direction, so the roles are crossed: what the initiator sends with, the
  // responder receives with.
  if (is_initiator_) {
    out.send = std::move(pair.initiator_to_responder);
    out.receive = std::move(pair.responder_to_initiator);
  } else {
    out.send = std::move(pair.responder_to_initiator);
    out.receive = std::move(pair.initiator_to_responder);
  }
  return out;
}

}  // namespace vrek::libp2p::security::noise
