// libp2p/protocol/relay/wire.cpp: protobuf encoding of the relay messages.
#include "libp2p/protocol/relay/wire.hpp"

#include <fmt/format.h>

namespace vrek::libp2p::protocol::relay {
namespace {

using core::ErrorCode;

constexpr std::uint64_t kWireVarint = 0;
constexpr std::uint64_t kWireFixed64 = 1;
constexpr std::uint64_t kWireLength = 2;
constexpr std::uint64_t kWireFixed32 = 5;
constexpr std::size_t kMaxVarintBytes = 10;

core::Error malformed(std::string_view message, std::string_view what) {
  return core::Error(ErrorCode::kProtocolViolation, fmt::format("relay: decode {}: {}", message, what));
}

// --- writing -------------------------------------------------------------------------------

void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::byte>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::byte>(v));
}

void put_varint_field(Bytes& out, std::uint32_t field, std::uint64_t v) {
  put_varint(out, (std::uint64_t{field} << 3) | kWireVarint);
  put_varint(out, v);
}

// protobuf writes an enum as int32: values with the top bit set are sign-extended.
void put_enum_field(Bytes& out, std::uint32_t field, std::uint32_t v) {
  auto extended = static_cast<std::int64_t>(static_cast<std::int32_t>(v));
  put_varint_field(out, field, static_cast<std::uint64_t>(extended));
}

void put_bytes_field(Bytes& out, std::uint32_t field, ByteSpan value) {
  put_varint(out, (std::uint64_t{field} << 3) | kWireLength);
  put_varint(out, value.size());
  core::append(out, value);
}

Bytes encode_peer(const Peer& p) {
  Bytes out;
  if (p.id) put_bytes_field(out, 1, *p.id);
  for (const Bytes& a : p.addrs) put_bytes_field(out, 2, a);
  return out;
}

Bytes encode_limit(const Limit& l) {
  Bytes out;
  if (l.duration) put_varint_field(out, 1, *l.duration);
  if (l.data) put_varint_field(out, 2, *l.data);
  return out;
}

Bytes encode_reservation(const Reservation& r) {
  Bytes out;
  if (r.expire) put_varint_field(out, 1, *r.expire);
  for (const Bytes& a : r.addrs) put_bytes_field(out, 2, a);
  if (r.voucher) put_bytes_field(out, 3, *r.voucher);
  return out;
}

// --- reading -------------------------------------------------------------------------------

struct Field {
  std::uint64_t number = 0;
  std::uint64_t wire = 0;
  std::uint64_t value = 0;  // varint fields
  ByteSpan bytes;           // length-delimited fields
};

// Walks the fields of one message body; fixed-size fields are skipped over.
class FieldReader {
 public:
  FieldReader(ByteSpan in, std::string_view message) : in_(in), message_(message) {}

  // The next field, std::nullopt at the end of the body.
  Result<std::optional<Field>> next() {
    for (;;) {
      if (pos_ == in_.size()) return std::optional<Field>{};
      auto key = varint();
      if (!key) return std::unexpected(std::move(key).error());
      Field f;
      f.number = *key >> 3;
      f.wire = *key & 7;
      if (f.number == 0 || f.number > 0x1fffffff) return std::unexpected(error("invalid field number"));
      switch (f.wire) {
        case kWireVarint: {
          auto v = varint();
          if (!v) return std::unexpected(std::move(v).error());
          f.value = *v;
          return std::optional<Field>(f);
        }
        case kWireLength: {
          auto n = varint();
          if (!n) return std::unexpected(std::move(n).error());
          auto b = take(*n);
          if (!b) return std::unexpected(std::move(b).error());
          f.bytes = *b;
          return std::optional<Field>(f);
        }
        case kWireFixed64:
        case kWireFixed32: {
          auto skipped = take(f.wire == kWireFixed64 ? 8 : 4);
          if (!skipped) return std::unexpected(std::move(skipped).error());
          continue;  // no known field is fixed-size
        }
        default: return std::unexpected(error("invalid or group wire type"));
      }
    }
  }

  core::Error error(std::string_view what) const { return malformed(message_, what); }

  // A known field must come with the wire type its declaration gives.
  Result<Field> expect(Field f, std::uint64_t wire) const {
    if (f.wire != wire) return std::unexpected(error(fmt::format("wrong wire type for field {}", f.number)));
    return f;
  }

 private:
  Result<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
      if (pos_ == in_.size()) return std::unexpected(error("truncated varint"));
      auto b = std::to_integer<std::uint64_t>(in_[pos_++]);
      if (i == kMaxVarintBytes - 1 && b > 1) return std::unexpected(error("varint overflows 64 bits"));
      v |= (b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return std::unexpected(error("varint too long"));
  }

