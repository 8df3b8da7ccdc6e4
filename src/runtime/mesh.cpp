// runtime/mesh.cpp: discovery and messaging bring-up.
#include "runtime/mesh.hpp"

#include <string>
#include <thread>

#include "core/output.hpp"
#include "runtime/reports.hpp"

namespace vrek::runtime {

std::shared_ptr<peer_discovery::MDNSDiscovery> bring_up_discovery(const core::Context& root,
                                                                  std::shared_ptr<libp2p::host::Host> host,
                                                                  ShutdownList& shutdown) {
  auto created = peer_discovery::NewMDNSDiscovery(root, std::move(host), std::string(kServiceTag));
  if (!created) core::fatal("Failed to create mDNS discovery: " + created.error().text());
  std::shared_ptr<peer_discovery::MDNSDiscovery> found = std::move(*created);
  shutdown.add([found] { (void)found->Close(); });
  return found;
}

std::shared_ptr<messaging::PubSub> bring_up_messaging(const core::Context& root,
                                                      std::shared_ptr<libp2p::host::Host> host,
                                                      ShutdownList& shutdown) {
  auto created = messaging::NewPubSub(root, std::move(host), std::string(messaging::kDefaultVrekTopic),
                                      std::string(messaging::kDefaultCorvelleTopic));
  if (!created) core::fatal("Failed to create PubSub: " + created.error().text());
  std::shared_ptr<messaging::PubSub> messaging = std::move(*created);
  shutdown.add([messaging] { (void)messaging->Close(); });
  return messaging;
}

void start_announcer(std::shared_ptr<messaging::PubSub> messaging, std::string node_id, bool dry_run) {
  // Never joined: announcing ends with the process, also after messaging was closed.
  std::thread([messaging = std::move(messaging), node_id = std::move(node_id), dry_run] {
    announceCapabilities(messaging, node_id, dry_run);
  }).detach();
}

}  // namespace vrek::runtime
