// libp2p/security/noise/wire.cpp: the handshake payload protobuf, hand-written: three fields
// do not need generated code.
#include "libp2p/security/noise/wire.hpp"

#include <cstdint>
#include <optional>

namespace vrek::libp2p::security::noise {
namespace {

using core::ErrorCode;

// Protobuf wire types.
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kFixed32 = 5;

// Field numbers of NoiseHandshakePayload and NoiseExtensions.
constexpr std::uint32_t kIdentityKeyField = 1;
constexpr std::uint32_t kIdentitySigField = 2;
constexpr std::uint32_t kExtensionsField = 4;
constexpr std::uint32_t kStreamMuxersField = 2;

// protobuf: a varint is at most 10 bytes.
constexpr std::size_t kMaxVarintLen = 10;

void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::byte>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::byte>(v));
}

void put_bytes_field(Bytes& out, std::uint32_t field, ByteSpan value) {
  put_varint(out, (std::uint64_t{field} << 3) | kLengthDelimited);
  put_varint(out, value.size());
  core::append(out, value);
}

// A cursor over protobuf bytes; every read checks the bound first.
class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}
  bool at_end() const noexcept { return pos_ == data_.size(); }

  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < kMaxVarintLen; ++i) {
      if (pos_ >= data_.size()) return std::nullopt;
      auto b = std::to_integer<std::uint64_t>(data_[pos_++]);
      // The tenth byte may only carry the top bit of a 64-bit value.
      if (i == kMaxVarintLen - 1 && b > 1) return std::nullopt;
      v |= (b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }

  std::optional<ByteSpan> take(std::uint64_t n) {
    if (n > data_.size() - pos_) return std::nullopt;
    ByteSpan out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  // Skips one field's value of `wire_type`; false on truncation or a group.
  bool skip(std::uint32_t wire_type) {
    switch (wire_type) {
      case kVarint: return varint().has_value();
      case kFixed64: return take(8).has_value();
      case kLengthDelimited: {
        auto n = varint();
        return n && take(*n).has_value();
      }
      case kFixed32: return take(4).has_value();
      default: return false;  // groups (3, 4) are not used by libp2p; 6 and 7 do not exist
    }
  }

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

struct Tag {
  std::uint32_t field;
  std::uint32_t wire_type;
};

std::optional<Tag> read_tag(Reader& r) {
  auto key = r.varint();
  if (!key || *key > 0xffffffffu) return std::nullopt;
  auto field = static_cast<std::uint32_t>(*key >> 3);
  if (field == 0) return std::nullopt;
  return Tag{field, static_cast<std::uint32_t>(*key & 7)};
}

std::unexpected<core::Error> malformed(std::string_view what) {
  return core::fail(ErrorCode::kProtocolViolation, "decode handshake payload: " + std::string(what));
}

// NoiseExtensions: keeps stream_muxers; certificate hashes and unknown fields are skipped.
core::Status decode_extensions(ByteSpan data, std::vector<std::string>& stream_muxers) {
  Reader r(data);
  while (!r.at_end()) {
    auto tag = read_tag(r);
    if (!tag) return malformed("bad extensions field key");
    if (tag->field == kStreamMuxersField && tag->wire_type == kLengthDelimited) {
      auto n = r.varint();
      if (!n) return malformed("truncated stream muxer");
      auto value = r.take(*n);
      if (!value) return malformed("truncated stream muxer");
      stream_muxers.emplace_back(core::as_chars(*value));
    } else if (!r.skip(tag->wire_type)) {
      return malformed("truncated extensions field");
    }
  }
  return {};
}

}  // namespace

Bytes encode_handshake_payload(const HandshakePayload& payload) {
  Bytes out;
  out.reserve(payload.identity_key.size() + payload.identity_sig.size() + 8);
  put_bytes_field(out, kIdentityKeyField, payload.identity_key);
  put_bytes_field(out, kIdentitySigField, payload.identity_sig);
  return out;
}

Result<HandshakePayload> decode_handshake_payload(ByteSpan protobuf) {
  HandshakePayload out;
  Reader r(protobuf);
  while (!r.at_end()) {
    auto tag = read_tag(r);
    if (!tag) return malformed("bad field key");
    bool known = tag->wire_type == kLengthDelimited &&
                 (tag->field == kIdentityKeyField || tag->field == kIdentitySigField ||
                  tag->field == kExtensionsField);
    if (!known) {
      if (!r.skip(tag->wire_type)) return malformed("truncated field");
      continue;
    }
    auto n = r.varint();
    if (!n) return malformed("truncated length");
    auto value = r.take(*n);
    if (!value) return malformed("field longer than the payload");
    // proto2: for a repeated optional scalar the last one wins; sub-messages merge.
    switch (tag->field) {
      case kIdentityKeyField: out.identity_key.assign(value->begin(), value->end()); break;
      case kIdentitySigField: out.identity_sig.assign(value->begin(), value->end()); break;
      default:
        if (auto st = decode_extensions(*value, out.stream_muxers); !st) return std::unexpected(st.error());
        break;
    }
  }
  return out;
}

Bytes static_key_signature_message(ByteSpan static_public_key) {
  Bytes out = core::to_bytes(kStaticKeySignaturePrefix);
  core::append(out, static_public_key);
  return out;
}

}  // namespace vrek::libp2p::security::noise
