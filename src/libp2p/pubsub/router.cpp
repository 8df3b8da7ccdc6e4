// libp2p/pubsub/router.cpp: the router's life (start, stop), our own messages, topics and
// subscriptions, and its figures.
#include "libp2p/pubsub/router_internal.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <utility>

#include "core/async.hpp"

namespace vrek::libp2p::pubsub {

namespace {

using core::ErrorCode;

// Closes a stream that arrives once the router is gone. The stream handler below returns this
// coroutine in place of serve_inbound, so the remote side isn't left waiting on an open stream.
asio::awaitable<void> refuse_stream(host::IncomingStream in) {
  in.stream->close();
  co_return;
}

}  // namespace

// `host` is moved into host_, so the later initialisers read host_, relying on its being declared
// before executor_, self_ and heartbeat_timer_. Sequence numbers start at the wall clock in
// nanoseconds, which keeps them above those of an earlier run as long as the clock has not gone
// back.
Router::Router(core::Context ctx, std::shared_ptr<host::Host> host, GossipSubConfig config)
    : life_(core::WithCancel(ctx)),
      host_(std::move(host)),
      executor_(host_->get_executor()),
      config_(config),
      self_(host_->id()),
      next_seqno_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count())),
      mcache_(config.history_length, config.history_gossip),
      seen_(config.seen_ttl),
      heartbeat_timer_(executor_),
      rng_(std::random_device{}()) {}

// Joining here, before members are destroyed, means a validation still running on the pool has
// ended before the state goes away.
Router::~Router() {
  validators_.stop();
  validators_.join();
}

// While the context has no error yet, callers still get a kCancelled error.
core::Error Router::stopped_error() const {
  if (auto e = life_.ctx.err()) return *e;
  return core::Error(ErrorCode::kCancelled, std::string(core::kCanceledText));
}

// Cancelling first makes stopped() true at once on every thread, while the cleanup waits its turn
// on the io thread. The posted lambda holds a shared_ptr, so the router outlives its last handle
// until stop() has run.
void Router::request_stop() {
  life_.cancel();
  auto self = shared_from_this();
  if (running_in_io_thread())
    stop();
  else
    asio::post(executor_, [self] { self->stop(); });
}

void Router::start() {
  started_ = true;
  // The callbacks given to the host and the context hold the router weakly; strong references
  // would keep it alive for as long as they stay registered.
  std::weak_ptr<Router> weak = weak_from_this();
  stop_on_cancel_ = life_.ctx.on_done([weak, ex = executor_] {
    // Cancellation can come from any thread, so stop() is posted rather than called.
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) self->stop();
    });
  });
  for (std::string_view proto : {kMeshsubV12, kMeshsubV11, kMeshsubV10, kFloodsub}) {
    host_->set_stream_handler(std::string(proto), [weak](host::IncomingStream in) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) return refuse_stream(std::move(in));
      // The lambda is no coroutine itself: it passes the router as a parameter, which
      // serve_inbound's own frame then keeps alive.
      return serve_inbound(std::move(self), std::move(in));
    });
  }
  host::Notifiee n;
  n.connected = [weak](const std::shared_ptr<host::Connection>& c) {
    if (auto self = weak.lock()) self->on_connected(c);
  };
  n.disconnected = [weak](const std::shared_ptr<host::Connection>& c) {
    if (auto self = weak.lock()) self->on_disconnected(c);
  };
  notifiee_ = host_->subscribe(std::move(n));
  // Connections made before the subscription above raise no event, so they are fed through the
  // same path by hand.
  for (const auto& conn : host_->connections()) on_connected(conn);
  core::spawn(executor_, "libp2p: gossipsub heartbeat", heartbeat_loop(), shared_from_this());
}

void Router::stop() {
  // Both request_stop() and the cancellation callback can lead here; the second arrival returns,
  // as does a stop before start().
  if (!started_ || shut_down_) return;
  shut_down_ = true;
  life_.cancel();
  for (std::string_view proto : {kMeshsubV12, kMeshsubV11, kMeshsubV10, kFloodsub})
    host_->remove_stream_handler(std::string(proto));
  host_->unsubscribe(notifiee_);
  for (auto& [id, peer] : peers_) peer->close();
  peers_.clear();
  heartbeat_timer_.cancel();
  // Read after the cancel above, so subscribers waiting in next() get the context's own error.
  core::Error why = stopped_error();
  for (auto& [topic, subs] : subscriptions_)
    for (auto& s : subs) s->close(why);
  subscriptions_.clear();
  validation_queue_.clear();
  in_validation_.clear();
}

Message Router::make_message(const std::string& topic, ByteSpan data) {
  Message m;
  m.topic = topic;
  m.data.assign(data.begin(), data.end());
  // Unsigned messages leave here with origin, seqno, key and signature empty.
  if (!config_.sign) return m;
  m.from = self_.bytes();
  // Atomic because publishers sign on their own threads; each gets a distinct number.
  std::uint64_t seqno = next_seqno_.fetch_add(1);
  m.seqno.resize(8);
  // Big-endian, filled from the last byte: 0x0102 gives six zero bytes, then 01, 02.
  for (int i = 7; i >= 0; --i) {
    m.seqno[static_cast<std::size_t>(i)] = static_cast<std::byte>(seqno & 0xff);
    seqno >>= 8;
  }
  // The key travels along only when receivers can't recover it from the peer ID.
  if (!self_.extract_public_key()) m.key = host_->key().public_key().marshal();
  Bytes input = signing_input(m);
  auto sig = host_->key().sign(input);
  m.signature.assign(sig.begin(), sig.end());
  return m;
}

Status Router::join(const std::string& topic) {
  if (stopped()) return std::unexpected(stopped_error());
  // The set allows one open handle per name; a second join fails until close_topic() erases it.
  if (!joined_.insert(topic).second) return core::fail(ErrorCode::kInvalidArgument, "topic already exists");
  return {};
}

