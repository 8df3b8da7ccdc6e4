// test/libp2p/security/noise/handshake_state_test.cpp: the XX state machine against the
// published Noise test vector (cacophony's Noise_XX_25519_ChaChaPoly_SHA256), and its
// refusals of bad, short and out-of-turn messages.
#include "libp2p/security/noise/handshake_state.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "libp2p/security/noise/wire.hpp"

namespace vrek::libp2p::security::noise {
namespace {

using core::ErrorCode;
using core::from_hex;
using core::to_hex;

// cacophony vectors/cacophony.txt, entry "Noise_XX_25519_ChaChaPoly_SHA256".
struct VectorMessage {
  const char* payload;
  const char* ciphertext;
};
// All vector values are hex. Both sides must be given the same prologue, because it goes into the
// handshake hash that the encrypted parts are authenticated against.
constexpr const char* kPrologue = "4a6f686e2047616c74";
constexpr const char* kInitStatic = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
constexpr const char* kInitEphemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr const char* kRespStatic = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
constexpr const char* kRespEphemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
constexpr const char* kHandshakeHash = "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e";
// Entries 0 to 2 are the handshake messages and 3 to 5 are transport messages sealed after the
// split. An even index is sent by the initiator, an odd one by the responder.
const VectorMessage kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b6"
     "8aaa362"
     "9a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d1"
     "62c9326"
     "ad"},
    {"462e20412e20486179656b",
     "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea"
     "0d4ec82"
     "a286427402f113e4b6ae769a1d95941d49b25030"},
    {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
    {"4a65616e2d426170746973746520536179",
     "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
};

DhKeyPair key(const char* hex) {
  auto kp = dh_keypair_from_private(from_hex(hex));
  EXPECT_TRUE(kp);
  return std::move(*kp);
}

struct Pair {
  HandshakeState initiator;
  HandshakeState responder;
};

// Fixing the ephemeral keys as well as the static ones makes the handshake deterministic, so its
// bytes can be compared with the vector.
Pair vector_pair() {
  Bytes prologue = from_hex(kPrologue);
  return Pair{HandshakeState(true, prologue, key(kInitStatic), key(kInitEphemeral)),
              HandshakeState(false, prologue, key(kRespStatic), key(kRespEphemeral))};
}

// Fresh static keys, no fixed ephemeral key and an empty prologue: enough for tests of sizes,
// turns and errors, which don't compare exact bytes.
Pair random_pair() {
  return Pair{HandshakeState(true, {}, generate_dh_keypair()),
              HandshakeState(false, {}, generate_dh_keypair())};
}

class NoiseHandshakeState : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
  // failure, so running this before each test is fine.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(NoiseHandshakeState, ReproducesTheCacophonyVector) {
  Pair p = vector_pair();
  // Handshake messages alternate from the initiator; transport messages continue the turn.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    HandshakeState& writer = i % 2 == 0 ? p.initiator : p.responder;
    HandshakeState& reader = i % 2 == 0 ? p.responder : p.initiator;
    // The turn is checked before the write because writing and reading a message each pass the
    // turn on.
    ASSERT_TRUE(writer.is_write_turn());
    ASSERT_FALSE(reader.is_write_turn());
    auto message = writer.write_message(from_hex(kMessages[i].payload));
    ASSERT_TRUE(message) << message.error().text();
    EXPECT_EQ(to_hex(*message), kMessages[i].ciphertext);
    auto payload = reader.read_message(*message);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(to_hex(*payload), kMessages[i].payload);
  }
  ASSERT_TRUE(p.initiator.is_complete());
  ASSERT_TRUE(p.responder.is_complete());
  // The hash covers the whole transcript, so equal values show that both sides processed the same
  // prologue, keys and ciphertexts.
  EXPECT_EQ(to_hex(p.initiator.handshake_hash()), kHandshakeHash);
  EXPECT_EQ(to_hex(p.responder.handshake_hash()), kHandshakeHash);
  ASSERT_TRUE(p.initiator.remote_static_public_key());
  // Neither side was given the other's static key. The initiator learns it from message 2 and the
  // responder from message 3.
  EXPECT_EQ(to_hex(*p.initiator.remote_static_public_key()), to_hex(key(kRespStatic).public_key));
  EXPECT_EQ(to_hex(*p.responder.remote_static_public_key()), to_hex(key(kInitStatic).public_key));

