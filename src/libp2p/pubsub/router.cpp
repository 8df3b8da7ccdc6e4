// libp2p/pubsub/router.cpp: GossipSub on the host: peers and their streams, the validation
// pipeline, mesh / fanout / gossip maintenance and the control messages.
#include "libp2p/pubsub/router.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "core/async.hpp"
#include "libp2p/multiformats/varint.hpp"

namespace vrek::libp2p::pubsub {
namespace {

using core::ErrorCode;

// Frames queued for one peer are joined into writes of up to this size.
constexpr std::size_t kMaxWriteBatch = 256 * 1024;
// Backoffs a peer asks for are capped (its PRUNE's backoff is seconds as a uint64).
constexpr std::uint64_t kMaxBackoffSeconds = 3600;
// Outbound stream: attempts to open it while the peer stays connected, and the pause between.
constexpr int kMaxOutboundAttempts = 3;
constexpr std::chrono::milliseconds kOutboundRetryDelay{200};
// Peer exchange: connections being made at once.
constexpr std::size_t kMaxPxConnecting = 16;
constexpr std::chrono::seconds kPxConnectTimeout{10};

asio::awaitable<void> refuse_stream(host::IncomingStream in) {
  in.stream->close();
  co_return;
}

std::shared_ptr<const Bytes> publish_frame(ByteSpan encoded_message) {
  Bytes rpc;
  rpc.reserve(encoded_message.size() + 8);
  append_encoded_message(rpc, encoded_message);
  return std::make_shared<const Bytes>(frame_rpc(rpc));
}

std::uint64_t load_be64(ByteSpan b) {
  std::uint64_t v = 0;
  for (std::byte x : b) v = (v << 8) | std::to_integer<std::uint64_t>(x);
  return v;
}

}  // namespace

// --- subscriptions ---------------------------------------------------------------------

bool SubscriptionState::push(ReceivedMessage m) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    const bool over_bytes =
        capacity_bytes != 0 && !queue_.empty() && queued_bytes_ + m.data.size() > capacity_bytes;
    if (queue_.size() >= capacity || over_bytes) {
      dropped.fetch_add(1);
      return false;
    }
    queued_bytes_ += m.data.size();
    queue_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

void SubscriptionState::close(core::Error why) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) closed_ = std::move(why);
  }
  cv_.notify_all();
}

Result<ReceivedMessage> SubscriptionState::next(core::Context ctx) {
  // Registered before the lock is taken: an already-done context runs the callback here.
  core::CancelRegistration wake = ctx.on_done([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ctx.done() || !queue_.empty() || closed_.has_value(); });
  if (auto e = ctx.err()) return std::unexpected(*e);
  if (!queue_.empty()) {
    ReceivedMessage m = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= m.data.size();
    return m;
  }
  return std::unexpected(*closed_);
}

// --- router ----------------------------------------------------------------------------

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
  std::size_t validating = 0;
  asio::steady_timer validation_slot;
};

struct Router::PendingValidation {
  Message message;
  Bytes id;
  std::shared_ptr<Peer> source;
};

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

Router::~Router() {
  validators_.stop();
  validators_.join();
}

core::Error Router::stopped_error() const {
  if (auto e = life_.ctx.err()) return *e;
  return core::Error(ErrorCode::kCancelled, std::string(core::kCanceledText));
}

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
  std::weak_ptr<Router> weak = weak_from_this();
  stop_on_cancel_ = life_.ctx.on_done([weak, ex = executor_] {
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) self->stop();
    });
  });
  for (std::string_view proto : {kMeshsubV11, kMeshsubV10, kFloodsub}) {
    host_->set_stream_handler(std::string(proto), [weak](host::IncomingStream in) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) return refuse_stream(std::move(in));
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
  for (const auto& conn : host_->connections()) on_connected(conn);
  core::spawn(executor_, "libp2p: gossipsub heartbeat", heartbeat_loop(), shared_from_this());
}

void Router::stop() {
  if (!started_ || shut_down_) return;
  shut_down_ = true;
  life_.cancel();
  for (std::string_view proto : {kMeshsubV11, kMeshsubV10, kFloodsub})
    host_->remove_stream_handler(std::string(proto));
  host_->unsubscribe(notifiee_);
  for (auto& [id, peer] : peers_) peer->close();
  peers_.clear();
  heartbeat_timer_.cancel();
  core::Error why = stopped_error();
  for (auto& [topic, subs] : subscriptions_)
    for (auto& s : subs) s->close(why);
  subscriptions_.clear();
  validation_queue_.clear();
}

