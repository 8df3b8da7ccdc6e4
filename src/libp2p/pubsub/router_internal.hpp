// libp2p/pubsub/router_internal.hpp: what the router's source files share: the state of
// one peer, a message in validation, and the router's own bounds. Not part of the interface.
#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "libp2p/pubsub/router.hpp"

namespace vrek::libp2p::pubsub {
namespace detail {

// Frames queued for one peer are joined into writes of up to this size.
inline constexpr std::size_t kMaxWriteBatch = 256 * 1024;
// Backoffs a peer asks for are capped (its PRUNE's backoff is seconds as a uint64).
inline constexpr std::uint64_t kMaxBackoffSeconds = 3600;
// Heartbeats added to the backoff a peer's PRUNE asks for.
inline constexpr int kBackoffSlackHeartbeats = 2;
// Outbound stream: attempts to open it while the peer stays connected, and the pause between.
inline constexpr int kMaxOutboundAttempts = 3;
inline constexpr std::chrono::milliseconds kOutboundRetryDelay{200};
// Peer exchange: connections being made at once.
inline constexpr std::size_t kMaxPxConnecting = 16;
inline constexpr std::chrono::seconds kPxConnectTimeout{10};

// The framed RPC that carries one encoded message.
std::shared_ptr<const Bytes> publish_frame(ByteSpan encoded_message);

}  // namespace detail

struct Router::Peer {
  Peer(PeerId peer_id, asio::any_io_executor ex, core::Context parent)
      : id(std::move(peer_id)),
        life(core::WithCancel(parent)),
        wake(ex, asio::steady_timer::time_point::max()),
        validation_slot(ex, asio::steady_timer::time_point::max()) {}

  void close() {
    closed = true;
    life.cancel();
    if (outbound) outbound->close();
    if (inbound) inbound->close();
    wake.cancel();
    validation_slot.cancel();
  }

  PeerId id;
  core::CancellableContext life;
  std::optional<PeerProtocol> protocol;  // known once our outbound stream is negotiated
  bool inbound_flood = false;            // its stream to us speaks floodsub
  bool dialled = false;                  // we dialled one of its connections
  std::shared_ptr<Stream> outbound;
  std::shared_ptr<Stream> inbound;
  std::deque<std::shared_ptr<const Bytes>> queue;
  std::size_t queued_bytes = 0;
  asio::steady_timer wake;
  bool closed = false;
  std::set<std::string> topics;
  std::size_t topic_bytes = 0;     // of the names in `topics`
  std::size_t ihave_received = 0;  // this heartbeat
  std::size_t ids_read = 0;        // this heartbeat, from its IHAVEs
  std::size_t ids_asked = 0;       // this heartbeat
  std::size_t dont_want_read = 0;  // this heartbeat, from its IDONTWANTs
  // v1.2: IDs it said it does not want, with the heartbeat they expire at.
  std::unordered_map<Bytes, std::uint64_t, BytesHash> dont_want;
  std::size_t validating = 0;
  asio::steady_timer validation_slot;
};

struct Router::PendingValidation {
  Message message;
  Bytes id;
  std::shared_ptr<Peer> source;
  std::shared_ptr<const TopicValidator> validator;  // none: the signature check alone
  bool signature_checked = false;                   // set by validate()
  bool tracks_copies = false;                       // its entry in in_validation_ is ours
};

namespace detail {

// A message as our subscriptions (and topic validators) see it.
ReceivedMessage received_message(const Message& m, const PeerId& origin, const PeerId& received_from);

}  // namespace detail

}  // namespace vrek::libp2p::pubsub