  auto ic = p.initiator.split();
  auto rc = p.responder.split();
  ASSERT_TRUE(ic && rc);
  // The responder starts here, since 3 is odd. Each direction has its own cipher with a running
  // nonce, so message 5 matches the vector only if message 3 was sealed before it with the same
  // cipher.
  for (std::size_t i = 3; i < std::size(kMessages); ++i) {
    SCOPED_TRACE(i);
    bool from_initiator = i % 2 == 0;
    CipherState& send = from_initiator ? ic->send : rc->send;
    CipherState& receive = from_initiator ? rc->receive : ic->receive;
    auto sealed = send.encrypt_with_ad({}, from_hex(kMessages[i].payload));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(*sealed), kMessages[i].ciphertext);
    auto opened = receive.decrypt_with_ad({}, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_hex(*opened), kMessages[i].payload);
  }
}

TEST_F(NoiseHandshakeState, MessagesHaveTheSizesOfTheXxPattern) {
  Pair p = random_pair();
  auto m1 = p.initiator.write_message({});
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 32u);  // e
  ASSERT_TRUE(p.responder.read_message(*m1));
  auto m2 = p.responder.write_message(Bytes(10));
  ASSERT_TRUE(m2);
  // An encrypted key takes 48 bytes, 32 of key and 16 of tag, so the total is 106.
  EXPECT_EQ(m2->size(), 32u + 48u + 10u + 16u);  // e, encrypted s, encrypted payload
  ASSERT_TRUE(p.initiator.read_message(*m2));
  auto m3 = p.initiator.write_message({});
  ASSERT_TRUE(m3);
  // Even an empty payload carries its 16-byte tag once a key has been agreed, which makes 64
  // bytes.
  EXPECT_EQ(m3->size(), 48u + 16u);  // encrypted s, empty encrypted payload
}

TEST_F(NoiseHandshakeState, CallsOutOfTurnAreRefused) {
  Pair p = random_pair();
  // 32 bytes is a valid length for message 1, so the refusal can only come from the turn and not
  // from the size.
  auto early_read = p.initiator.read_message(Bytes(32));
  ASSERT_FALSE(early_read);
  EXPECT_EQ(early_read.error().code(), ErrorCode::kInternal);
  auto early_write = p.responder.write_message({});
  ASSERT_FALSE(early_write);
  EXPECT_EQ(early_write.error().code(), ErrorCode::kInternal);
  auto early_split = p.responder.split();
  EXPECT_FALSE(early_split);
}

TEST_F(NoiseHandshakeState, SplitWorksOnce) {
  Pair p = random_pair();
  for (int i = 0; i < 3; ++i) {
    HandshakeState& writer = i % 2 == 0 ? p.initiator : p.responder;
    HandshakeState& reader = i % 2 == 0 ? p.responder : p.initiator;
    auto m = writer.write_message({});
    ASSERT_TRUE(m);
    ASSERT_TRUE(reader.read_message(*m));
  }
  // The full handshake has to run first, because an earlier split is refused anyway. A second set
  // of ciphers under the same keys would start its nonces again and reuse them.
  ASSERT_TRUE(p.initiator.split());
  EXPECT_FALSE(p.initiator.split());
}

// Runs the handshake up to message `index` (0-based) and returns it, with the reader ready.
struct UpTo {
  Pair pair;
  Bytes message;
  bool initiator_reads = false;
  // The side is chosen by a flag on each call rather than kept as a reference, so an UpTo stays
  // valid when it is moved or copied.
  HandshakeState& reader() { return initiator_reads ? pair.initiator : pair.responder; }
};
// Messages before `index` are written and read, the last one only written. With index 1, message 1
// is delivered, message 2 is left in `message` and the initiator is the reader.
UpTo run_up_to(std::size_t index) {
  UpTo u{random_pair(), {}, false};
  for (std::size_t i = 0; i <= index; ++i) {
    HandshakeState& writer = i % 2 == 0 ? u.pair.initiator : u.pair.responder;
    HandshakeState& reader = i % 2 == 0 ? u.pair.responder : u.pair.initiator;
    auto m = writer.write_message(core::as_bytes("payload"));
    EXPECT_TRUE(m);
    if (i == index) {
      u.message = *m;
      u.initiator_reads = reader.is_initiator();
    } else {
      EXPECT_TRUE(reader.read_message(*m));
    }
  }
  return u;
}

