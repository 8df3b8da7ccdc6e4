// libp2p/protocol/relay/wire.cpp: protobuf encoding of the relay messages.
#include "libp2p/protocol/relay/wire.hpp"

#include <fmt/format.h>

#include "libp2p/protobuf/wire.hpp"

namespace vrek::libp2p::protocol::relay {
namespace {

using core::ErrorCode;
using protobuf::Field;
using protobuf::Reader;
using protobuf::Writer;

// protobuf writes an enum as int32: values with the top bit set are sign-extended.
void put_enum(Writer& w, std::uint32_t field, std::uint32_t v) {
  // The int32 step makes the widening copy the sign bit: 0xFFFFFFFF becomes -1 and then
  // 0xFFFFFFFFFFFFFFFF, while 100 stays 100. read_enum() undoes this by keeping the low 32 bits.
  auto extended = static_cast<std::int64_t>(static_cast<std::int32_t>(v));
  w.varint(field, static_cast<std::uint64_t>(extended));
}

Writer encode_peer(const Peer& p) {
  Writer w;
  if (p.id) w.bytes(1, *p.id);
  for (const Bytes& a : p.addrs) w.bytes(2, a);
  return w;
}

Writer encode_limit(const Limit& l) {
  Writer w;
  if (l.duration) w.varint(1, *l.duration);
  if (l.data) w.varint(2, *l.data);
  return w;
}

Writer encode_reservation(const Reservation& r) {
  Writer w;
  if (r.expire) w.varint(1, *r.expire);
  for (const Bytes& a : r.addrs) w.bytes(2, a);
  if (r.voucher) w.bytes(3, *r.voucher);
  return w;
}

// Reads the fields of `body` with `apply(reader, field) -> Status`, which takes the fields it
// knows; next() has skipped over nothing but fields of valid wire types.
template <class Apply>
core::Status read_fields(ByteSpan body, std::string_view context, Apply apply) {
  // Stops at the first error, either from next() or from `apply`. The callbacks in this file take
  // the reader as const and return success for a field number they don't know, so next() alone
  // moves the position forward. Fields handled before an error stay stored in the target, which is
  // why the public decoders return the message only after the whole read succeeds.
  Reader r(body, context);
  while (!r.at_end()) {
    auto f = r.next();
    if (!f) return std::unexpected(std::move(f).error());
    auto applied = apply(r, *f);
    if (!applied) return applied;
  }
  return core::Status{};
}

// Stores a bytes field's value in `slot`.
core::Status take_bytes(const Reader& r, const Field& f, Bytes& slot) {
  auto v = r.bytes(f);
  if (!v) return std::unexpected(std::move(v).error());
  // Copies the value, replacing the slot's old content, so the decoded message owns its bytes and
  // does not depend on the input buffer.
  slot.assign(v->begin(), v->end());
  return {};
}

template <class T>
core::Status take_uint(const Reader& r, const Field& f, std::optional<T>& slot) {
  // The slot's type picks the reader call: the 32-bit Limit::duration goes through uint32(), the
  // 64-bit `data` and `expire` through uint64(). The slot is written only on success.
  if constexpr (sizeof(T) == 4) {
    auto v = r.uint32(f);
    if (!v) return std::unexpected(std::move(v).error());
    slot = *v;
  } else {
    auto v = r.uint64(f);
    if (!v) return std::unexpected(std::move(v).error());
    slot = *v;
  }
  return {};
}

core::Status decode_peer(ByteSpan body, Peer& p) {
  return read_fields(body, "relay: decode peer", [&p](const Reader& r, const Field& f) -> core::Status {
    switch (f.number) {
      // emplace() starts a fresh value, so the last id wins, while emplace_back() below adds one
      // address for each occurrence.
      case 1: return take_bytes(r, f, p.id.emplace());
      case 2: return take_bytes(r, f, p.addrs.emplace_back());
      default: return {};
    }
  });
}

core::Status decode_limit(ByteSpan body, Limit& l) {
  return read_fields(body, "relay: decode limit", [&l](const Reader& r, const Field& f) -> core::Status {
    switch (f.number) {
      case 1: return take_uint(r, f, l.duration);
      case 2: return take_uint(r, f, l.data);
      default: return {};
    }
  });
}

core::Status decode_reservation(ByteSpan body, Reservation& res) {
  return read_fields(body, "relay: decode reservation",
                     [&res](const Reader& r, const Field& f) -> core::Status {
                       switch (f.number) {
                         case 1: return take_uint(r, f, res.expire);
                         case 2: return take_bytes(r, f, res.addrs.emplace_back());
                         // The voucher is kept as raw bytes; nothing is parsed or verified here.
                         case 3: return take_bytes(r, f, res.voucher.emplace());
                         default: return {};
                       }
                     });
}

// An embedded message field, merged into what an earlier occurrence left.
template <class T, class Decode>
core::Status merge_embedded(const Reader& r, const Field& f, std::optional<T>& slot, Decode decode) {
  auto body = r.bytes(f);
  if (!body) return std::unexpected(std::move(body).error());
  // An existing value is kept and decoded into. If one peer field holds an id and address A and a
  // second holds only address B, the result has that id and both addresses. An empty body still
  // makes the slot present, so "sent but empty" differs from "not sent".
  if (!slot) slot.emplace();
  return decode(*body, *slot);
}

// An enum field: int32 on the wire, so only the low 32 bits count; unnamed values are kept.
template <class E>
core::Status read_enum(const Reader& r, const Field& f, std::optional<E>& slot) {
  // Read as 64 bits because a sign-extended enum fills the whole varint and would not fit a 32-bit
  // read.
  auto v = r.uint64(f);
  if (!v) return std::unexpected(std::move(v).error());
  slot = static_cast<E>(static_cast<std::uint32_t>(*v));
  return {};
}

core::Status too_large(std::string_view message, ByteSpan body) {
  // A body of exactly kMaxMessageSize bytes passes. Both decoders call this before they build any
  // part of the message.
  if (body.size() <= kMaxMessageSize) return {};
  return core::fail(ErrorCode::kProtocolViolation, fmt::format("relay: decode {}: {} bytes exceed {}",
                                                               message, body.size(), kMaxMessageSize));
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
  // Reached by values outside the named ones, which read_enum() lets through: 999 gives "status
  // 999".
  return fmt::format("status {}", static_cast<std::uint32_t>(code));
}

// Presence decides what is written, not the value: a type of kReserve is 0 and is still handed to
// the writer. The field numbers here must match the cases in decode_hop().
Bytes encode(const HopMessage& m) {
  Writer w;
  if (m.type) put_enum(w, 1, static_cast<std::uint32_t>(*m.type));
  if (m.peer) w.message(2, encode_peer(*m.peer));
  if (m.reservation) w.message(3, encode_reservation(*m.reservation));
  if (m.limit) w.message(4, encode_limit(*m.limit));
  if (m.status) put_enum(w, 5, static_cast<std::uint32_t>(*m.status));
  return std::move(w).take();
}

// The numbering is not that of the hop message: limit is 3 and status 4 here, against 4 and 5
// there, and kConnect is 0 instead of 1. The two layouts can't be swapped, so a change to one must
// not be copied blindly to the other.
Bytes encode(const StopMessage& m) {
  Writer w;
  if (m.type) put_enum(w, 1, static_cast<std::uint32_t>(*m.type));
  if (m.peer) w.message(2, encode_peer(*m.peer));
  if (m.limit) w.message(3, encode_limit(*m.limit));
  if (m.status) put_enum(w, 4, static_cast<std::uint32_t>(*m.status));
  return std::move(w).take();
}

// Checks the encoding, not the meaning. An empty body decodes to a message with every field
// absent, and a status may come without a type, so the caller has to test the fields it relies on.
Result<HopMessage> decode_hop(ByteSpan body) {
  if (auto big = too_large("hop message", body); !big) return std::unexpected(std::move(big).error());
  HopMessage m;
  auto read =
      read_fields(body, "relay: decode hop message", [&m](const Reader& r, const Field& f) -> core::Status {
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

// The body does not say which kind of message it is, so the caller must choose the decoder by the
// protocol of the stream. Field 3 is read as a limit here, where decode_hop() would read a
// reservation.
Result<StopMessage> decode_stop(ByteSpan body) {
  if (auto big = too_large("stop message", body); !big) return std::unexpected(std::move(big).error());
  StopMessage m;
  auto read =
      read_fields(body, "relay: decode stop message", [&m](const Reader& r, const Field& f) -> core::Status {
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