Message Router::make_message(const std::string& topic, ByteSpan data) {
  Message m;
  m.topic = topic;
  m.data.assign(data.begin(), data.end());
  if (!config_.sign) return m;
  m.from = self_.bytes();
  std::uint64_t seqno = next_seqno_.fetch_add(1);
  m.seqno.resize(8);
  for (int i = 7; i >= 0; --i) {
    m.seqno[static_cast<std::size_t>(i)] = static_cast<std::byte>(seqno & 0xff);
    seqno >>= 8;
  }
  if (!self_.extract_public_key()) m.key = host_->key().public_key().marshal();
  Bytes input = signing_input(m);
  auto sig = host_->key().sign(input);
  m.signature.assign(sig.begin(), sig.end());
  return m;
}

// --- peers and streams -----------------------------------------------------------------

std::shared_ptr<Router::Peer> Router::ensure_peer(const PeerId& id) {
  auto it = peers_.find(id);
  if (it != peers_.end()) return it->second;
  auto peer = std::make_shared<Peer>(id, executor_, life_.ctx);
  peers_.emplace(id, peer);
  core::spawn(executor_, "libp2p: gossipsub stream", open_outbound(peer), shared_from_this());
  return peer;
}

void Router::on_connected(const std::shared_ptr<host::Connection>& conn) {
  if (stopped() || conn->remote_peer() == self_) return;
  ensure_peer(conn->remote_peer());
}

void Router::on_disconnected(const std::shared_ptr<host::Connection>& conn) {
  if (host_->connectedness(conn->remote_peer()) == host::Connectedness::kConnected) return;
  remove_peer(conn->remote_peer());
}

void Router::remove_peer(const PeerId& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  std::shared_ptr<Peer> peer = it->second;
  peers_.erase(it);
  peer->close();
  for (const std::string& t : peer->topics) {
    auto tp = topics_.find(t);
    if (tp != topics_.end()) {
      tp->second.erase(id);
      if (tp->second.empty()) topics_.erase(tp);
    }
  }
  for (auto& [t, m] : mesh_) {
    if (m.erase(id) > 0) mark_mesh_member(t, id, false);
  }
  for (auto& [t, f] : fanout_) f.erase(id);
}

bool Router::is_current(const Peer& peer) const {
  auto it = peers_.find(peer.id);
  return !peer.closed && it != peers_.end() && it->second.get() == &peer;
}

// Until our own stream is negotiated, the protocol of the peer's stream to us tells: a
// floodsub peer subscribed through it gets what we forward (queued until our stream opens).
bool Router::speaks_floodsub(const Peer& peer) {
  return peer.protocol ? *peer.protocol == PeerProtocol::kFlood : peer.inbound_flood;
}

bool Router::is_gossipsub(const Peer& peer) const {
  return peer.protocol && *peer.protocol != PeerProtocol::kFlood;
}

asio::awaitable<void> Router::open_outbound(std::shared_ptr<Peer> peer) {
  std::vector<std::string> protocols{std::string(kMeshsubV11), std::string(kMeshsubV10),
                                     std::string(kFloodsub)};
  // A stream can die with its connection while another connection to the peer lives on
  // (both sides dialled at once): the stream is opened again, a few times at most.
  for (int attempt = 0; attempt < kMaxOutboundAttempts; ++attempt) {
    if (attempt > 0) {
      Status paused = co_await core::sleep_for(peer->life.ctx, kOutboundRetryDelay * attempt);
      if (!paused) co_return;
    }
    if (!is_current(*peer)) co_return;
    auto s = co_await host_->new_stream(peer->life.ctx, peer->id, protocols);
    if (peer->closed) {
      if (s) s->stream->close();
      co_return;
    }
    if (!s) {
      // Gone, or it does not speak pubsub (then the retries fail alike).
      if (host_->connectedness(peer->id) != host::Connectedness::kConnected) break;
      continue;
    }
    peer->outbound = s->stream;
    peer->protocol = s->protocol == kMeshsubV11   ? PeerProtocol::kMeshV11
                     : s->protocol == kMeshsubV10 ? PeerProtocol::kMeshV10
                                                  : PeerProtocol::kFlood;
    // Hello: our subscriptions go first.
    Rpc hello;
    for (const auto& [topic, subs] : subscriptions_)
      if (!subs.empty()) hello.subscriptions.push_back(SubOpts{true, topic});
    if (!hello.empty()) {
      auto frame = std::make_shared<const Bytes>(frame_rpc(encode_rpc(hello)));
      peer->queued_bytes += frame->size();
      peer->queue.push_front(std::move(frame));
    }
    bool failed = co_await write_loop(peer);
    if (!failed || peer->closed) co_return;
    peer->outbound.reset();
    if (host_->connectedness(peer->id) != host::Connectedness::kConnected) break;
  }
  if (is_current(*peer)) remove_peer(peer->id);
}

