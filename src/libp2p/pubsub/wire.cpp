// libp2p/pubsub/wire.cpp: protobuf encoding and decoding of the pubsub RPC.
#include "libp2p/pubsub/wire.hpp"

#include <utility>

#include "libp2p/multiformats/varint.hpp"

namespace vrek::libp2p::pubsub {
namespace {

using core::ErrorCode;

// Converts pubsub structs to protobuf bytes and back. On the way out, nested messages are first
// built in their own buffers, since put_bytes must write a length before the content. On the way
// in, nested for_each_field calls walk sub-spans of the input, and their callbacks check wire
// types and copy values into the result structs. decode_rpc creates one Budget and hands it down,
// so the entry limit covers the RPC as a whole; the first error unwinds all levels and no partial
// Rpc is returned. encode_message and signing_input share put_unsigned_message, which keeps the
// sent and signed fields encoded alike.
enum class WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLength = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// At seven value bits per byte, nine bytes carry 63 bits and a tenth carries the last one.
constexpr std::size_t kMaxProtobufVarintSize = 10;

// Writes the lowest seven bits first and sets the high bit on each byte that has a successor: 300
// becomes ac 02. Zero still takes one byte, 00.
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::byte>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::byte>(v));
}

// The low three bits hold the wire type and the rest the field number: field 2 with kLength gives
// 2 << 3 | 2 = 0x12. Widening before the shift keeps the upper bits of a large field number.
void put_tag(Bytes& out, std::uint32_t field, WireType type) {
  put_varint(out, (std::uint64_t{field} << 3) | static_cast<std::uint64_t>(type));
}

// An empty value is still written, as a tag and a zero length. Repeated fields depend on this,
// because dropping an empty entry would change their count.
void put_bytes(Bytes& out, std::uint32_t field, ByteSpan value) {
  put_tag(out, field, WireType::kLength);
  put_varint(out, value.size());
  core::append(out, value);
}

void put_text(Bytes& out, std::uint32_t field, std::string_view value) {
  put_bytes(out, field, core::as_bytes(value));
}

// For singular fields only, where absent and empty mean the same to the decoder.
void put_optional_bytes(Bytes& out, std::uint32_t field, ByteSpan value) {
  if (!value.empty()) put_bytes(out, field, value);
}

// Zero is written too, so an unsubscribe is explicit (08 00) and a backoff of 0 stays distinct
// from no backoff.
void put_uint(Bytes& out, std::uint32_t field, std::uint64_t value) {
  put_tag(out, field, WireType::kVarint);
  put_varint(out, value);
}

core::Error malformed(std::string_view what) {
  return core::Error(ErrorCode::kProtocolViolation, "pubsub: decode rpc: " + std::string(what));
}

// One decoded field. Only the value member matching `type` is filled, and fixed-width fields fill
// neither, so check the type with expect() before reading. `bytes` is a view into the reader's
// input and must be copied to outlive it.
struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::kVarint;
  std::uint64_t varint = 0;  // kVarint
  ByteSpan bytes;            // kLength
};

// Walks the fields of one protobuf message; groups are refused.
class Reader {
 public:
  explicit Reader(ByteSpan in) : in_(in) {}
  bool empty() const noexcept { return pos_ == in_.size(); }

  // Call only while empty() is false; at the end of input it fails as a truncated varint. After an
  // error the position may be in the middle of a field, so the reader cannot be resumed.
  Result<Field> next() {
    auto key = varint();
    if (!key) return std::unexpected(std::move(key).error());
    std::uint64_t number = *key >> 3;
    // 0x1fffffff is 2^29-1, protobuf's highest field number. The check is made on the 64-bit
    // value, before the cast below could cut a huge number down to a known one.
    if (number == 0 || number > 0x1fffffff) return std::unexpected(malformed("invalid field number"));
    Field f;
    f.number = static_cast<std::uint32_t>(number);
    switch (*key & 7) {
      case 0: {
        f.type = WireType::kVarint;
        auto v = varint();
        if (!v) return std::unexpected(std::move(v).error());
        f.varint = *v;
        return f;
      }
      // Fixed-width values are stepped over and dropped, since no field decoded here uses them.
      // They still yield a Field, so that a known field sent this way fails in expect() while an
      // unknown one is skipped.
      case 1:
      case 5: {
        f.type = (*key & 7) == 1 ? WireType::kFixed64 : WireType::kFixed32;
        auto skipped = take(f.type == WireType::kFixed64 ? 8 : 4);
        if (!skipped) return std::unexpected(std::move(skipped).error());
        return f;
      }
      case 2: {
        f.type = WireType::kLength;
        auto len = varint();
        if (!len) return std::unexpected(std::move(len).error());
        auto value = take(*len);
        if (!value) return std::unexpected(std::move(value).error());
        f.bytes = *value;
        return f;
      }
      // A group has no length prefix, so it could not be skipped in one step as other unknown
      // fields are.
      case 3:
      case 4: return std::unexpected(malformed("group fields not supported"));
      default: return std::unexpected(malformed("invalid wire type"));
    }
  }

