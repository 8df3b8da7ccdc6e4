// fuzz/libp2p/key_protobuf_fuzz.cpp: the key protobuf decoder, public key unmarshalling and
// peer IDs from multihash bytes; accepted input must round-trip byte for byte.
#include <cstddef>
#include <cstdint>
#include <span>

#include "libp2p/crypto/key.hpp"
#include "libp2p/crypto/key_protobuf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace crypto = vrek::libp2p::crypto;
  const auto in = std::as_bytes(std::span(data, size));
  if (auto msg = crypto::decode_key_message(in)) {
    const auto again = crypto::encode_key_message(msg->type, msg->data);
    if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) __builtin_trap();
  }
  if (auto key = crypto::unmarshal_public_key(in)) {
    const auto again = key->marshal();
    if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) __builtin_trap();
    const auto id = crypto::PeerId::from_public_key(*key);
    (void)key->verify(in, in);
    auto parsed = crypto::PeerId::parse(id.to_base58());
    if (!parsed || *parsed != id) __builtin_trap();
  }
  if (auto id = crypto::PeerId::from_bytes(in)) {
    auto parsed = crypto::PeerId::parse(id->to_base58());
    if (!parsed || *parsed != *id) __builtin_trap();
    (void)id->extract_public_key();
    (void)id->short_text();
  }
  (void)crypto::KeyPair::unmarshal_private_key(in);
  (void)crypto::PeerId::parse(vrek::core::as_chars(in));
  return 0;
}
