// libp2p/protobuf/wire.cpp: protobuf wire format.
#include "libp2p/protobuf/wire.hpp"

#include "core/bytes.hpp"

namespace vrek::libp2p::protobuf {

// Encodes and decodes protobuf fields by hand. The writer appends a key varint and then the value;
// the reader walks a byte view with a single cursor, pos_. next() reads a key and then has
// read_varint() or take() move the cursor over the value, and both check the input that is left
// before touching it. The typed getters only inspect the Field that next() returned and leave the
// cursor alone. Length-delimited values are views into the input, so the input must outlive them.
std::size_t varint_size(std::uint64_t value) noexcept {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void append_varint(Bytes& out, std::uint64_t value) {
  // The low seven bits go first, with 0x80 set while more follow: 300 becomes 0xac 0x02. Zero
  // skips the loop and still takes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<std::byte>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::byte>(value));
}

void Writer::key(std::uint32_t field, WireType type) {
  // The type sits in the low three bits, so field 1 with kLength gives the key 0x0a.
  append_varint(out_, (std::uint64_t{field} << 3) | static_cast<std::uint64_t>(type));
}

Writer& Writer::varint(std::uint32_t field, std::uint64_t value) {
  key(field, WireType::kVarint);
  append_varint(out_, value);
  return *this;
}

Writer& Writer::fixed64(std::uint32_t field, std::uint64_t value) {
  key(field, WireType::kFixed64);
  // Shifting out the low byte first gives little-endian output whatever the host's byte order.
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::byte>(value >> (8 * i)));
  return *this;
}

Writer& Writer::fixed32(std::uint32_t field, std::uint32_t value) {
  key(field, WireType::kFixed32);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::byte>(value >> (8 * i)));
  return *this;
}

Writer& Writer::bytes(std::uint32_t field, ByteSpan value) {
  key(field, WireType::kLength);
  append_varint(out_, value.size());
  core::append(out_, value);
  return *this;
}

Writer& Writer::string(std::uint32_t field, std::string_view value) {
  return bytes(field, core::as_bytes(value));
}

core::Error Reader::error(std::string_view what) const {
  std::string text(context_);
  if (!text.empty()) text += ": ";
  text += what;
  return core::Error(core::ErrorCode::kProtocolViolation, std::move(text));
}

Result<std::uint64_t> Reader::read_varint(std::size_t* len) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kMaxVarintSize; ++i) {
    // Tested before each byte, so input ending inside a varint fails instead of being read past
    // its end. The cursor is not moved back on failure.
    if (pos_ == in_.size()) return std::unexpected(error("truncated varint"));
    auto b = std::to_integer<std::uint64_t>(in_[pos_++]);
    // The tenth byte may only carry the top bit of a 64-bit value.
    if (i == kMaxVarintSize - 1 && b > 1) return std::unexpected(error("varint overflows 64 bits"));
    // Each byte adds seven higher bits: 0xac 0x02 gives 44, then 2 << 7 = 256, together 300.
    v |= (b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (len) *len = i + 1;
      return v;
    }
  }
  return std::unexpected(error("varint too long"));
}

Result<ByteSpan> Reader::take(std::uint64_t n) {
  // Compared with what is left instead of adding n to pos_: a claimed length near 2^64 would wrap
  // the sum and pass.
  if (n > in_.size() - pos_) return std::unexpected(error("truncated field"));
  ByteSpan out = in_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

Result<Field> Reader::next() {
  auto key = read_varint(nullptr);
  if (!key) return std::unexpected(std::move(key).error());
  Field f;
  std::uint64_t number = *key >> 3;
  if (number == 0 || number > kMaxFieldNumber) return std::unexpected(error("invalid field number"));
  f.number = static_cast<std::uint32_t>(number);
  switch (*key & 7) {
    case 0: {
      f.type = WireType::kVarint;
      auto v = read_varint(&f.varint_len);
      if (!v) return std::unexpected(std::move(v).error());
      f.value = *v;
      return f;
    }
    case 1:
    case 5: {
      std::size_t width = (*key & 7) == 1 ? 8 : 4;
      f.type = width == 8 ? WireType::kFixed64 : WireType::kFixed32;
      auto raw = take(width);
      if (!raw) return std::unexpected(std::move(raw).error());
      // f.value starts at 0, so the bytes can be OR-ed in, lowest first: 01 02 00 00 gives 1 + 512
      // = 513.
      for (std::size_t i = 0; i < width; ++i) f.value |= std::to_integer<std::uint64_t>((*raw)[i]) << (8 * i);
      return f;
    }
    case 2: {
      f.type = WireType::kLength;
      auto n = read_varint(nullptr);
      if (!n) return std::unexpected(std::move(n).error());
      auto value = take(*n);
      if (!value) return std::unexpected(std::move(value).error());
      f.bytes = *value;
      return f;
    }
    case 3:
    case 4: return std::unexpected(error("group fields not supported"));
    default: return std::unexpected(error("invalid wire type"));
  }
}

Result<std::uint64_t> Reader::uint64(const Field& f) const {
  if (f.type != WireType::kVarint) return std::unexpected(error("wrong wire type"));
  return f.value;
}

Result<std::uint32_t> Reader::uint32(const Field& f) const {
  auto v = uint64(f);
  if (!v) return std::unexpected(std::move(v).error());
  // Refused, not truncated: 2^32 would otherwise come out as 0.
  if (*v > 0xffffffffu) return std::unexpected(error("value out of range"));
  return static_cast<std::uint32_t>(*v);
}

Result<bool> Reader::boolean(const Field& f) const {
  auto v = uint64(f);
  if (!v) return std::unexpected(std::move(v).error());
  return *v != 0;
}

Result<ByteSpan> Reader::bytes(const Field& f) const {
  if (f.type != WireType::kLength) return std::unexpected(error("wrong wire type"));
  return f.bytes;
}

Result<std::string> Reader::string(const Field& f, std::size_t max_size) const {
  auto b = bytes(f);
  if (!b) return std::unexpected(std::move(b).error());
  // Checked on the view, before the copy, so an oversized text costs no allocation.
  if (b->size() > max_size) return std::unexpected(error("text field too long"));
  return core::to_string(*b);
}

Status Reader::check_count(std::size_t count, std::size_t max, std::string_view what) const {
  // Meant to be called before adding an element: with max 3, a count of 2 passes and allows the
  // third, a count of 3 fails.
  if (count >= max)
    return std::unexpected(error("more than " + std::to_string(max) + " " + std::string(what)));
  return {};
}

}  // namespace vrek::libp2p::protobuf
