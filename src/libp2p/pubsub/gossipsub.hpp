// libp2p/pubsub/gossipsub.hpp: the GossipSub router (meshsub v1.1 / v1.0, floodsub) and its
// thread-safe topic and subscription handles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/bytes.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/pubsub/wire.hpp"

namespace vrek::libp2p::pubsub {

using core::Bytes;
using core::ByteSpan;
using core::Result;
using core::Status;

// Router settings. The defaults are go-libp2p-pubsub's.
struct GossipSubConfig {
  std::size_t validation_queue_size = 256;  // received messages waiting for validation; more are dropped
  std::size_t validation_throttle = 1024;   // validations at once
  std::size_t subscription_buffer = 32;     // undelivered messages per subscription; more are dropped
  std::size_t subscription_buffer_bytes = 0;  // and their data bytes (0: only the count bounds them)
  bool sign = true;                         // sign our messages (origin, seqno, signature, key when needed)
  bool strict_verify = true;                // drop unsigned / badly signed messages

  // Mesh degree and its bounds, and the number of peers gossip goes to.
  std::size_t d = 6;
  std::size_t d_lo = 5;
  std::size_t d_hi = 12;
  std::size_t d_lazy = 6;
  // Of the mesh, peers we dialled ourselves: kept through pruning, grafted when missing, and
  // taken even above d_hi. Peers that only dial in (sybils do) cannot fill the mesh alone.
  std::size_t d_out = 2;
  // Of the mesh, peers kept by score when it is pruned (the rest at random).
  std::size_t d_score = 4;
  double gossip_factor = 0.25;
  std::chrono::milliseconds heartbeat_interval{1000};
  std::chrono::milliseconds heartbeat_initial_delay{100};
  std::size_t history_length = 5;  // heartbeats of messages kept for IWANT
  std::size_t history_gossip = 3;  // of which the newest are announced in IHAVE
  std::chrono::seconds fanout_ttl{60};
  std::chrono::seconds seen_ttl{120};
  std::chrono::seconds prune_backoff{60};
  std::chrono::seconds unsubscribe_backoff{10};
  std::chrono::seconds graft_flood_threshold{10};
  std::size_t prune_peers = 16;  // peers offered in a PRUNE's peer exchange
  // Offer and accept peer exchange (v1.1). Off, as go-libp2p-pubsub has it: the peers a PRUNE
  // names carry no signed peer record here, so following them lets any peer steer our dials.
  bool do_px = false;
  bool flood_publish = true;     // our own messages go to every topic peer above the publish threshold

  // Gossip bounds per peer and heartbeat (go-libp2p-pubsub's defaults).
  std::size_t max_ihave_messages = 10;
  std::size_t max_ihave_length = 5000;
  // IDs read from one peer's IHAVEs, copies and known IDs included: an honest peer announces
  // at most max_ihave_length per topic and heartbeat, and its heartbeat drifts against ours.
  std::size_t max_ihave_read = 10000;
  std::size_t gossip_retransmission = 3;  // times one message is sent to one peer on IWANT
  // v1.2: messages at least this large are announced with IDONTWANT to the mesh before they
  // are validated; a peer's IDONTWANT IDs are kept for idontwant_ttl heartbeats, and at most
  // max_idontwant_ids of them are read per peer and heartbeat.
  std::size_t idontwant_min_size = 1024;
  std::size_t idontwant_ttl = 3;
  std::size_t max_idontwant_ids = 1000;
  std::chrono::seconds iwant_followup_time{3};

  // Per-peer bounds.
  std::size_t max_pending_rpcs = 4096;  // outbound RPCs queued for one peer; more are dropped
  std::size_t max_pending_bytes = std::size_t{2} << 20;  // and their bytes
  // A publish waits this long at most for room in the outbound queues of the peers it goes
  // to; then it goes to those with room and fails, naming how many it missed.
  std::chrono::milliseconds publish_wait{10000};
  std::size_t max_queued_per_peer = 64;    // of the validation queue, held by one sender at most
  std::size_t max_topics_per_peer = 1000;  // subscriptions remembered for one peer; more are ignored
  // A topic name longer than this is refused wherever it comes in (the node's topics are a few
  // dozen bytes), and one peer's subscriptions hold at most this many bytes of names.
  std::size_t max_topic_length = 256;
  std::size_t max_topic_bytes_per_peer = 64 * 1024;
};

struct ReceivedMessage {
  core::Bytes data;
  crypto::PeerId from;  // the signed origin
  std::uint64_t seqno = 0;
  std::string topic;
  crypto::PeerId received_from;  // the neighbour that handed it to us; our own id for our own publications
};

// A topic validator's verdict on a received message whose signature checked: accepted
// (delivered and forwarded), rejected (dropped, and the peer that sent it penalised as for a
// bad signature), or ignored (dropped without penalty).
enum class Validation { kAccept, kReject, kIgnore };
// Runs after the signature check and before a message is delivered or forwarded, on the io
// thread or the router's validation thread: it must be thread-safe and quick, and must not
// call back into the router. For our own messages it runs in publish(), on the io thread.
using TopicValidator = std::function<Validation(const ReceivedMessage&)>;

class Router;
struct SubscriptionState;

// All three classes are thread-safe; their blocking members are for threads other than the
// host's io thread (they post into it and wait, bounded by the given Context).
class Subscription {
 public:
  explicit Subscription(std::shared_ptr<SubscriptionState> state) : state_(std::move(state)) {}
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Next delivered message; the Context's error once `ctx` is done; an error after cancel()
  // or once the router stopped.
  Result<ReceivedMessage> next(core::Context ctx);
  void cancel();
  const std::string& topic() const;
  // Messages dropped because the buffer was full.
  std::uint64_t dropped() const;

