// messaging/pubsub.hpp: coordination messaging: the coordination and meta-discussion topics on
// the GossipSub router, publishing the envelope and printing or handing on what arrives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "libp2p/crypto/key.hpp"
#include "libp2p/host/host.hpp"
#include "libp2p/pubsub/gossipsub.hpp"
#include "messaging/message.hpp"

namespace vrek::messaging {

inline constexpr std::string_view kDefaultVrekTopic = "vrek/coordination/v1";
inline constexpr std::string_view kDefaultCorvelleTopic = "corvelle/meta-discussion/v1";

// One topic's mesh as the operator's summary shows it.
struct TopicMesh {
  std::string topic;
  std::size_t mesh_peers = 0;
};

// Called with a decoded meta-discussion envelope and the neighbour that handed it to us.
using MessageHandler = std::function<void(const Message&, const libp2p::crypto::PeerId& receivedFrom)>;

// The messaging object. Publishing and setting the handler are safe from any thread once
// NewPubSub returned. Each topic has a receive loop on a thread of its own; the meta-discussion
// handler runs on its loop's thread, one message at a time. Close() cancels and releases
// without waiting for the loops (a handler may be busy for a minute); the destructor waits.
class PubSub {
 public:
  struct Private {
    explicit Private() = default;
  };
  PubSub(Private, core::CancellableContext context, std::shared_ptr<libp2p::host::Host> host,
         std::string vrekTopicName, std::string corvelleTopicName);
  ~PubSub();
  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;

  // Publish an envelope of `type` with `data` (an object, or null) on the coordination or
  // the meta-discussion topic. Errors: "failed to marshal message: %w", else the router's
  // (the context's error after Close()).
  core::Status PublishVrekMessage(const MessageType& type, const core::json::Value& data);
  core::Status PublishCorvelleMessage(const MessageType& type, const core::json::Value& data);

  // Meta-discussion messages taken after this call go to `handler` instead of the default line.
  void SetCorvelleMessageHandler(MessageHandler handler);
  // The GossipSub router both topics run on (for the mesh figures of a scrape).
  std::shared_ptr<libp2p::pubsub::GossipSub> router() const { return ps; }

  // Our mesh peers of the coordination topic, then of the meta-discussion topic. Asks the
  // host's io thread and waits for it: not for that thread.
  std::vector<TopicMesh> MeshPeers() const;

  // Cancels the messaging context, then the subscriptions, then closes the topics. Always
  // succeeds; calling it again does nothing more.
  core::Status Close();

 private:
  friend core::Result<std::shared_ptr<PubSub>> NewPubSub(const core::Context& ctx,
                                                         std::shared_ptr<libp2p::host::Host> host,
                                                         std::string vrekTopic, std::string corvelleTopic);

  core::Status joinTopics();
  void startLoops();
  void handleVrekMessages();
  void handleCorvelleMessages();
  // Takes messages until the context ends; each one that is not our own, decodes, and names
  // its signed origin as sender goes to `process`. `topic_label` is "Vrek" or "Corvelle".
  void receive(libp2p::pubsub::Subscription& sub, std::string_view topic_label,
               void (PubSub::*process)(const Message&, const libp2p::crypto::PeerId&));
  void processVrekMessage(const Message& m, const libp2p::crypto::PeerId& receivedFrom);
  void processCorvelleMessage(const Message& m, const libp2p::crypto::PeerId& receivedFrom);
  // The handler when one is set, else processCorvelleMessage.
  void dispatchCorvelleMessage(const Message& m, const libp2p::crypto::PeerId& receivedFrom);
  core::Status publish(libp2p::pubsub::Topic& topic, const MessageType& type, const core::json::Value& data);

  std::shared_ptr<libp2p::pubsub::GossipSub> ps;
  std::shared_ptr<libp2p::host::Host> host;
  core::Context ctx;
  core::CancelFunc cancel;
  std::shared_ptr<libp2p::pubsub::Topic> vrekTopic, corvelleTopic;
  std::shared_ptr<libp2p::pubsub::Subscription> vrekSub, corvelleSub;
  std::string vrekTopicName, corvelleTopicName;

  std::mutex handler_mutex_;
  MessageHandler CorvelleMessageHandler;  // guarded by handler_mutex_

  std::thread vrek_loop_, corvelle_loop_;
};

// Creates the router on `host` under a context derived from `ctx` (signing and strict
// verification on, validation queue 256, throttle 1024), joins and subscribes to both topics
// (empty names mean the defaults), starts the receive loops and prints the start line. Call
// from a thread other than the host's io thread. Errors: "failed to create gossipsub: %w",
// "failed to join Vrek topic: %w", "failed to subscribe to Vrek topic: %w", "failed to join
// Corvelle topic: %w", "failed to subscribe to Corvelle topic: %w".
core::Result<std::shared_ptr<PubSub>> NewPubSub(const core::Context& ctx,
                                                std::shared_ptr<libp2p::host::Host> host,
                                                std::string vrekTopic, std::string corvelleTopic);

}  // namespace vrek::messaging
