// libp2p/pubsub/wire.hpp: the pubsub RPC protobuf (pubsub.md, gossipsub-v1.0/v1.1 control
// messages), message signing input and message IDs; pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace vrek::libp2p::pubsub {

using core::Bytes;
using core::ByteSpan;
using core::Result;

inline constexpr std::string_view kMeshsubV12 = "/meshsub/1.2.0";
inline constexpr std::string_view kMeshsubV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kMeshsubV10 = "/meshsub/1.0.0";
inline constexpr std::string_view kFloodsub = "/floodsub/1.0.0";

// RPCs larger than this are refused and their stream reset (go-libp2p-pubsub
// DefaultMaxMessageSize).
inline constexpr std::size_t kMaxRpcSize = 1 << 20;

// pubsub.md: the signature covers this prefix and the message without signature and key.
inline constexpr std::string_view kSignaturePrefix = "libp2p-pubsub:";
// An RPC carries at most this many repeated entries (subscriptions, messages, message IDs,
// control entries, PX peers) in all; bounds what one 1 MiB frame can make us allocate.
inline constexpr std::size_t kMaxRpcEntries = 65536;

struct SubOpts {
  bool subscribe = false;
  std::string topic;
  friend bool operator==(const SubOpts&, const SubOpts&) = default;
};

// An empty bytes field is written as absent; absent and empty read back alike.
struct Message {
  Bytes from;
  Bytes data;
  Bytes seqno;
  std::string topic;
  Bytes signature;
  Bytes key;
  friend bool operator==(const Message&, const Message&) = default;
};

struct ControlIHave {
  std::string topic;
  std::vector<Bytes> message_ids;
  friend bool operator==(const ControlIHave&, const ControlIHave&) = default;
};
struct ControlIWant {
  std::vector<Bytes> message_ids;
  friend bool operator==(const ControlIWant&, const ControlIWant&) = default;
};
// gossipsub-v1.2: the sender has (or is validating) these messages; do not send them.
struct ControlIDontWant {
  std::vector<Bytes> message_ids;
  friend bool operator==(const ControlIDontWant&, const ControlIDontWant&) = default;
};
struct ControlGraft {
  std::string topic;
  friend bool operator==(const ControlGraft&, const ControlGraft&) = default;
};
struct PeerInfo {
  Bytes peer_id;
  Bytes signed_peer_record;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};
struct ControlPrune {
  std::string topic;
  std::vector<PeerInfo> peers;
  std::optional<std::uint64_t> backoff;  // seconds
  friend bool operator==(const ControlPrune&, const ControlPrune&) = default;
};
struct ControlMessage {
  std::vector<ControlIHave> ihave;
  std::vector<ControlIWant> iwant;
  std::vector<ControlGraft> graft;
  std::vector<ControlPrune> prune;
  std::vector<ControlIDontWant> idontwant;
  bool empty() const noexcept {
    return ihave.empty() && iwant.empty() && graft.empty() && prune.empty() && idontwant.empty();
  }
  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

struct Rpc {
  std::vector<SubOpts> subscriptions;
  std::vector<Message> publish;
  ControlMessage control;
  bool empty() const noexcept { return subscriptions.empty() && publish.empty() && control.empty(); }
  friend bool operator==(const Rpc&, const Rpc&) = default;
};

// The protobuf encoding, fields in tag order; an empty control message is left out.
Bytes encode_rpc(const Rpc& rpc);
// The encoding of one Message (the bytes of RPC field 2 without its tag and length).
Bytes encode_message(const Message& m);
// Appends RPC field 2 holding an already encoded message.
void append_encoded_message(Bytes& rpc, ByteSpan encoded_message);

// Decodes an RPC. Unknown fields are skipped; groups,
// truncation, over-long varints, wrong wire types of known fields and more than
// kMaxRpcEntries entries are ProtocolViolations. Topics are taken as bytes, as go does. Each RPC is taken
// alone (a repeated `control` field is merged as protobuf merges).
Result<Rpc> decode_rpc(ByteSpan in);

// "libp2p-pubsub:" + the message protobuf without signature and key.
Bytes signing_input(const Message& m);
// from + seqno, as go-libp2p-pubsub's default message ID.
Bytes message_id(const Message& m);

// Checks a received message under the signing policy: origin, 8-byte seqno, key (inlined in
// the origin or carried and matching it) and signature; an unsigned message passes only
// when not `strict`. Errors are Unauthenticated. Any thread.
core::Status verify_message(const Message& m, bool strict);

// Length-prefixed framing of RPCs on a stream: unsigned varint length, then the RPC.
Bytes frame_rpc(ByteSpan rpc);

}  // namespace vrek::libp2p::pubsub