 private:
  std::shared_ptr<SubscriptionState> state_;
};

class Topic {
 public:
  Topic(std::shared_ptr<Router> router, std::string name);
  Topic(const Topic&) = delete;
  Topic& operator=(const Topic&) = delete;

  const std::string& name() const { return name_; }
  // Signs and sends `data`; delivers it to our own subscriptions with received_from = our id.
  // An error after close() / after the router stopped (the router's Context's error). While a
  // peer's outbound queue is full it waits (within the router's publish_wait and `ctx`); a
  // message that could not go to every peer fails with kResourceExhausted ("pubsub: outbound
  // queues full..."), and on the io thread itself it does not wait. Success means queued for
  // every peer.
  Status publish(core::Context ctx, core::ByteSpan data);
  Result<std::shared_ptr<Subscription>> subscribe();
  // Fails while subscriptions of this handle are active ("cannot close topic: outstanding
  // subscriptions"); afterwards the name may be joined again.
  Status close();

 private:
  std::shared_ptr<Router> router_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

// Figures of the router for tests and benchmarks (a snapshot taken on the io thread).
struct RouterStats {
  std::uint64_t delivered = 0;           // messages handed to our subscriptions (after dedup)
  std::uint64_t duplicates = 0;          // received copies of messages seen before (or in validation)
  std::uint64_t idontwant_sent = 0;      // IDONTWANT IDs sent
  std::uint64_t idontwant_skipped = 0;   // messages not forwarded to a peer that said IDONTWANT
  std::uint64_t invalid = 0;             // dropped: bad signature, malformed, wrong origin key, rejected
  std::uint64_t validator_rejected = 0;  // of those, validly signed messages a topic validator rejected
  std::uint64_t validator_ignored = 0;   // received messages a topic validator ignored
  std::uint64_t validation_dropped = 0;  // dropped: validation queue full
  std::uint64_t rpc_refused = 0;         // RPCs over the size bound or undecodable
  std::uint64_t outbound_dropped = 0;    // RPCs dropped because a peer's write queue was full
  std::uint64_t iwant_served = 0;        // messages sent in reply to IWANT
  std::uint64_t iwant_refused = 0;       // IWANT ids refused (retransmission bound, unknown)
  std::uint64_t ihave_ignored = 0;       // IHAVE messages ignored (bounds, score)
  std::uint64_t graft_refused = 0;       // GRAFTs answered with PRUNE
  std::uint64_t stream_failures = 0;     // our outbound streams that failed (then opened again)
  std::uint64_t subscriptions_refused = 0;  // SUBSCRIBE entries over a name, byte or count bound
  std::uint64_t subscription_full = 0;   // received messages a full subscription buffer dropped
  std::size_t peers = 0;
  std::size_t seen_cache = 0;
  std::size_t message_cache = 0;
};

class GossipSub {
 public:
  // Creates the router on `host` and registers "/meshsub/1.2.0", "/meshsub/1.1.0", "/meshsub/1.0.0",
  // "/floodsub/1.0.0". Stops (and unregisters) when `ctx` is cancelled. Call from a thread
  // other than the io thread, or from the io thread itself (it then runs in place).
  // Destroying the GossipSub stops the router too.
  static Result<std::shared_ptr<GossipSub>> create(core::Context ctx, std::shared_ptr<host::Host> host,
                                                   GossipSubConfig config = {});
  explicit GossipSub(std::shared_ptr<Router> router) : router_(std::move(router)) {}
  ~GossipSub();
  GossipSub(const GossipSub&) = delete;
  GossipSub& operator=(const GossipSub&) = delete;

  // "topic already exists" when `name` was joined already (and not closed).
  Result<std::shared_ptr<Topic>> join(const std::string& name);
  // Installs the validator of `topic` (an empty one removes it); messages already in
  // validation keep the validator they started with.
  Status set_validator(const std::string& topic, TopicValidator validator);

  // For tests and benchmarks.
  RouterStats stats() const;
  // The peers of our mesh for `topic`, and the peers that announced `topic`.
  std::vector<crypto::PeerId> mesh_peers(const std::string& topic) const;
  std::vector<crypto::PeerId> topic_peers(const std::string& topic) const;
  // The score the router gives `peer` (0 for a peer it does not know).
  double score(const crypto::PeerId& peer) const;

 private:
  std::shared_ptr<Router> router_;
};

}  // namespace vrek::libp2p::pubsub