 private:
  // Collects seven bits per byte, lowest first: ac 02 gives 0x2c | 2 << 7 = 300. Padded forms are
  // accepted, so 80 00 reads as 0.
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
    // Compares with the bytes left rather than computing pos_ + n, which would wrap for a length
    // near 2^64. pos_ never passes the end, so the subtraction cannot wrap, and after this check
    // the casts to size_t lose nothing.
    if (n > in_.size() - pos_) return std::unexpected(malformed("truncated field"));
    ByteSpan out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  ByteSpan in_;
  std::size_t pos_ = 0;
};

// Counts repeated entries across the whole RPC.
class Budget {
 public:
  // Callers take a unit before they decode or store the entry, so the limit stops the work ahead
  // of the allocation. Entry 65536 still passes; the next one fails.
  core::Status take() {
    if (used_ == kMaxRpcEntries) return std::unexpected(malformed("too many entries"));
    ++used_;
    return {};
  }

 private:
  std::size_t used_ = 0;
};

// Callers apply this only to field numbers they know. An unknown field may have any wire type the
// Reader accepts.
core::Status expect(const Field& f, WireType type) {
  if (f.type != type) return std::unexpected(malformed("wrong wire type"));
  return {};
}

// Makes an owned copy, because the decoded structs must not point into the input buffer.
Bytes copy(ByteSpan b) { return Bytes(b.begin(), b.end()); }
std::string text(ByteSpan b) { return core::to_string(b); }

// Calls `on_field(field)` for each field of `in`; unknown fields are for it to skip.
template <class F>
core::Status for_each_field(ByteSpan in, F on_field) {
  // Empty input makes no calls and succeeds, so an empty nested message decodes to a struct of
  // defaults.
  Reader r(in);
  while (!r.empty()) {
    auto f = r.next();
    if (!f) return std::unexpected(std::move(f).error());
    if (auto s = on_field(*f); !s) return s;
  }
  return {};
}

// Missing fields keep their defaults, so an entry without field 1 counts as an unsubscribe. If a
// field is repeated, the last value wins.
Result<SubOpts> decode_subopts(ByteSpan in) {
  SubOpts s;
  auto st = for_each_field(in, [&](const Field& f) -> core::Status {
    switch (f.number) {
      case 1:
        if (auto e = expect(f, WireType::kVarint); !e) return e;
        s.subscribe = f.varint != 0;
        return {};
      case 2:
        if (auto e = expect(f, WireType::kLength); !e) return e;
        s.topic = text(f.bytes);
        return {};
      default: return {};
    }
  });
  if (!st) return std::unexpected(std::move(st).error());
  return s;
}

