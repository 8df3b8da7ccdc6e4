// libp2p/pubsub/router.hpp: the GossipSub router's state and protocol logic. Runs on the
// host's io executor; owned by GossipSub and the Topic / Subscription handles (shared_ptr).
// Its members are defined by seam: router.cpp (life, topics, publishing), router_streams.cpp
// (peers and streams), router_rpc.cpp (incoming RPCs), router_validation.cpp (validation,
// delivery, forwarding), router_gossip.cpp (IHAVE / IWANT), router_mesh.cpp (mesh, GRAFT,
// heartbeat), router_px.cpp (PRUNE, backoff, peer exchange).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/pubsub/cache.hpp"
#include "libp2p/pubsub/gossipsub.hpp"
#include "libp2p/pubsub/score.hpp"
#include "libp2p/pubsub/wire.hpp"

namespace vrek::libp2p::pubsub {

using crypto::PeerId;

// The receiving end of one subscription: filled on the io thread, drained by any thread.
struct SubscriptionState {
  SubscriptionState(std::string topic_name, std::size_t capacity_, std::size_t capacity_bytes_,
                    std::weak_ptr<Router> owner)
      : topic(std::move(topic_name)),
        capacity(capacity_),
        capacity_bytes(capacity_bytes_),
        router(std::move(owner)) {}

  // io thread: false (and counted) when the buffer is full: `capacity` messages, or
  // `capacity_bytes` of message data (0: no byte bound; an empty buffer always takes one).
  bool push(ReceivedMessage m);
  // Ends next() waits with `why`; later pushes are ignored.
  void close(core::Error why);
  Result<ReceivedMessage> next(core::Context ctx);

  const std::string topic;
  const std::size_t capacity;
  const std::size_t capacity_bytes;
  const std::weak_ptr<Router> router;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> cancelled{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ReceivedMessage> queue_;
  std::size_t queued_bytes_ = 0;
  std::optional<core::Error> closed_;
};

enum class PeerProtocol { kFlood, kMeshV10, kMeshV11, kMeshV12 };

class Router : public std::enable_shared_from_this<Router> {
 public:
  using Clock = std::chrono::steady_clock;

  Router(core::Context ctx, std::shared_ptr<host::Host> host, GossipSubConfig config);
  ~Router();

  // io thread.
  void start();
  Status join(const std::string& topic);
  Status close_topic(const std::string& topic);
  Result<std::shared_ptr<SubscriptionState>> subscribe(const std::string& topic);
  void unsubscribe(const std::shared_ptr<SubscriptionState>& sub);
  // Sends our message `m` (moved from once it is taken). When a peer it goes to has no room
  // in its outbound queue, nothing is sent and `full` is set, unless `partial`: then it goes to
  // the peers with room and the error names how many it missed.
  Status publish(Message& m, bool partial, bool& full);
  Status set_validator(const std::string& topic, TopicValidator validator);
  RouterStats stats() const;
  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  std::vector<PeerId> topic_peers(const std::string& topic) const;
  double score(const PeerId& peer) const { return scores_.score(peer); }

  // Any thread.
  // Signs a message for `topic` with the next sequence number.
  Message make_message(const std::string& topic, ByteSpan data);
  asio::any_io_executor executor() const { return executor_; }
  const GossipSubConfig& config() const noexcept { return config_; }
  bool running_in_io_thread() const { return host_->running_in_this_thread(); }
  bool stopped() const noexcept { return life_.ctx.done(); }
  const core::Context& context() const noexcept { return life_.ctx; }
  // The error publishing and subscribing meet once the router stopped.
  core::Error stopped_error() const;
  // Stops the router (posted to the io thread when called elsewhere).
  void request_stop();

 private:
  struct Peer;
  struct PendingValidation;
  struct OutgoingControl;

  void stop();
  void on_connected(const std::shared_ptr<host::Connection>& conn);
  void on_disconnected(const std::shared_ptr<host::Connection>& conn);
  std::shared_ptr<Peer> ensure_peer(const PeerId& id);
  void remove_peer(const PeerId& id);

  asio::awaitable<void> open_outbound(std::shared_ptr<Peer> peer);
  // True when a write failed (the stream is dead), false once the peer was closed.
  asio::awaitable<bool> write_loop(std::shared_ptr<Peer> peer);
  static asio::awaitable<void> serve_inbound(std::shared_ptr<Router> self, host::IncomingStream in);
  asio::awaitable<void> serve_stream(host::IncomingStream in);
  asio::awaitable<void> connect_px_peer(PeerId peer);
  asio::awaitable<void> read_loop(std::shared_ptr<Peer> peer, std::shared_ptr<Stream> stream);
  asio::awaitable<void> heartbeat_loop();

  void send(Peer& peer, std::shared_ptr<const Bytes> frame);
  void send_rpc(Peer& peer, const Rpc& rpc);
  void penalise_invalid(const PeerId& peer);