void Router::send(Peer& peer, std::shared_ptr<const Bytes> frame) {
  if (peer.closed) return;
  if (peer.queue.size() >= config_.max_pending_rpcs ||
      peer.queued_bytes + frame->size() > config_.max_pending_bytes) {
    ++stats_.outbound_dropped;
    return;
  }
  peer.queued_bytes += frame->size();
  peer.queue.push_back(std::move(frame));
  peer.wake.cancel();
}

void Router::send_rpc(Peer& peer, const Rpc& rpc) {
  if (rpc.empty()) return;
  if (peer.protocol == PeerProtocol::kFlood && rpc.publish.empty() && rpc.subscriptions.empty()) return;
  if (peer.protocol == PeerProtocol::kFlood && !rpc.control.empty()) {
    Rpc plain = rpc;
    plain.control = {};
    send(peer, std::make_shared<const Bytes>(frame_rpc(encode_rpc(plain))));
    return;
  }
  send(peer, std::make_shared<const Bytes>(frame_rpc(encode_rpc(rpc))));
}

asio::awaitable<bool> Router::write_loop(std::shared_ptr<Peer> peer) {
  Bytes batch;
  while (!peer->closed) {
    if (peer->queue.empty()) {
      peer->wake.expires_at(asio::steady_timer::time_point::max());
      co_await core::wait_notified(peer->wake);
      continue;
    }
    std::shared_ptr<const Bytes> first = std::move(peer->queue.front());
    peer->queue.pop_front();
    ByteSpan out = *first;
    if (!peer->queue.empty() && first->size() < kMaxWriteBatch) {
      batch.assign(first->begin(), first->end());
      while (!peer->queue.empty() && batch.size() + peer->queue.front()->size() <= kMaxWriteBatch) {
        core::append(batch, *peer->queue.front());
        peer->queue.pop_front();
      }
      out = batch;
    }
    peer->queued_bytes -= out.size();
    Status written = co_await peer->outbound->write(out);
    if (!written) {
      ++stats_.stream_failures;
      co_return true;
    }
  }
  co_return false;
}

asio::awaitable<void> Router::serve_inbound(std::shared_ptr<Router> self, host::IncomingStream in) {
  co_await self->serve_stream(std::move(in));
}

asio::awaitable<void> Router::serve_stream(host::IncomingStream in) {
  PeerId id = in.connection->remote_peer();
  if (stopped()) {
    in.stream->close();
    co_return;
  }
  std::shared_ptr<Peer> peer = ensure_peer(id);
  // One inbound stream per peer: a new one replaces the old.
  if (peer->inbound) peer->inbound->close();
  peer->inbound = in.stream;
  peer->inbound_flood = in.protocol == kFloodsub;
  co_await read_loop(peer, in.stream);
}

asio::awaitable<void> Router::read_loop(std::shared_ptr<Peer> peer, std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  while (!peer->closed) {
    auto frame = co_await read_delimited(*stream, kMaxRpcSize);
    if (peer->closed) co_return;
    if (!frame || !*frame) {
      // A length over the bound or a broken prefix is the peer's doing; a reset or EOF is not.
      if (!frame && frame.error().code() == ErrorCode::kProtocolViolation) {
        ++stats_.rpc_refused;
        penalise_invalid(peer->id);
      }
      stream->close();
      if (peer->inbound == stream) peer->inbound.reset();
      co_return;
    }
    auto rpc = decode_rpc(**frame);
    if (!rpc) {
      ++stats_.rpc_refused;
      penalise_invalid(peer->id);
      stream->close();
      if (peer->inbound == stream) peer->inbound.reset();
      co_return;
    }
    handle_rpc(peer, std::move(*rpc));
    // Backpressure: a peer with too many messages in validation is not read from.
    while (!peer->closed && peer->validating >= config_.max_queued_per_peer) {
      peer->validation_slot.expires_at(asio::steady_timer::time_point::max());
      co_await core::wait_notified(peer->validation_slot);
    }
  }
}

void Router::penalise_invalid(const PeerId& peer) {
  ++stats_.invalid;
  scores_.invalid_message(peer);
}

// --- RPC handling ----------------------------------------------------------------------

void Router::handle_rpc(const std::shared_ptr<Peer>& peer, Rpc rpc) {
  if (stopped()) return;
  if (scores_.score(peer->id) < scores_.params().graylist_threshold) return;
  for (const SubOpts& s : rpc.subscriptions) handle_subscription(*peer, s);
  for (Message& m : rpc.publish) handle_message(peer, std::move(m));
  if (peer->protocol == PeerProtocol::kFlood) return;
  if (rpc.control.empty()) return;
  ControlMessage reply;
  std::vector<Bytes> frames;
  handle_ihave(*peer, rpc.control.ihave, reply);
  handle_iwant(*peer, rpc.control.iwant, frames);
  handle_graft(*peer, rpc.control.graft, reply);
  handle_prune(*peer, rpc.control.prune);
  for (Bytes& f : frames) send(*peer, std::make_shared<const Bytes>(std::move(f)));
  if (!reply.empty()) {
    Rpc out;
    out.control = std::move(reply);
    send_rpc(*peer, out);
  }
}