Result<Message> decode_message(ByteSpan in) {
  Message m;
  auto st = for_each_field(in, [&](const Field& f) -> core::Status {
    // Unknown numbers must leave before the type check, or a later extension using a varint field
    // would make the whole message fail. The six known fields are all length-delimited, so one
    // check serves them.
    if (f.number < 1 || f.number > 6) return {};
    if (auto e = expect(f, WireType::kLength); !e) return e;
    // Assignment lets the last copy of a repeated field win. No field is required: a message
    // without `from` or `topic` decodes with it empty.
    switch (f.number) {
      case 1: m.from = copy(f.bytes); break;
      case 2: m.data = copy(f.bytes); break;
      case 3: m.seqno = copy(f.bytes); break;
      case 4: m.topic = text(f.bytes); break;
      case 5: m.signature = copy(f.bytes); break;
      case 6: m.key = copy(f.bytes); break;
      default: break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st).error());
  return m;
}

// Reads one message ID for IHAVE or IWANT, at a cost of one budget unit per ID.
core::Status decode_ids(const Field& f, std::vector<Bytes>& ids, Budget& budget) {
  if (auto e = expect(f, WireType::kLength); !e) return e;
  if (auto e = budget.take(); !e) return e;
  ids.push_back(copy(f.bytes));
  return {};
}

// Appends to `c` instead of replacing it, which is what merges a control field that occurs more
// than once in an RPC.
core::Status decode_control(ByteSpan in, ControlMessage& c, Budget& budget) {
  return for_each_field(in, [&](const Field& f) -> core::Status {
    if (f.number < 1 || f.number > 4) return {};  // 5: IDONTWANT (v1.2), not spoken here
    if (auto e = expect(f, WireType::kLength); !e) return e;
    // The entry itself costs a unit on top of its contents: an IHAVE with three IDs uses four.
    // Without this, a flood of empty entries would go uncounted.
    if (auto e = budget.take(); !e) return e;
    switch (f.number) {
      case 1: {
        ControlIHave ihave;
        auto s = for_each_field(f.bytes, [&](const Field& g) -> core::Status {
          if (g.number == 1) {
            if (auto e = expect(g, WireType::kLength); !e) return e;
            ihave.topic = text(g.bytes);
          } else if (g.number == 2) {
            return decode_ids(g, ihave.message_ids, budget);
          }
          return {};
        });
        if (!s) return s;
        c.ihave.push_back(std::move(ihave));
        return {};
      }
      case 2: {
        ControlIWant iwant;
        auto s = for_each_field(f.bytes, [&](const Field& g) -> core::Status {
          if (g.number == 1) return decode_ids(g, iwant.message_ids, budget);
          return {};
        });
        if (!s) return s;
        c.iwant.push_back(std::move(iwant));
        return {};
      }
      case 3: {
        ControlGraft graft;
        auto s = for_each_field(f.bytes, [&](const Field& g) -> core::Status {
          if (g.number == 1) {
            if (auto e = expect(g, WireType::kLength); !e) return e;
            graft.topic = text(g.bytes);
          }
          return {};
        });
        if (!s) return s;
        c.graft.push_back(std::move(graft));
        return {};
      }
      case 4: {
        ControlPrune prune;
        auto s = for_each_field(f.bytes, [&](const Field& g) -> core::Status {
          switch (g.number) {
            case 1:
              if (auto e = expect(g, WireType::kLength); !e) return e;
              prune.topic = text(g.bytes);
              return {};
            case 2: {
              if (auto e = expect(g, WireType::kLength); !e) return e;
              // Peers are charged like message IDs, so a PRUNE with two peers uses three units.
              if (auto e = budget.take(); !e) return e;
              PeerInfo info;
              auto t = for_each_field(g.bytes, [&](const Field& h) -> core::Status {
                if (h.number != 1 && h.number != 2) return {};
                if (auto e = expect(h, WireType::kLength); !e) return e;
                (h.number == 1 ? info.peer_id : info.signed_peer_record) = copy(h.bytes);
                return {};
              });
              if (!t) return t;
              prune.peers.push_back(std::move(info));
              return {};
            }
            case 3:
              if (auto e = expect(g, WireType::kVarint); !e) return e;
              // Setting the optional records presence: a backoff sent as 0 is kept as 0, and an
              // absent one stays nullopt.
              prune.backoff = g.varint;
              return {};
            default: return {};
          }
        });
        if (!s) return s;
        c.prune.push_back(std::move(prune));
        return {};
      }
      default: return {};
    }
  });
}

Bytes encode_control(const ControlMessage& c) {
  Bytes out;
  for (const ControlIHave& ihave : c.ihave) {
    Bytes sub;
    if (!ihave.topic.empty()) put_text(sub, 1, ihave.topic);
    for (const Bytes& id : ihave.message_ids) put_bytes(sub, 2, id);
    // Written even when `sub` is empty, so each entry survives a round trip.
    put_bytes(out, 1, sub);
  }
  for (const ControlIWant& iwant : c.iwant) {
    Bytes sub;
    for (const Bytes& id : iwant.message_ids) put_bytes(sub, 1, id);
    put_bytes(out, 2, sub);
  }
  for (const ControlGraft& graft : c.graft) {
    Bytes sub;
    put_text(sub, 1, graft.topic);
    put_bytes(out, 3, sub);
  }
  for (const ControlPrune& prune : c.prune) {
    Bytes sub;
    put_text(sub, 1, prune.topic);
    for (const PeerInfo& info : prune.peers) {
      Bytes pi;
      put_optional_bytes(pi, 1, info.peer_id);
      put_optional_bytes(pi, 2, info.signed_peer_record);
      put_bytes(sub, 2, pi);
    }
    // Tests whether a backoff is present, not its value; a backoff of 0 is written as 18 00.
    if (prune.backoff) put_uint(sub, 3, *prune.backoff);
    put_bytes(out, 4, sub);
  }
  return out;
}

// Both the sent message and the signing input start from these bytes, so a change in field order
// or in what is left out also changes what signatures cover. The topic is written even when empty
// (22 00), unlike the optional fields.
void put_unsigned_message(Bytes& out, const Message& m) {
  put_optional_bytes(out, 1, m.from);
  put_optional_bytes(out, 2, m.data);
  put_optional_bytes(out, 3, m.seqno);
  put_text(out, 4, m.topic);
}

}  // namespace