  void handle_rpc(const std::shared_ptr<Peer>& peer, Rpc rpc);
  void handle_subscription(Peer& peer, const SubOpts& sub);
  void handle_message(const std::shared_ptr<Peer>& peer, Message m);
  void handle_ihave(Peer& peer, const std::vector<ControlIHave>& ihave, ControlMessage& reply);
  void handle_iwant(Peer& peer, const std::vector<ControlIWant>& iwant, std::vector<Bytes>& frames);
  void handle_graft(Peer& peer, const std::vector<ControlGraft>& graft, ControlMessage& reply);
  void handle_prune(Peer& peer, const std::vector<ControlPrune>& prune);

  void dispatch_validation();
  // The signature check, then the topic's validator (any thread).
  static Validation validate(PendingValidation& pending, bool strict);
  void finish_validation(std::shared_ptr<PendingValidation> pending, Validation verdict);
  // A new valid message (ours or received): seen, cached, delivered, forwarded.
  void accept_message(const Bytes& id, Message m, const PeerId& received_from,
                      const std::vector<PeerId>& also_from = {});
  // v1.2: tells the topic's mesh peers (but `source`) that we have the message `id`.
  void send_idontwant(const std::string& topic, const Bytes& id, const PeerId& source);
  void handle_idontwant(Peer& peer, const std::vector<ControlIDontWant>& idontwant);
  std::vector<Peer*> forward_targets(const std::string& topic, const PeerId& source, const PeerId& origin,
                                    bool own, const Bytes* message = nullptr);
  // Room for a frame of `bytes` in the peer's outbound queue.
  bool has_room(const Peer& peer, std::size_t bytes) const;
  // To the topic's peers but `source`, the origin, `also_from` (they sent it too) and those
  // that said IDONTWANT for `id`.
  void forward(const CachedMessage& cached, const Bytes& id, const std::string& topic, const PeerId& source,
               const PeerId& origin, bool own, const std::vector<PeerId>& also_from);

  void join_mesh(const std::string& topic);
  void mark_mesh_member(const std::string& topic, const PeerId& peer, bool member);
  void leave_mesh(const std::string& topic);
  void announce(const std::string& topic, bool subscribe);
  void heartbeat();
  void emit_gossip(const std::string& topic, const std::unordered_set<PeerId>& exclude,
                   std::map<PeerId, ControlMessage>& control);
  ControlPrune make_prune(const Peer& peer, const std::string& topic, bool px, bool unsubscribe);
  void add_backoff(const std::string& topic, const PeerId& peer, Clock::duration d);
  bool in_backoff(const std::string& topic, const PeerId& peer, Clock::time_point now) const;
  void connect_px(const std::vector<PeerInfo>& peers);
  bool is_gossipsub(const Peer& peer) const;
  static bool speaks_floodsub(const Peer& peer);
  // False once `peer` was removed (or replaced by a newer record of the same peer).
  bool is_current(const Peer& peer) const;
  std::vector<PeerId> shuffled(std::vector<PeerId> v);
  std::size_t count_outbound(const std::unordered_set<PeerId>& mesh) const;
  std::vector<PeerId> prune_order(const std::unordered_set<PeerId>& mesh);
  // Up to `count` gossipsub peers of `topic`, in random order: not in `exclude`, scoring at
  // least `min_score`, and (with `respect_backoff`) not in backoff for the topic.
  std::vector<PeerId> select_peers(const std::string& topic, const std::unordered_set<PeerId>& exclude,
                                   double min_score, bool respect_backoff, std::size_t count);

  core::CancellableContext life_;
  core::CancelRegistration stop_on_cancel_;
  std::shared_ptr<host::Host> host_;
  asio::any_io_executor executor_;
  GossipSubConfig config_;
  PeerId self_;
  std::atomic<std::uint64_t> next_seqno_;
  host::SubscriptionId notifiee_ = 0;
  bool started_ = false;
  bool shut_down_ = false;

  std::unordered_map<PeerId, std::shared_ptr<Peer>> peers_;
  // Topic -> peers that announced it.
  std::unordered_map<std::string, std::unordered_set<PeerId>> topics_;
  std::unordered_map<std::string, std::unordered_set<PeerId>> mesh_;
  std::unordered_map<std::string, std::unordered_set<PeerId>> fanout_;
  std::unordered_map<std::string, Clock::time_point> last_publish_;
  std::unordered_map<std::string, std::map<PeerId, Clock::time_point>> backoff_;
  std::set<std::string> joined_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<SubscriptionState>>> subscriptions_;

  MessageCache mcache_;
  SeenCache seen_;
  // IWANT promises: message ID -> peer and deadline.
  std::unordered_map<Bytes, std::pair<PeerId, Clock::time_point>, BytesHash> promises_;
  PeerScores scores_;

  std::unordered_map<std::string, std::shared_ptr<const TopicValidator>> topic_validators_;
  // Messages in validation: the peers that sent the same message (same signature) meanwhile.
  std::unordered_map<Bytes, std::pair<Bytes, std::vector<PeerId>>, BytesHash> in_validation_;
  std::uint64_t heartbeats_ = 0;
  std::deque<std::shared_ptr<PendingValidation>> validation_queue_;
  std::size_t validating_ = 0;
  asio::thread_pool validators_{1};
  std::size_t px_connecting_ = 0;

  asio::steady_timer heartbeat_timer_;
  std::mt19937_64 rng_;
  RouterStats stats_;
};

}  // namespace vrek::libp2p::pubsub
