// messaging/pubsub.cpp: creation, the receive loops and their lines, publishing, close.
#include "messaging/pubsub.hpp"

#include <mutex>
#include <utility>

#include "core/output.hpp"
#include "core/time.hpp"
#include "metrics/instruments.hpp"

namespace vrek::messaging {

using libp2p::crypto::PeerId;
namespace gossip = libp2p::pubsub;

namespace {
// Without a pool from main: a wait on each subscription, and the handler.
constexpr std::size_t kOwnWorkers = 3;
}  // namespace

// Owned by the receive loops and by the PubSub; freed on the io thread when the last loop
// ends (or with the PubSub, after the loops).
struct PubSub::Receiver {
  Receiver(PeerId self_id, core::Context context) : self(std::move(self_id)), ctx(std::move(context)) {}
  const PeerId self;
  const core::Context ctx;
  std::shared_ptr<core::WorkerPool> workers;
  std::shared_ptr<gossip::Subscription> vrekSub, corvelleSub;
  std::mutex handler_mutex;
  MessageHandler handler;  // guarded by handler_mutex
};

namespace {

// A peer must not speak for another: an envelope that names a sender has to name the identity
// that signed the gossip message. One that names none is printed with its sender unknown.
bool names_signed_origin(const Message& m, const PeerId& origin) {
  if (m.From.empty()) return true;
  auto named = PeerId::parse(m.From);
  return named && *named == origin;
}

void printVrekMessage(const Message& m, const PeerId& receivedFrom) {
  core::printf("🐝 Vrek [{}] from {}: {}\n", escape_controls(m.Type), receivedFrom.short_text(),
               render_data(m.Data));
}

void printCorvelleMessage(const Message& m, const PeerId& receivedFrom) {
  core::printf("🎯 Default Corvelle Handler [{}] from {}: {}\n", escape_controls(m.Type),
               receivedFrom.short_text(), render_data(m.Data));
}

// A meta-discussion message goes to the handler when one is set (on a worker, waited for, so
// that one is handled at a time), else to the default line.
asio::awaitable<core::Status> dispatchCorvelleMessage(std::shared_ptr<PubSub::Receiver> r, Message m,
                                                      PeerId from) {
  MessageHandler handler;
  {
    std::lock_guard lock(r->handler_mutex);
    handler = r->handler;
  }
  if (!handler) {
    printCorvelleMessage(m, from);
    co_return core::Status{};
  }
  // Named: g++ 12 mishandles class temporaries that live across a suspension.
  auto call = [handler = std::move(handler), m = std::move(m), from = std::move(from)](const core::Context&) {
    handler(m, from);
  };
  co_return co_await r->workers->run(r->ctx, std::move(call));
}

// Takes messages until the context ends; each one that is not our own, decodes, and names its
// signed origin as sender (or none) is printed or dispatched. `label` is "Vrek" or "Corvelle".
asio::awaitable<core::Status> receive(std::shared_ptr<PubSub::Receiver> r,
                                      std::shared_ptr<gossip::Subscription> sub, std::string label,
                                      metrics::Channel channel) {
  auto& counts = metrics::instruments().topic(channel);
  for (;;) {
    auto take = [sub](const core::Context& ctx) { return sub->next(ctx); };
    auto received = co_await r->workers->run(r->ctx, std::move(take));
    if (!received) {
      if (r->ctx.done()) co_return core::Status{};
      // The pool stopped at shutdown: nothing more can be taken.
      if (received.error().code() == core::ErrorCode::kUnavailable)
        co_return std::unexpected(received.error());
      core::printf("❌ Error receiving {} message: {}\n", label, received.error().text());
      continue;
    }
    // Exactly our own publications come back with our own identity as the neighbour.
    if (received->received_from == r->self) continue;
    counts.received.add();
    auto m = decode(core::as_chars(received->data));
    if (!m) {
      core::printf("❌ Failed to unmarshal {} message: {}\n", label, m.error().text());
      counts.dropped_undecodable.add();
      continue;
    }
    if (!names_signed_origin(*m, received->from)) {
      core::printf("❌ Dropped {} message from {}: its sender \"{}\" is not its signer {}\n", label,
                   received->received_from.short_text(), escape_controls(m->From),
                   received->from.short_text());
      counts.dropped_sender_not_signer.add();
      continue;
    }
    if (channel == metrics::Channel::kCoordination) {
      printVrekMessage(*m, received->received_from);
      continue;
    }
    auto handled = co_await dispatchCorvelleMessage(r, std::move(*m), received->received_from);
    if (!handled && r->ctx.done()) co_return core::Status{};
  }
}

}  // namespace

PubSub::PubSub(Private, core::CancellableContext context, std::shared_ptr<libp2p::host::Host> node_host,
               std::string vrek_name, std::string corvelle_name)
    : host(std::move(node_host)),
      ctx(std::move(context.ctx)),
      cancel(std::move(context.cancel)),
      vrekTopicName(std::move(vrek_name)),
      corvelleTopicName(std::move(corvelle_name)),
      receiver_(std::make_shared<Receiver>(host->id(), ctx)) {}

// The loops may still be running: they end at their next wait and free the receiver then.
PubSub::~PubSub() { (void)Close(); }

core::Status PubSub::joinTopics() {
  auto vrek = ps->join(vrekTopicName);
  if (!vrek) return std::unexpected(std::move(vrek).error().wrap("failed to join Vrek topic"));
  vrekTopic = std::move(*vrek);
  auto vrek_sub = vrekTopic->subscribe();
  if (!vrek_sub)
    return std::unexpected(std::move(vrek_sub).error().wrap("failed to subscribe to Vrek topic"));
  receiver_->vrekSub = std::move(*vrek_sub);
  auto corvelle = ps->join(corvelleTopicName);
  if (!corvelle) return std::unexpected(std::move(corvelle).error().wrap("failed to join Corvelle topic"));
  corvelleTopic = std::move(*corvelle);
  auto corvelle_sub = corvelleTopic->subscribe();
  if (!corvelle_sub)
    return std::unexpected(std::move(corvelle_sub).error().wrap("failed to subscribe to Corvelle topic"));
  receiver_->corvelleSub = std::move(*corvelle_sub);
  return {};
}

void PubSub::startLoops() {
  const auto& r = receiver_;
  core::start_service(host->get_executor(), ctx, "messaging: Vrek loop",
                      receive(r, r->vrekSub, "Vrek", metrics::Channel::kCoordination), nullptr);
  core::start_service(host->get_executor(), ctx, "messaging: Corvelle loop",
                      receive(r, r->corvelleSub, "Corvelle", metrics::Channel::kMetaDiscussion), nullptr);
}

void PubSub::SetCorvelleMessageHandler(MessageHandler handler) {
  std::lock_guard lock(receiver_->handler_mutex);
  receiver_->handler = std::move(handler);
}

core::Status PubSub::publish(gossip::Topic& topic, const MessageType& type, const core::json::Value& data) {
  Message m;
  m.Type = type;
  m.From = host->id().to_base58();
  m.Timestamp = core::now_local();
  m.Data = data;
  auto bytes = encode(m);
  if (!bytes) return std::unexpected(std::move(bytes).error().wrap("failed to marshal message"));
  return topic.publish(ctx, core::as_bytes(*bytes));
}

core::Status PubSub::PublishVrekMessage(const MessageType& type, const core::json::Value& data) {
  return metrics::counted(metrics::instruments().topic(metrics::Channel::kCoordination).published,
                          publish(*vrekTopic, type, data));
}

core::Status PubSub::PublishCorvelleMessage(const MessageType& type, const core::json::Value& data) {
  return metrics::counted(metrics::instruments().topic(metrics::Channel::kMetaDiscussion).published,
                          publish(*corvelleTopic, type, data));
}

std::vector<TopicMesh> PubSub::MeshPeers() const {
  std::vector<TopicMesh> out;
  for (const std::string* name : {&vrekTopicName, &corvelleTopicName}) {
    out.push_back({*name, ps->mesh_peers(*name).size()});
  }
  return out;
}

core::Status PubSub::Close() {
  cancel();
  if (receiver_->vrekSub) receiver_->vrekSub->cancel();
  if (receiver_->corvelleSub) receiver_->corvelleSub->cancel();
  if (vrekTopic) (void)vrekTopic->close();
  if (corvelleTopic) (void)corvelleTopic->close();
  return {};
}

core::Result<std::shared_ptr<PubSub>> NewPubSub(const core::Context& ctx,
                                                std::shared_ptr<libp2p::host::Host> host,
                                                std::string vrekTopic, std::string corvelleTopic,
                                                std::shared_ptr<core::WorkerPool> workers) {
  core::CancellableContext messaging = core::WithCancel(ctx);
  gossip::GossipSubConfig settings;
  settings.sign = true;
  settings.strict_verify = true;
  settings.validation_queue_size = 256;
  settings.validation_throttle = 1024;
  // A link that comes back after a partition hands over everything its peers sent meanwhile
  // at once: the subscriptions hold such a burst (a few minutes of traffic at a few messages
  // a second) instead of dropping what the printing side has not taken yet. The byte bound
  // keeps large messages from pinning memory.
  settings.subscription_buffer = 4096;
  settings.subscription_buffer_bytes = std::size_t{32} * 1024 * 1024;
  auto router = gossip::GossipSub::create(messaging.ctx, host, settings);
  if (!router) {
    messaging.cancel();
    return std::unexpected(std::move(router).error().wrap("failed to create gossipsub"));
  }
  if (vrekTopic.empty()) vrekTopic = kDefaultVrekTopic;
  if (corvelleTopic.empty()) corvelleTopic = kDefaultCorvelleTopic;
  auto self = std::make_shared<PubSub>(PubSub::Private{}, std::move(messaging), std::move(host),
                                       std::move(vrekTopic), std::move(corvelleTopic));
  self->ps = std::move(*router);
  self->receiver_->workers = workers ? std::move(workers) : std::make_shared<core::WorkerPool>(kOwnWorkers);
  if (auto joined = self->joinTopics(); !joined) {
    self->cancel();
    return std::unexpected(std::move(joined).error());
  }
  self->startLoops();
  core::printf("📡 PubSub initialized - Vrek: {}, Corvelle: {}\n", self->vrekTopicName,
               self->corvelleTopicName);
  return self;
}

}  // namespace vrek::messaging
