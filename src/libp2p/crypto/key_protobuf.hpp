// libp2p/crypto/key_protobuf.hpp: the PublicKey / PrivateKey protobuf messages of libp2p keys
// (field 1 KeyType varint, field 2 bytes), hand-coded; pure functions, no I/O.
#pragma once

#include <cstddef>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "libp2p/crypto/key.hpp"

namespace vrek::libp2p::crypto {

// Bound on the Data field: an 8192-bit RSA private key in PKCS#1 DER stays below this.
inline constexpr std::size_t kMaxKeyDataSize = 8192;

// A decoded key message; `data` points into the decoded buffer.
struct KeyMessage {
  KeyType type = KeyType::kEd25519;
  ByteSpan data;
};

// Encoded size of a key message with `data_size` bytes of data.
std::size_t key_message_size(std::size_t data_size) noexcept;

// Writes the deterministic encoding (both fields, tag order, minimal varints) into `out`,
// which must hold key_message_size(data.size()) bytes.
void write_key_message(std::span<std::byte> out, KeyType type, ByteSpan data) noexcept;
Bytes encode_key_message(KeyType type, ByteSpan data);

// Accepts only the deterministic encoding: field 1 then field 2, each once, minimal varints,
// nothing else. Key identities are compared as bytes, so a second spelling of one key must
// not pass. Errors are ProtocolViolations.
Result<KeyMessage> decode_key_message(ByteSpan in);

}  // namespace vrek::libp2p::crypto
