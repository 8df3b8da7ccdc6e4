// libp2p/security/noise/noise.cpp: the handshake's I/O: three framed messages over the raw
// stream, driven by the pure HandshakeState.
#include "libp2p/security/noise/noise.hpp"

#include <string>

#include "core/async.hpp"
#include "libp2p/security/noise/handshake_state.hpp"
#include "libp2p/security/noise/secure_session.hpp"

namespace vrek::libp2p::security::noise {
namespace {

using core::ErrorCode;

// The remote, as its verified payload names it.
struct RemoteIdentity {
  // Derived from the same key that public_key holds, so the two fields always name one identity.
  crypto::PeerId peer;
  Bytes public_key;  // marshalled
};

// The index counts from 0 while the text counts from 1: op "read" with index 1 gives "noise: read
// handshake message 2".
std::string message_step(std::string_view op, std::size_t index) {
  return "noise: " + std::string(op) + " handshake message " + std::to_string(index + 1);
}

// Sends the length, big-endian, and the message as one buffer in a single write. A 300-byte
// message gets the length bytes 0x01 0x2C.
asio::awaitable<Status> write_frame(Stream& raw, ByteSpan message) {
  Bytes frame(kFrameHeaderLen + message.size());
  // The cast keeps the whole length only up to 65535 bytes. HandshakeState::write_message refuses
  // to build anything longer, so a new caller must keep the same bound.
  core::store_be16(frame.data(), static_cast<std::uint16_t>(message.size()));
  std::copy(message.begin(), message.end(), frame.begin() + kFrameHeaderLen);
  // The buffer is a local of this coroutine, so it stays alive while the write is suspended.
  co_return co_await raw.write(frame);
}

// Reads the header and then just the bytes it announces. Whatever follows message 3 must stay in
// the stream, because the SecureSession built afterwards reads its first transport frame from
// there.
asio::awaitable<Result<Bytes>> read_frame(Stream& raw) {
  std::array<std::byte, kFrameHeaderLen> header{};
  if (auto st = co_await read_exact(raw, header); !st) co_return std::unexpected(std::move(st).error());
  Bytes message(core::load_be16(header.data()));  // at most kMaxMessageLen by construction
  if (auto st = co_await read_exact(raw, message); !st) co_return std::unexpected(std::move(st).error());
  co_return message;
}

// Our payload: the identity key and its signature over our static key.
Bytes make_payload(const crypto::KeyPair& local, const DhPublicKey& static_key) {
  HandshakePayload payload;
  payload.identity_key = local.public_key().marshal();
  // Both sides must sign and verify the same bytes, so this and verify_payload build them with the
  // same helper.
  auto sig = local.sign(static_key_signature_message(static_key));
  payload.identity_sig.assign(sig.begin(), sig.end());
  return encode_handshake_payload(payload);
}

// Checks that the remote's identity key signed the static key it used in the handshake.
Result<RemoteIdentity> verify_payload(ByteSpan plaintext, const std::optional<DhPublicKey>& remote_static) {
  // A missing key means the caller asked before the message carrying it was read. That is a local
  // ordering error, hence Internal and not a fault of the peer.
  if (!remote_static) return core::fail(ErrorCode::kInternal, "remote static key missing");
  auto payload = decode_handshake_payload(plaintext);
  if (!payload) return std::unexpected(std::move(payload).error());
  if (payload->identity_key.empty())
    return core::fail(ErrorCode::kProtocolViolation, "payload has no identity key");
  auto key = crypto::unmarshal_public_key(payload->identity_key);
  if (!key) return std::unexpected(std::move(key).error().wrap("identity key"));
  // The signature is checked against the static key taken from the handshake state, not against
  // anything the payload claims. A payload copied from another handshake fails here, since it
  // signs a different static key.
  if (!key->verify(static_key_signature_message(*remote_static), payload->identity_sig)) {
    return core::fail(ErrorCode::kUnauthenticated, "invalid signature of the static key");
  }
  return RemoteIdentity{crypto::PeerId::from_public_key(*key), std::move(payload->identity_key)};
}

// The three messages in order. The initiator writes 1 and 3, the responder writes 2; both
// payloads carry the signed identity, and message 1 carries none.
asio::awaitable<Result<std::shared_ptr<SecureConn>>> run_handshake(
    std::shared_ptr<Stream> raw, std::shared_ptr<const crypto::KeyPair> local, bool is_initiator,
    std::optional<crypto::PeerId> expected_remote) {
  // The prologue is empty. Noise mixes it into the handshake hash, so both ends must use the same
  // one or decryption fails.
  HandshakeState hs(is_initiator, {}, generate_dh_keypair());
  // Built once, since each side sends its identity in a single message: the responder in message
  // 2, the initiator in message 3.
  const Bytes payload = make_payload(*local, hs.local_static_public_key());
  std::optional<RemoteIdentity> remote;

  // The initiator passes through write, read, write and the responder through read, write, read.
  // Each successful write_message or read_message moves step() on, which is what ends the loop.
  while (hs.step() < HandshakeState::kMessageCount) {
    // Saved before the call that advances step(), so that error texts and the payload choice refer
    // to the message at hand.
    std::size_t index = hs.step();
    if (hs.is_write_turn()) {
      // No key exists yet at message 1, so a payload there would travel in the clear; the identity
      // waits for an encrypted message.
      auto message = hs.write_message(index == 0 ? ByteSpan{} : ByteSpan(payload));
      if (!message) co_return std::unexpected(std::move(message).error().wrap(message_step("write", index)));
      if (auto st = co_await write_frame(*raw, *message); !st) {
        co_return std::unexpected(std::move(st).error().wrap(message_step("write", index)));
      }
      continue;
    }
    auto message = co_await read_frame(*raw);
    if (!message) co_return std::unexpected(std::move(message).error().wrap(message_step("read", index)));
    auto plaintext = hs.read_message(*message);
    if (!plaintext) co_return std::unexpected(std::move(plaintext).error().wrap(message_step("read", index)));
    // Message 1's payload, if any, is unauthenticated early data: ignored.
    if (index == 0) continue;
    // The remote static key is set by the read_message call above, so verification has to follow
    // it.
    auto identity = verify_payload(*plaintext, hs.remote_static_public_key());
    if (!identity) co_return std::unexpected(std::move(identity).error().wrap(message_step("read", index)));
    // For the initiator this runs on message 2, before message 3 is written, so a mismatched peer
    // never receives our signed identity. Without an expected ID, any peer with a valid signature
    // passes.
    if (expected_remote && identity->peer != *expected_remote) {
      co_return core::fail(ErrorCode::kUnauthenticated, "noise: remote peer id mismatch: expected " +
                                                            expected_remote->to_base58() + ", got " +
                                                            identity->peer.to_base58());
    }
    remote = std::move(*identity);
  }

  auto ciphers = hs.split();
  // Each side reads one identity message, so a finished loop leaves remote set. The check guards
  // the dereferences below.
  if (!ciphers || !remote) {
    co_return core::fail(ErrorCode::kInternal, "noise: handshake ended without keys");
  }
  co_return std::make_shared<SecureSession>(std::move(raw), std::move(ciphers->send),
                                            std::move(ciphers->receive),
                                            crypto::PeerId::from_public_key(local->public_key()),
                                            std::move(remote->peer), std::move(remote->public_key));
}

// The handshake bound to the context; any failure closes the raw stream.
asio::awaitable<Result<std::shared_ptr<SecureConn>>> secure(core::Context ctx, std::shared_ptr<Stream> raw,
                                                            std::shared_ptr<const crypto::KeyPair> local,
                                                            bool is_initiator,
                                                            std::optional<crypto::PeerId> expected_remote) {
  // Passes a copy of raw, because this function still needs it to close the stream after the
  // handshake has ended.
  auto op = handshake(raw, std::move(local), is_initiator, std::move(expected_remote));
  auto result = co_await core::with_context(std::move(ctx), std::move(op));
  if (!result) {
    // handshake() closes the stream for its own failures; this covers the context ending first.
    // The pointer can be null here, as handshake() reports a null stream as an error.
    if (raw) raw->close();
    // Other errors already say which step failed, so just these two get the prefix.
    if (result.error().code() == ErrorCode::kCancelled ||
        result.error().code() == ErrorCode::kDeadlineExceeded)
      co_return std::unexpected(std::move(result).error().wrap("noise: handshake"));
  }
  co_return result;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<SecureConn>>> handshake(
    std::shared_ptr<Stream> raw, std::shared_ptr<const crypto::KeyPair> local, bool is_initiator,
    std::optional<crypto::PeerId> expected_remote) {
  // Checked first because run_handshake dereferences both pointers.
  if (!raw || !local)
    co_return core::fail(ErrorCode::kInvalidArgument, "noise: handshake needs a stream and a key");
  auto result = co_await run_handshake(raw, std::move(local), is_initiator, std::move(expected_remote));
  // The one place that closes the stream for all the early exits of run_handshake, which itself
  // leaves it open.
  if (!result) raw->close();
  co_return result;
}

asio::awaitable<Result<std::shared_ptr<SecureConn>>> secure_outbound(
    core::Context ctx, std::shared_ptr<Stream> raw, std::shared_ptr<const crypto::KeyPair> local,
    std::optional<crypto::PeerId> expected_remote) {
  return secure(std::move(ctx), std::move(raw), std::move(local), true, std::move(expected_remote));
}

asio::awaitable<Result<std::shared_ptr<SecureConn>>> secure_inbound(
    core::Context ctx, std::shared_ptr<Stream> raw, std::shared_ptr<const crypto::KeyPair> local) {
  // With no expected peer the ID comparison is skipped, but the payload signature is still
  // verified.
  return secure(std::move(ctx), std::move(raw), std::move(local), false, std::nullopt);
}

}  // namespace vrek::libp2p::security::noise