Status Router::close_topic(const std::string& topic) {
  auto subs = subscriptions_.find(topic);
  if (subs != subscriptions_.end() && !subs->second.empty())
    return core::fail(ErrorCode::kInvalidArgument, "cannot close topic: outstanding subscriptions");
  joined_.erase(topic);
  fanout_.erase(topic);
  last_publish_.erase(topic);
  return {};
}

Result<std::shared_ptr<SubscriptionState>> Router::subscribe(const std::string& topic) {
  if (stopped()) return std::unexpected(stopped_error());
  auto sub = std::make_shared<SubscriptionState>(topic, config_.subscription_buffer,
                                                 config_.subscription_buffer_bytes, weak_from_this());
  auto& subs = subscriptions_[topic];
  subs.push_back(sub);
  // Only the first subscription to a topic announces it and builds the mesh; later ones share
  // both. unsubscribe() mirrors this when the last one goes.
  if (subs.size() == 1) {
    announce(topic, true);
    join_mesh(topic);
  }
  return sub;
}

// Closing comes first, so waiters end even if stop() has already emptied the table.
void Router::unsubscribe(const std::shared_ptr<SubscriptionState>& sub) {
  sub->close(core::Error(ErrorCode::kCancelled, "subscription cancelled"));
  auto it = subscriptions_.find(sub->topic);
  if (it == subscriptions_.end()) return;
  auto& subs = it->second;
  auto pos = std::find(subs.begin(), subs.end(), sub);
  if (pos == subs.end()) return;
  subs.erase(pos);
  if (!subs.empty()) return;
  subscriptions_.erase(it);
  // sub->topic belongs to the subscription, so it stays valid after the map entry is erased.
  announce(sub->topic, false);
  leave_mesh(sub->topic);
}

void Router::announce(const std::string& topic, bool subscribe) {
  Rpc rpc;
  rpc.subscriptions.push_back(SubOpts{subscribe, topic});
  // Encoded once; every peer's queue shares the same frame.
  auto frame = std::make_shared<const Bytes>(frame_rpc(encode_rpc(rpc)));
  for (auto& [id, peer] : peers_)
    if (peer->protocol) send(*peer, frame);
}

// `m` stays intact on each return before accept_message(), so a caller told `full` can try again
// with it. Each attempt runs the topic validator again.
Status Router::publish(Message& m, bool partial, bool& full) {
  full = false;
  if (stopped()) return std::unexpected(stopped_error());
  if (!joined_.contains(m.topic)) return core::fail(ErrorCode::kInvalidArgument, "topic is closed");
  if (auto v = topic_validators_.find(m.topic); v != topic_validators_.end()) {
    Validation verdict = (*v->second)(detail::received_message(m, self_, self_));
    if (verdict == Validation::kReject)
      return core::fail(ErrorCode::kInvalidArgument, "pubsub: message rejected by the topic validator");
    if (verdict == Validation::kIgnore)
      return core::fail(ErrorCode::kInvalidArgument, "pubsub: message ignored by the topic validator");
  }
  if (!mesh_.contains(m.topic)) {
    // Not subscribed: keep a fanout of the topic for gossip (and for publishing when flood
    // publishing is off).
    last_publish_[m.topic] = Clock::now();
    auto& fanout = fanout_[m.topic];
    // Tops the fanout up to d: with d = 6 and 4 peers present, 2 more are requested. Passing the
    // fanout as the exclusion set keeps present peers from being picked again.
    if (fanout.size() < config_.d)
      for (const PeerId& id : select_peers(m.topic, fanout, scores_.params().publish_threshold, false,
                                           config_.d - fanout.size()))
        fanout.insert(id);
  }
  // The frame's size at most: the fields, a tag and length for each and for the message, and
  // the RPC's length prefix.
  const std::size_t frame_bytes =
      m.data.size() + m.topic.size() + m.from.size() + m.seqno.size() + m.signature.size() + m.key.size() + 64;
  std::vector<Peer*> targets = forward_targets(m.topic, self_, self_, true);
  std::size_t without_room = 0;
  for (const Peer* p : targets) without_room += has_room(*p, frame_bytes) ? 0 : 1;
  if (without_room > 0 && !partial) {
    full = true;
    return core::fail(ErrorCode::kResourceExhausted, "pubsub: outbound queues full");
  }
  // Computed before the call because `m` is moved from in the same argument list.
  Bytes id = message_id(m);
  accept_message(id, std::move(m), self_);
  // The message has been accepted by now, so this error reports a partial send, not a refusal.
  if (without_room > 0)
    return core::fail(ErrorCode::kResourceExhausted,
                      "pubsub: outbound queues full: not sent to " + std::to_string(without_room) + " of " +
                          std::to_string(targets.size()) + " peers");
  return {};
}

RouterStats Router::stats() const {
  // Counters are copied; the three sizes are read from the live containers at the time of the
  // call.
  RouterStats s = stats_;
  s.peers = peers_.size();
  s.seen_cache = seen_.size();
  s.message_cache = mcache_.size();
  return s;
}

std::vector<PeerId> Router::mesh_peers(const std::string& topic) const {
  auto m = mesh_.find(topic);
  // A topic without a mesh yields an empty list, and find() adds no entry for it.
  if (m == mesh_.end()) return {};
  return std::vector<PeerId>(m->second.begin(), m->second.end());
}

std::vector<PeerId> Router::topic_peers(const std::string& topic) const {
  auto t = topics_.find(topic);
  if (t == topics_.end()) return {};
  return std::vector<PeerId>(t->second.begin(), t->second.end());
}

}  // namespace vrek::libp2p::pubsub
