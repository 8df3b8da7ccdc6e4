// messaging/pubsub.cpp: creation, the receive loops and their lines, publishing, close.
#include "messaging/pubsub.hpp"

#include <utility>

#include "core/output.hpp"
#include "core/time.hpp"
#include "metrics/instruments.hpp"

namespace vrek::messaging {

using libp2p::crypto::PeerId;
namespace gossip = libp2p::pubsub;

namespace {

// A peer must not speak for another: the envelope's sender has to be the identity that
// signed the gossip message.
bool names_signed_origin(const Message& m, const PeerId& origin) {
  auto named = PeerId::parse(m.From);
  return named && *named == origin;
}

}  // namespace

PubSub::PubSub(Private, core::CancellableContext context, std::shared_ptr<libp2p::host::Host> node_host,
               std::string vrek_name, std::string corvelle_name)
    : host(std::move(node_host)),
      ctx(std::move(context.ctx)),
      cancel(std::move(context.cancel)),
      vrekTopicName(std::move(vrek_name)),
      corvelleTopicName(std::move(corvelle_name)) {}

PubSub::~PubSub() {
  (void)Close();
  for (std::thread* loop : {&vrek_loop_, &corvelle_loop_}) {
    if (!loop->joinable()) continue;
    // The last owner may be a handler running on the loop itself.
    if (loop->get_id() == std::this_thread::get_id()) {
      loop->detach();
    } else {
      loop->join();
    }
  }
}

core::Status PubSub::joinTopics() {
  auto vrek = ps->join(vrekTopicName);
  if (!vrek) return std::unexpected(std::move(vrek).error().wrap("failed to join Vrek topic"));
  vrekTopic = std::move(*vrek);
  auto vrek_sub = vrekTopic->subscribe();
  if (!vrek_sub)
    return std::unexpected(std::move(vrek_sub).error().wrap("failed to subscribe to Vrek topic"));
  vrekSub = std::move(*vrek_sub);
  auto corvelle = ps->join(corvelleTopicName);
  if (!corvelle) return std::unexpected(std::move(corvelle).error().wrap("failed to join Corvelle topic"));
  corvelleTopic = std::move(*corvelle);
  auto corvelle_sub = corvelleTopic->subscribe();
  if (!corvelle_sub)
    return std::unexpected(std::move(corvelle_sub).error().wrap("failed to subscribe to Corvelle topic"));
  corvelleSub = std::move(*corvelle_sub);
  return {};
}

void PubSub::startLoops() {
  vrek_loop_ = std::thread([this] { handleVrekMessages(); });
  corvelle_loop_ = std::thread([this] { handleCorvelleMessages(); });
}

void PubSub::handleVrekMessages() { receive(*vrekSub, "Vrek", &PubSub::processVrekMessage); }

void PubSub::handleCorvelleMessages() { receive(*corvelleSub, "Corvelle", &PubSub::dispatchCorvelleMessage); }

void PubSub::receive(gossip::Subscription& sub, std::string_view topic_label,
                     void (PubSub::*process)(const Message&, const PeerId&)) {
  auto& counts = metrics::instruments().topic(&sub == vrekSub.get() ? metrics::Channel::kCoordination
                                                                    : metrics::Channel::kMetaDiscussion);
  for (;;) {
    auto received = sub.next(ctx);
    if (!received) {
      if (ctx.done()) return;
      core::printf("❌ Error receiving {} message: {}\n", topic_label, received.error().text());
      continue;
    }
    // Exactly our own publications come back with our own identity as the neighbour.
    if (received->received_from == host->id()) continue;
    counts.received.add();
    auto m = decode(core::as_chars(received->data));
    if (!m) {
      core::printf("❌ Failed to unmarshal {} message: {}\n", topic_label, m.error().text());
      counts.dropped_undecodable.add();
      continue;
    }
    if (!names_signed_origin(*m, received->from)) {
      core::printf("❌ Dropped {} message from {}: its sender \"{}\" is not its signer {}\n", topic_label,
                   received->received_from.short_text(), escape_controls(m->From),
                   received->from.short_text());
      counts.dropped_sender_not_signer.add();
      continue;
    }
    (this->*process)(*m, received->received_from);
  }
}

void PubSub::processVrekMessage(const Message& m, const PeerId& receivedFrom) {
  core::printf("🐝 Vrek [{}] from {}: {}\n", escape_controls(m.Type), receivedFrom.short_text(),
               render_data(m.Data));
}

void PubSub::processCorvelleMessage(const Message& m, const PeerId& receivedFrom) {
  core::printf("🎯 Default Corvelle Handler [{}] from {}: {}\n", escape_controls(m.Type),
               receivedFrom.short_text(), render_data(m.Data));
}

void PubSub::dispatchCorvelleMessage(const Message& m, const PeerId& receivedFrom) {
  MessageHandler handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = CorvelleMessageHandler;
  }
  if (handler) {
    handler(m, receivedFrom);
  } else {
    processCorvelleMessage(m, receivedFrom);
  }
}

void PubSub::SetCorvelleMessageHandler(MessageHandler handler) {
  std::lock_guard lock(handler_mutex_);
  CorvelleMessageHandler = std::move(handler);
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
  if (vrekSub) vrekSub->cancel();
  if (corvelleSub) corvelleSub->cancel();
  if (vrekTopic) (void)vrekTopic->close();
  if (corvelleTopic) (void)corvelleTopic->close();
  return {};
}

core::Result<std::shared_ptr<PubSub>> NewPubSub(const core::Context& ctx,
                                                std::shared_ptr<libp2p::host::Host> host,
                                                std::string vrekTopic, std::string corvelleTopic) {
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
  settings.subscription_buffer_bytes = 32 * 1024 * 1024;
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
