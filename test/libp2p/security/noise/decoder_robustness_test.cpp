// test/libp2p/security/noise/decoder_robustness_test.cpp: fixed-seed mutations of valid
// payloads and handshake messages: the decoders refuse them as the peer's fault and never
// read out of bounds (run under the sanitizers in CI).
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "libp2p/security/noise/handshake_state.hpp"
#include "libp2p/security/noise/wire.hpp"

namespace vrek::libp2p::security::noise {
namespace {

using core::ErrorCode;

// Damages valid encodings at random and feeds them to the payload decoder and to a handshake
// initiator. A payload may still decode after the damage, so success is allowed there within
// limits, whereas a changed handshake message must be refused. Seeds are constants, and a failing
// input is printed as hex so that it can be replayed.
Bytes mutate(std::mt19937& rng, Bytes b) {
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    // Stays 0 for empty input, where the modulo would divide by zero; inserting at 0 is still
    // valid then.
    std::size_t at = b.empty() ? 0 : rng() % b.size();
    switch (kind(rng)) {
      case 0:
        if (!b.empty()) b[at] = static_cast<std::byte>(byte(rng));
        break;
      case 1: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::byte>(byte(rng))); break;
      case 2:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      // Cuts the tail off from the chosen position, which can leave nothing at all.
      default: b.resize(at); break;
    }
  }
  return b;
}

TEST(NoiseDecoderRobustness, MutatedPayloadsDecodeOrFailAsProtocolViolation) {
  std::mt19937 rng(20261221);
  HandshakePayload p;
  p.identity_key = Bytes(36, std::byte{8});
  p.identity_sig = Bytes(64, std::byte{9});
  Bytes base = encode_handshake_payload(p);
  // With extensions: certhash and two muxers.
  core::append(base, core::from_hex("221b0a020102120c2f79616d75782f312e302e30120721626f67757321"));
  // The unmutated bytes must decode, or the loop would only be testing input that was bad from the
  // start.
  ASSERT_TRUE(decode_handshake_payload(base));
  for (int i = 0; i < 5000; ++i) {
    Bytes m = mutate(rng, base);
    auto r = decode_handshake_payload(m);
    if (!r) {
      ASSERT_EQ(r.error().code(), ErrorCode::kProtocolViolation) << core::to_hex(m);
    } else {
      // Decoded fields cannot hold more bytes than the input supplied.
      ASSERT_LE(r->identity_key.size() + r->identity_sig.size(), m.size());
    }
  }
}

TEST(NoiseDecoderRobustness, MutatedHandshakeMessagesAreRefused) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    // New states each round, since a handshake advances with each message and the last round ended
    // in a failed read.
    HandshakeState initiator(true, {}, generate_dh_keypair());
    HandshakeState responder(false, {}, generate_dh_keypair());
    auto m1 = initiator.write_message({});
    ASSERT_TRUE(m1 && responder.read_message(*m1));
    auto m2 = responder.write_message(core::as_bytes("responder payload"));
    ASSERT_TRUE(m2);
    Bytes bad = mutate(rng, *m2);
    // Edits can cancel out, for example when a byte is replaced by its own value, and an intact
    // message would rightly be accepted.
    if (bad == *m2) continue;
    auto r = initiator.read_message(bad);
    ASSERT_FALSE(r) << core::to_hex(bad);
    ASSERT_EQ(r.error().code(), ErrorCode::kProtocolViolation);
  }
}

}  // namespace
}  // namespace vrek::libp2p::security::noise
