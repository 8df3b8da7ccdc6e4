// libp2p/pubsub/wire.cpp: protobuf encoding and decoding of the pubsub RPC.
#include "libp2p/pubsub/wire.hpp"

#include <utility>

#include "libp2p/crypto/key.hpp"
#include "libp2p/multiformats/varint.hpp"
#include "libp2p/protobuf/wire.hpp"

namespace vrek::libp2p::pubsub {
namespace {

using core::ErrorCode;
using protobuf::Field;
using protobuf::Reader;
using protobuf::Writer;

// Translates between the pubsub RPC structs and their protobuf bytes, and defines what is signed
// and how a message is identified. Decoding goes through for_each_field at each nesting level,
// with one Budget passed down to bound the repeated entries of a whole RPC. Encoding builds inner
// messages first and wraps them by field number; frame_rpc then adds the length prefix for the
// stream. Signing and sending share put_unsigned_message, so verify_message rebuilds the signed
// bytes from the decoded fields.
constexpr std::string_view kContext = "pubsub: decode rpc";

// Counts repeated entries across the whole RPC.
class Budget {
 public:
  // Called before an entry is decoded or stored. Exactly kMaxRpcEntries entries pass; the next one
  // fails the whole RPC.
  core::Status take(const Reader& r) {
    if (used_ == kMaxRpcEntries) return std::unexpected(r.error("too many entries"));
    ++used_;
    return {};
  }

