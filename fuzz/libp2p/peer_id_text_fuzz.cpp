// fuzz/libp2p/peer_id_text_fuzz.cpp: base58btc and peer ID text. Decoded base58 encodes back
// to the same text (the alphabet has one spelling per value), any bytes survive encoding, and
// an accepted peer ID text gives a peer ID that reads back from its own text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "../fuzz_target.hpp"
#include "libp2p/crypto/key.hpp"

namespace vrek::fuzz {

int peer_id_text(Input in) {
  namespace crypto = libp2p::crypto;
  constexpr std::string_view kTarget = "peer_id_text";
  const std::string_view text = as_text(in);
  if (auto decoded = crypto::base58_decode(text))
    check(crypto::base58_encode(*decoded) == text, kTarget, "decoded base58 encodes to another text");
  if (in.size() <= 256) {
    const std::string encoded = crypto::base58_encode(in);
    auto back = crypto::base58_decode(encoded);
    check(back.has_value() && std::equal(back->begin(), back->end(), in.begin(), in.end()), kTarget,
          "encoded base58 does not decode back");
  }
  if (auto id = crypto::PeerId::parse(text)) {
    auto again = crypto::PeerId::parse(id->to_base58());
    check(again.has_value() && *again == *id, kTarget, "a parsed peer ID does not read back from its text");
    auto from_bytes = crypto::PeerId::from_bytes(id->bytes());
    check(from_bytes.has_value() && *from_bytes == *id, kTarget,
          "a parsed peer ID does not read back from its bytes");
    (void)id->short_text();
    (void)id->extract_public_key();
  }
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(peer_id_text)