void Router::handle_subscription(Peer& peer, const SubOpts& sub) {
  if (sub.subscribe) {
    if (peer.topics.contains(sub.topic)) return;
    if (sub.topic.size() > config_.max_topic_length || peer.topics.size() >= config_.max_topics_per_peer ||
        peer.topic_bytes + sub.topic.size() > config_.max_topic_bytes_per_peer) {
      ++stats_.subscriptions_refused;
      return;
    }
    peer.topics.insert(sub.topic);
    peer.topic_bytes += sub.topic.size();
    topics_[sub.topic].insert(peer.id);
    return;
  }
  if (peer.topics.erase(sub.topic) == 0) return;
  peer.topic_bytes -= sub.topic.size();
  auto tp = topics_.find(sub.topic);
  if (tp != topics_.end()) {
    tp->second.erase(peer.id);
    if (tp->second.empty()) topics_.erase(tp);
  }
  if (auto m = mesh_.find(sub.topic); m != mesh_.end() && m->second.erase(peer.id) > 0)
    mark_mesh_member(sub.topic, peer.id, false);
  if (auto f = fanout_.find(sub.topic); f != fanout_.end()) f->second.erase(peer.id);
}

void Router::handle_message(const std::shared_ptr<Peer>& peer, Message m) {
  auto subs = subscriptions_.find(m.topic);
  if (subs == subscriptions_.end() || subs->second.empty()) return;
  Bytes id = message_id(m);
  if (seen_.contains(id)) {
    ++stats_.duplicates;
    return;
  }
  if (m.from == self_.bytes()) return;  // our own message coming back
  if (validation_queue_.size() >= config_.validation_queue_size) {
    ++stats_.validation_dropped;
    return;
  }
  ++peer->validating;
  auto pending = std::make_shared<PendingValidation>(PendingValidation{std::move(m), std::move(id), peer});
  if (validating_ == 0 && validation_queue_.empty()) {
    // Nothing ahead of it: checked here at once, which saves two thread hops of latency
    // (one Ed25519 verification, as a Noise handshake does on this thread too). Under load
    // the checks go to the validation thread, so that reading goes on meanwhile.
    ++validating_;
    core::Status verdict = verify_message(pending->message, config_.strict_verify);
    finish_validation(std::move(pending), std::move(verdict));
    return;
  }
  validation_queue_.push_back(std::move(pending));
  dispatch_validation();
}

void Router::dispatch_validation() {
  while (!validation_queue_.empty() && validating_ < config_.validation_throttle) {
    std::shared_ptr<PendingValidation> pending = std::move(validation_queue_.front());
    validation_queue_.pop_front();
    ++validating_;
    std::weak_ptr<Router> weak = weak_from_this();
    bool strict = config_.strict_verify;
    asio::post(validators_, [pending, weak, strict, ex = executor_]() mutable {
      core::Status verdict = verify_message(pending->message, strict);
      asio::post(ex, [pending = std::move(pending), weak, verdict = std::move(verdict)]() mutable {
        if (auto self = weak.lock()) self->finish_validation(std::move(pending), std::move(verdict));
      });
    });
  }
}

void Router::finish_validation(std::shared_ptr<PendingValidation> pending, core::Status verdict) {
  --validating_;
  Peer& source = *pending->source;
  if (source.validating-- == config_.max_queued_per_peer) source.validation_slot.cancel();
  dispatch_validation();
  if (stopped()) return;
  if (!verdict) {
    penalise_invalid(source.id);
    return;
  }
  if (seen_.contains(pending->id)) {
    ++stats_.duplicates;
    return;
  }
  accept_message(pending->id, std::move(pending->message), source.id);
}

void Router::accept_message(const Bytes& id, Message m, const PeerId& received_from) {
  Clock::time_point now = Clock::now();
  seen_.add(id, now);
  promises_.erase(id);
  CachedMessage cached{m.topic, std::make_shared<const Bytes>(encode_message(m))};
  mcache_.put(id, cached);
  bool own = received_from == self_;
  PeerId origin = self_;
  if (!own) {
    auto o = crypto::PeerId::from_bytes(m.from);
    if (o) origin = std::move(*o);
  }
  if (auto subs = subscriptions_.find(m.topic); subs != subscriptions_.end()) {
    for (auto& s : subs->second) {
      ReceivedMessage rm;
      rm.data = m.data;
      rm.from = origin;
      rm.seqno = m.seqno.size() == 8 ? load_be64(m.seqno) : 0;
      rm.topic = m.topic;
      rm.received_from = received_from;
      s->push(std::move(rm));
    }
    ++stats_.delivered;
  }
  forward(cached, m.topic, received_from, origin, own);
}

