// integration/bring_up.hpp: the start-up step that connects the node to Tolm and starts the
// repository task integration when a GitHub token is there.
#pragma once

#include <memory>
#include <string>

#include "config/config.hpp"
#include "core/context.hpp"
#include "integration/tolm_integration.hpp"
#include "tolm/client.hpp"

namespace vrek::integration {

// Fits any messaging object with PublishCorvelleMessage(type, data) and
// SetCorvelleMessageHandler(handler) (the node's messaging::PubSub) to the integration. Holds
// the object for the integration's life.
template <class Messaging>
std::shared_ptr<MetaDiscussion> meta_discussion_of(std::shared_ptr<Messaging> messaging) {
  class Adapter final : public MetaDiscussion {
   public:
    explicit Adapter(std::shared_ptr<Messaging> m) : m_(std::move(m)) {}
    core::Status PublishCorvelleMessage(const messaging::MessageType& type,
                                        const core::json::Value& data) override {
      return m_->PublishCorvelleMessage(type, data);
    }
    void SetCorvelleMessageHandler(MetaDiscussionHandler handler) override {
      m_->SetCorvelleMessageHandler(std::move(handler));
    }

   private:
    std::shared_ptr<Messaging> m_;
  };
  return std::make_shared<Adapter>(std::move(messaging));
}

// What the step leaves for the rest of the process: the coordinator client, and the started
// integration (null when there was no token).
struct Coordination {
  std::shared_ptr<const tolm::TolmClient> tolmClient;
  std::shared_ptr<TolmIntegration> integration;
};

// The coordinator client (`TolmAPI` settings, 30 s per request) and its health check, the
// GitHub token, and with a token the integration with its Start, each with its lines.
// Nothing in it is fatal. Blocks for the health check (at most `tolmTimeout`); runs on the
// main thread after messaging is up. `nodeShortId` is the agent ID when none is configured.
Coordination BringUp(const core::Context& rootCtx, const config::Config& cfg, const std::string& nodeShortId,
                     std::shared_ptr<MetaDiscussion> messaging, Services services = {},
                     core::Clock::duration tolmTimeout = tolm::kRequestTimeout);

}  // namespace vrek::integration
