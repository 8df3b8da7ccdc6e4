// libp2p/protocol/identify/wire.cpp: protobuf encoding of the Identify message.
#include "libp2p/protocol/identify/wire.hpp"

#include <cstdint>

namespace vrek::libp2p::protocol::identify {
namespace {

using core::ErrorCode;

// protobuf wire types
enum class WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLength = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

constexpr std::size_t kMaxProtobufVarintSize = 10;

void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::byte>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::byte>(v));
}

void put_field(Bytes& out, std::uint32_t field, ByteSpan value) {
  put_varint(out, (std::uint64_t{field} << 3) | static_cast<std::uint64_t>(WireType::kLength));
  put_varint(out, value.size());
  core::append(out, value);
}

core::Error malformed(std::string what) {
  return core::Error(ErrorCode::kProtocolViolation, "identify: decode message: " + what);
}

class Reader {
 public:
  explicit Reader(ByteSpan in) : in_(in) {}
  bool empty() const noexcept { return pos_ == in_.size(); }

  Result<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < kMaxProtobufVarintSize; ++i) {
      if (pos_ == in_.size()) return std::unexpected(malformed("truncated varint"));
      auto b = std::to_integer<std::uint64_t>(in_[pos_++]);
      // The tenth byte may only carry the top bit of a 64-bit value.
      if (i == kMaxProtobufVarintSize - 1 && b > 1)
        return std::unexpected(malformed("varint overflows 64 bits"));
      v |= (b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return std::unexpected(malformed("varint too long"));
  }

  Result<ByteSpan> take(std::uint64_t n) {
    if (n > in_.size() - pos_) return std::unexpected(malformed("truncated field"));
    ByteSpan out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

 private:
  ByteSpan in_;
  std::size_t pos_ = 0;
};

Result<std::string> text_field(ByteSpan value, std::string_view name) {
  if (value.size() > kMaxTextSize) return std::unexpected(malformed(std::string(name) + " too long"));
  return core::to_string(value);
}

}  // namespace

Bytes encode(const Message& m) {
  Bytes out;
  if (m.public_key) put_field(out, 1, *m.public_key);
  for (const Bytes& a : m.listen_addrs) put_field(out, 2, a);
  for (const std::string& p : m.protocols) put_field(out, 3, core::as_bytes(p));
  if (m.observed_addr) put_field(out, 4, *m.observed_addr);
  if (m.protocol_version) put_field(out, 5, core::as_bytes(*m.protocol_version));
  if (m.agent_version) put_field(out, 6, core::as_bytes(*m.agent_version));
  return out;
}

Result<Message> decode(ByteSpan body) {
  Message m;
  Reader r(body);
  while (!r.empty()) {
    auto key = r.varint();
    if (!key) return std::unexpected(std::move(key).error());
    std::uint64_t field = *key >> 3;
    if ((*key & 7) > static_cast<std::uint64_t>(WireType::kFixed32))
      return std::unexpected(malformed("invalid wire type"));
    auto type = static_cast<WireType>(*key & 7);
    if (field == 0 || field > 0x1fffffff) return std::unexpected(malformed("invalid field number"));
    bool known = field >= 1 && field <= 6;
    if (known && type != WireType::kLength) return std::unexpected(malformed("wrong wire type"));
    switch (type) {
      case WireType::kVarint: {
        auto v = r.varint();
        if (!v) return std::unexpected(std::move(v).error());
        continue;
      }
      case WireType::kFixed64:
      case WireType::kFixed32: {
        auto skipped = r.take(type == WireType::kFixed64 ? 8 : 4);
        if (!skipped) return std::unexpected(std::move(skipped).error());
        continue;
      }
      case WireType::kStartGroup:
      case WireType::kEndGroup: return std::unexpected(malformed("group fields not supported"));
      case WireType::kLength: break;
    }
    auto len = r.varint();
    if (!len) return std::unexpected(std::move(len).error());
    auto value = r.take(*len);
    if (!value) return std::unexpected(std::move(value).error());
    switch (field) {
      case 1: m.public_key = Bytes(value->begin(), value->end()); break;
      case 2:
        if (m.listen_addrs.size() == kMaxListenAddrs)
          return std::unexpected(malformed("too many listen addresses"));
        m.listen_addrs.emplace_back(value->begin(), value->end());
        break;
      case 3: {
        if (m.protocols.size() == kMaxProtocols) return std::unexpected(malformed("too many protocols"));
        auto p = text_field(*value, "protocol");
        if (!p) return std::unexpected(std::move(p).error());
        m.protocols.push_back(std::move(*p));
        break;
      }
      case 4: m.observed_addr = Bytes(value->begin(), value->end()); break;
      case 5: {
        auto v = text_field(*value, "protocol version");
        if (!v) return std::unexpected(std::move(v).error());
        m.protocol_version = std::move(*v);
        break;
      }
      case 6: {
        auto v = text_field(*value, "agent version");
        if (!v) return std::unexpected(std::move(v).error());
        m.agent_version = std::move(*v);
        break;
      }
      default: break;  // unknown length-delimited field (signedPeerRecord and later additions)
    }
  }
  return m;
}

void merge(Message& into, Message later) {
  if (later.protocol_version) into.protocol_version = std::move(later.protocol_version);
  if (later.agent_version) into.agent_version = std::move(later.agent_version);
  if (later.public_key) into.public_key = std::move(later.public_key);
  if (later.observed_addr) into.observed_addr = std::move(later.observed_addr);
  for (Bytes& a : later.listen_addrs) {
    if (into.listen_addrs.size() == kMaxListenAddrs) break;
    into.listen_addrs.push_back(std::move(a));
  }
  for (std::string& p : later.protocols) {
    if (into.protocols.size() == kMaxProtocols) break;
    into.protocols.push_back(std::move(p));
  }
}

}  // namespace vrek::libp2p::protocol::identify