TEST_F(NoiseHandshakeState, AnyFlippedByteOfMessagesTwoAndThreeFails) {
  for (std::size_t index : {1u, 2u}) {
    // The size comes from a throwaway run and holds for later ones, as keys, tags and payload have
    // fixed lengths: 32 + 48 + 7 + 16 = 103 bytes for message 2 and 48 + 7 + 16 = 71 for message
    // 3.
    std::size_t size = run_up_to(index).message.size();
    for (std::size_t at = 0; at < size; ++at) {
      SCOPED_TRACE(testing::Message() << "message " << index + 1 << " byte " << at);
      UpTo u = run_up_to(index);
      // The top bit is a telling choice at byte 31 of message 2: X25519 ignores that bit of a
      // public key, so the shared secret doesn't change, and only mixing the key as sent into the
      // handshake hash reveals the flip.
      u.message[at] ^= std::byte{0x80};
      auto payload = u.reader().read_message(u.message);
      ASSERT_FALSE(payload);
      EXPECT_EQ(payload.error().code(), ErrorCode::kProtocolViolation);
      // A failed handshake stays failed, even for the genuine message.
      u.message[at] ^= std::byte{0x80};
      EXPECT_FALSE(u.reader().read_message(u.message));
    }
  }
}

TEST_F(NoiseHandshakeState, TruncatedMessagesFail) {
  for (std::size_t index : {0u, 1u, 2u}) {
    std::size_t size = run_up_to(index).message.size();
    // Message 1's payload is unencrypted, so only cuts into its key are detectable.
    std::size_t detectable = index == 0 ? kDhLen : size;
    // `cut` is the number of bytes kept. For message 1 it stops at 31, because 32 bytes or more
    // still read as a whole key with a shorter payload.
    for (std::size_t cut = 0; cut < detectable; ++cut) {
      SCOPED_TRACE(testing::Message() << "message " << index + 1 << " cut to " << cut);
      UpTo u = run_up_to(index);
      auto payload = u.reader().read_message(ByteSpan(u.message).first(cut));
      ASSERT_FALSE(payload);
      EXPECT_EQ(payload.error().code(), ErrorCode::kProtocolViolation);
    }
  }
}

TEST_F(NoiseHandshakeState, LowOrderEphemeralKeysAreRefused) {
  // Responder side: message 1 carries an all-zero e; the ee DH of message 2 must fail.
  {
    HandshakeState responder(false, {}, generate_dh_keypair());
    // Reading succeeds because message 1 needs no DH. The key is first used when message 2 is
    // written, and a low-order point would then give an all-zero secret whatever the private key.
    ASSERT_TRUE(responder.read_message(Bytes(32)));
    auto m2 = responder.write_message({});
    ASSERT_FALSE(m2);
    EXPECT_EQ(m2.error().code(), ErrorCode::kProtocolViolation);
  }
  // Initiator side: message 2 with an all-zero e.
  {
    UpTo u = run_up_to(1);
    // Only the e at the front is replaced. The reader needs the ee DH before it can decrypt the s
    // that follows, so it fails there.
    std::fill(u.message.begin(), u.message.begin() + 32, std::byte{0});
    auto payload = u.reader().read_message(u.message);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().code(), ErrorCode::kProtocolViolation);
  }
}

TEST_F(NoiseHandshakeState, OversizeMessagesAreRefused) {
  HandshakeState initiator(true, {}, generate_dh_keypair());
  // Message 1 is a bare 32-byte key plus the plain payload, so this is one byte over the limit.
  // Here the caller is at fault, hence kInvalidArgument, while an oversize incoming message is
  // blamed on the peer.
  auto too_big = initiator.write_message(Bytes(kMaxMessageLen - kDhLen + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code(), ErrorCode::kInvalidArgument);

  HandshakeState fits(true, {}, generate_dh_keypair());
  auto largest = fits.write_message(Bytes(kMaxMessageLen - kDhLen));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), kMaxMessageLen);

  HandshakeState responder(false, {}, generate_dh_keypair());
  auto refused = responder.read_message(Bytes(kMaxMessageLen + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kProtocolViolation);
}

TEST_F(NoiseHandshakeState, DifferentProloguesDoNotAgree) {
  HandshakeState initiator(true, core::as_bytes("one"), generate_dh_keypair());
  HandshakeState responder(false, core::as_bytes("two"), generate_dh_keypair());
  auto m1 = initiator.write_message({});
  ASSERT_TRUE(m1);
  // Nothing in message 1 is encrypted, so the mismatch passes unnoticed here. It surfaces in
  // message 2, whose tags depend on the handshake hash.
  ASSERT_TRUE(responder.read_message(*m1));
  auto m2 = responder.write_message({});
  ASSERT_TRUE(m2);
  EXPECT_FALSE(initiator.read_message(*m2));
}

}  // namespace
}  // namespace vrek::libp2p::security::noise
