// libp2p/protobuf/wire.hpp: a small protobuf (proto2/proto3 wire format) reader and writer
// for the libp2p messages: keys, the Noise payload, identify, and the protocols after them.
// Pure functions over bytes, no I/O, no recursion, no allocation while reading: every length
// is checked against the input before it is used, so a message can claim nothing it does not
// carry. Bounds on repeated fields and text sizes are the caller's (see Reader::take_string
// and check_count); the size of a whole message is bounded by whoever read it off the wire.
//
//   protobuf::Writer w;
//   w.bytes(1, key).string(3, "/ipfs/id/1.0.0").varint(4, 7);
//   Bytes out = std::move(w).take();
//
//   protobuf::Reader r(in, "identify: decode message");
//   while (!r.at_end()) {
//     auto f = r.next();                              // the field key and its value
//     if (!f) return std::unexpected(f.error());
//     switch (f->number) {
//       case 1: { auto v = r.bytes(*f); ... }         // wrong wire type -> ProtocolViolation
//       case 3: { auto s = r.string(*f, 1024); ... }  // text over 1024 bytes -> ProtocolViolation
//       default: break;                               // unknown fields are skipped by next()
//     }
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace vrek::libp2p::protobuf {

using core::Bytes;
using core::ByteSpan;
using core::Result;
using core::Status;

enum class WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLength = 2,
  kStartGroup = 3,  // groups: refused (libp2p does not use them)
  kEndGroup = 4,
  kFixed32 = 5,
};

// A protobuf varint takes at most 10 bytes (64 bits).
inline constexpr std::size_t kMaxVarintSize = 10;
// Field numbers are 29 bits.
inline constexpr std::uint32_t kMaxFieldNumber = (std::uint32_t{1} << 29) - 1;

std::size_t varint_size(std::uint64_t value) noexcept;
void append_varint(Bytes& out, std::uint64_t value);

// Builds one message, fields in the order written (write them in field-number order for the
// canonical encoding).
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  // uint32, uint64, int32/int64 of non-negative values, enums.
  Writer& varint(std::uint32_t field, std::uint64_t value);
  Writer& boolean(std::uint32_t field, bool value) { return varint(field, value ? 1 : 0); }
  Writer& fixed64(std::uint32_t field, std::uint64_t value);
  Writer& fixed32(std::uint32_t field, std::uint32_t value);
  Writer& bytes(std::uint32_t field, ByteSpan value);
  Writer& string(std::uint32_t field, std::string_view value);
  // An embedded message, built by another Writer.
  Writer& message(std::uint32_t field, const Writer& nested) { return bytes(field, nested.data()); }

  const Bytes& data() const noexcept { return out_; }
  std::size_t size() const noexcept { return out_.size(); }
  Bytes take() && { return std::move(out_); }

 private:
  void key(std::uint32_t field, WireType type);
  Bytes out_;
};

// One field as read: its number, wire type and value. `bytes` views the input.
struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::kVarint;
  std::uint64_t value = 0;     // kVarint, kFixed64, kFixed32
  ByteSpan bytes;              // kLength
  std::size_t varint_len = 0;  // bytes the value's varint took (kVarint), for canonical checks
};

// Reads the fields of one message in order. Errors are ProtocolViolations whose text starts
// with the context given at construction ("<context>: truncated field", ...).
class Reader {
 public:
  Reader(ByteSpan in, std::string_view context) : in_(in), context_(context) {}

  bool at_end() const noexcept { return pos_ == in_.size(); }
  // Bytes not read yet.
  std::size_t remaining() const noexcept { return in_.size() - pos_; }

  // The next field. Field number 0 or above 2^29-1, wire types 3, 4, 6, 7, a varint over 10
  // bytes or 64 bits, and a value longer than the rest of the input are refused.
  Result<Field> next();

  // The value of `f` as the type its field has; a field of another wire type is refused.
  Result<std::uint64_t> uint64(const Field& f) const;
  Result<std::uint32_t> uint32(const Field& f) const;  // refuses values above 2^32-1
  Result<bool> boolean(const Field& f) const;
  Result<ByteSpan> bytes(const Field& f) const;
  // Text of at most `max_size` bytes (not checked as UTF-8: libp2p peers send any bytes).
  Result<std::string> string(const Field& f, std::size_t max_size) const;

  // For repeated fields: fails with "<context>: more than <max> <what>" once `count` (the
  // number already held) reaches `max`.
  Status check_count(std::size_t count, std::size_t max, std::string_view what) const;

  // A ProtocolViolation "<context>: <what>".
  core::Error error(std::string_view what) const;

 private:
  Result<std::uint64_t> read_varint(std::size_t* len);
  Result<ByteSpan> take(std::uint64_t n);

  ByteSpan in_;
  std::size_t pos_ = 0;
  std::string_view context_;
};

}  // namespace vrek::libp2p::protobuf