void Router::forward(const CachedMessage& cached, const std::string& topic, const PeerId& source,
                     const PeerId& origin, bool own) {
  std::vector<Peer*> targets;
  auto add = [&](const PeerId& id) {
    if (id == source || id == origin) return;
    // A peer whose stream is still being opened gets the frame once it is.
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    Peer* p = it->second.get();
    if (std::find(targets.begin(), targets.end(), p) == targets.end()) targets.push_back(p);
  };
  auto tp = topics_.find(topic);
  if (own && config_.flood_publish) {
    if (tp != topics_.end())
      for (const PeerId& id : tp->second)
        if (scores_.score(id) >= scores_.params().publish_threshold) add(id);
  } else {
    if (tp != topics_.end())
      for (const PeerId& id : tp->second) {
        auto it = peers_.find(id);
        if (it != peers_.end() && speaks_floodsub(*it->second) &&
            scores_.score(id) >= scores_.params().publish_threshold)
          add(id);
      }
    if (auto m = mesh_.find(topic); m != mesh_.end()) {
      for (const PeerId& id : m->second) add(id);
    } else if (auto f = fanout_.find(topic); f != fanout_.end()) {
      for (const PeerId& id : f->second) add(id);
    }
  }
  if (targets.empty()) return;
  std::shared_ptr<const Bytes> frame = publish_frame(*cached.encoded);
  for (Peer* p : targets) send(*p, frame);
}

void Router::handle_ihave(Peer& peer, const std::vector<ControlIHave>& ihave, ControlMessage& reply) {
  if (ihave.empty()) return;
  if (scores_.score(peer.id) < scores_.params().gossip_threshold) {
    stats_.ihave_ignored += ihave.size();
    return;
  }
  // Every ID read counts against the heartbeat's budget, wanted or not, and the IDs already
  // picked are looked up by hash: an IHAVE of copies costs what its size says.
  std::vector<Bytes> wanted;
  std::unordered_set<std::string_view> picked;
  for (const ControlIHave& h : ihave) {
    if (++peer.ihave_received > config_.max_ihave_messages || peer.ids_asked >= config_.max_ihave_length ||
        peer.ids_read >= config_.max_ihave_read) {
      ++stats_.ihave_ignored;
      continue;
    }
    if (!mesh_.contains(h.topic)) continue;
    for (const Bytes& id : h.message_ids) {
      if (peer.ids_asked + wanted.size() >= config_.max_ihave_length) break;
      if (peer.ids_read++ >= config_.max_ihave_read) break;
      if (seen_.contains(id) || promises_.contains(id)) continue;
      if (!picked.insert(core::as_chars(id)).second) continue;
      wanted.push_back(id);
    }
  }
  if (wanted.empty()) return;
  peer.ids_asked += wanted.size();
  // One promise per request (as go): the peer must deliver it in time.
  std::uniform_int_distribution<std::size_t> pick(0, wanted.size() - 1);
  promises_.emplace(wanted[pick(rng_)], std::make_pair(peer.id, Clock::now() + config_.iwant_followup_time));
  reply.iwant.push_back(ControlIWant{std::move(wanted)});
}

void Router::handle_iwant(Peer& peer, const std::vector<ControlIWant>& iwant, std::vector<Bytes>& frames) {
  if (iwant.empty()) return;
  if (scores_.score(peer.id) < scores_.params().gossip_threshold) {
    for (const auto& w : iwant) stats_.iwant_refused += w.message_ids.size();
    return;
  }
  Bytes rpc;
  for (const ControlIWant& w : iwant) {
    for (const Bytes& id : w.message_ids) {
      auto [msg, count] = mcache_.get_for_peer(id, peer.id);
      if (!msg || count > config_.gossip_retransmission) {
        ++stats_.iwant_refused;
        continue;
      }
      if (!rpc.empty() && rpc.size() + msg->encoded->size() + 16 > kMaxRpcSize) {
        frames.push_back(frame_rpc(rpc));
        rpc.clear();
      }
      append_encoded_message(rpc, *msg->encoded);
      ++stats_.iwant_served;
    }
  }
  if (!rpc.empty()) frames.push_back(frame_rpc(rpc));
}