  Result<ByteSpan> take(std::uint64_t n) {
    if (n > in_.size() - pos_) return std::unexpected(error("truncated field"));
    ByteSpan out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  ByteSpan in_;
  std::string_view message_;
  std::size_t pos_ = 0;
};

// Reads the fields of `body` into `into` with `apply(field) -> Status`, which looks at the
// fields it knows and ignores the others.
template <class Apply>
core::Status read_fields(ByteSpan body, std::string_view message, Apply apply) {
  FieldReader r(body, message);
  for (;;) {
    auto f = r.next();
    if (!f) return std::unexpected(std::move(f).error());
    if (!*f) return core::Status{};
    auto applied = apply(r, **f);
    if (!applied) return applied;
  }
}

core::Status decode_peer(ByteSpan body, Peer& p) {
  return read_fields(body, "peer", [&p](const FieldReader& r, const Field& f) -> core::Status {
    if (f.number != 1 && f.number != 2) return {};
    auto known = r.expect(f, kWireLength);
    if (!known) return std::unexpected(std::move(known).error());
    if (f.number == 1) {
      p.id = Bytes(f.bytes.begin(), f.bytes.end());
    } else {
      p.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    }
    return {};
  });
}

core::Status decode_limit(ByteSpan body, Limit& l) {
  return read_fields(body, "limit", [&l](const FieldReader& r, const Field& f) -> core::Status {
    if (f.number != 1 && f.number != 2) return {};
    auto known = r.expect(f, kWireVarint);
    if (!known) return std::unexpected(std::move(known).error());
    if (f.number == 1) {
      l.duration = static_cast<std::uint32_t>(f.value);  // uint32: the low 32 bits, as protobuf reads it
    } else {
      l.data = f.value;
    }
    return {};
  });
}

core::Status decode_reservation(ByteSpan body, Reservation& res) {
  return read_fields(body, "reservation", [&res](const FieldReader& r, const Field& f) -> core::Status {
    if (f.number < 1 || f.number > 3) return {};
    auto known = r.expect(f, f.number == 1 ? kWireVarint : kWireLength);
    if (!known) return std::unexpected(std::move(known).error());
    if (f.number == 1) {
      res.expire = f.value;
    } else if (f.number == 2) {
      res.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    } else {
      res.voucher = Bytes(f.bytes.begin(), f.bytes.end());
    }
    return {};
  });
}

// An embedded message field, merged into what an earlier occurrence left.
template <class T, class Decode>
core::Status merge_embedded(const FieldReader& r, const Field& f, std::optional<T>& slot, Decode decode) {
  auto known = r.expect(f, kWireLength);
  if (!known) return std::unexpected(std::move(known).error());
  if (!slot) slot.emplace();
  return decode(f.bytes, *slot);
}

// An enum field: int32 on the wire, so only the low 32 bits count.
template <class E>
core::Status read_enum(const FieldReader& r, const Field& f, std::optional<E>& slot) {
  auto known = r.expect(f, kWireVarint);
  if (!known) return std::unexpected(std::move(known).error());
  slot = static_cast<E>(static_cast<std::uint32_t>(f.value));
  return {};
}

core::Status too_large(std::string_view message, ByteSpan body) {
  if (body.size() <= kMaxMessageSize) return {};
  return std::unexpected(malformed(message, fmt::format("{} bytes exceed {}", body.size(), kMaxMessageSize)));
}

}  // namespace

std::string status_name(StatusCode code) {
  switch (code) {
    case StatusCode::kUnused: return "UNUSED";
    case StatusCode::kOk: return "OK";
    case StatusCode::kReservationRefused: return "RESERVATION_REFUSED";
    case StatusCode::kResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case StatusCode::kPermissionDenied: return "PERMISSION_DENIED";
    case StatusCode::kConnectionFailed: return "CONNECTION_FAILED";
    case StatusCode::kNoReservation: return "NO_RESERVATION";
    case StatusCode::kMalformedMessage: return "MALFORMED_MESSAGE";
    case StatusCode::kUnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  return fmt::format("status {}", static_cast<std::uint32_t>(code));
}

Bytes encode(const HopMessage& m) {
  Bytes out;
  if (m.type) put_enum_field(out, 1, static_cast<std::uint32_t>(*m.type));
  if (m.peer) put_bytes_field(out, 2, encode_peer(*m.peer));
  if (m.reservation) put_bytes_field(out, 3, encode_reservation(*m.reservation));
  if (m.limit) put_bytes_field(out, 4, encode_limit(*m.limit));
  if (m.status) put_enum_field(out, 5, static_cast<std::uint32_t>(*m.status));
  return out;
}

Bytes encode(const StopMessage& m) {
  Bytes out;
  if (m.type) put_enum_field(out, 1, static_cast<std::uint32_t>(*m.type));
  if (m.peer) put_bytes_field(out, 2, encode_peer(*m.peer));
  if (m.limit) put_bytes_field(out, 3, encode_limit(*m.limit));
  if (m.status) put_enum_field(out, 4, static_cast<std::uint32_t>(*m.status));
  return out;
}

Result<HopMessage> decode_hop(ByteSpan body) {
  if (auto big = too_large("hop message", body); !big) return std::unexpected(std::move(big).error());
  HopMessage m;
  auto read = read_fields(body, "hop message", [&m](const FieldReader& r, const Field& f) -> core::Status {
    switch (f.number) {
      case 1: return read_enum(r, f, m.type);
      case 2: return merge_embedded(r, f, m.peer, decode_peer);
      case 3: return merge_embedded(r, f, m.reservation, decode_reservation);
      case 4: return merge_embedded(r, f, m.limit, decode_limit);
      case 5: return read_enum(r, f, m.status);
      default: return {};
    }
  });
  if (!read) return std::unexpected(std::move(read).error());
  return m;
}

Result<StopMessage> decode_stop(ByteSpan body) {
  if (auto big = too_large("stop message", body); !big) return std::unexpected(std::move(big).error());
  StopMessage m;
  auto read = read_fields(body, "stop message", [&m](const FieldReader& r, const Field& f) -> core::Status {
    switch (f.number) {
      case 1: return read_enum(r, f, m.type);
      case 2: return merge_embedded(r, f, m.peer, decode_peer);
      case 3: return merge_embedded(r, f, m.limit, decode_limit);
      case 4: return read_enum(r, f, m.status);
      default: return {};
    }
  });
  if (!read) return std::unexpected(std::move(read).error());
  return m;
}

}  // namespace vrek::libp2p::protocol::relay
