// libp2p/pubsub/gossipsub.cpp: the thread-safe handles: each call is posted to the router on
// the io thread and waited for, bounded by a Context.
#include "libp2p/pubsub/gossipsub.hpp"

#include <asio/post.hpp>

#include <utility>

#include "core/threading.hpp"
#include "libp2p/pubsub/router.hpp"

namespace vrek::libp2p::pubsub {
namespace {

using core::ErrorCode;

// What a signed message adds to its data and topic in an RPC, at most: origin (an identity
// multihash of an Ed25519 key), seqno, signature, key, tags, lengths and the RPC's framing.
constexpr std::size_t kMessageOverhead = 256;

// Runs `fn()` on the router's io thread through the one bridge and returns its result, or
// the error of `ctx` once it is done first (or the bridge's: the io_context stopped, or no
// answer within its bound). On the io thread itself it runs in place.
template <class F>
auto on_io(Router& router, core::Context ctx, F fn) -> decltype(fn()) {
  return core::blocking::run(router.executor(), fn, std::move(ctx));
}

}  // namespace

// --- Subscription ----------------------------------------------------------------------

Subscription::~Subscription() { cancel(); }

Result<ReceivedMessage> Subscription::next(core::Context ctx) { return state_->next(std::move(ctx)); }

void Subscription::cancel() {
  // The first call does the work; later ones return here, such as the destructor's after an
  // explicit cancel().
  if (state_->cancelled.exchange(true)) return;
  // Closed on the calling thread, so a blocked next() wakes without waiting for the io thread. The
  // router drops its entry afterwards, in unsubscribe().
  state_->close(core::Error(ErrorCode::kCancelled, "subscription cancelled"));
  auto router = state_->router.lock();
  if (!router) return;
  // The posted job gets its own reference, since the Subscription may be destroyed before the job
  // runs.
  auto state = state_;
  if (router->running_in_io_thread())
    router->unsubscribe(state);
  else
    asio::post(router->executor(), [router, state] { router->unsubscribe(state); });
}

const std::string& Subscription::topic() const { return state_->topic; }

std::uint64_t Subscription::dropped() const { return state_->dropped.load(); }

// --- Topic -----------------------------------------------------------------------------

Topic::Topic(std::shared_ptr<Router> router, std::string name)
    : router_(std::move(router)), name_(std::move(name)) {}

Status Topic::publish(core::Context ctx, core::ByteSpan data) {
  if (closed_.load()) return core::fail(ErrorCode::kInvalidArgument, "topic is closed");
  if (router_->stopped()) return std::unexpected(router_->stopped_error());
  if (data.size() + name_.size() + kMessageOverhead > kMaxRpcSize)
    return core::fail(ErrorCode::kResourceExhausted, "pubsub: message too large");
  // Signing happens here, off the io thread.
  Message m = router_->make_message(name_, data);
  return on_io(*router_, std::move(ctx), [router = router_, m = std::move(m)]() mutable -> Status {
    return router->publish(std::move(m));
  });
}

Result<std::shared_ptr<Subscription>> Topic::subscribe() {
  if (closed_.load()) return core::fail(ErrorCode::kInvalidArgument, "topic is closed");
  if (router_->stopped()) return std::unexpected(router_->stopped_error());
  // The wait is bounded by the router's own context, as the caller gives none: stopping the router
  // ends it.
  auto state = on_io(*router_, router_->context(),
                     [router = router_, name = name_] { return router->subscribe(name); });
  if (!state) return std::unexpected(std::move(state).error());
  return std::make_shared<Subscription>(std::move(*state));
}

Status Topic::close() {
  if (closed_.load()) return {};
  if (router_->stopped()) {
    closed_ = true;
    return {};
  }
  Status s = on_io(*router_, router_->context(),
                   [router = router_, name = name_] { return router->close_topic(name); });
  // Set on success alone, so a close refused because of outstanding subscriptions leaves the
  // handle usable and can be tried again.
  if (s) closed_ = true;
  return s;
}

// --- GossipSub -------------------------------------------------------------------------

Result<std::shared_ptr<GossipSub>> GossipSub::create(core::Context ctx, std::shared_ptr<host::Host> host,
                                                     GossipSubConfig config) {
  if (!host) return core::fail(ErrorCode::kInvalidArgument, "pubsub: no host");
  if (auto e = ctx.err()) return std::unexpected(*e);
  // Requires d_lo <= d <= d_hi. The heartbeat asks for `d - mesh.size()` peers when the mesh is
  // below d_lo; with d under d_lo that unsigned subtraction could wrap around to a huge count.
  if (config.d_lo > config.d || config.d > config.d_hi || config.history_gossip > config.history_length ||
      config.heartbeat_interval.count() <= 0)
    return core::fail(ErrorCode::kInvalidArgument, "pubsub: inconsistent mesh parameters");
  auto router = std::make_shared<Router>(ctx, host, config);
  // start() touches the router's tables, which belong to the io thread, so it is run there and its
  // outcome waited for.
  Status started = on_io(*router, ctx, [router, host]() -> Status {
    if (host->is_closed()) return core::fail(ErrorCode::kUnavailable, "pubsub: host is closed");
    router->start();
    return {};
  });
  if (!started) {
    // Also covers a wait that `ctx` cut short while the start was still queued: this cancels the
    // router's context and queues a stop.
    router->request_stop();
    return std::unexpected(std::move(started).error());
  }
  return std::make_shared<GossipSub>(std::move(router));
}

GossipSub::~GossipSub() { router_->request_stop(); }

Result<std::shared_ptr<Topic>> GossipSub::join(const std::string& name) {
  if (router_->stopped()) return std::unexpected(router_->stopped_error());
  Status joined =
      on_io(*router_, router_->context(), [router = router_, name] { return router->join(name); });
  if (!joined) return std::unexpected(std::move(joined).error());
  return std::make_shared<Topic>(router_, name);
}

RouterStats GossipSub::stats() const {
  // The lambda's return type is spelled out as a Result because on_io() has to be able to return
  // an error through it. That error then becomes a zeroed RouterStats.
  auto s = on_io(*router_, core::Context::Background(),
                 [router = router_]() -> Result<RouterStats> { return router->stats(); });
  return s.value_or(RouterStats{});
}

std::vector<crypto::PeerId> GossipSub::mesh_peers(const std::string& topic) const {
  auto s = on_io(*router_, core::Context::Background(),
                 [router = router_, topic]() -> Result<std::vector<crypto::PeerId>> {
                   return router->mesh_peers(topic);
                 });
  return s.value_or(std::vector<crypto::PeerId>{});
}

std::vector<crypto::PeerId> GossipSub::topic_peers(const std::string& topic) const {
  auto s = on_io(*router_, core::Context::Background(),
                 [router = router_, topic]() -> Result<std::vector<crypto::PeerId>> {
                   return router->topic_peers(topic);
                 });
  return s.value_or(std::vector<crypto::PeerId>{});
}

double GossipSub::score(const crypto::PeerId& peer) const {
  auto s = on_io(*router_, core::Context::Background(),
                 [router = router_, peer]() -> Result<double> { return router->score(peer); });
  return s.value_or(0);
}

}  // namespace vrek::libp2p::pubsub