void Router::handle_graft(Peer& peer, const std::vector<ControlGraft>& graft, ControlMessage& reply) {
  Clock::time_point now = Clock::now();
  for (const ControlGraft& g : graft) {
    auto mesh = mesh_.find(g.topic);
    if (mesh == mesh_.end()) continue;  // not our topic: ignored
    if (mesh->second.contains(peer.id)) continue;
    auto& backoffs = backoff_[g.topic];
    auto b = backoffs.find(peer.id);
    if (b != backoffs.end() && b->second > now) {
      // GRAFT under backoff; sooner than the flood threshold after the PRUNE counts twice.
      scores_.behaviour_penalty(peer.id);
      if (b->second - config_.prune_backoff + config_.graft_flood_threshold > now)
        scores_.behaviour_penalty(peer.id);
      ++stats_.graft_refused;
      add_backoff(g.topic, peer.id, config_.prune_backoff);
      reply.prune.push_back(make_prune(peer, g.topic, false, false));
      continue;
    }
    if (scores_.score(peer.id) < 0 || mesh->second.size() >= config_.d_hi) {
      ++stats_.graft_refused;
      bool px = scores_.score(peer.id) >= 0;
      add_backoff(g.topic, peer.id, config_.prune_backoff);
      reply.prune.push_back(make_prune(peer, g.topic, px, false));
      continue;
    }
    mesh->second.insert(peer.id);
    mark_mesh_member(g.topic, peer.id, true);
  }
}

void Router::handle_prune(Peer& peer, const std::vector<ControlPrune>& prune) {
  for (const ControlPrune& p : prune) {
    auto mesh = mesh_.find(p.topic);
    if (mesh == mesh_.end()) continue;
    if (mesh->second.erase(peer.id) > 0) mark_mesh_member(p.topic, peer.id, false);
    std::uint64_t secs = p.backoff.value_or(0);
    Clock::duration backoff = secs == 0
                                  ? Clock::duration(config_.prune_backoff)
                                  : Clock::duration(std::chrono::seconds(std::min(secs, kMaxBackoffSeconds)));
    add_backoff(p.topic, peer.id, backoff);
    if (config_.do_px && !p.peers.empty() && scores_.score(peer.id) >= scores_.params().accept_px_threshold)
      connect_px(p.peers);
  }
}

void Router::connect_px(const std::vector<PeerInfo>& px) {
  std::size_t taken = 0;
  for (const PeerInfo& info : px) {
    if (taken == config_.prune_peers || px_connecting_ >= kMaxPxConnecting) break;
    auto id = crypto::PeerId::from_bytes(info.peer_id);
    if (!id || *id == self_ || peers_.contains(*id)) continue;
    if (host_->connectedness(*id) == host::Connectedness::kConnected) continue;
    ++taken;
    ++px_connecting_;
    // The signed peer record is not read: addresses come from what the peer store knows.
    core::spawn(executor_, "libp2p: gossipsub peer exchange", connect_px_peer(std::move(*id)),
                shared_from_this());
  }
}

asio::awaitable<void> Router::connect_px_peer(PeerId peer) {
  std::vector<multiaddr::Multiaddr> none;
  auto connecting = host_->connect(life_.ctx, peer, none);
  Status connected = co_await core::with_timeout(life_.ctx, kPxConnectTimeout, std::move(connecting));
  (void)connected;  // a peer we have no address for, or that is gone, is simply not joined
  --px_connecting_;
}

ControlPrune Router::make_prune(const Peer& peer, const std::string& topic, bool px, bool unsubscribe) {
  ControlPrune prune;
  prune.topic = topic;
  if (peer.protocol != PeerProtocol::kMeshV11) return prune;
  prune.backoff =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     unsubscribe ? config_.unsubscribe_backoff : config_.prune_backoff)
                                     .count());
  if (!px || !config_.do_px) return prune;
  std::unordered_set<PeerId> exclude{peer.id};
  for (const PeerId& id : select_peers(topic, exclude, 0, false, config_.prune_peers))
    prune.peers.push_back(PeerInfo{id.bytes(), {}});
  return prune;
}

void Router::add_backoff(const std::string& topic, const PeerId& peer, Clock::duration d) {
  Clock::time_point until = Clock::now() + d;
  auto& slot = backoff_[topic][peer];
  slot = std::max(slot, until);
}

bool Router::in_backoff(const std::string& topic, const PeerId& peer, Clock::time_point now) const {
  auto t = backoff_.find(topic);
  if (t == backoff_.end()) return false;
  auto b = t->second.find(peer);
  return b != t->second.end() && b->second > now;
}

std::vector<PeerId> Router::shuffled(std::vector<PeerId> v) {
  std::shuffle(v.begin(), v.end(), rng_);
  return v;
}