 private:
  std::size_t used_ = 0;
};

Bytes copy(ByteSpan b) { return Bytes(b.begin(), b.end()); }

// Calls `on_field(reader, field)` for each field of `in`; unknown fields are for it to skip.
template <class F>
core::Status for_each_field(ByteSpan in, F on_field) {
  Reader r(in, kContext);
  while (!r.at_end()) {
    auto f = r.next();
    if (!f) return std::unexpected(std::move(f).error());
    if (auto s = on_field(r, *f); !s) return s;
  }
  return {};
}

// The value of a length-delimited field into `out` (bytes or text).
core::Status read_bytes(const Reader& r, const Field& f, Bytes& out) {
  auto b = r.bytes(f);
  if (!b) return std::unexpected(std::move(b).error());
  // Assigns rather than appends, so when a field is repeated the last one wins.
  out = copy(*b);
  return {};
}
core::Status read_text(const Reader& r, const Field& f, std::string& out) {
  auto t = r.string(f, kMaxRpcSize);
  if (!t) return std::unexpected(std::move(t).error());
  out = std::move(*t);
  return {};
}

Result<SubOpts> decode_subopts(ByteSpan in) {
  SubOpts s;
  auto st = for_each_field(in, [&](const Reader& r, const Field& f) -> core::Status {
    switch (f.number) {
      case 1: {
        auto b = r.boolean(f);
        if (!b) return std::unexpected(std::move(b).error());
        s.subscribe = *b;
        return {};
      }
      case 2: return read_text(r, f, s.topic);
      default: return {};
    }
  });
  if (!st) return std::unexpected(std::move(st).error());
  return s;
}

// Accepts a message with any field absent; verify_message is what insists on an origin, a sequence
// number and a signature.
Result<Message> decode_message(ByteSpan in) {
  Message m;
  auto st = for_each_field(in, [&](const Reader& r, const Field& f) -> core::Status {
    switch (f.number) {
      case 1: return read_bytes(r, f, m.from);
      case 2: return read_bytes(r, f, m.data);
      case 3: return read_bytes(r, f, m.seqno);
      case 4: return read_text(r, f, m.topic);
      case 5: return read_bytes(r, f, m.signature);
      case 6: return read_bytes(r, f, m.key);
      default: return {};
    }
  });
  if (!st) return std::unexpected(std::move(st).error());
  return m;
}

// Shared by IHAVE, IWANT and IDONTWANT, so their IDs all draw on the same budget.
core::Status decode_id(const Reader& r, const Field& f, std::vector<Bytes>& ids, Budget& budget) {
  if (auto e = budget.take(r); !e) return e;
  Bytes id;
  if (auto e = read_bytes(r, f, id); !e) return e;
  ids.push_back(std::move(id));
  return {};
}

// On failure the prune may be partly filled; decode_control then returns the error without storing
// it.
core::Status decode_prune(ByteSpan in, ControlPrune& prune, Budget& budget) {
  return for_each_field(in, [&](const Reader& r, const Field& g) -> core::Status {
    switch (g.number) {
      case 1: return read_text(r, g, prune.topic);
      case 2: {
        // Each peer offered in the PRUNE costs one entry on top of the one taken for the PRUNE
        // itself.
        if (auto e = budget.take(r); !e) return e;
        auto body = r.bytes(g);
        if (!body) return std::unexpected(std::move(body).error());
        PeerInfo info;
        auto t = for_each_field(*body, [&](const Reader& pr, const Field& h) -> core::Status {
          if (h.number == 1) return read_bytes(pr, h, info.peer_id);
          if (h.number == 2) return read_bytes(pr, h, info.signed_peer_record);
          return {};
        });
        if (!t) return t;
        prune.peers.push_back(std::move(info));
        return {};
      }
      case 3: {
        auto v = r.uint64(g);
        if (!v) return std::unexpected(std::move(v).error());
        // Set only when the field is present, so an explicit zero stays distinct from no backoff
        // given.
        prune.backoff = *v;
        return {};
      }
      default: return {};
    }
  });
}

core::Status decode_control(ByteSpan in, ControlMessage& c, Budget& budget) {
  return for_each_field(in, [&](const Reader& r, const Field& f) -> core::Status {
    // Unknown control fields are skipped before the budget is charged, so they cost nothing.
    if (f.number < 1 || f.number > 5) return {};
    // One entry for the control message, then one for each ID inside it: an IHAVE with 3 IDs uses
    // 4.
    if (auto e = budget.take(r); !e) return e;
    auto body = r.bytes(f);
    if (!body) return std::unexpected(std::move(body).error());
    switch (f.number) {
      case 1: {
        ControlIHave ihave;
        auto s = for_each_field(*body, [&](const Reader& ir, const Field& g) -> core::Status {
          if (g.number == 1) return read_text(ir, g, ihave.topic);
          if (g.number == 2) return decode_id(ir, g, ihave.message_ids, budget);
          return {};
        });
        if (!s) return s;
        c.ihave.push_back(std::move(ihave));
        return {};
      }
      case 2: {
        ControlIWant iwant;
        auto s = for_each_field(*body, [&](const Reader& ir, const Field& g) -> core::Status {
          if (g.number == 1) return decode_id(ir, g, iwant.message_ids, budget);
          return {};
        });
        if (!s) return s;
        c.iwant.push_back(std::move(iwant));
        return {};
      }
      case 3: {
        ControlGraft graft;
        auto s = for_each_field(*body, [&](const Reader& gr, const Field& g) -> core::Status {
          if (g.number == 1) return read_text(gr, g, graft.topic);
          return {};
        });
        if (!s) return s;
        c.graft.push_back(std::move(graft));
        return {};
      }
      case 5: {
        ControlIDontWant idontwant;
        auto s = for_each_field(*body, [&](const Reader& ir, const Field& g) -> core::Status {
          if (g.number == 1) return decode_id(ir, g, idontwant.message_ids, budget);
          return {};
        });
        if (!s) return s;
        c.idontwant.push_back(std::move(idontwant));
        return {};
      }
      // Only field 4, PRUNE, gets here, because the range check above let through 1 to 5 and the
      // other four have their own case.
      default: {
        ControlPrune prune;
        if (auto s = decode_prune(*body, prune, budget); !s) return s;
        c.prune.push_back(std::move(prune));
        return {};
      }
    }
  });
}

// Leaves an empty value out altogether; the decoder yields the same empty default for a missing
// field.
void put_optional(Writer& w, std::uint32_t field, ByteSpan value) {
  if (!value.empty()) w.bytes(field, value);
}

// Writes the entries grouped by kind, in field number order. The numbers must match those in
// decode_control.
Writer encode_control(const ControlMessage& c) {
  Writer out;
  for (const ControlIHave& ihave : c.ihave) {
    Writer sub;
    if (!ihave.topic.empty()) sub.string(1, ihave.topic);
    for (const Bytes& id : ihave.message_ids) sub.bytes(2, id);
    out.message(1, sub);
  }
  for (const ControlIWant& iwant : c.iwant) {
    Writer sub;
    for (const Bytes& id : iwant.message_ids) sub.bytes(1, id);
    out.message(2, sub);
  }
  for (const ControlGraft& graft : c.graft) {
    Writer sub;
    sub.string(1, graft.topic);
    out.message(3, sub);
  }
  for (const ControlPrune& prune : c.prune) {
    Writer sub;
    sub.string(1, prune.topic);
    for (const PeerInfo& info : prune.peers) {
      Writer pi;
      put_optional(pi, 1, info.peer_id);
      put_optional(pi, 2, info.signed_peer_record);
      sub.message(2, pi);
    }
    // Tests whether a backoff is set, not its value, so a backoff of zero is still sent.
    if (prune.backoff) sub.varint(3, *prune.backoff);
    out.message(4, sub);
  }
  for (const ControlIDontWant& idontwant : c.idontwant) {
    Writer sub;
    for (const Bytes& id : idontwant.message_ids) sub.bytes(1, id);
    out.message(5, sub);
  }
  return out;
}

// These are the fields the signature covers. Their order, the omission of empty ones and the topic
// being written even when empty all decide the signed bytes, so a change here breaks verification
// with other peers.
void put_unsigned_message(Writer& out, const Message& m) {
  put_optional(out, 1, m.from);
  put_optional(out, 2, m.data);
  put_optional(out, 3, m.seqno);
  out.string(4, m.topic);
}

}  // namespace

Bytes encode_message(const Message& m) {
  // The 32 spare bytes leave room for tags, lengths and the sequence number; the figure is only a
  // size hint.
  Writer out(m.data.size() + m.from.size() + m.topic.size() + m.signature.size() + m.key.size() + 32);
  put_unsigned_message(out, m);
  put_optional(out, 5, m.signature);
  put_optional(out, 6, m.key);
  return std::move(out).take();
}

// Writes the message as field 2 of an RPC. The tag is (2 << 3) | 2 = 18, as the length-delimited
// wire type is 2. Taking encoded bytes lets a cached message be sent again without encoding it
// anew.
void append_encoded_message(Bytes& rpc, ByteSpan encoded_message) {
  protobuf::append_varint(rpc, (2 << 3) | static_cast<std::uint64_t>(protobuf::WireType::kLength));
  protobuf::append_varint(rpc, encoded_message.size());
  core::append(rpc, encoded_message);
}

Bytes encode_rpc(const Rpc& rpc) {
  Writer out;
  for (const SubOpts& s : rpc.subscriptions) {
    Writer sub;
    sub.boolean(1, s.subscribe).string(2, s.topic);
    out.message(1, sub);
  }
  // From here on fields are appended to the raw bytes, which works because a protobuf message is
  // just its fields one after another.
  Bytes bytes = std::move(out).take();
  for (const Message& m : rpc.publish) append_encoded_message(bytes, encode_message(m));
  // Without control entries the field is left out, not sent empty.
  if (!rpc.control.empty()) {
    Writer control;
    control.message(3, encode_control(rpc.control));
    core::append(bytes, control.data());
  }
  return bytes;
}

// Returns either the whole RPC or an error, never a partly decoded one. If the control field
// occurs more than once, the entries of each are added to the same lists.
Result<Rpc> decode_rpc(ByteSpan in) {
  Rpc rpc;
  // One budget for the whole RPC, so splitting entries over many messages does not raise the
  // limit.
  Budget budget;
  auto st = for_each_field(in, [&](const Reader& r, const Field& f) -> core::Status {
    if (f.number < 1 || f.number > 3) return {};
    auto body = r.bytes(f);
    if (!body) return std::unexpected(std::move(body).error());
    switch (f.number) {
      case 1: {
        if (auto e = budget.take(r); !e) return e;
        auto s = decode_subopts(*body);
        if (!s) return std::unexpected(std::move(s).error());
        rpc.subscriptions.push_back(std::move(*s));
        return {};
      }
      case 2: {
        if (auto e = budget.take(r); !e) return e;
        auto m = decode_message(*body);
        if (!m) return std::unexpected(std::move(m).error());
        rpc.publish.push_back(std::move(*m));
        return {};
      }
      // Only field 3 gets here. It is not charged itself; decode_control charges for what it
      // holds.
      default: return decode_control(*body, rpc.control, budget);
    }
  });
  if (!st) return std::unexpected(std::move(st).error());
  return rpc;
}

// The signature prefix followed by fields 1 to 4. Signature and key are left out, as the signature
// cannot cover itself.
Bytes signing_input(const Message& m) {
  Writer body;
  put_unsigned_message(body, m);
  Bytes out(core::as_bytes(kSignaturePrefix).begin(), core::as_bytes(kSignaturePrefix).end());
  core::append(out, body.data());
  return out;
}

// Origin bytes followed directly by the sequence number: a 38-byte origin and an 8-byte number
// give a 46-byte ID. The data plays no part in it.
Bytes message_id(const Message& m) {
  Bytes id;
  id.reserve(m.from.size() + m.seqno.size());
  core::append(id, m.from);
  core::append(id, m.seqno);
  return id;
}

// The cheap checks on form come first and the signature check last. On success a signed message
// has a valid origin, an 8-byte sequence number and a signature by that origin's key.
core::Status verify_message(const Message& m, bool strict) {
  auto invalid = [](std::string what) { return core::fail(ErrorCode::kUnauthenticated, "pubsub: " + what); };
  // In non-strict mode an unsigned message passes with none of the checks below, so callers cannot
  // count on its origin parsing.
  if (m.signature.empty()) {
    if (strict) return invalid("message not signed");
    return {};
  }
  auto origin = crypto::PeerId::from_bytes(m.from);
  if (!origin) return invalid("invalid origin peer id");
  if (m.seqno.size() != 8) return invalid("sequence number is not 8 bytes");
  crypto::PublicKey key;
  if (!m.key.empty()) {
    auto k = crypto::unmarshal_public_key(m.key);
    if (!k) return invalid("invalid public key");
    // Ties the carried key to the claimed origin. Without this, anyone could sign with their own
    // key under another peer's ID.
    if (crypto::PeerId::from_public_key(*k) != *origin) return invalid("public key does not match origin");
    key = std::move(*k);
  } else {
    // Short keys such as Ed25519 are embedded in the peer ID itself, so the message need not carry
    // them; for a hashed ID this fails and the message is refused.
    auto k = origin->extract_public_key();
    if (!k) return invalid("origin key not inlined and not carried");
    key = std::move(*k);
  }
  Bytes input = signing_input(m);
  if (!key.verify(input, m.signature)) return invalid("invalid signature");
  return {};
}

// Puts the length in front as an unsigned varint, so the receiver knows where the RPC ends: 300
// bytes get the prefix AC 02. The length does not count the prefix.
Bytes frame_rpc(ByteSpan rpc) {
  Bytes out;
  out.reserve(rpc.size() + multiformats::kMaxUvarintSize);
  multiformats::append_uvarint(out, rpc.size());
  core::append(out, rpc);
  return out;
}

}  // namespace vrek::libp2p::pubsub