Bytes encode_message(const Message& m) {
  Bytes out;
  // The 32 leaves room for tags and lengths, and also for seqno, which the sum omits. Falling
  // short costs only a reallocation.
  out.reserve(m.data.size() + m.from.size() + m.topic.size() + m.signature.size() + m.key.size() + 32);
  put_unsigned_message(out, m);
  put_optional_bytes(out, 5, m.signature);
  put_optional_bytes(out, 6, m.key);
  return out;
}

// Takes finished bytes, so a message encoded once can be added to several RPCs.
void append_encoded_message(Bytes& rpc, ByteSpan encoded_message) { put_bytes(rpc, 2, encoded_message); }

Bytes encode_rpc(const Rpc& rpc) {
  Bytes out;
  for (const SubOpts& s : rpc.subscriptions) {
    Bytes sub;
    put_uint(sub, 1, s.subscribe ? 1 : 0);
    put_text(sub, 2, s.topic);
    put_bytes(out, 1, sub);
  }
  for (const Message& m : rpc.publish) append_encoded_message(out, encode_message(m));
  // An Rpc with nothing in it therefore encodes to zero bytes, which decode_rpc reads back as an
  // empty Rpc.
  if (!rpc.control.empty()) put_bytes(out, 3, encode_control(rpc.control));
  return out;
}

Result<Rpc> decode_rpc(ByteSpan in) {
  Rpc rpc;
  Budget budget;
  auto st = for_each_field(in, [&](const Field& f) -> core::Status {
    if (f.number < 1 || f.number > 3) return {};
    if (auto e = expect(f, WireType::kLength); !e) return e;
    switch (f.number) {
      case 1: {
        if (auto e = budget.take(); !e) return e;
        auto s = decode_subopts(f.bytes);
        if (!s) return std::unexpected(std::move(s).error());
        rpc.subscriptions.push_back(std::move(*s));
        return {};
      }
      case 2: {
        if (auto e = budget.take(); !e) return e;
        auto m = decode_message(f.bytes);
        if (!m) return std::unexpected(std::move(m).error());
        rpc.publish.push_back(std::move(*m));
        return {};
      }
      // The control field costs no unit of its own; its entries are charged inside. They go
      // straight into `rpc`, which is discarded if anything later fails.
      case 3: return decode_control(f.bytes, rpc.control, budget);
      default: return {};
    }
  });
  if (!st) return std::unexpected(std::move(st).error());
  return rpc;
}

// The bytes are rebuilt from the struct, so unknown fields and the field order of a received
// message have no influence on them.
Bytes signing_input(const Message& m) {
  Bytes out(core::as_bytes(kSignaturePrefix).begin(), core::as_bytes(kSignaturePrefix).end());
  put_unsigned_message(out, m);
  return out;
}

// Topic and data play no part, so two messages with equal `from` and `seqno` share an ID.
Bytes message_id(const Message& m) {
  Bytes id;
  id.reserve(m.from.size() + m.seqno.size());
  core::append(id, m.from);
  core::append(id, m.seqno);
  return id;
}

// A 300-byte RPC gets the prefix ac 02. decode_rpc expects the bytes without this prefix.
Bytes frame_rpc(ByteSpan rpc) {
  Bytes out;
  out.reserve(rpc.size() + multiformats::kMaxUvarintSize);
  multiformats::append_uvarint(out, rpc.size());
  core::append(out, rpc);
  return out;
}

}  // namespace vrek::libp2p::pubsub
