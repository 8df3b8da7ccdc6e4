// libp2p/crypto/key_protobuf.cpp: key message codec.
#include "libp2p/crypto/key_protobuf.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <optional>

namespace vrek::libp2p::crypto {
namespace {

// protobuf: a varint takes at most 10 bytes
constexpr std::size_t kMaxProtobufVarintSize = 10;
constexpr std::byte kTypeTag{0x08};  // field 1, wire type 0 (varint)
constexpr std::byte kDataTag{0x12};  // field 2, wire type 2 (length-delimited)

std::size_t varint_size(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::size_t put_varint(std::span<std::byte> out, std::uint64_t v) noexcept {
  std::size_t i = 0;
  while (v >= 0x80) {
    out[i++] = static_cast<std::byte>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out[i++] = static_cast<std::byte>(v);
  return i;
}

struct Varint {
  std::uint64_t value;
  std::size_t size;
};

// Minimal protobuf varint at the start of `in`, or nullopt.
std::optional<Varint> read_varint(ByteSpan in) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size() && i < kMaxProtobufVarintSize; ++i) {
    const auto b = std::to_integer<std::uint64_t>(in[i]);
    // The tenth byte may carry only the top bit of 64.
    if (i == kMaxProtobufVarintSize - 1 && (b & 0x7e) != 0) return std::nullopt;
    value |= (b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (b == 0 && i > 0) return std::nullopt;  // not minimal
      return Varint{value, i + 1};
    }
  }
  return std::nullopt;
}

core::Error violation(std::string what) {
  return core::Error(core::ErrorCode::kProtocolViolation, "key protobuf: " + std::move(what));
}

}  // namespace

std::size_t key_message_size(std::size_t data_size) noexcept {
  return 2 + 1 + varint_size(data_size) + data_size;
}

void write_key_message(std::span<std::byte> out, KeyType type, ByteSpan data) noexcept {
  assert(out.size() == key_message_size(data.size()));
  std::size_t pos = 0;
  out[pos++] = kTypeTag;
  out[pos++] = static_cast<std::byte>(static_cast<std::uint8_t>(type));
  out[pos++] = kDataTag;
  pos += put_varint(out.subspan(pos), data.size());
  std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(pos));
}

Bytes encode_key_message(KeyType type, ByteSpan data) {
  Bytes out(key_message_size(data.size()));
  write_key_message(out, type, data);
  return out;
}

Result<KeyMessage> decode_key_message(ByteSpan in) {
  if (in.empty() || in[0] != kTypeTag) return std::unexpected(violation("missing key type"));
  auto type = read_varint(in.subspan(1));
  if (!type) return std::unexpected(violation("bad key type varint"));
  if (type->value > static_cast<std::uint64_t>(KeyType::kEcdsa)) {
    return std::unexpected(violation("unknown key type " + std::to_string(type->value)));
  }
  in = in.subspan(1 + type->size);
  if (in.empty() || in[0] != kDataTag) return std::unexpected(violation("missing key data"));
  auto len = read_varint(in.subspan(1));
  if (!len) return std::unexpected(violation("bad key data length"));
  in = in.subspan(1 + len->size);
  if (len->value > kMaxKeyDataSize) return std::unexpected(violation("key data too long"));
  if (len->value > in.size()) return std::unexpected(violation("key data truncated"));
  if (len->value < in.size()) return std::unexpected(violation("trailing bytes"));
  return KeyMessage{static_cast<KeyType>(type->value), in};
}

}  // namespace vrek::libp2p::crypto
