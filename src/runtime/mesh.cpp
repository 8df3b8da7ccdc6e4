// runtime/mesh.cpp: discovery and messaging bring-up.
#include "runtime/mesh.hpp"

#include <string>

#include "core/output.hpp"

namespace vrek::runtime {

std::shared_ptr<discovery::MDNSDiscovery> bring_up_discovery(const core::Context& root, const p2p::Node& node,
                                                             ShutdownList& shutdown) {
  auto created = discovery::NewMDNSDiscovery(root, node.Host(), std::string(kServiceTag));
  if (!created) core::fatal("Failed to create mDNS discovery: " + created.error().text());
  std::shared_ptr<discovery::MDNSDiscovery> found = std::move(*created);
  shutdown.add([found] { (void)found->Close(); });
  return found;
}

}  // namespace vrek::runtime
