// libp2p/crypto/key_protobuf.cpp: key message codec over the shared protobuf reader/writer.
#include "libp2p/crypto/key_protobuf.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "libp2p/protobuf/wire.hpp"

namespace vrek::libp2p::crypto {
namespace {

// Pairs a key type with its raw bytes in a two-field message and reads it back. Both writers emit
// the same bytes, as long as key_message_size says, and decode_key_message measures its input with
// that same function to turn down other spellings. The size formula, the writers and the decoder
// therefore have to change together.
constexpr std::uint32_t kTypeField = 1;  // KeyType, varint
constexpr std::uint32_t kDataField = 2;  // bytes

}  // namespace

// Two one-byte tags, one byte for the type, then the length prefix and the data: 32 data bytes
// give 2 + 1 + 1 + 32 = 36, and 200 give 2 + 1 + 2 + 200 = 205. The single type byte holds for
// type values below 128.
std::size_t key_message_size(std::size_t data_size) noexcept {
  return 2 + 1 + protobuf::varint_size(data_size) + data_size;
}

void write_key_message(std::span<std::byte> out, KeyType type, ByteSpan data) noexcept {
  // The copy takes its length from the writer, not from `out`, so the caller has to size `out`
  // exactly.
  assert(out.size() == key_message_size(data.size()));
  protobuf::Writer w(out.size());
  w.varint(kTypeField, static_cast<std::uint64_t>(type)).bytes(kDataField, data);
  std::copy(w.data().begin(), w.data().end(), out.begin());
}

Bytes encode_key_message(KeyType type, ByteSpan data) {
  protobuf::Writer w(key_message_size(data.size()));
  w.varint(kTypeField, static_cast<std::uint64_t>(type)).bytes(kDataField, data);
  return std::move(w).take();
}

Result<KeyMessage> decode_key_message(ByteSpan in) {
  protobuf::Reader r(in, "key protobuf");
  auto type = r.next();
  if (!type || type->number != kTypeField) return std::unexpected(r.error("missing key type"));
  auto type_value = r.uint64(*type);
  if (!type_value) return std::unexpected(r.error("bad key type"));
  // Compared as a 64-bit number before the cast at the end, so no value above kEcdsa becomes a
  // KeyType.
  if (*type_value > static_cast<std::uint64_t>(KeyType::kEcdsa)) {
    return std::unexpected(r.error("unknown key type " + std::to_string(*type_value)));
  }
  if (r.at_end()) return std::unexpected(r.error("missing key data"));
  auto data = r.next();
  if (!data) return std::unexpected(std::move(data).error());
  if (data->number != kDataField) return std::unexpected(r.error("missing key data"));
  auto value = r.bytes(*data);
  if (!value) return std::unexpected(std::move(value).error());
  if (value->size() > kMaxKeyDataSize) return std::unexpected(r.error("key data too long"));
  if (!r.at_end()) return std::unexpected(r.error("trailing bytes"));
  // Only the deterministic spelling: any longer varint (in a key or a length) shows in the size.
  if (in.size() != key_message_size(value->size()))
    return std::unexpected(r.error("not canonically encoded"));
  return KeyMessage{static_cast<KeyType>(*type_value), *value};
}

}  // namespace vrek::libp2p::crypto