std::vector<PeerId> Router::select_peers(const std::string& topic, const std::unordered_set<PeerId>& exclude,
                                         double min_score, bool respect_backoff, std::size_t count) {
  std::vector<PeerId> candidates;
  auto tp = topics_.find(topic);
  if (tp == topics_.end()) return candidates;
  Clock::time_point now = Clock::now();
  for (const PeerId& id : tp->second) {
    auto p = peers_.find(id);
    if (p == peers_.end() || !is_gossipsub(*p->second) || exclude.contains(id) ||
        scores_.score(id) < min_score)
      continue;
    if (respect_backoff && in_backoff(topic, id, now)) continue;
    candidates.push_back(id);
  }
  candidates = shuffled(std::move(candidates));
  if (candidates.size() > count) candidates.resize(count);
  return candidates;
}

// --- topics ----------------------------------------------------------------------------

Status Router::join(const std::string& topic) {
  if (stopped()) return std::unexpected(stopped_error());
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
  if (subs.size() == 1) {
    announce(topic, true);
    join_mesh(topic);
  }
  return sub;
}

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
  announce(sub->topic, false);
  leave_mesh(sub->topic);
}

void Router::announce(const std::string& topic, bool subscribe) {
  Rpc rpc;
  rpc.subscriptions.push_back(SubOpts{subscribe, topic});
  auto frame = std::make_shared<const Bytes>(frame_rpc(encode_rpc(rpc)));
  for (auto& [id, peer] : peers_)
    if (peer->protocol) send(*peer, frame);
}

void Router::join_mesh(const std::string& topic) {
  if (mesh_.contains(topic)) return;
  Clock::time_point now = Clock::now();
  std::unordered_set<PeerId> mesh;
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const PeerId& id : f->second)
      if (scores_.score(id) >= 0 && !in_backoff(topic, id, now)) mesh.insert(id);
    fanout_.erase(f);
    last_publish_.erase(topic);
  }
  if (mesh.size() < config_.d)
    for (const PeerId& id : select_peers(topic, mesh, 0, true, config_.d - mesh.size())) mesh.insert(id);
  for (const PeerId& id : mesh) {
    Rpc rpc;
    rpc.control.graft.push_back(ControlGraft{topic});
    send_rpc(*peers_.at(id), rpc);
    mark_mesh_member(topic, id, true);
  }
  mesh_.emplace(topic, std::move(mesh));
}

void Router::mark_mesh_member(const std::string& topic, const PeerId& peer, bool member) {
  // The host's connection manager never trims a mesh member's connection.
  std::string tag = "gossipsub-mesh:" + topic;
  if (member) {
    host_->protect(peer, std::move(tag));
  } else {
    host_->unprotect(peer, tag);
  }
}

void Router::leave_mesh(const std::string& topic) {
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return;
  for (const PeerId& id : m->second) {
    mark_mesh_member(topic, id, false);
    auto p = peers_.find(id);
    if (p == peers_.end()) continue;
    Rpc rpc;
    rpc.control.prune.push_back(make_prune(*p->second, topic, true, true));
    send_rpc(*p->second, rpc);
    add_backoff(topic, id, config_.unsubscribe_backoff);
  }
  mesh_.erase(m);
}

Status Router::publish(Message m) {
  if (stopped()) return std::unexpected(stopped_error());
  if (!joined_.contains(m.topic)) return core::fail(ErrorCode::kInvalidArgument, "topic is closed");
  if (!mesh_.contains(m.topic)) {
    // Not subscribed: keep a fanout of the topic for gossip (and for publishing when flood
    // publishing is off).
    last_publish_[m.topic] = Clock::now();
    auto& fanout = fanout_[m.topic];
    if (fanout.size() < config_.d)
      for (const PeerId& id : select_peers(m.topic, fanout, scores_.params().publish_threshold, false,
                                           config_.d - fanout.size()))
        fanout.insert(id);
  }
  Bytes id = message_id(m);
  accept_message(id, std::move(m), self_);
  return {};
}

// --- heartbeat -------------------------------------------------------------------------

asio::awaitable<void> Router::heartbeat_loop() {
  auto self = shared_from_this();
  heartbeat_timer_.expires_after(config_.heartbeat_initial_delay);
  for (;;) {
    auto [ec] = co_await heartbeat_timer_.async_wait(core::use_tuple);
    if (ec || stopped()) co_return;
    heartbeat_timer_.expires_at(heartbeat_timer_.expiry() + config_.heartbeat_interval);
    heartbeat();
  }
}

void Router::emit_gossip(const std::string& topic, const std::unordered_set<PeerId>& exclude,
                         std::map<PeerId, ControlMessage>& control) {
  std::vector<Bytes> ids = mcache_.gossip_ids(topic);
  if (ids.empty()) return;
  std::vector<PeerId> candidates =
      select_peers(topic, exclude, scores_.params().gossip_threshold, false, SIZE_MAX);
  std::size_t target = std::max(
      config_.d_lazy,
      static_cast<std::size_t>(std::ceil(config_.gossip_factor * static_cast<double>(candidates.size()))));
  if (candidates.size() > target) candidates.resize(target);
  for (const PeerId& id : candidates) {
    std::vector<Bytes> announce = ids;
    if (announce.size() > config_.max_ihave_length) {
      std::shuffle(announce.begin(), announce.end(), rng_);
      announce.resize(config_.max_ihave_length);
    }
    control[id].ihave.push_back(ControlIHave{topic, std::move(announce)});
  }
}

