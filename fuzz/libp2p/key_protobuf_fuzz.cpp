// fuzz/libp2p/key_protobuf_fuzz.cpp: the key protobuf decoder, public key unmarshalling,
// private key unmarshalling and peer IDs from multihash bytes. Accepted input re-encodes byte
// for byte (there is one spelling of a key), and a peer ID survives its own text form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "../fuzz_target.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/crypto/key_protobuf.hpp"

namespace vrek::fuzz {

// Offers the same bytes to four independent decoders in turn, so one input may be accepted by
// several of them or by none. A refusal only skips that block; accepted input must meet the
// block's properties, and a broken one ends in fail().
int key_protobuf(Input in) {
  namespace crypto = libp2p::crypto;
  constexpr std::string_view kTarget = "key_protobuf";
  // Initialised on the first call only; later inputs reuse the stored result.
  static const bool sodium_ready = crypto::ensure_sodium();
  if (!sodium_ready) return 0;
  if (auto msg = crypto::decode_key_message(in)) {
    const auto again = crypto::encode_key_message(msg->type, msg->data);
    // The four-iterator std::equal compares lengths too, so trailing bytes that were accepted but
    // dropped also fail here.
    check(std::equal(again.begin(), again.end(), in.begin(), in.end()), kTarget,
          "a decoded key message re-encodes to other bytes");
    check(again.size() == crypto::key_message_size(msg->data.size()), kTarget, "key_message_size is wrong");
  }
  if (auto key = crypto::unmarshal_public_key(in)) {
    const auto again = key->marshal();
    check(std::equal(again.begin(), again.end(), in.begin(), in.end()), kTarget,
          "an unmarshalled public key marshals to other bytes");
    const auto id = crypto::PeerId::from_public_key(*key);
    (void)key->verify(in, in);
    auto parsed = crypto::PeerId::parse(id.to_base58());
    check(parsed.has_value() && *parsed == id, kTarget, "a peer ID does not read back from its text");
    auto from_bytes = crypto::PeerId::from_bytes(id.bytes());
    // check() does not return on failure, which is why from_bytes can be dereferenced below.
    check(from_bytes.has_value() && *from_bytes == id, kTarget,
          "a peer ID does not read back from its bytes");
    // An ID that yields no key is passed over; one that does must give back the same marshalled
    // bytes.
    if (auto embedded = from_bytes->extract_public_key())
      check(embedded->marshal() == again, kTarget, "the embedded key differs from the key");
  }
  if (auto id = crypto::PeerId::from_bytes(in)) {
    check(std::equal(id->bytes().begin(), id->bytes().end(), in.begin(), in.end()), kTarget,
          "a peer ID holds other bytes than it was read from");
    auto parsed = crypto::PeerId::parse(id->to_base58());
    check(parsed.has_value() && *parsed == *id, kTarget, "a peer ID does not read back from its text");
    (void)id->extract_public_key();
    (void)id->short_text();
  }
  if (auto pair = crypto::KeyPair::unmarshal_private_key(in)) {
    // The input doubles as the message to sign. Verifying with the pair's own public key catches
    // halves that do not match.
    const auto signature = pair->sign(in);
    check(pair->public_key().verify(in, signature), kTarget, "an unmarshalled key pair signs wrongly");
  }
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(key_protobuf)