void Router::heartbeat() {
  Clock::time_point now = Clock::now();
  std::map<PeerId, ControlMessage> control;
  for (auto& [id, peer] : peers_) {
    peer->ihave_received = 0;
    peer->ids_read = 0;
    peer->ids_asked = 0;
  }
  // Broken IWANT promises.
  for (auto it = promises_.begin(); it != promises_.end();) {
    if (it->second.second <= now) {
      scores_.behaviour_penalty(it->second.first);
      it = promises_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [topic, mesh] : mesh_) {
    // Peers that fell below zero leave the mesh.
    for (auto it = mesh.begin(); it != mesh.end();) {
      auto p = peers_.find(*it);
      if (p == peers_.end()) {
        mark_mesh_member(topic, *it, false);
        it = mesh.erase(it);
      } else if (scores_.score(*it) < 0) {
        control[*it].prune.push_back(make_prune(*p->second, topic, false, false));
        add_backoff(topic, *it, config_.prune_backoff);
        mark_mesh_member(topic, *it, false);
        it = mesh.erase(it);
      } else {
        ++it;
      }
    }
    if (mesh.size() < config_.d_lo)
      for (const PeerId& id : select_peers(topic, mesh, 0, true, config_.d - mesh.size())) {
        mesh.insert(id);
        mark_mesh_member(topic, id, true);
        control[id].graft.push_back(ControlGraft{topic});
      }
    if (mesh.size() > config_.d_hi) {
      std::vector<PeerId> members = shuffled(std::vector<PeerId>(mesh.begin(), mesh.end()));
      for (std::size_t i = config_.d; i < members.size(); ++i) {
        mesh.erase(members[i]);
        mark_mesh_member(topic, members[i], false);
        control[members[i]].prune.push_back(make_prune(*peers_.at(members[i]), topic, true, false));
        add_backoff(topic, members[i], config_.prune_backoff);
      }
    }
    emit_gossip(topic, mesh, control);
  }
  // Fanout: expire, drop peers gone or below the publish threshold, refill.
  for (auto it = fanout_.begin(); it != fanout_.end();) {
    auto lp = last_publish_.find(it->first);
    if (lp == last_publish_.end() || lp->second + config_.fanout_ttl < now) {
      last_publish_.erase(it->first);
      it = fanout_.erase(it);
      continue;
    }
    auto& fanout = it->second;
    auto tp = topics_.find(it->first);
    for (auto f = fanout.begin(); f != fanout.end();) {
      if (tp == topics_.end() || !tp->second.contains(*f) ||
          scores_.score(*f) < scores_.params().publish_threshold)
        f = fanout.erase(f);
      else
        ++f;
    }
    if (fanout.size() < config_.d)
      for (const PeerId& id : select_peers(it->first, fanout, scores_.params().publish_threshold, false,
                                           config_.d - fanout.size()))
        fanout.insert(id);
    emit_gossip(it->first, fanout, control);
    ++it;
  }
  for (auto& [id, c] : control) {
    auto p = peers_.find(id);
    if (p == peers_.end()) continue;
    Rpc rpc;
    rpc.control = std::move(c);
    send_rpc(*p->second, rpc);
  }
  // Expired backoffs, seen IDs and the oldest cache window go; scores decay.
  for (auto t = backoff_.begin(); t != backoff_.end();) {
    std::erase_if(t->second, [&](const auto& entry) { return entry.second <= now; });
    t = t->second.empty() ? backoff_.erase(t) : std::next(t);
  }
  seen_.sweep(now);
  mcache_.shift();
  scores_.decay([this](const PeerId& id) { return peers_.contains(id); });
}

// --- figures ---------------------------------------------------------------------------

RouterStats Router::stats() const {
  RouterStats s = stats_;
  s.peers = peers_.size();
  s.seen_cache = seen_.size();
  s.message_cache = mcache_.size();
  return s;
}

std::vector<PeerId> Router::mesh_peers(const std::string& topic) const {
  auto m = mesh_.find(topic);
  if (m == mesh_.end()) return {};
  return std::vector<PeerId>(m->second.begin(), m->second.end());
}

std::vector<PeerId> Router::topic_peers(const std::string& topic) const {
  auto t = topics_.find(topic);
  if (t == topics_.end()) return {};
  return std::vector<PeerId>(t->second.begin(), t->second.end());
}

}  // namespace vrek::libp2p::pubsub
